// The records behind the "IP Addresses" node: one address set as the console
// holds it (CASDef) and the node's list of the server's sets (CAS), read from
// and written to the server's service through its administration client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/rules/ASRange.h"
#include "platform/mmc/mmc.h"

class CMappingModel;
class XMLDOMNodeRdr;

namespace Helpers_CfgAs {

// The leading decimal digits of a text as a number (0 when it starts with
// anything else); a value past the largest int64_t stays at that value.
std::int64_t LeadingDecimal(const std::string& text);
// The same after an optional sign ("-5" is -5); past the int32_t range it
// stays at the nearest end of that range.
std::int32_t SignedLeadingDecimal(const std::string& text);

// The fixed description of a built-in set ("internal", "blocked",
// "prevblocked", compared exactly), or null for any other id.
const char* BuiltInDescription(const std::string& id);
// The name a set goes by wherever the console shows it: "Trusted" for the
// set "internal" (whatever its stored name), its own name otherwise.
std::string SetDisplayName(const std::string& id, const std::string& name);

class CASDef {
 public:
  void Clear();
  // Fills the record from an ExcludeSet element; a null or unbound reader
  // leaves it empty.
  void Load(XMLDOMNodeRdr* node);
  // The first range, in order, holding the address (unsigned); -1 for none.
  int FindAddress(std::uint32_t address) const;
  // Appends the range, unless skipIfPresent and a range with the same ends
  // is there already.
  void AddRange(const ASRange::CRange& range, bool skipIfPresent);

  std::string name;
  std::string id;
  std::string description;
  std::string addressText;
  std::vector<ASRange::CRange> ranges;
};

class CAS {
 public:
  explicit CAS(CIDSAdminConfig* admin) : m_pAdmCfg(admin) {}
  virtual ~CAS() = default;

  // Re-reads every set from the service; their number, 0 after a failure.
  long GetTotalRecords();
  // One cell of the list. The text stays valid until the next call.
  virtual HRESULT GetItem(RESULTDATAITEM* item);
  // The record at the index itself (not a copy).
  HRESULT GetItemDescription(CASDef** out, long index);
  bool AddItem(const CASDef* def, bool withId);
  // True only when the service stored the set.
  bool ChangeItem(const CASDef* def);
  HRESULT DeleteItem(int index);
  // The first index whose name, id and description all equal the record's.
  int Find(const CASDef& def) const;

  // Merges the file's ExcludeSet elements into the server's sets: a set
  // whose id (without case) is the id of a server set, or of a set added
  // before in this import, gives that set its ranges that it lacks; any
  // other set is added with its id. Stops at the first error (a Range
  // without Start or End, End below Start, a refused write) and answers it;
  // what was done before stays on the server.
  HRESULT Import(CMappingModel& doc);
  // Reads the server's sets anew and appends each to the document, which
  // saves itself after each; false when the sets could not be read or a set
  // could not be written.
  bool Export(CMappingModel& doc);

  const std::vector<CASDef>& Sets() const { return m_sets; }

 private:
  // Re-reads every set; on failure the list is empty and the error answered.
  HRESULT ReadSets();

  CIDSAdminConfig* m_pAdmCfg;
  std::vector<CASDef> m_sets;
};

}  // namespace Helpers_CfgAs
