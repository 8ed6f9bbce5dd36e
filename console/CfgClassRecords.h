// The records behind the "Requests Classification" node: one element of the
// classifier "Raw" (CClassElem) and the node's list of them (CClass). Every
// operation that talks to the service makes a connection of its own.
#pragma once

#include <string>
#include <vector>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/foundation/CONNECTINFO.h"
#include "platform/mmc/mmc.h"

namespace Helpers_CfgClass {

struct CClassElem {
  std::string id;
  std::string index;      // first position of the field in the feature vector
  std::string range;      // number of positions; empty means one
  std::string threshold;  // the element's text, as typed
  std::string excludeSetName;
  std::string excludeSetId;
  std::string description;  // the rawname of the Event that starts at index
  bool allow = false;
};

class CClass {
 public:
  explicit CClass(const CONNECTINFO* pConnectInfo) : m_pConnectInfo(pConnectInfo) {}
  virtual ~CClass() = default;

  // Re-reads the elements of "Raw"; their number, 0 after a failure.
  long GetTotalRecords();
  // The field name of the element's index into its description.
  HRESULT GetElementDescr(CClassElem& elem);
  // One cell; the text stays valid until the next call.
  virtual HRESULT GetItem(RESULTDATAITEM* item);
  HRESULT GetItemDescription(CClassElem** out, long row);
  bool AddItem(const CClassElem* elem);
  HRESULT ChangeItem(const CClassElem* elem);
  HRESULT DeleteItem(int row);

  const std::vector<CClassElem>& Elements() const { return m_elems; }

 private:
  HRESULT Connect(CIDSAdminConfig& admin) const;

  const CONNECTINFO* m_pConnectInfo;
  std::vector<CClassElem> m_elems;
};

}  // namespace Helpers_CfgClass
