/*
 * Cuts request text into the pieces that get checked. FilterParameters joins query and cookies
 * into one string and walks it item by item, while AppendItem drops or decodes each. The target
 * and forwarded-address functions return views into the caller's text, which must outlive them.
 */
#include "webmodule/filter_parameters.h"

#include "Common/mapping/param_string.h"

namespace {

constexpr std::string_view kNotFoundUrl = "/404_Object_Not_Found";

// ASCII only, so the result does not depend on the locale and bytes above 0x7F stay as they are.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameTextNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// Whether the upper-cased name holds word (upper case).
bool NameHolds(std::string_view name, std::string_view word) {
  if (name.size() < word.size()) return false;
  for (size_t i = 0; i + word.size() <= name.size(); ++i) {
    size_t j = 0;
    while (j < word.size() && Upper(name[i + j]) == word[j]) ++j;
    if (j == word.size()) return true;
  }
  return false;
}

void AppendItem(std::string_view item, std::string& result) {
  const size_t equals = item.find('=');
  const std::string_view name =
      equals == std::string_view::npos ? std::string_view() : item.substr(0, equals);
  if (NameHolds(name, "SESSIONID") || NameHolds(name, "VIEWSTATE")) return;
  std::string value(equals == std::string_view::npos ? item : item.substr(equals + 1));
  // Decoding comes after the split, so an encoded & stays inside its value: a=1%262 gives 1&2.
  UrlDecode(value, true);
  // The test is on the text so far: a=&b=2 gives 2, but a=1&b= gives 1&.
  if (!result.empty()) result += '&';
  result += value;
}

}  // namespace

std::string FilterParameters(std::string_view query, std::string_view cookies) {
  std::string source(query);
  if (!cookies.empty()) {
    source += '&';
    for (char c : cookies) source += (c == ';' || c == ',') ? '&' : c;
  }
  std::string result;
  // A view into source, which must stay unchanged while the loop runs.
  std::string_view rest(source);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    if (!item.empty()) AppendItem(item, result);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return result;
}

std::string_view QueryOfTarget(std::string_view target) {
  const size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string_view PathOfTarget(std::string_view target) {
  const size_t q = target.find('?');
  // /a?x=1 gives /a, while ?x=1 comes back whole rather than empty.
  return q == std::string_view::npos || q == 0 ? target : target.substr(0, q);
}

std::string_view FirstForwardedAddress(std::string_view forwarded) {
  return forwarded.substr(0, forwarded.find(','));
}

bool Is404Url(std::string_view text) { return SameTextNoCase(text, kNotFoundUrl); }
