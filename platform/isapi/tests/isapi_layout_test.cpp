/*
 * Compares one interface header as C and C++ see it, then checks its constants and text buffers
 * against literal numbers. The C side hands out its sizes, offsets and constants one at a time
 * through qm_isapi_c_view, and the first test walks its own table in step with it. Position is the
 * only link between the two tables. The second test needs no C code, since it compares values the
 * C++ compiler already has.
 */
#include "platform/isapi/isapi.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "platform/isapi/server_variables.h"

// C linkage turns off name mangling, so the linker finds the function defined in the C file. The C
// side has no shared prototype, so this declaration must be kept in step with it by hand.
extern "C" size_t qm_isapi_c_view(unsigned index);

namespace {

#define FIELD(type, field) offsetof(type, field)

// The C host and the C++ module compile the header separately: every record
// must come out the same in both (isapi_c_view.c lists the same entries in
// the same order).
TEST(IsapiHeader, CAndCppSeeOneLayout) {
  // A new entry goes at the same index in both tables. Adding it on one side only shifts all later
  // pairs, and the failures then name the wrong records.
  const size_t cpp[] = {
      sizeof(HTTP_FILTER_VERSION),
      FIELD(HTTP_FILTER_VERSION, dwFlags),
      sizeof(HTTP_FILTER_CONTEXT),
      FIELD(HTTP_FILTER_CONTEXT, pFilterContext),
      FIELD(HTTP_FILTER_CONTEXT, ServerSupportFunction),
      sizeof(HTTP_FILTER_PREPROC_HEADERS),
      FIELD(HTTP_FILTER_PREPROC_HEADERS, HttpStatus),
      sizeof(HTTP_FILTER_URL_MAP),
      sizeof(HTTP_FILTER_LOG),
      FIELD(HTTP_FILTER_LOG, dwHttpStatus),
      FIELD(HTTP_FILTER_LOG, msTimeForProcessing),
      sizeof(HSE_VERSION_INFO),
      sizeof(EXTENSION_CONTROL_BLOCK),
      FIELD(EXTENSION_CONTROL_BLOCK, lpszLogData),
      FIELD(EXTENSION_CONTROL_BLOCK, lpszMethod),
      FIELD(EXTENSION_CONTROL_BLOCK, cbTotalBytes),
      FIELD(EXTENSION_CONTROL_BLOCK, lpbData),
      FIELD(EXTENSION_CONTROL_BLOCK, ServerSupportFunction),
      sizeof(HSE_EXEC_URL_INFO),
      FIELD(HSE_EXEC_URL_INFO, dwExecUrlFlags),
      sizeof(HSE_EXEC_URL_ENTITY_INFO),
      sizeof(HSE_EXEC_URL_USER_INFO),
      sizeof(HSE_EXEC_URL_STATUS),
      FIELD(HSE_EXEC_URL_STATUS, dwWin32Error),
      sizeof(HSE_CUSTOM_ERROR_INFO),
      FIELD(HSE_CUSTOM_ERROR_INFO, fAsync),
      sizeof(HSE_TF_INFO),
      FIELD(HSE_TF_INFO, HeadLength),
      FIELD(HSE_TF_INFO, dwFlags),
      sizeof(HSE_VECTOR_ELEMENT),
      sizeof(HSE_RESPONSE_VECTOR),
      FIELD(HSE_RESPONSE_VECTOR, lpElementArray),
      sizeof(QM_ISAPI_HEADER),
      ERROR_INSUFFICIENT_BUFFER,
      ERROR_INVALID_PARAMETER,
      ERROR_INVALID_DATA,
      HTTP_FILTER_REVISION,
      HSE_VERSION,
  };
  for (unsigned i = 0; i < sizeof cpp / sizeof cpp[0]; ++i) {
    EXPECT_EQ(qm_isapi_c_view(i), cpp[i]) << "entry " << i;
  }
  // The loop can't notice extra entries at the end of the C table. Asking for one index past this
  // table does: equal lengths give (size_t)-1, a longer C table gives a real value.
  EXPECT_EQ(qm_isapi_c_view(sizeof cpp / sizeof cpp[0]), static_cast<size_t>(-1))
      << "the two lists differ in length";
}

// The combined values the module writes and the hosts compare, from the
// documented interface.
TEST(IsapiHeader, DocumentedValues) {
  struct Case {
    const char* what;
    DWORD actual;
    DWORD expected;
  };
  // The flags are single bits joined by OR, so a wrong bit shows in the sum. The vector send is
  // 0x2 + 0x8 + 0x10 = 0x1A, and caching the response adds 0x20 to make 0x3A.
  const Case cases[] = {
      {"interface version 7.0", HSE_VERSION, 0x70000},
      {"filter revision 7.0", HTTP_FILTER_REVISION, 0x70000},
      {"the filter's flags",
       SF_NOTIFY_ORDER_HIGH | SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_LOG | SF_NOTIFY_NONSECURE_PORT |
           SF_NOTIFY_SECURE_PORT,
       0x84203},
      {"next notification", SF_STATUS_REQ_NEXT_NOTIFICATION, 0x8000002},
      {"synchronous write", HSE_IO_SYNC | HSE_IO_NODELAY, 0x1001},
      {"asynchronous write", HSE_IO_ASYNC | HSE_IO_NODELAY, 0x1002},
      {"transmit-file flags", HSE_IO_ASYNC | HSE_IO_SEND_HEADERS | HSE_IO_NODELAY, 0x100A},
      {"vector send", HSE_IO_ASYNC | HSE_IO_SEND_HEADERS | HSE_IO_FINAL_SEND, 0x1A},
      {"cached vector send",
       HSE_IO_ASYNC | HSE_IO_SEND_HEADERS | HSE_IO_FINAL_SEND | HSE_IO_CACHE_RESPONSE, 0x3A},
      {"child request skips this extension", HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR, 4},
      {"pending", HSE_STATUS_PENDING, 3},
      {"error", HSE_STATUS_ERROR, 4},
      {"done with session", HSE_REQ_DONE_WITH_SESSION, 4},
      {"exec url", HSE_REQ_EXEC_URL, 1026},
      {"exec url status", HSE_REQ_GET_EXEC_URL_STATUS, 1027},
      {"custom error", HSE_REQ_SEND_CUSTOM_ERROR, 1028},
      {"vector send request", HSE_REQ_VECTOR_SEND, 1037},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
  // These members are arrays, so sizeof gives their full capacity, terminator included, without
  // needing an object.
  EXPECT_EQ(sizeof(HTTP_FILTER_VERSION::lpszFilterDesc), 257u);
  EXPECT_EQ(sizeof(HSE_VERSION_INFO::lpszExtensionDesc), 256u);
  EXPECT_EQ(sizeof(EXTENSION_CONTROL_BLOCK::lpszLogData), 80u);
}

}  // namespace
