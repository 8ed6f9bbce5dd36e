// The text of a log entry, formatted so that arguments cannot forge lines.
//
// The format is the caller's own text; the arguments often are not (request
// URLs, header values, names and messages from other systems). So the
// format's line breaks stay as they are, while a carriage return or line
// feed produced by an argument is written as the two characters "\r" or
// "\n": text that came in with a request can never start a log line of its
// own. Everything else is formatted exactly as vsnprintf formats it.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace ProLogger::internal {

// Formats into out (at most size - 1 bytes, always NUL-terminated when size
// is not 0) and answers the length written. Conversions: the C99 set with
// flags, width and precision (also "*"), the length modifiers hh h l ll q j
// z t L, "%%" and "%m"; "%n" consumes its argument and writes nothing. At the
// first conversion it does not know (a positional "%1$s" among them) the rest
// of the format is copied as it stands, so no argument is ever read with the
// wrong type.
std::size_t FormatEntryText(char* out, std::size_t size, const char* format, va_list args);

}  // namespace ProLogger::internal
