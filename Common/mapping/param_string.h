// Parameter-string helpers: the decoded form in which request parameters are
// mapped and stored.
//
// All three work on 8-bit texts in place. Decoded NUL bytes stay inside the
// std::string unless the caller asks for them to become byte 1, so a value
// such as "a%00b" keeps its tail.
#pragma once

#include <string>

// One pass over %XX escapes. A "%" not followed by two hexadecimal digits is
// kept as it stands. Answers true when at least one escape was decoded.
bool DecodePercentEscapes(std::string& s, bool nulToOne);

// Full decoding: "+" becomes a blank once, then %XX passes repeat until no
// "%" is left (answers -1) or a pass changes nothing (answers 0), so
// "%2541" becomes "A".
int UrlDecode(std::string& s, bool nulToOne);

// Replaces s by the decoded values of its parameters joined with "&". Tokens
// are split at any character of `separators` (runs count as one); a token
// whose upper-cased name holds "SESSIONID" is dropped. Answers the number of
// values kept.
int NormalizeParameters(std::string& s, const char* separators);
