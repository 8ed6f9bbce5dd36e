// CIDSAdmin::ParseLog: condenses this computer's intrusion log into
// parser_log (one row per frequent target that neither parser_log nor the
// training data knows).
#include "vettor/CIDSAdmin.h"
#include "vettor/CIDSAdmin_internal.h"

HRESULT CIDSAdmin::ParseLog(BSTR, BSTR, std::int32_t*) { return E_NOTIMPL; }

HRESULT CIDSAdmin::ParseLogRun(const std::string&, const std::string&, ParseLogSource&,
                               std::int32_t*) {
  return E_NOTIMPL;
}
