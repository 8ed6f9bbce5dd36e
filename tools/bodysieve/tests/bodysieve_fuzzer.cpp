// libFuzzer target over bodysieve. The first byte chooses whether the input
// is taken whole or behind a fixed header block with the boundary "B" (so
// the fuzzer reaches the parts quickly). Besides "no crash, no sanitizer
// report" it checks the output contract: no byte below 0x20, no raw "%"
// without two hex digits after it, exactly one "=" per item, and at most
// three output bytes per input byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/bodysieve/form_text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void CheckOutput(std::string_view out, size_t inputSize) {
  Check(out.size() <= 3 * inputSize);
  size_t equals = 0;
  size_t items = out.empty() ? 0 : 1;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    Check(c >= 0x20 && c != '+');
    if (c == '%') Check(i + 2 < out.size() && IsHex(out[i + 1]) && IsHex(out[i + 2]));
    if (c == '=') ++equals;
    if (c == '&') ++items;
  }
  Check(equals == items);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool framed = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string input;
  if (framed) input = "Content-Type: multipart/form-data; boundary=B\r\n\r\n";
  input.append(rest);
  const std::string out = qm::bodysieve::Sieve(input);
  CheckOutput(out, input.size());
  return 0;
}
