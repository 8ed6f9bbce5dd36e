// The add dialog (template 214) and the property page (template 215) of a
// classifier element, and the functions that fill their two lists from the
// server's rules: the mapped request fields (each entry's data is the field's
// dimension) and the address sets ("None" first).
#pragma once

#include <string>
#include <vector>

#include "Common/foundation/CONNECTINFO.h"
#include "console/CfgClassRecords.h"
#include "platform/mmc/property_page.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"

namespace Helpers_CfgClass {

class CIDSCfgClass;

inline constexpr int IDD_ADD_CLASSIFIER = 214;
inline constexpr int IDD_CLASSIFIER_PAGE = 215;
inline constexpr int IDC_CLASS_THRESHOLD = 214;
inline constexpr int IDC_CLASS_FIELD = 219;
inline constexpr int IDC_CLASS_EXCLUDE_SET = 220;
inline constexpr int IDC_CLASS_ALLOW = 288;
inline constexpr int IDS_NONE = 132;
inline constexpr int IDS_INVALID_THRESHOLD = 134;
inline constexpr int IDS_CLASSIFIER = 135;
inline constexpr int kThresholdLimit = 255;

// The template of that id (214 or 215); null for any other.
const qm::ui::DialogTemplate* ClassifierTemplate(int id);

// One entry per Event of the main event list (its rawname, its "dim" as the
// entry's data); selects the field that begins at `index` (the first field
// when none does or no index is given). False when the server could not be
// asked or has no event list.
bool InitMappedFieldList(const CONNECTINFO* pConnectInfo, qm::ui::ComboBox* combo,
                         const std::string* index);
// "None", then the name of each address set, appending each set's id to
// `ids`; selects the set whose id is `select` ("None" without one). An id
// that names no set is kept as an entry of its own after "None" and
// selected, so that applying does not drop it. False when the sets could not
// be read (the list stays empty).
bool InitExcludeSetList(const CONNECTINFO* pConnectInfo, qm::ui::ComboBox* combo,
                        std::vector<std::string>& ids, const std::string* select);
// The position of the field at `position`: the sum of the dimensions of the
// entries before it, as decimal text. False for no buffer or a negative
// position.
bool GetMappedFieldIndex(const qm::ui::ComboBox* combo, int position, std::string* buffer);

// Fills a fresh element. DoModal answers 1 for OK (the element is filled)
// and 0 for Cancel (the element is untouched).
class CNewClassDialog : public qm::ui::Dialog {
 public:
  explicit CNewClassDialog(CIDSCfgClass* node);
  INT_PTR DoModal(HWND parent, CClassElem* elem);

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override { EndDialog(0); }

 private:
  void UpdateOk();

  CIDSCfgClass* m_pNode;
  CClassElem* m_pElem = nullptr;
  std::vector<std::string> m_excludeSetIds;
};

// The page of one row: edits a copy of the row's element and writes it
// through the node's records on apply, then tells the console (parameter 0)
// so that the node reads its list again.
class CIDSItemClassPage : public CSnapInPropertyPage {
 public:
  CIDSItemClassPage(CIDSCfgClass* node, LONG_PTR handle, const CClassElem& elem, bool ownsHandle,
                    const std::string& title);

  const CClassElem& Element() const { return m_elem; }

 protected:
  BOOL OnInitDialog() override;
  BOOL OnApply() override;

 private:
  CIDSCfgClass* m_pNode;
  CClassElem m_elem;
  std::vector<std::string> m_excludeSetIds;
  bool m_excludeSetsRead = false;
  bool m_initialising = false;
};

}  // namespace Helpers_CfgClass
