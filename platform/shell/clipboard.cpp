#include "platform/shell/clipboard.h"

#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/base/hresult.h"
#include "platform/base/text.h"

namespace {

constexpr DWORD kErrorClipboardNotOpen = 1418;  // ERROR_CLIPBOARD_NOT_OPEN
constexpr UINT kFirstRegisteredFormat = 0xC000;

class MemoryClipboard final : public qm::shell::Clipboard {
 public:
  void Clear() override { m_data.clear(); }
  void Put(UINT format, std::string_view, std::string bytes) override {
    m_data[format] = std::move(bytes);
  }
  std::optional<std::string> Get(UINT format) const override {
    const auto it = m_data.find(format);
    if (it == m_data.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<UINT, std::string> m_data;
};

struct State {
  std::mutex lock;
  MemoryClipboard memory;
  qm::shell::Clipboard* bound = nullptr;
  std::map<std::string, UINT> formats;  // lower-case name -> number
  std::map<UINT, std::string> names;
  bool open = false;
  bool emptied = false;
  std::thread::id opener;

  qm::shell::Clipboard& Target() { return bound ? *bound : memory; }
  bool OpenedHere() const { return open && opener == std::this_thread::get_id(); }
};

State& TheState() {
  static State* state = new State;  // lives as long as the process
  return *state;
}

}  // namespace

namespace qm::shell {

Clipboard* BindClipboard(Clipboard* clipboard) {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  return std::exchange(s.bound, clipboard);
}

std::optional<std::string> GetClipboardBytes(UINT format) {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  return s.Target().Get(format);
}

std::string TextOfBlock(std::string_view block) {
  return std::string(block.substr(0, block.find('\0')));
}

std::string HtmlFragmentOfBlock(std::string_view block) {
  block = block.substr(0, block.find('\0'));
  // A header line "Name:digits\r\n" before the HTML; -1 when absent.
  const auto offset = [&](std::string_view name) -> long long {
    const auto at = block.find(name);
    const auto html = block.find('<');
    if (at == std::string_view::npos || (html != std::string_view::npos && at > html)) return -1;
    long long value = 0;
    std::size_t i = at + name.size();
    if (i >= block.size() || block[i] < '0' || block[i] > '9') return -1;
    for (; i < block.size() && block[i] >= '0' && block[i] <= '9'; ++i) {
      value = value * 10 + (block[i] - '0');
      if (value > static_cast<long long>(block.size())) return -1;
    }
    return value;
  };
  const long long start = offset("StartFragment:");
  const long long end = offset("EndFragment:");
  if (start >= 0 && end >= start && end <= static_cast<long long>(block.size())) {
    return std::string(block.substr(static_cast<std::size_t>(start),
                                    static_cast<std::size_t>(end - start)));
  }
  const auto open = block.find("<!--StartFragment");
  const auto close = block.find("<!--EndFragment");
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    const auto from = block.find("-->", open);
    if (from != std::string_view::npos && from + 3 <= close) {
      return std::string(block.substr(from + 3, close - from - 3));
    }
  }
  if (start >= 0 || end >= 0) return {};  // a header whose offsets make no sense
  return std::string(block);
}

}  // namespace qm::shell

UINT RegisterClipboardFormat(const char* name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State& s = TheState();
  std::lock_guard guard(s.lock);
  const std::string key = qm::AsciiToLower(name);
  const auto it = s.formats.find(key);
  if (it != s.formats.end()) return it->second;
  const auto number = static_cast<UINT>(kFirstRegisteredFormat + s.formats.size());
  if (number > 0xFFFF) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  s.formats.emplace(key, number);
  s.names.emplace(number, name);
  return number;
}

BOOL OpenClipboard(void*) {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  if (s.open) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  s.open = true;
  s.emptied = false;
  s.opener = std::this_thread::get_id();
  return TRUE;
}

BOOL EmptyClipboard() {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  if (!s.OpenedHere()) {
    SetLastError(kErrorClipboardNotOpen);
    return FALSE;
  }
  s.Target().Clear();
  s.emptied = true;
  return TRUE;
}

BOOL SetClipboardData(UINT format, std::string bytes) {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  if (!s.OpenedHere() || !s.emptied) {
    SetLastError(kErrorClipboardNotOpen);
    return FALSE;
  }
  const auto name = s.names.find(format);
  s.Target().Put(format, name == s.names.end() ? std::string_view() : std::string_view(name->second),
                 std::move(bytes));
  return TRUE;
}

BOOL CloseClipboard() {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  if (!s.OpenedHere()) {
    SetLastError(kErrorClipboardNotOpen);
    return FALSE;
  }
  s.open = false;
  s.emptied = false;
  return TRUE;
}
