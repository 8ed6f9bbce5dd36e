/*
 * File: recording_module.c
 *
 * A small web module for the Apache host's tests. It appends one line per
 * event to "records.log" beside itself, and answers by path:
 *   /var?NAME               the server variable NAME ("<none>" when unknown)
 *   /exec?url=U[&method=M][&give=all|N]
 *                           reads the whole entity, then runs U as a child
 *                           request (EXEC_URL, method M) and goes pending;
 *                           with give the module hands the entity (or its
 *                           first N bytes) to the child itself;
 *                           an entity the host cannot keep answers 413
 *   anything else           "hello"
 * The filter rewrites the request to the value of an "X-Rewrite" header,
 * sets "X-Seen" to the value of an "X-Set" header (after reading headers, so
 * a host that kept what it read must notice the change) and records every
 * log record it is given.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/isapi/isapi.h"

#define EXPORT __attribute__((visibility("default")))

static void record(const char* format, ...) {
  static char path[4096];
  char line[1024];
  va_list args;
  int n, fd;
  if (path[0] == '\0') {
    Dl_info info;
    const char* slash;
    if (dladdr((void*)&record, &info) == 0 || info.dli_fname == NULL) return;
    slash = strrchr(info.dli_fname, '/');
    snprintf(path, sizeof path, "%.*s/records.log", slash != NULL ? (int)(slash - info.dli_fname) : 1,
             slash != NULL ? info.dli_fname : ".");
  }
  va_start(args, format);
  n = vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  if (write(fd, line, (size_t)n) < 0) { /* a lost record fails the test */ }
  close(fd);
}

EXPORT BOOL GetFilterVersion(HTTP_FILTER_VERSION* v) {
  v->dwFilterVersion = HTTP_FILTER_REVISION;
  strcpy(v->lpszFilterDesc, "recorder");
  v->dwFlags = SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_LOG | SF_NOTIFY_NONSECURE_PORT |
               SF_NOTIFY_SECURE_PORT | SF_NOTIFY_ORDER_DEFAULT;
  return TRUE;
}

EXPORT DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD type, LPVOID data) {
  if (type == SF_NOTIFY_PREPROC_HEADERS) {
    HTTP_FILTER_PREPROC_HEADERS* h = data;
    char url[2048], method[64], rewrite[2048];
    DWORD n = sizeof url, m = sizeof method, w = sizeof rewrite;
    if (h->GetHeader(pfc, "URL", url, &n) != 0) strcpy(url, "?");
    if (h->GetHeader(pfc, "METHOD", method, &m) != 0) strcpy(method, "?");
    record("preproc method=%s url=%s", method, url);
    if (h->GetHeader(pfc, "X-Rewrite", rewrite, &w) == 0) h->SetHeader(pfc, "URL", rewrite);
    w = sizeof rewrite;
    if (h->GetHeader(pfc, "X-Set:", rewrite, &w) == 0) h->SetHeader(pfc, "X-Seen:", rewrite);
  } else if (type == SF_NOTIFY_LOG) {
    const HTTP_FILTER_LOG* l = data;
    record("log client=%s op=%s target=%s params=%s status=%u sent=%u recvd=%u",
           l->pszClientHostName, l->pszOperation, l->pszTarget, l->pszParameters,
           l->dwHttpStatus, l->dwBytesSent, l->dwBytesRecvd);
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* v) {
  v->dwExtensionVersion = HSE_VERSION;
  strcpy(v->lpszExtensionDesc, "recorder");
  record("start pid=%d", (int)getpid());
  return TRUE;
}

EXPORT BOOL TerminateExtension(DWORD flags) {
  record("terminate flags=%u", flags);
  return TRUE;
}

static char* variable(EXTENSION_CONTROL_BLOCK* ecb, const char* name) {
  DWORD size = 0;
  char* value;
  if (ecb->GetServerVariable(ecb->ConnID, name, NULL, &size) != ERROR_INSUFFICIENT_BUFFER) return NULL;
  value = malloc(size);
  if (value != NULL && ecb->GetServerVariable(ecb->ConnID, name, value, &size) != 0) {
    free(value);
    return NULL;
  }
  return value;
}

static void answer(EXTENSION_CONTROL_BLOCK* ecb, const char* body, DWORD length) {
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, "200 OK", NULL,
                             (LPDWORD) "Content-Type: text/plain\r\n\r\n");
  ecb->WriteClient(ecb->ConnID, (LPVOID)body, &length, HSE_IO_SYNC);
}

