#include "platform/shell/notify_icon.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/base/hresult.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/window.h"

namespace {

constexpr std::size_t kTipMax = 127;
constexpr std::size_t kInfoMax = 255;
constexpr std::size_t kTitleMax = 63;

struct IconRecord {
  UINT callbackMessage = 0;  // 0: no NIF_MESSAGE yet
  std::string tip;
};

struct State {
  std::mutex lock;
  qm::shell::NotificationArea* area = nullptr;
  std::map<std::pair<HWND, UINT>, IconRecord> icons;
  std::set<HWND> owners;  // every window that had an icon: told of a new area
  bool lost = false;      // the area went away since the icons were added
};

State& TheState() {
  static State* state = new State;  // lives as long as the process
  return *state;
}

template <std::size_t N>
std::string fieldText(const char (&field)[N], std::size_t max) {
  return std::string(field, qm::shell::CutUtf8(field, N, max));
}

// Applies the fields the flags name to the record and the area. A new icon
// is shown even when the call gives it no image yet.
void apply(State& s, IconRecord& record, const NOTIFYICONDATAA& data, bool added) {
  if (data.uFlags & NIF_MESSAGE) record.callbackMessage = data.uCallbackMessage;
  if (data.uFlags & NIF_TIP) record.tip = fieldText(data.szTip, kTipMax);
  if (added || (data.uFlags & (NIF_ICON | NIF_TIP))) {
    qm::shell::NotifyIconState shown{data.hWnd, data.uID, nullptr, false, record.tip};
    if (data.uFlags & NIF_ICON) {
      shown.icon = data.hIcon;
      shown.setIcon = true;
    }
    s.area->Show(shown);
  }
  if ((data.uFlags & NIF_INFO) && data.szInfo[0] != '\0') {
    qm::shell::Balloon balloon{fieldText(data.szInfoTitle, kTitleMax), fieldText(data.szInfo, kInfoMax),
                               data.dwInfoFlags & 0xF, data.uTimeout};
    s.area->ShowBalloon(data.hWnd, data.uID, balloon);
  }
}

}  // namespace

BOOL Shell_NotifyIcon(DWORD message, NOTIFYICONDATAA* data) {
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  State& s = TheState();
  std::lock_guard guard(s.lock);
  const auto key = std::make_pair(data->hWnd, data->uID);
  const auto it = s.icons.find(key);
  switch (message) {
    case NIM_ADD: {
      if (!s.area || !s.area->Available() || it != s.icons.end()) return FALSE;
      s.owners.insert(data->hWnd);
      apply(s, s.icons[key], *data, true);
      return TRUE;
    }
    case NIM_MODIFY:
      if (!s.area || !s.area->Available() || it == s.icons.end()) return FALSE;
      apply(s, it->second, *data, false);
      return TRUE;
    case NIM_DELETE:
      if (it == s.icons.end()) return FALSE;
      s.icons.erase(it);
      if (s.area) s.area->Hide(key.first, key.second);
      return TRUE;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
}

namespace qm::shell {

NotificationArea* BindNotificationArea(NotificationArea* area) {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  s.icons.clear();  // the icons of the old area are not on the new one
  return std::exchange(s.area, area);
}

BOOL DeliverIconMessage(HWND owner, UINT id, UINT mouseMessage) {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  const auto it = s.icons.find({owner, id});
  if (it == s.icons.end() || it->second.callbackMessage == 0) return FALSE;
  return PostMessage(owner, it->second.callbackMessage, id, static_cast<LPARAM>(mouseMessage));
}

void NotificationAreaChanged(bool available) {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  if (!available) {
    s.icons.clear();
    s.lost = true;
    return;
  }
  if (!s.lost) return;
  s.lost = false;
  const UINT created = TaskbarCreatedMessage();
  for (auto it = s.owners.begin(); it != s.owners.end();) {
    if (!IsWindow(*it)) {
      it = s.owners.erase(it);
      continue;
    }
    PostMessage(*it, created, 0, 0);
    ++it;
  }
}

UINT TaskbarCreatedMessage() {
  static const UINT number = RegisterWindowMessage("TaskbarCreated");
  return number;
}

std::size_t CutUtf8(const char* text, std::size_t size, std::size_t max) {
  std::size_t n = text ? ::strnlen(text, size) : 0;
  if (n <= max) return n;
  n = max;
  // Back off over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace qm::shell
