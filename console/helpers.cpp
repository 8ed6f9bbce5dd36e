#include "console/helpers.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "Common/foundation/ProLogger.h"
#include "console/IDSItem.h"
#include "console/resources.h"

namespace console {
namespace {

int BuiltInBox(HWND, const std::string& text, const std::string& caption, UINT type) {
  g_Logger.logEvent(ProLogger::eInformation, "message box \"%s\": %s", caption.c_str(), text.c_str());
  switch (type & console::kMbTypeMask) {
    case console::kMbYesNo: return console::kIdNo;
    case console::kMbOkCancel: case console::kMbYesNoCancel: case console::kMbRetryCancel: return console::kIdCancel;
    default: return console::kIdOk;
  }
}

MessageBoxFunction& Bound() {
  static MessageBoxFunction box;
  return box;
}

}  // namespace

int ShowMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) {
  const MessageBoxFunction& box = Bound();
  return box ? box(owner, text, caption, type) : BuiltInBox(owner, text, caption, type);
}

MessageBoxFunction BindMessageBox(MessageBoxFunction box) {
  return std::exchange(Bound(), std::move(box));
}

}  // namespace console

bool AskYesNo(HWND owner, int stringId) {
  return console::ShowMessageBox(owner, console::LoadString8(stringId), kProductName8,
                                 console::kMbYesNo | console::kMbIconQuestion | console::kMbTaskModal) == console::kIdYes;
}

int ShowErrorBox(HWND owner, int stringId) {
  return console::ShowMessageBox(owner, console::LoadString8(stringId), kProductName8,
                                 console::kMbOk | console::kMbIconError | console::kMbTaskModal);
}

void CRangeList::SortRangeList(bool ascending) {
  std::sort(begin(), end(), [ascending](const ASRange::CRange& a, const ASRange::CRange& b) {
    return ascending ? a.Start < b.Start : a.Start > b.Start;
  });
}

std::unique_ptr<XMLDOMNodeRdr> GetEventNodeRdr(CIDSAdminConfig* pAdmCfg, const std::string& name,
                                               bool allow) {
  if (!pAdmCfg) return nullptr;
  _variant_t node;
  if (FAILED(pAdmCfg->GetEventNode(_bstr_t(name.c_str()), node, allow))) return nullptr;
  return std::make_unique<XMLDOMNodeRdr>(pAdmCfg, node);
}
