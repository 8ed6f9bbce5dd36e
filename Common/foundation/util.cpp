#include "Common/foundation/util.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Common/foundation/check.h"
#include "platform/base/date_time.h"
#include "platform/base/guid.h"
#include "platform/base/machine_names.h"
#include "platform/base/module_path.h"
#include "platform/base/paths.h"
#include "platform/base/profile.h"
#include "platform/base/text.h"
#include "platform/com/safearray.h"

// ---- addresses and bytes --------------------------------------------------

namespace {

// One part of a dotted address that is not plain digits: at most 3
// characters, read like atoi, low 8 bits.
ULONG oddAddressPart(const char* begin, std::size_t length) {
  char part[4] = {};
  std::memcpy(part, begin, length);
  return static_cast<ULONG>(std::atoi(part)) & 0xFFu;
}

}  // namespace

ULONG toAddress(const char* text) {
  check_error(text != nullptr, E_POINTER);
  ULONG address = 0;
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    // A part is at most 3 characters: its end ('.', or for the last part
    // also the text's end) is looked for no further than that. Its digits
    // are read on the way; a part of plain digits, nearly every one, needs
    // nothing more.
    std::size_t length = 0;
    ULONG digits = 0;
    bool plain = true;
    for (; length < 4; ++length) {
      const auto digit = static_cast<ULONG>(static_cast<unsigned char>(p[length])) - '0';
      if (digit <= 9) {
        digits = digits * 10 + digit;
        continue;
      }
      if (p[length] == '.' || p[length] == '\0') break;
      plain = false;
    }
    if (length > 3) return 0;
    const bool dot = p[length] == '.';
    if (i < 3 && !dot) return 0;
    address = (address << 8) | (plain ? digits & 0xFFu : oddAddressPart(p, length));
    if (dot) p += length + 1;
  }
  return address;
}

HRESULT bytesToHexString(const BYTE* bytes, int count, char* out, int size) {
  if (bytes == nullptr || out == nullptr || count <= 0 || size <= 0 || size <= count) {
    return E_INVALIDARG;
  }
  if (static_cast<long long>(size) < 2LL * count + 3) return E_INVALIDARG;
  static const char kDigits[] = "0123456789abcdef";
  char* w = out;
  *w++ = '0';
  *w++ = 'x';
  for (int i = 0; i < count; ++i) {
    *w++ = kDigits[bytes[i] >> 4];
    *w++ = kDigits[bytes[i] & 0x0F];
  }
  *w = '\0';
  return S_OK;
}

HRESULT fnHex2Bin(const char* text, BYTE* out, int count) {
  check_error(text != nullptr && out != nullptr, E_POINTER);
  if (count <= 0) return E_INVALIDARG;
  if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return E_INVALIDARG;
  const char* p = text + 2;
  for (int i = 0; i < count; ++i) {
    if (p[0] == '\0') break;
    if (p[1] == '\0') return E_FAIL;
    const char pair[3] = {p[0], p[1], '\0'};
    out[i] = static_cast<BYTE>(std::strtol(pair, nullptr, 16));
    p += 2;
  }
  return S_OK;
}

HRESULT fnBin2Hex(const BYTE* bytes, int count, BSTR* out) {
  if (bytes == nullptr || count <= 0) return E_INVALIDARG;
  if (out == nullptr) return E_POINTER;
  const std::size_t size = 2 * static_cast<std::size_t>(count) + 3;
  std::string text(size, '\0');
  const HRESULT hr = bytesToHexString(bytes, count, text.data(), static_cast<int>(size));
  if (FAILED(hr)) return hr;
  text.resize(size - 1);
  BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
  check_NE_error(result != nullptr, E_OUTOFMEMORY);
  for (std::size_t i = 0; i < text.size(); ++i) result[i] = static_cast<OLECHAR>(text[i]);
  *out = result;
  return S_OK;
}

