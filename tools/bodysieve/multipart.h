// File: multipart.h
//
// The multipart/form-data reader behind bodysieve: the boundary from a
// request's header lines, and the form parts of an entity.
//
// Trust: every byte is the client's. Nothing here fails or throws on bad
// input (only std::bad_alloc can leave); malformed input yields the parts
// that were read cleanly before and after the damage. Work is linear in the
// input and memory is bounded by it: part values are views into the entity.
//
// What counts as what (RFC 2046 section 5.1, RFC 7578):
//   * Header lines end in "\r\n" or "\n"; a line that starts with a blank or
//     a tab continues the one before (it is joined with one blank). Header
//     names compare without regard to ASCII case.
//   * Parameters (boundary, name, filename) are tokens or quoted strings; in
//     a quoted string only \" is an escape (a quote), every other backslash
//     is kept, as browsers send file paths such as "C:\dir\f.txt" unescaped.
//   * A delimiter is "--" + boundary at the start of the entity or right
//     after a line end; it is followed by "--" (the close delimiter), or by
//     optional blanks and a line end. The line end before a delimiter
//     belongs to it, not to the part. "--" + boundary followed by anything
//     else is data.
//   * Bytes before the first delimiter (preamble) and after the close
//     delimiter (epilogue) are ignored.
//   * A part's headers end at an empty line, or at the end of the part when
//     its last header line is complete (the value is then empty); a part
//     whose headers are cut off is dropped.
//   * Without a close delimiter the last part runs to the end of the entity,
//     less one final line end.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::bodysieve {

// One form part. name is empty for a part without a name (or without a
// Content-Disposition). A part is a file part when its disposition has a
// filename parameter (filename, or filename* percent-decoded when there is
// no plain one); filename may then be empty.
struct FormPart {
  std::string name;
  bool isFile = false;
  std::string filename;
  std::string_view value;  // the part's body, inside the entity
};

// The request's header block and entity: the lines before the first empty
// line, and everything after that line. Without an empty line the whole
// input is headers and the entity is empty.
struct RequestText {
  std::string_view headers;
  std::string_view entity;
};
RequestText SplitRequest(std::string_view input);

// The value of the first header called name in a block of header lines
// (continuation lines joined, surrounding blanks removed), or nothing.
std::optional<std::string> FindHeader(std::string_view block, std::string_view name);

// The value of parameter `name` (compared without case) in a header value
// such as `multipart/form-data; boundary="x"`, or nothing.
std::optional<std::string> FindParameter(std::string_view headerValue, std::string_view name);

// The boundary of the request's Content-Type, or nothing when there is no
// Content-Type or no non-empty boundary parameter.
std::optional<std::string> BoundaryFromHeaders(std::string_view headers);

// Calls onPart for each part of entity, in order.
void ParseMultipart(std::string_view entity, std::string_view boundary,
                    const std::function<void(const FormPart&)>& onPart);

}  // namespace qm::bodysieve
