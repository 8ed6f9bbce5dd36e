// The packet-filter driver on nftables (see pfdriver.h for the kernel
// objects). Commands are composed only of the table name (made of letters,
// digits and "_") and of numbers this file formats itself.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/base/paths.h"
#include "platform/pfdriver/pfdriver.h"

namespace qm::pfdriver {

std::string NftablesTableName() {
  std::string name = "quillmarch";
  const std::string ns = qm::ObjectNamespace();
  if (ns.empty()) return name;
  name += '_';
  for (const char c : ns) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "_%02X", static_cast<unsigned char>(c));
      name += hex;
    }
  }
  return name;
}

namespace {

// Longest table name we hand to the kernel (older kernels allow 32 bytes
// with the NUL; newer ones 256).
constexpr std::size_t kMaxTableName = 255;

std::string AddressText(std::uint32_t hostOrder) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (hostOrder >> 24) & 0xFF, (hostOrder >> 16) & 0xFF,
                (hostOrder >> 8) & 0xFF, hostOrder & 0xFF);
  return text;
}

// The elements of a set listed in JSON ("elem": [...]): address texts or
// numbers. False when the listing has no set in it or an element is not of
// the expected kind.
bool ParseElements(const std::string& json, bool addresses, std::vector<std::uint32_t>* out) {
  out->clear();
  if (json.find("\"set\"") == std::string::npos) return false;
  const std::size_t key = json.find("\"elem\"");
  if (key == std::string::npos) return true;  // an empty set has no "elem"
  std::size_t i = json.find('[', key);
  if (i == std::string::npos) return false;
  for (++i; i < json.size(); ++i) {
    const char c = json[i];
    if (c == ']') return true;
    if (c == ',' || c == ' ') continue;
    if (addresses && c == '"') {
      const std::size_t end = json.find('"', i + 1);
      if (end == std::string::npos) return false;
      in_addr a{};
      if (::inet_pton(AF_INET, json.substr(i + 1, end - i - 1).c_str(), &a) != 1) return false;
      out->push_back(ntohl(a.s_addr));
      i = end;
    } else if (!addresses && c >= '0' && c <= '9') {
      std::uint64_t v = 0;
      while (i < json.size() && json[i] >= '0' && json[i] <= '9') {
        v = v * 10 + static_cast<std::uint64_t>(json[i++] - '0');
        if (v > 0xFFFFFFFFu) return false;
      }
      --i;
      out->push_back(static_cast<std::uint32_t>(v));
    } else {
      return false;
    }
  }
  return false;
}

void PutDword(BYTE* out, DWORD value) { std::memcpy(out, &value, sizeof value); }

class NftDevice final : public Device {
 public:
  NftDevice(nft_ctx* ctx, std::string table) : m_ctx(ctx), m_table(std::move(table)) {}
  ~NftDevice() override { nft_ctx_free(m_ctx); }

  // Creates the table, sets and chain unless they exist.
  bool Setup() {
    const std::string t = "inet " + m_table;
    return Run("add table " + t + "\n" +
               "add set " + t + " blocked4 { type ipv4_addr; }\n" +
               "add set " + t + " mode { type mark; }\n" +
               "add chain " + t + " input { type filter hook input priority filter; policy accept; }\n");
  }

  DWORD Remove() override { return Run("delete table inet " + m_table + "\n") ? ERROR_SUCCESS : kErrorGenFailure; }

