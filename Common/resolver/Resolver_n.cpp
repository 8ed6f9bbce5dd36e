/*
 * Looks up a client address by reverse DNS or by a WHOIS query, and picks one value out of a WHOIS
 * reply. A WHOIS lookup reads the server setting afresh, splits it into host and port, sends one
 * query line over a new socket and reads until the server closes. Both lookups hold a
 * CIDSSocketSystem for the length of their network work, so a socket is made after the start-up
 * and gone before the clean-up.
 */
#include "Common/resolver/Resolver_n.h"

#include <charconv>

#include "Common/foundation/check.h"
#include "Common/resolver/CIDSSocketSystem.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

namespace Resolver_n {

namespace {

constexpr std::uint16_t kWhoisPort = 43;

// "host" or "host:port" into its parts; false for a bad port.
bool SplitServer(const std::string& setting, std::string& host, std::uint16_t& port) {
  host = setting;
  port = kWhoisPort;
  const auto colon = setting.rfind(':');
  if (colon == std::string::npos) return !host.empty();
  host = setting.substr(0, colon);
  unsigned value = 0;
  const char* first = setting.data() + colon + 1;
  const char* last = setting.data() + setting.size();
  // The number must use up all the text after the last colon: "host:43x" leaves end short of last,
  // "host:" gives an error code, and "host:70000" parses but is out of range.
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || value == 0 || value > 65535 || host.empty()) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::string WhoisServerSetting() {
  _variant_t value;
  CIDSConfigHelper config;
  if (config.GetConfigParam(_bstr_t("Configuration"), _bstr_t("WhoisServer"), _variant_t(),
                            &value) == S_OK &&
      value.vt == VT_BSTR && !value.str().empty())
    return value.str();
  return kDefaultWhoisServer;
}

HRESULT ResolveDNS(const char* address, std::string& name) {
  name.clear();
  check_NE_error(address != nullptr, E_POINTER);
  CIDSSocketSystem system;
  check_NE_error(system.Started(), HRESULT_FROM_WIN32(static_cast<DWORD>(system.LastError())));
  return system.GetHostByAddress(address, name);
}

HRESULT ResolveWhoIs(const char* address, std::string& reply) {
  check_NE_error(address != nullptr, E_POINTER);
  CIDSSocketSystem system;
  std::string host;
  std::uint16_t port = kWhoisPort;
  check_NE_error(SplitServer(WhoisServerSetting(), host, port), E_INVALIDARG);
  try {
    CIDSSocket socket(0);
    checkHR_NE_error(socket.connect(host.c_str(), port));
    const std::string query = std::string(address) + " \r\n";
    if (socket.send(query.data(), static_cast<int>(query.size())) < 0) return S_FALSE;
    // The reply is appended, so text the caller already had stays, and a time-out leaves whatever
    // had arrived by then.
    return socket.readToEnd(reply);
  } catch (const _com_error&) {
    // S_FALSE passes SUCCEEDED, so a caller has to compare with S_OK to know that a reply was read
    // to its end.
    return S_FALSE;
  }
}

std::string WhoIsValueOf(const std::string& reply, const char* key) {
  if (!key) return {};
  const auto at = reply.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + std::char_traits<char>::length(key);
  const auto lineEnd = reply.find('\n', start);
  if (lineEnd == std::string::npos) return {};
  std::string piece = reply.substr(start, lineEnd - start);
  if (!piece.empty()) {
    const auto hash = piece.find('#');
    if (hash != std::string::npos) piece.erase(hash);
  }
  return piece;
}

std::string GetWhoIsValue(const char* address, const char* key) {
  std::string reply;
  // The result is not looked at: a lookup that fails before reading leaves reply empty and gives
  // "", while a reply cut off by the time-out is still searched.
  ResolveWhoIs(address, reply);
  return WhoIsValueOf(reply, key);
}

}  // namespace Resolver_n