/* The value of key in a query string, or NULL (no decoding). */
static char* query_value(const char* query, const char* key) {
  size_t k = strlen(key);
  const char* p = query;
  while (p != NULL && *p != '\0') {
    const char* end = strchr(p, '&');
    size_t n = end != NULL ? (size_t)(end - p) : strlen(p);
    if (n > k && strncmp(p, key, k) == 0 && p[k] == '=') return strndup(p + k + 1, n - k - 1);
    p = end != NULL ? end + 1 : NULL;
  }
  return NULL;
}

typedef struct {
  char* url;
  char* method;
  size_t read;
  char* entity; /* what was read, when the child gets it from the module */
  HSE_EXEC_URL_ENTITY_INFO entityInfo;
} child_context;

static void completed(EXTENSION_CONTROL_BLOCK* ecb, PVOID context, DWORD bytes, DWORD error) {
  child_context* c = context;
  HSE_EXEC_URL_STATUS status;
  memset(&status, 0, sizeof status);
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_EXEC_URL_STATUS, &status, NULL, NULL);
  record("completion status=%u read=%zu bytes=%u error=%u", status.uHttpStatusCode, c->read, bytes,
         error);
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, NULL, NULL, NULL);
  free(c->url);
  free(c->method);
  free(c->entity);
  free(c);
}

static DWORD exec_child(EXTENSION_CONTROL_BLOCK* ecb, const char* query) {
  child_context* c = calloc(1, sizeof *c);
  HSE_EXEC_URL_INFO info;
  char buffer[8192];
  char* give = query_value(query, "give");
  for (;;) {
    DWORD n = sizeof buffer;
    const DWORD code = ecb->ReadClient(ecb->ConnID, buffer, &n);
    if (code == ERROR_NOT_ENOUGH_MEMORY) {
      HSE_CUSTOM_ERROR_INFO e = {"413 Entity Too Large", 0, FALSE};
      record("entity too large after %zu", c->read);
      free(give);
      free(c->entity);
      free(c);
      ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_CUSTOM_ERROR, &e, NULL, NULL);
      return HSE_STATUS_ERROR;
    }
    if (code != 0 || n == 0) break;
    if (give != NULL) {
      char* grown = realloc(c->entity, c->read + n);
      if (grown == NULL) break;
      c->entity = grown;
      memcpy(c->entity + c->read, buffer, n);
    }
    c->read += n;
  }
  c->url = query_value(query, "url");
  c->method = query_value(query, "method");
  memset(&info, 0, sizeof info);
  info.pszUrl = c->url;
  info.pszMethod = c->method;
  if (give != NULL) {
    /* The module hands over the entity it read (only the first "give"
     * bytes when give is a number), as Brackwater does. */
    size_t n = c->read;
    if (atoi(give) > 0 && (size_t)atoi(give) < n) n = (size_t)atoi(give);
    c->entityInfo.cbAvailable = (DWORD)n;
    c->entityInfo.lpbData = c->entity;
    info.pEntity = &c->entityInfo;
  }
  free(give);
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IO_COMPLETION, (LPVOID)completed, NULL, (LPDWORD)c);
  if (ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_EXEC_URL, &info, NULL, NULL) != 0) {
    free(c->url);
    free(c->method);
    free(c->entity);
    free(c);
    return HSE_STATUS_ERROR;
  }
  return HSE_STATUS_PENDING;
}

EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  char* url = variable(ecb, "URL");
  DWORD result = HSE_STATUS_SUCCESS;
  record("extension method=%s url=%s query=%s total=%u", ecb->lpszMethod, url != NULL ? url : "?",
         ecb->lpszQueryString, ecb->cbTotalBytes);
  if (url != NULL && strcmp(url, "/var") == 0) {
    char* value = variable(ecb, ecb->lpszQueryString);
    const char* body = value != NULL ? value : "<none>";
    answer(ecb, body, (DWORD)strlen(body));
    free(value);
  } else if (url != NULL && strcmp(url, "/exec") == 0) {
    result = exec_child(ecb, ecb->lpszQueryString);
  } else {
    answer(ecb, "hello", 5);
  }
  free(url);
  return result;
}
