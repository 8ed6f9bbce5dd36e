#include "console/helpers.h"

#include <algorithm>

#include "console/IDSItem.h"
#include "console/resources.h"
#include "platform/ui/pickers.h"

namespace console {

int ShowMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) {
  return ::MessageBox(owner, text.c_str(), caption.c_str(), type);
}

}  // namespace console

bool AskYesNo(HWND owner, int stringId) {
  return console::ShowMessageBox(owner, console::LoadString8(stringId), kProductName8,
                                 MB_YESNO | MB_ICONQUESTION | MB_TASKMODAL) == IDYES;
}

int ShowErrorBox(HWND owner, int stringId) {
  return console::ShowMessageBox(owner, console::LoadString8(stringId), kProductName8,
                                 MB_OK | MB_ICONERROR | MB_TASKMODAL);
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
