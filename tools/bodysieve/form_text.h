// File: form_text.h
//
// bodysieve's contract: from the raw request header lines, an empty line and
// the entity (the program's standard input) to the form fields as a
// parameter text (its standard output):
//
//   name=value&name=value...
//
// one item per part in entity order: a file part gives its filename, any
// other part its body. In names and values the bytes "%", "&", "=", "+" and
// every byte below 0x20 are written as %XX (upper-case hex), so the
// mapping's NormalizeParameters(text, "&") splits the text back into the
// items and UrlDecode gives each value back (its own rules then apply: a
// value whose bytes read as further %XX escapes is decoded again, and a NUL
// becomes byte 1). Other bytes, 8-bit ones included, pass unchanged.
//
// Input without a Content-Type boundary, or without parts, gives an empty
// text; see multipart.h for what is read from a malformed entity.
// Output never exceeds three times the entity's size.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qm::bodysieve {

// Appends text to out with the bytes above written as %XX.
void AppendEncoded(std::string& out, std::string_view text);

// The parameter text of input, handed to write in pieces of at most about
// 64 KiB, so memory stays bounded by the input whatever the output.
void Sieve(std::string_view input, const std::function<void(std::string_view)>& write);

// The same, collected into one text.
std::string Sieve(std::string_view input);

}  // namespace qm::bodysieve
