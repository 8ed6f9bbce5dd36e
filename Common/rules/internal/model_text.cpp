#include "Common/rules/internal/model_text.h"

#include "Common/foundation/check.h"
#include "platform/base/guid.h"
#include "platform/base/text.h"

namespace rules::internal {

std::string U8(const char16_t* text) {
  return text ? qm::Utf16ToUtf8(std::u16string_view(text)) : std::string();
}

std::string QuotedKey(const std::string& key) {
  check_error(key.find('"') == std::string::npos, E_INVALIDARG);
  return "\"" + key + "\"";
}

std::string NewGeneratedId() {
  GUID guid{};
  checkHR_error(CoCreateGuid(&guid));
  return qm::GuidToHexId(guid);
}

}  // namespace rules::internal
