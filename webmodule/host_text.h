// Reading one text from the host through its two-call size protocol (server
// variables, pre-processing headers): the first call learns the size (with
// the terminator), the second reads into a buffer of that size + 1, and the
// value ends at the reported size or its first NUL. Any other outcome gives
// an empty text. Values below kHostTextInline bytes (a browser's whole
// header block among them) are read into a stack buffer at once, so most
// reads are one call and no allocation beyond the returned string.
#pragma once

#include <cstring>
#include <string>
#include <utility>

#include "platform/isapi/isapi.h"

inline constexpr DWORD kHostTextInline = 2048;

// call(buffer, &size) answers the host's Win32 code. The value replaces
// what `value` held, in the storage it already has where that is enough.
template <typename Call>
void ReadHostTextInto(std::string& value, Call&& call) {
  char small[kHostTextInline];
  DWORD size = sizeof small;
  DWORD code = call(small, &size);
  if (code == ERROR_SUCCESS) {
    value.assign(small, strnlen(small, size < sizeof small ? size : sizeof small));
    return;
  }
  value.clear();
  if (code != ERROR_INSUFFICIENT_BUFFER || size == 0 || size > 0x7FFFFFFF) return;
  value.resize(size + 1);
  DWORD second = size + 1;
  if (call(value.data(), &second) != ERROR_SUCCESS) {
    value.clear();
    return;
  }
  value.resize(strnlen(value.data(), size));
}

template <typename Call>
std::string ReadHostText(Call&& call) {
  std::string value;
  ReadHostTextInto(value, std::forward<Call>(call));
  return value;
}
