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

std::string ErrorText(const _com_error& e) {
  return e.Description().empty() ? std::string(e.ErrorMessage()) : e.Description();
}

std::string NewGeneratedId() {
  GUID guid{};
  checkHR_error(CoCreateGuid(&guid));
  static const char kHex[] = "0123456789abcdef";
  std::string id = "0x";
  for (uint8_t b : qm::GuidBytes(guid)) {
    id += kHex[b >> 4];
    id += kHex[b & 0xF];
  }
  return id;
}

}  // namespace rules::internal
