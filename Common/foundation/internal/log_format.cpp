#include "Common/foundation/internal/log_format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace ProLogger::internal {

namespace {

// The output buffer and how much of it is used.
struct Sink {
  char* out;
  std::size_t size;
  std::size_t used = 0;

  bool full() const { return used + 1 >= size; }
  void put(char c) {
    if (!full()) out[used++] = c;
  }
  void literal(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) put(text[i]);
  }
  // An argument's text: its line breaks become "\r" and "\n".
  void argument(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length && !full(); ++i) {
      if (text[i] == '\r' || text[i] == '\n') {
        if (used + 3 > size) break;  // the pair whole, or not at all
        put('\\');
        put(text[i] == '\r' ? 'r' : 'n');
      } else {
        put(text[i]);
      }
    }
  }
};

// One conversion directive, as parsed from the format.
struct Directive {
  std::string flags;
  bool hasWidth = false;
  int width = 0;
  bool hasPrecision = false;
  int precision = 0;
  std::string length;
  char conversion = '\0';

  // The directive with "*" replaced by the numbers read.
  std::string text() const {
    std::string s = "%" + flags;
    if (hasWidth) s += std::to_string(width);
    if (hasPrecision) s += "." + std::to_string(precision);
    return s + length + conversion;
  }
};

bool isFlag(char c) { return std::strchr("-+ #0'I", c) != nullptr && c != '\0'; }

int readNumber(const char*& p) {
  int n = 0;
  while (*p >= '0' && *p <= '9') {
    if (n < 100000) n = n * 10 + (*p - '0');
    ++p;
  }
  return n;
}

// Parses the directive after "%"; false when it is not one we know.
bool parseDirective(const char*& p, Directive& directive, va_list& args) {
  while (isFlag(*p)) directive.flags += *p++;
  if (*p == '*') {
    ++p;
    directive.hasWidth = true;
    directive.width = va_arg(args, int);
  } else if (*p >= '0' && *p <= '9') {
    directive.hasWidth = true;
    directive.width = readNumber(p);
    if (*p == '$') return false;  // positional arguments
  }
  if (*p == '.') {
    ++p;
    directive.hasPrecision = true;
    if (*p == '*') {
      ++p;
      directive.precision = va_arg(args, int);
      if (directive.precision < 0) directive.hasPrecision = false;  // as if omitted
    } else {
      directive.precision = readNumber(p);
    }
  }
  while (*p != '\0' && std::strchr("hlqjztL", *p) != nullptr) directive.length += *p++;
  directive.conversion = *p;
  if (directive.conversion == '\0' ||
      std::strchr("diouxXcsSCpeEfFgGaAnm%", directive.conversion) == nullptr) {
    return false;
  }
  ++p;
  return true;
}

template <typename T>
int formatValue(char* piece, std::size_t size, const Directive& directive, T value) {
  return std::snprintf(piece, size, directive.text().c_str(), value);
}

int formatSigned(char* piece, std::size_t size, const Directive& directive, va_list& args) {
  const std::string& l = directive.length;
  if (l == "l") return formatValue(piece, size, directive, va_arg(args, long));
  if (l == "ll" || l == "q" || l == "L")
    return formatValue(piece, size, directive, va_arg(args, long long));
  if (l == "j") return formatValue(piece, size, directive, va_arg(args, intmax_t));
  if (l == "z") return formatValue(piece, size, directive, va_arg(args, ssize_t));
  if (l == "t") return formatValue(piece, size, directive, va_arg(args, ptrdiff_t));
  return formatValue(piece, size, directive, va_arg(args, int));  // also hh and h (promoted)
}

int formatUnsigned(char* piece, std::size_t size, const Directive& directive, va_list& args) {
  const std::string& l = directive.length;
  if (l == "l") return formatValue(piece, size, directive, va_arg(args, unsigned long));
  if (l == "ll" || l == "q" || l == "L") {
    return formatValue(piece, size, directive, va_arg(args, unsigned long long));
  }
  if (l == "j") return formatValue(piece, size, directive, va_arg(args, uintmax_t));
  if (l == "z") return formatValue(piece, size, directive, va_arg(args, size_t));
  if (l == "t") return formatValue(piece, size, directive, va_arg(args, ptrdiff_t));
  return formatValue(piece, size, directive, va_arg(args, unsigned));
}

// Formats one argument into piece; -1 for nothing to write.
int formatArgument(char* piece, std::size_t size, const Directive& directive, va_list& args) {
  switch (directive.conversion) {
    case 'd':
    case 'i':
      return formatSigned(piece, size, directive, args);
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      return formatUnsigned(piece, size, directive, args);
    case 'c':
    case 'C':
      if (directive.length == "l" || directive.conversion == 'C') {
        return formatValue(piece, size, directive, va_arg(args, wint_t));
      }
      return formatValue(piece, size, directive, va_arg(args, int));
    case 's':
    case 'S':
      if (directive.length == "l" || directive.conversion == 'S') {
        return formatValue(piece, size, directive, va_arg(args, const wchar_t*));
      }
      return formatValue(piece, size, directive, va_arg(args, const char*));
    case 'p':
      return formatValue(piece, size, directive, va_arg(args, void*));
    case 'n':
      (void)va_arg(args, void*);
      return -1;
    case 'm':
      return std::snprintf(piece, size, directive.text().c_str(), 0);  // no argument is read
    case '%':
      return std::snprintf(piece, size, "%%");
    default:  // e E f F g G a A
      if (directive.length == "L") return formatValue(piece, size, directive, va_arg(args, long double));
      return formatValue(piece, size, directive, va_arg(args, double));
  }
}

}  // namespace

std::size_t FormatEntryText(char* out, std::size_t size, const char* format, va_list args) {
  if (out == nullptr || size == 0) return 0;
  Sink sink{out, size};
  va_list ap;
  va_copy(ap, args);
  const char* p = format ? format : "";
  // Each argument is formatted alone into a piece as long as the whole text
  // may be; what does not fit into the output is cut there.
  std::string piece(size, '\0');
  while (*p != '\0' && !sink.full()) {
    const char* percent = std::strchr(p, '%');
    if (percent == nullptr) {
      sink.literal(p, std::strlen(p));
      break;
    }
    sink.literal(p, static_cast<std::size_t>(percent - p));
    const char* q = percent + 1;
    Directive directive;
    if (!parseDirective(q, directive, ap)) {
      sink.literal(percent, std::strlen(percent));
      break;
    }
    p = q;
    const int n = formatArgument(piece.data(), piece.size(), directive, ap);
    if (n <= 0) continue;
    const std::size_t length = std::min(static_cast<std::size_t>(n), piece.size() - 1);
    if (directive.conversion == '%') {
      sink.literal(piece.data(), length);
    } else {
      sink.argument(piece.data(), length);
    }
  }
  va_end(ap);
  out[sink.used] = '\0';
  return sink.used;
}

}  // namespace ProLogger::internal
