#include "Common/foundation/mail_encoding.h"

#include <cstdint>

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::size_t kBodyLineInput = 54;  // 72 base64 characters

void appendHex(std::string& out, unsigned char byte) {
  out += '=';
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

// Bytes that stand as "=XX" in an encoded word's Q form. "_" is among them
// because a reader turns a bare "_" back into a blank.
bool needsQEscape(unsigned char byte) {
  return byte <= 0x20 || byte == '=' || byte == '?' || byte == '_' || byte >= 0x7F;
}

bool isPlainHeaderText(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7D || byte == '=' || byte == '?') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
        static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64Alphabet[(group >> 18) & 0x3F];
    out += kBase64Alphabet[(group >> 12) & 0x3F];
    out += kBase64Alphabet[(group >> 6) & 0x3F];
    out += kBase64Alphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) {
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    out += kBase64Alphabet[(group >> 18) & 0x3F];
    out += kBase64Alphabet[(group >> 12) & 0x3F];
    out += rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::string base64BodyLines(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += kBodyLineInput) {
    out += "\r\n";
    out += base64Encode(bytes.substr(i, kBodyLineInput));
  }
  return out;
}

std::string encodeQWord(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (needsQEscape(byte)) {
      appendHex(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string encodeHeaderWord(std::string_view text, std::string_view charset) {
  if (text.empty() || isPlainHeaderText(text)) {
    return std::string(text);
  }
  const std::size_t base64Length = 4 * (text.size() / 3) + (text.size() % 3 != 0 ? 4 : 0);
  std::size_t qLength = 0;
  for (const char c : text) {
    qLength += needsQEscape(static_cast<unsigned char>(c)) ? 3 : 1;
  }
  std::string out = "=?";
  out += charset.empty() ? std::string_view("UTF-8") : charset;
  if (base64Length < qLength) {
    out += "?B?";
    out += base64Encode(text);
  } else {
    out += "?Q?";
    out += encodeQWord(text);
  }
  out += "?=";
  return out;
}

std::string quotedPrintableLines(std::string_view text) {
  std::string out;
  std::size_t lineLength = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      continue;
    }
    if (c == '\n') {
      out += "\r\n";
      lineLength = 0;
      continue;
    }
    if (byte < 0x21 || c == '=' || c == '?' || byte > 0x7E) {
      appendHex(out, byte);
      lineLength += 3;
    } else {
      out += c;
      ++lineLength;
    }
    if (lineLength >= 72) {
      out += "=\r\n";
      lineLength = 0;
    }
  }
  return out;
}

std::string dotStuff(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 64 + 5);
  char previous = '\n';  // the text starts at the beginning of a line
  for (const char c : text) {
    if (c == '\r' && previous == '\r') {
      continue;
    }
    if (c == '.' && previous == '\n') {
      out += '.';
    }
    out += c;
    previous = c;
  }
  out += (!text.empty() && text.back() == '\n') ? ".\r\n" : "\r\n.\r\n";
  return out;
}
