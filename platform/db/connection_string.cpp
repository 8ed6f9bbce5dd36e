#include "platform/db/connection_string.h"

#include <unistd.h>

#include <map>

#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/db/db_errors.h"

namespace qm::db {
namespace {

std::string Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// Lower-case key with inner runs of blanks made one blank.
std::string NormalKey(std::string_view key) {
  std::string k;
  for (char c : Trim(key)) {
    if (c == ' ' || c == '\t') {
      if (!k.empty() && k.back() != ' ') k += ' ';
    } else {
      k += qm::AsciiToLower(c);
    }
  }
  return k;
}

std::map<std::string, std::string> SplitPairs(std::string_view cs) {
  std::map<std::string, std::string> pairs;
  size_t i = 0;
  while (i < cs.size()) {
    const size_t eq = cs.find('=', i);
    const size_t semi = cs.find(';', i);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi == std::string_view::npos ? cs.size() : semi + 1;
      continue;
    }
    std::string key = NormalKey(cs.substr(i, eq - i));
    size_t v = eq + 1;
    while (v < cs.size() && (cs[v] == ' ' || cs[v] == '\t')) ++v;
    std::string value;
    if (v < cs.size() && (cs[v] == '"' || cs[v] == '\'')) {
      const char q = cs[v];
      size_t k = v + 1;
      while (k < cs.size()) {
        if (cs[k] == q) {
          if (k + 1 < cs.size() && cs[k + 1] == q) {
            value += q;
            k += 2;
            continue;
          }
          break;
        }
        value += cs[k++];
      }
      const size_t next = cs.find(';', k);
      i = next == std::string_view::npos ? cs.size() : next + 1;
    } else {
      const size_t next = cs.find(';', v);
      value = Trim(cs.substr(v, (next == std::string_view::npos ? cs.size() : next) - v));
      i = next == std::string_view::npos ? cs.size() : next + 1;
    }
    if (!key.empty()) pairs[key] = value;
  }
  return pairs;
}

std::string Find(const std::map<std::string, std::string>& pairs,
                 std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    auto it = pairs.find(std::string(k));
    if (it != pairs.end()) return it->second;
  }
  return {};
}

std::string ThisHostShortName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  return name.substr(0, name.find('.'));
}

bool IsThisMachine(std::string server) {
  const size_t slash = server.find('\\');  // ".\SQLEXPRESS": the instance does not matter
  if (slash != std::string::npos) server.resize(slash);
  const size_t comma = server.find(',');  // "host,1433": the port does not matter
  if (comma != std::string::npos) server.resize(comma);
  server = Trim(server);
  if (server.rfind("tcp:", 0) == 0 || server.rfind("np:", 0) == 0 || server.rfind("lpc:", 0) == 0) {
    server = server.substr(server.find(':') + 1);
  }
  if (server.empty() || server == "." || qm::EqualsNoCase(server, "(local)") ||
      qm::EqualsNoCase(server, "localhost") || server == "127.0.0.1" || server == "::1") {
    return true;
  }
  const std::string host = ThisHostShortName();
  return !host.empty() && (qm::EqualsNoCase(server, host) ||
                           qm::EqualsNoCase(server.substr(0, server.find('.')), host));
}

bool IsPlainName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

DbLocation ResolveConnectionString(std::string_view cs) {
  const auto pairs = SplitPairs(cs);
  const std::string provider = Find(pairs, {"provider"});
  if (qm::AsciiToLower(provider).find("postgres") != std::string::npos ||
      qm::AsciiToLower(provider).find("pgsql") != std::string::npos) {
    RaiseDbError(
        adErrInvalidConnection,
        "Provider '" + provider + "' is not available: this build serves SQLite databases");
  }
  const std::string server =
      Find(pairs, {"server", "data source", "address", "addr", "network address"});
  const std::string database = Find(pairs, {"database", "initial catalog"});
  if (!server.empty() && server[0] == '/') {
    return DbLocation{server, database};
  }
  if (!IsThisMachine(server)) {
    RaiseDbError(E_FAIL,
                 "Server '" + server +
                     "' is not this machine: the embedded database serves local databases only");
  }
  if (database.empty()) {
    RaiseDbError(adErrInvalidConnection, "The connection string names no database (Database=...)");
  }
  if (!IsPlainName(database)) {
    RaiseDbError(adErrInvalidConnection, "Database name '" + database + "' is not a plain name");
  }
  return DbLocation{qm::RuntimePath("db") + "/" + database + ".sqlite", database};
}

}  // namespace qm::db
