/* The interface header compiled as C (as the Apache host compiles it): the
 * sizes and offsets the C compiler gives, for the C++ side to compare. */
#include <stddef.h>

#include "platform/isapi/isapi.h"
#include "platform/isapi/server_variables.h"

#define FIELD(type, field) offsetof(type, field)

/* Entry points and callbacks as a C host declares them. */
static PFN_HTTPEXTENSIONPROC qm_c_view_extension_proc;
static PFN_HSE_IO_COMPLETION qm_c_view_completion;

size_t qm_isapi_c_view(unsigned index) {
  const size_t values[] = {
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
      /* values whose macro spelling differs between the two languages */
      ERROR_INSUFFICIENT_BUFFER,
      ERROR_INVALID_PARAMETER,
      ERROR_INVALID_DATA,
      HTTP_FILTER_REVISION,
      HSE_VERSION,
  };
  (void)qm_c_view_extension_proc;
  (void)qm_c_view_completion;
  return index < sizeof values / sizeof values[0] ? values[index] : (size_t)-1;
}
