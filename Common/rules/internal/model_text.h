// Small text helpers of the document object.
#pragma once

#include <string>
#include <string_view>

class _com_error;

namespace rules::internal {

// UTF-8 of a wide argument; a null pointer is the empty text.
std::string U8(const char16_t* text);
// The key enclosed in double quotes for an XPath predicate; a key holding a
// double quote is refused with E_INVALIDARG (logged with the checking text).
std::string QuotedKey(const std::string& key);
// "0x" and the 16 bytes of a new GUID in memory order as 32 lower-case
// hexadecimal digits; raises the failure of the random source.
std::string NewGeneratedId();
// The error's description, or the system's text for its code when it has none.
// The most characters an id may hold.
inline constexpr size_t kMaxIdLength = 34;

}  // namespace rules::internal