HRESULT GetBinArray(int count, int index, VARIANT* out) {
  if (count <= 0 || index < 0 || index >= count) return E_INVALIDARG;
  if (out == nullptr) return E_POINTER;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(count));
  check_NE_error(array != nullptr, E_OUTOFMEMORY);
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data))) {
    SafeArrayDestroy(array);
    check_NE_error(false, E_OUTOFMEMORY);
  }
  auto* bytes = static_cast<BYTE*>(data);
  std::memset(bytes, 0, static_cast<std::size_t>(count));
  bytes[index] = 1;
  SafeArrayUnaccessData(array);
  VariantInit(out);
  V_VT(out) = VT_ARRAY | VT_UI1;
  V_ARRAY(out) = array;
  return S_OK;
}

namespace {

std::string colonField(const std::string& text, int index, const char* fallback) {
  int n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find(':', pos), text.size());
    if (end > pos) {
      if (++n == index) return text.substr(pos, end - pos);
    }
    pos = end + 1;
  }
  return fallback;
}

}  // namespace

std::string getColonField1(const std::string& text) { return colonField(text, 1, "0"); }
std::string getColonField2(const std::string& text) { return colonField(text, 2, "0"); }
std::string getColonField3(const std::string& text) { return colonField(text, 3, "yes"); }

// ---- this computer and its installation -----------------------------------

int getModuleFolder(char* out, const void* module, DWORD size) {
  if (out == nullptr || size == 0) return 0;
  std::string path = module != nullptr ? qm::ModulePathOf(module) : qm::ProgramPath();
  if (path.size() >= size) path.resize(size - 1);
  const std::size_t slash = path.rfind('/');
  path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::snprintf(out, size, "%s", path.c_str());
  return 0;
}

_bstr_t getHostName() {
  const std::string host = qm::DnsHostName();
  check_error(!host.empty(), E_FAIL);
  return _bstr_t(host);
}

_bstr_t getComputerName() {
  char16_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  check_error(GetComputerNameW(name, &size) != FALSE, HRESULT_FROM_WIN32(GetLastError()));
  return _bstr_t(std::u16string_view(name, size));
}

bool isLocalVersion() { return true; }

// ---- identifiers and time -------------------------------------------------

namespace {

HRESULT newGuidHex(std::string& hex) {
  GUID guid;
  const HRESULT hr = CoCreateGuid(&guid);
  if (FAILED(hr)) return hr;
  hex = qm::GuidToHexId(guid);
  return S_OK;
}

}  // namespace

HRESULT createGuidBstr(char16_t* out) {
  if (out == nullptr) return E_POINTER;
  std::string hex;
  const HRESULT hr = newGuidHex(hex);
  if (FAILED(hr)) return hr;
  std::size_t i = 0;
  for (; i < hex.size(); ++i) out[i] = static_cast<char16_t>(hex[i]);
  out[i] = u'\0';
  return S_OK;
}

HRESULT createGuidString(char* out) {
  if (out == nullptr) return E_POINTER;
  std::string hex;
  const HRESULT hr = newGuidHex(hex);
  if (FAILED(hr)) return hr;
  std::memcpy(out, hex.c_str(), hex.size() + 1);
  return S_OK;
}

HRESULT createGuidBytes(BYTE* out) {
  if (out == nullptr) return E_POINTER;
  GUID guid;
  const HRESULT hr = CoCreateGuid(&guid);
  if (FAILED(hr)) return hr;
  const auto bytes = qm::GuidBytes(guid);
  std::memcpy(out, bytes.data(), bytes.size());
  return S_OK;
}

