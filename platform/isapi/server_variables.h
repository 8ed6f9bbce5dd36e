/*
 * File: server_variables.h
 *
 * The server variables that every host builds the same way, so the module
 * sees one format whichever host runs it:
 *
 *   ALL_HTTP  every request header in received order as
 *             "HTTP_" NAME ":" value "\n", NAME upper-cased with "-" turned
 *             into "_" (Content-Type and Content-Length included, repeated
 *             headers repeated).
 *   ALL_RAW   the header lines exactly as the client sent them (no request
 *             line, no final empty line), taken from the captured request
 *             head; rebuilt as "Name: value\r\n" lines only where a host has
 *             no captured head.
 *
 * A line break inside a header value (a folded header) becomes a blank in
 * the two formatted texts, so each header stays one line and a value can
 * never forge a header of its own. ALL_RAW taken from the head is not
 * changed at all.
 *
 * And the two-call size protocol of GetServerVariable/GetHeader, in one
 * place for every host.
 *
 * The C functions never allocate and never fail on hostile bytes; they are
 * safe to call from any thread. The formatting functions follow snprintf:
 * they answer the full length (without the NUL), write at most outSize - 1
 * bytes and terminate whenever outSize > 0, so a caller sizes its buffer
 * with a first call on (NULL, 0).
 */
#ifndef QM_PLATFORM_ISAPI_SERVER_VARIABLES_H
#define QM_PLATFORM_ISAPI_SERVER_VARIABLES_H

#include "platform/isapi/export.h"
#include "platform/isapi/isapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One request header as a host parsed it: name without the colon, value
 * without surrounding blanks. Neither needs a NUL. */
typedef struct QM_ISAPI_HEADER {
  const char* name;
  size_t nameLength;
  const char* value;
  size_t valueLength;
} QM_ISAPI_HEADER;

/* ALL_HTTP of count headers into out (see the banner). */
QM_ISAPI_API size_t qm_isapi_format_all_http(const QM_ISAPI_HEADER* headers, size_t count,
                                             char* out, size_t outSize);

/* ALL_RAW rebuilt from parsed headers: "Name: value\r\n" per header. */
QM_ISAPI_API size_t qm_isapi_format_all_raw(const QM_ISAPI_HEADER* headers, size_t count, char* out,
                                            size_t outSize);

/* Where the header lines lie in a captured request head (the bytes from the
 * request line through the empty line that ends the head; lines end in
 * "\r\n" or "\n"; empty lines before the request line are skipped). Answers
 * 1 and sets [*begin, *end) to the header lines, each with its own line end
 * and without the empty line (begin == end for a head without headers).
 * Answers 0 when the head holds no request line or no ending empty line (a
 * cut-off capture); the host then rebuilds ALL_RAW. */
QM_ISAPI_API int qm_isapi_raw_header_lines(const char* head, size_t headLength, size_t* begin,
                                           size_t* end);

/* The two-call size protocol for a value of length bytes (NULs inside are
 * copied as they are):
 *   - size null: ERROR_INVALID_PARAMETER;
 *   - buffer null or *size < length + 1: *size = length + 1 and
 *     ERROR_INSUFFICIENT_BUFFER, nothing written;
 *   - otherwise the value and a NUL are copied, *size = length + 1 and
 *     ERROR_SUCCESS.
 * A value whose size does not fit a DWORD answers ERROR_INVALID_DATA. */
QM_ISAPI_API DWORD qm_isapi_copy_variable(const char* value, size_t length, LPVOID buffer,
                                          LPDWORD size);

#ifdef __cplusplus
} /* extern "C" */

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::isapi {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

QM_ISAPI_API std::string FormatAllHttp(std::span<const HeaderField> headers);
QM_ISAPI_API std::string FormatAllRaw(std::span<const HeaderField> headers);

// The header lines of a captured request head (qm_isapi_raw_header_lines),
// or nothing when the head is cut off.
QM_ISAPI_API std::optional<std::string_view> RawHeaderLines(std::string_view head);

// The two-call size protocol (qm_isapi_copy_variable).
QM_ISAPI_API DWORD CopyServerVariable(std::string_view value, void* buffer, DWORD* size);

}  // namespace qm::isapi
#endif /* __cplusplus */

#endif /* QM_PLATFORM_ISAPI_SERVER_VARIABLES_H */
