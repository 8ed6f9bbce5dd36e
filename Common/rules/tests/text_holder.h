// A caller-owned BSTR for text-holder models in tests.
#pragma once

#include <string>

#include "platform/com/bstr.h"

struct Holder {
  explicit Holder(const std::string& utf8) : original(utf8), text(qm::AllocBstr(utf8)) {}
  ~Holder() { SysFreeString(text); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // Whether a save replaced the text.
  bool saved() const { return qm::BstrToUtf8(text) != original; }
  std::string saved_text() const { return qm::BstrToUtf8(text); }
  std::string original;
  BSTR text;
};
