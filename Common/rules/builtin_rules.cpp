#include "Common/rules/builtin_rules.h"

#include "Common/rules/CMappingModel.h"
#include "platform/base/text.h"
#include "platform/com/com_error.h"

namespace builtin_rules {

std::u16string Document(std::string_view excludeSets) {
  std::string seed = "<FSMappingRules><Events/><AllowEvents/><Classifiers/><ExcludeSets>";
  seed += excludeSets;
  seed += "</ExcludeSets><Preferences/></FSMappingRules>";
  std::u16string text = qm::Utf8ToUtf16(seed);
  CMappingModel model(&text);
  const HRESULT hr = model.RestoreDefaultSettings();
  if (FAILED(hr)) _com_issue_error(hr);
  return text;
}

}  // namespace builtin_rules