DATE getLocalDate() {
  // A DATE holds whole seconds: the local time is converted once a second
  // for the whole process (every request event is stamped with it). The
  // second and its date are published under a sequence count (odd while
  // written); a reader that meets a write converts for itself.
  static std::atomic<std::uint64_t> s_sequence{0};
  static std::atomic<std::int64_t> s_second{-1};
  static std::atomic<DATE> s_date{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t seen = s_sequence.load(std::memory_order_acquire);
  if ((seen & 1) == 0) {
    const std::int64_t second = s_second.load(std::memory_order_relaxed);
    const DATE date = s_date.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (second == now.tv_sec && s_sequence.load(std::memory_order_relaxed) == seen) return date;
  }
  std::tm local{};
  DATE date = 0;
  if (localtime_r(&now.tv_sec, &local) == nullptr || !qm::TmToDate(local, date)) date = 0;
  std::uint64_t expected = seen;
  if ((seen & 1) == 0 &&
      s_sequence.compare_exchange_strong(expected, seen + 1, std::memory_order_acq_rel)) {
    std::atomic_thread_fence(std::memory_order_release);
    s_second.store(now.tv_sec, std::memory_order_relaxed);
    s_date.store(date, std::memory_order_relaxed);
    s_sequence.store(seen + 2, std::memory_order_release);
  }
  return date;
}

std::string formatDateTime(const SYSTEMTIME& time) {
  char text[64];
  std::snprintf(text, sizeof text, "%02u/%02u/%04u %u:%02u:%02u", unsigned(time.wMonth),
                unsigned(time.wDay), unsigned(time.wYear), unsigned(time.wHour),
                unsigned(time.wMinute), unsigned(time.wSecond));
  return text;
}

// ---- display texts --------------------------------------------------------

const char* securityModeText(int value) {
  switch (value) {
    case 2:
      return "Old version entry";
    case 3:
      return "Training";
    case 4:
      return "Monitoring, active";
    case 5:
      return "Monitoring, inactive";
    default:
      return "Unknown";
  }
}

const char* eventFromText(int value) {
  switch (value) {
    case 2:
      return "IIS filter";
    case 3:
      return "IIS log";
    default:
      return "Unknown";
  }
}

const char* getRegExpErrorText(int code) {
  static const char* const kTexts[] = {
      "No error occurred.",
      "Out of memory.",
      "A parenthesis was expected.",
      "A closing parenthesis was expected.",
      "A closing bracket was expected.",
      "An unspecified fatal error occurred.",
      "A range expression was empty.",
      "A back reference was made to a group that did not exist.",
      "An invalid range was specified.",
      "A repeat operator (* or +) was applied to an expression that could be empty.",
      "The input string was invalid.",
  };
  if (code < 0 || code >= static_cast<int>(sizeof kTexts / sizeof kTexts[0])) {
    return "Unknown RegExp error.";
  }
  return kTexts[code];
}

// ---- pager carriers -------------------------------------------------------

namespace {

std::string trimmed(const std::string& text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

}  // namespace

void loadPagingCarriers(std::vector<PagingCarrier>& list, const std::string& path) {
  list.clear();
  std::vector<char> names(32767, '\0');
  const DWORD n =
      GetPrivateProfileSectionNamesA(names.data(), static_cast<DWORD>(names.size()), path.c_str());
  const char* file = path.c_str();
  for (DWORD pos = 0; pos < n && names[pos] != '\0';) {
    const std::string section(&names[pos]);
    pos += static_cast<DWORD>(section.size()) + 1;
    auto read = [&](const char* key, const char* fallback) {
      return qm::GetProfileString(file, section, key, fallback);
    };
    PagingCarrier c;
    c.name = trimmed(section);
    c.mail_server = trimmed(read("mail_server", ""));
    c.url = read("url", "");
    c.post = read("post", "");
    c.count_max = std::atoi(read("count_max", "160").c_str());
    c.count_sub = qm::EqualsNoCase(read("count_sub", "false"), "true");
    c.need_from = qm::EqualsNoCase(read("need_from", "false"), "true");
    c.format_to = read("format_to", "false") == "334";
    c.url2 = read("url2", "");
    c.post2 = read("post2", "");
    list.push_back(std::move(c));
  }
}

std::string pagingCarrierFile() { return qm::ModuleFolder() + "/Sms.ini"; }
