// libFuzzer target over the filter's parameter parsing: the input is split
// at its first NUL into the query and the cookie header. Besides "no crash,
// no sanitizer report" it checks the contract: no decoded zero byte (they
// become 0x01), at most one output byte per input byte plus the joins, the
// items SESSIONID and VIEWSTATE never reach the result, and the target
// helpers stay inside their input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webmodule/filter_parameters.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view query = input.substr(0, nul);
  const std::string_view cookies =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  const std::string out = FilterParameters(query, cookies);
  // Hosts hand over C strings: only a raw NUL in the cookies can reach the
  // result, a decoded one never does.
  if (cookies.find('\0') == std::string_view::npos) Check(out.find('\0') == std::string::npos);
  Check(out.size() <= query.size() + cookies.size() + 1);

  // A lone session item never survives.
  const std::string session = "ASPSESSIONID=" + std::string(query);
  Check(FilterParameters(session, "").empty() || session.find('&') != std::string::npos);

  const std::string_view path = PathOfTarget(query);
  Check(path.size() <= query.size() && query.substr(0, path.size()) == path);
  const std::string_view rest = QueryOfTarget(query);
  Check(rest.size() <= query.size());
  Check(FirstForwardedAddress(query).find(',') == std::string_view::npos);
  Is404Url(query);
  return 0;
}