  DWORD Control(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                DWORD* returned) override {
    *returned = 0;
    switch (code) {
      case IOCTL_PF_GET_VERSION:
        return Answer(PF_DRIVER_VERSION, out, outSize, returned);
      case IOCTL_PF_GET_COUNT: {
        std::vector<std::uint32_t> entries;
        if (!List("blocked4", true, &entries)) return kErrorGenFailure;
        return Answer(static_cast<DWORD>(entries.size()), out, outSize, returned);
      }
      case IOCTL_PF_GET_MODE: {
        std::vector<std::uint32_t> mode;
        if (!List("mode", false, &mode)) return kErrorGenFailure;
        return Answer(mode.empty() ? PF_MODE_PASSING : mode.front(), out, outSize, returned);
      }
      case IOCTL_PF_GET_TABLE:
        return GetTable(out, outSize, returned);
      case IOCTL_PF_SET_TABLE:
        return SetTable(in, inSize);
      case IOCTL_PF_SET_MODE: {
        if (inSize != sizeof(DWORD)) return ERROR_INVALID_PARAMETER;
        DWORD mode;
        std::memcpy(&mode, in, sizeof mode);
        if (mode > PF_MODE_PASSTHRU) return ERROR_INVALID_PARAMETER;
        return SetMode(mode);
      }
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }

 private:
  static DWORD Answer(DWORD value, BYTE* out, DWORD outSize, DWORD* returned) {
    if (outSize < sizeof(DWORD)) return ERROR_INSUFFICIENT_BUFFER;
    PutDword(out, value);
    *returned = sizeof(DWORD);
    return ERROR_SUCCESS;
  }

  DWORD GetTable(BYTE* out, DWORD outSize, DWORD* returned) {
    std::vector<std::uint32_t> entries;
    if (!List("blocked4", true, &entries)) return kErrorGenFailure;
    std::sort(entries.begin(), entries.end());
    const std::size_t fits = std::min<std::size_t>(entries.size(), outSize / sizeof(FilterEntry));
    for (std::size_t i = 0; i < fits; ++i) {
      FilterEntry e{};
      const std::uint32_t net = htonl(entries[i]);
      std::memcpy(e.address, &net, 4);
      std::memset(e.mask, 0xFF, 4);
      e.flag = PF_FLAG_BLOCKED;
      std::memcpy(out + i * sizeof e, &e, sizeof e);
    }
    *returned = static_cast<DWORD>(fits * sizeof(FilterEntry));
    return ERROR_SUCCESS;
  }

  DWORD SetTable(const BYTE* in, DWORD inSize) {
    if (inSize % sizeof(FilterEntry) != 0) return ERROR_INVALID_PARAMETER;
    std::set<std::uint32_t> addresses;
    for (DWORD off = 0; off < inSize; off += sizeof(FilterEntry)) {
      FilterEntry e;
      std::memcpy(&e, in + off, sizeof e);
      if (e.flag == PF_FLAG_END) break;
      static constexpr BYTE kFullMask[4] = {0xFF, 0xFF, 0xFF, 0xFF};
      if (e.flag != PF_FLAG_BLOCKED || std::memcmp(e.mask, kFullMask, 4) != 0) {
        return ERROR_INVALID_PARAMETER;
      }
      std::uint32_t net;
      std::memcpy(&net, e.address, 4);
      addresses.insert(ntohl(net));
    }
    const std::string t = "inet " + m_table;
    std::string cmd = "flush set " + t + " blocked4\n";
    if (!addresses.empty()) {
      cmd += "add element " + t + " blocked4 { ";
      bool first = true;
      for (const std::uint32_t a : addresses) {
        if (!first) cmd += ", ";
        cmd += AddressText(a);
        first = false;
      }
      cmd += " }\n";
    }
    return Transaction(cmd);
  }

  DWORD SetMode(DWORD mode) {
    const std::string t = "inet " + m_table;
    std::string cmd = "flush chain " + t + " input\n";
    if (mode == PF_MODE_FILTERING) cmd += "add rule " + t + " input ip saddr @blocked4 drop\n";
    cmd += "flush set " + t + " mode\n";
    cmd += "add element " + t + " mode { " + std::to_string(mode) + " }\n";
    return Transaction(cmd);
  }

  // One batch: the kernel applies all of it or none. The table is made
  // again first when someone removed it meanwhile.
  DWORD Transaction(const std::string& commands) {
    if (!Setup()) return kErrorGenFailure;
    return Run(commands) ? ERROR_SUCCESS : kErrorGenFailure;
  }

  bool List(const char* set, bool addresses, std::vector<std::uint32_t>* out) {
    nft_ctx_output_set_flags(m_ctx, NFT_CTX_OUTPUT_JSON);
    const bool ok = Run("list set inet " + m_table + " " + set) &&
                    ParseElements(nft_ctx_get_output_buffer(m_ctx), addresses, out);
    nft_ctx_output_set_flags(m_ctx, 0);
    return ok;
  }

  bool Run(const std::string& commands) {
    // The buffers are reset by each run; they only keep nft from printing.
    return nft_run_cmd_from_buffer(m_ctx, commands.c_str()) == 0;
  }

  nft_ctx* m_ctx;
  std::string m_table;
};

}  // namespace

std::unique_ptr<Device> OpenNftablesDevice(DWORD* error) {
  *error = ERROR_FILE_NOT_FOUND;
  const std::string table = NftablesTableName();
  if (table.size() > kMaxTableName) return nullptr;
  // The library ends the process when it cannot open its netlink socket
  // (a kernel without nfnetlink), so that is tried here first.
  const int probe = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (probe < 0) return nullptr;
  ::close(probe);
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return nullptr;
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  auto device = std::make_unique<NftDevice>(ctx, table);
  if (!device->Setup()) return nullptr;  // no CAP_NET_ADMIN or no nftables in the kernel
  *error = ERROR_SUCCESS;
  return device;
}

}  // namespace qm::pfdriver
