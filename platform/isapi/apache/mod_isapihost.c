/*
 * File: mod_isapihost.c
 *
 * Apache 2.4 host of a web module (Brackwater.so): loads the module in each
 * child process and drives its filter and extension entry points from the
 * request cycle.
 *
 *   IsapiModule <path>          the module (dlopen'ed in child_init, after
 *                               the privileges drop; the parent never loads it)
 *   IsapiExtension On|Off       HttpExtensionProc answers requests (default On)
 *   IsapiFilter On|Off          filter notifications (default Off)
 *   IsapiBodyLimit <bytes>      the most entity the host keeps a copy of
 *
 * The road of one request:
 *   pre_connection     two connection filters: the input one keeps the raw
 *                      header lines of the request being read (ALL_RAW) and
 *                      counts bytes in; the output one counts bytes out.
 *   post_read_request  SF_NOTIFY_PREPROC_HEADERS with the pseudo-headers
 *                      "METHOD", "URL" and "VERSION"; setting "URL" re-parses
 *                      the request target before translation.
 *   translate_name     "/404_Object_Not_Found" (any case) is answered 404 here,
 *                      before any ProxyPass or rewrite can swallow it.
 *   handler            HttpExtensionProc on the main request. ReadClient keeps
 *                      a copy of the entity up to the limit. An EXEC_URL child
 *                      is only recorded; after HSE_STATUS_PENDING the whole
 *                      entity is re-injected by a request input filter with
 *                      Content-Length in place of Transfer-Encoding: the own
 *                      URL declines to the next handler, another URL (or
 *                      method) runs as an internal redirect.
 *   log_transaction    the completion routine (with the child's final status),
 *                      then SF_NOTIFY_LOG with the byte counts of the filters.
 *   child_stopping     TerminateExtension(HSE_TERM_ADVISORY_UNLOAD) when the
 *                      child is stopped (not gracefully), while requests are
 *                      still under way: the module ends its waits.
 *   child pool cleanup TerminateExtension(HSE_TERM_MUST_UNLOAD).
 *
 * Threads: hooks of one request may run on different threads (event MPM);
 * all state lives in the request's or connection's config, none in
 * thread-locals. The request pool is only used on the request's own thread.
 */
#include <ctype.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "apr_strings.h"
#include "httpd.h"
#include "http_config.h"
#include "http_connection.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "mpm_common.h"
#include "http_request.h"
#include "http_ssl.h"
#include "util_filter.h"

#include "platform/isapi/isapi.h"
#include "platform/isapi/server_variables.h"

module AP_MODULE_DECLARE_DATA isapihost_module;

#define ISAPIHOST_IN "ISAPIHOST_IN"
#define ISAPIHOST_OUT "ISAPIHOST_OUT"
#define ISAPIHOST_REPLAY "ISAPIHOST_REPLAY"
/* Bound of the captured request head per connection; a longer head makes
 * ALL_RAW fall back to the parsed headers. */
#define ISAPIHOST_HEAD_MAX (128 * 1024)
#define ISAPIHOST_DEFAULT_BODY_LIMIT (1024 * 1024)
#define ISAPIHOST_MAX_COMPLETIONS 8
/* A declared entity up to this size is kept in the request pool. */
#define ISAPIHOST_POOLED_ENTITY (16 * 1024)

static const char kNotFoundUrl[] = "/404_Object_Not_Found";

/* ------------------------------------------------------------------------ */
/* Configuration and the loaded module (one per child process)              */
/* ------------------------------------------------------------------------ */

typedef struct {
  const char* modulePath;
  int extension; /* -1 unset */
  int filter;    /* -1 unset */
  apr_off_t bodyLimit; /* -1 unset */
} isapihost_config;

typedef struct {
  void* handle;
  PFN_HTTPFILTERPROC filterProc;
  PFN_HTTPEXTENSIONPROC extensionProc;
  PFN_TERMINATEEXTENSION terminate;
  DWORD filterFlags;
  int extensionReady;
} isapihost_loaded;

static isapihost_loaded g_module;
/* The filters, as registered: added by handle, without a lookup by name. */
static ap_filter_rec_t* g_countIn;
static ap_filter_rec_t* g_countOut;
static ap_filter_rec_t* g_replay;

static void* create_server_config(apr_pool_t* p, server_rec* s) {
  isapihost_config* c = apr_pcalloc(p, sizeof *c);
  (void)s;
  c->extension = -1;
  c->filter = -1;
  c->bodyLimit = -1;
  return c;
}

static void* merge_server_config(apr_pool_t* p, void* basev, void* addv) {
  const isapihost_config* base = basev;
  const isapihost_config* add = addv;
  isapihost_config* c = apr_pcalloc(p, sizeof *c);
  c->modulePath = add->modulePath != NULL ? add->modulePath : base->modulePath;
  c->extension = add->extension != -1 ? add->extension : base->extension;
  c->filter = add->filter != -1 ? add->filter : base->filter;
  c->bodyLimit = add->bodyLimit != -1 ? add->bodyLimit : base->bodyLimit;
  return c;
}

static isapihost_config* config_of(server_rec* s) {
  return ap_get_module_config(s->module_config, &isapihost_module);
}

static int extension_on(const isapihost_config* c) { return c->extension != 0; }
static int filter_on(const isapihost_config* c) { return c->filter == 1; }
static apr_off_t body_limit(const isapihost_config* c) {
  return c->bodyLimit >= 0 ? c->bodyLimit : ISAPIHOST_DEFAULT_BODY_LIMIT;
}

static const char* set_module(cmd_parms* cmd, void* dummy, const char* arg) {
  (void)dummy;
  config_of(cmd->server)->modulePath = ap_server_root_relative(cmd->pool, arg);
  return NULL;
}

static const char* set_extension(cmd_parms* cmd, void* dummy, int on) {
  (void)dummy;
  config_of(cmd->server)->extension = on;
  return NULL;
}

static const char* set_filter(cmd_parms* cmd, void* dummy, int on) {
  (void)dummy;
  config_of(cmd->server)->filter = on;
  return NULL;
}

static const char* set_body_limit(cmd_parms* cmd, void* dummy, const char* arg) {
  char* end = NULL;
  apr_off_t limit = 0;
  (void)dummy;
  if (apr_strtoff(&limit, arg, &end, 10) != APR_SUCCESS || *end != '\0' || limit < 0 ||
      limit > 0x7FFFFFFF)
    return "IsapiBodyLimit takes a byte count from 0 to 2147483647";
  config_of(cmd->server)->bodyLimit = limit;
  return NULL;
}

static const command_rec isapihost_commands[] = {
    AP_INIT_TAKE1("IsapiModule", set_module, NULL, RSRC_CONF, "path of the web module"),
    AP_INIT_FLAG("IsapiExtension", set_extension, NULL, RSRC_CONF,
                 "On: the module's extension answers requests (default On)"),
    AP_INIT_FLAG("IsapiFilter", set_filter, NULL, RSRC_CONF,
                 "On: the module's filter sees notifications (default Off)"),
    AP_INIT_TAKE1("IsapiBodyLimit", set_body_limit, NULL, RSRC_CONF,
                  "the most request entity kept for a child request, in bytes"),
    {NULL}};

static apr_status_t terminate_module(void* data) {
  (void)data;
  if (g_module.terminate != NULL && g_module.extensionReady)
    g_module.terminate(HSE_TERM_MUST_UNLOAD);
  g_module.extensionReady = 0;
  g_module.filterFlags = 0;
  return APR_SUCCESS;
}

/* The child is told to stop (not gracefully): the extension hears of it
   (an advisory unload, which it may refuse) while requests are still under
   way, so none of them waits on past the time the parent gives the child. */
static void child_stopping(apr_pool_t* p, int graceful) {
  (void)p;
  if (!graceful && g_module.terminate != NULL && g_module.extensionReady)
    g_module.terminate(HSE_TERM_ADVISORY_UNLOAD);
}

static void child_init(apr_pool_t* p, server_rec* s) {
  const isapihost_config* c = config_of(s);
  if (c->modulePath == NULL) return;
  g_module.handle = dlopen(c->modulePath, RTLD_NOW | RTLD_LOCAL);
  if (g_module.handle == NULL) {
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "isapihost: cannot load %s: %s", c->modulePath,
                 dlerror());
    return;
  }
  if (filter_on(c)) {
    PFN_GETFILTERVERSION version =
        (PFN_GETFILTERVERSION)dlsym(g_module.handle, QM_ISAPI_SYMBOL_GETFILTERVERSION);
    PFN_HTTPFILTERPROC proc =
        (PFN_HTTPFILTERPROC)dlsym(g_module.handle, QM_ISAPI_SYMBOL_HTTPFILTERPROC);
    HTTP_FILTER_VERSION v;
    memset(&v, 0, sizeof v);
    v.dwServerFilterVersion = HTTP_FILTER_REVISION;
    if (version != NULL && proc != NULL && version(&v)) {
      g_module.filterProc = proc;
      g_module.filterFlags = v.dwFlags;
    } else {
      ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "isapihost: the filter of %s did not start",
                   c->modulePath);
    }
  }
  if (extension_on(c)) {
    PFN_GETEXTENSIONVERSION version =
        (PFN_GETEXTENSIONVERSION)dlsym(g_module.handle, QM_ISAPI_SYMBOL_GETEXTENSIONVERSION);
    PFN_HTTPEXTENSIONPROC proc =
        (PFN_HTTPEXTENSIONPROC)dlsym(g_module.handle, QM_ISAPI_SYMBOL_HTTPEXTENSIONPROC);
    HSE_VERSION_INFO v;
    memset(&v, 0, sizeof v);
    v.dwExtensionVersion = HSE_VERSION;
    g_module.terminate =
        (PFN_TERMINATEEXTENSION)dlsym(g_module.handle, QM_ISAPI_SYMBOL_TERMINATEEXTENSION);
    if (version != NULL && proc != NULL && version(&v)) {
      g_module.extensionProc = proc;
      g_module.extensionReady = 1;
    } else {
      ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "isapihost: the extension of %s did not start",
                   c->modulePath);
    }
  }
  /* The module stays mapped until the process ends: its threads may still
   * be unwinding when the pool goes. */
  apr_pool_cleanup_register(p, NULL, terminate_module, apr_pool_cleanup_null);
}

/* ------------------------------------------------------------------------ */
/* Connection state: raw head capture and byte counts                       */
/* ------------------------------------------------------------------------ */

struct isapihost_request;

typedef struct {
  char* head; /* malloc'd, grown up to ISAPIHOST_HEAD_MAX */
  apr_size_t headLength, headCapacity;
  int capturing;
  int headCut;
  /* Totals of the connection; a request's counts are differences. */
  apr_off_t bytesIn;
  apr_off_t bytesOut;
  /* The latest request not yet logged: a pipelined next request freezes
   * its counts when it starts. */
  struct isapihost_request* current;
} isapihost_conn;

static apr_status_t free_conn(void* data) {
  isapihost_conn* cs = data;
  free(cs->head);
  cs->head = NULL;
  return APR_SUCCESS;
}

static isapihost_conn* conn_state(conn_rec* c) {
  return ap_get_module_config(c->conn_config, &isapihost_module);
}


static apr_status_t count_in(ap_filter_t* f, apr_bucket_brigade* bb, ap_input_mode_t mode,
                             apr_read_type_e block, apr_off_t readbytes) {
  isapihost_conn* cs = f->ctx;
  apr_status_t rv = ap_get_brigade(f->next, bb, mode, block, readbytes);
  apr_bucket* b;
  if (rv != APR_SUCCESS || mode == AP_MODE_SPECULATIVE || mode == AP_MODE_INIT) return rv;
  for (b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb); b = APR_BUCKET_NEXT(b)) {
    const char* data = NULL;
    apr_size_t n = 0;
    if (APR_BUCKET_IS_METADATA(b)) continue;
    if (apr_bucket_read(b, &data, &n, APR_BLOCK_READ) != APR_SUCCESS) break;
    cs->bytesIn += (apr_off_t)n;
    /* The head is read line by line; the body (and its chunk lines) only
     * after post_read_request has stopped the capture. */
    if (cs->capturing && mode == AP_MODE_GETLINE && !cs->headCut) {
      if (cs->headLength + n > cs->headCapacity) {
        apr_size_t capacity = cs->headCapacity == 0 ? 2048 : cs->headCapacity * 2;
        char* grown;
        while (capacity < cs->headLength + n) capacity *= 2;
        if (capacity > ISAPIHOST_HEAD_MAX) capacity = ISAPIHOST_HEAD_MAX;
        grown = cs->headLength + n <= capacity ? realloc(cs->head, capacity) : NULL;
        if (grown == NULL) {
          cs->headCut = 1;
          continue;
        }
        cs->head = grown;
        cs->headCapacity = capacity;
      }
      memcpy(cs->head + cs->headLength, data, n);
      cs->headLength += n;
    }
  }
  return rv;
}

static apr_status_t count_out(ap_filter_t* f, apr_bucket_brigade* bb) {
  isapihost_conn* cs = f->ctx;
  apr_bucket* b;
  for (b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb); b = APR_BUCKET_NEXT(b)) {
    if (APR_BUCKET_IS_METADATA(b)) continue;
    if (b->length == (apr_size_t)-1) {
      const char* data = NULL;
      apr_size_t n = 0;
      if (apr_bucket_read(b, &data, &n, APR_BLOCK_READ) != APR_SUCCESS) continue;
    }
    cs->bytesOut += (apr_off_t)b->length;
  }
  return ap_pass_brigade(f->next, bb);
}

static int pre_connection(conn_rec* c, void* csd) {
  isapihost_conn* cs;
  (void)csd;
  if (config_of(c->base_server)->modulePath == NULL) return DECLINED;
  cs = apr_pcalloc(c->pool, sizeof *cs);
  apr_pool_cleanup_register(c->pool, cs, free_conn, apr_pool_cleanup_null);
  ap_set_module_config(c->conn_config, &isapihost_module, cs);
  ap_add_input_filter_handle(g_countIn, cs, NULL, c);
  ap_add_output_filter_handle(g_countOut, cs, NULL, c);
  return DECLINED;
}

/* ------------------------------------------------------------------------ */
/* Request state                                                            */
/* ------------------------------------------------------------------------ */

typedef struct {
  DWORD bytes;
  DWORD error;
} isapihost_completion;

typedef struct isapihost_request {
  request_rec* r;
  isapihost_conn* conn;
  apr_off_t inStart, outStart; /* connection totals when the request began */
  apr_off_t inEnd, outEnd;     /* frozen when a pipelined request began */
  int ended;
  const char* head; /* the captured head of this request, or NULL */
  apr_size_t headLength;
  /* The head never changes once captured: where its header lines lie and
   * the headers in it are worked out once, on the first question. */
  int headState; /* 0 not looked at, 1 usable, -1 none or cut off */
  apr_size_t rawBegin, rawEnd;
  QM_ISAPI_HEADER* headHeaders; /* NULL until parsed */
  size_t headHeaderCount;
  int headersChanged; /* by the filter: the head no longer tells them */
  apr_time_t start;
  apr_off_t limit;
  HTTP_FILTER_CONTEXT fc;
  HTTP_FILTER_PREPROC_HEADERS preproc;
  EXTENSION_CONTROL_BLOCK ecb;
  int inExtension;
  int inCompletion; /* the completion routine runs: the kept entity is readable */
  int customStatus;
  /* The entity copy: in the request pool while its declared length sizes
   * it (the common case), otherwise malloc'd and freed with the pool. */
  char* copy;
  int copyPooled;
  apr_size_t copyLength, copyCapacity, readPosition;
  int entityEnded;
  DWORD entityError; /* how reading ended early, 0 while it has not */
  /* The child request. */
  int childPending;
  const char* childUrl;
  const char* childMethod;
  const char* childEntity; /* NULL: the request's own (the copy) */
  apr_size_t childEntityLength;
  int childRan;
  int replaying;
  apr_size_t replayPosition;
  PFN_HSE_IO_COMPLETION completion;
  void* completionContext;
  isapihost_completion due[ISAPIHOST_MAX_COMPLETIONS];
  int dueCount;
} isapihost_request;

static apr_status_t free_request(void* data) {
  isapihost_request* rs = data;
  if (!rs->copyPooled) free(rs->copy);
  rs->copy = NULL;
  if (rs->conn->current == rs) rs->conn->current = NULL;
  return APR_SUCCESS;
}

static isapihost_request* request_state(request_rec* r) {
  while (r->prev != NULL) r = r->prev;
  while (r->main != NULL) r = r->main;
  return ap_get_module_config(r->request_config, &isapihost_module);
}

static int same_text(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

static QM_ISAPI_HEADER* headers_of(isapihost_request* rs, size_t* count);

/* A letter's lower case, as the C locale folds it (no locale look-up). */
static unsigned char ascii_lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? (unsigned char)(c + ('a' - 'A')) : c;
}

/* Whether a header is called name (n bytes), letters in any case; with
 * dashes, a "_" in name stands for a "-" in the header's (HTTP_<NAME>): a
 * header that itself holds "_" never answers for one with "-". */
static int header_named(const QM_ISAPI_HEADER* h, const char* name, size_t n, int dashes) {
  size_t i;
  if (h->nameLength != n) return 0;
  for (i = 0; i < n; ++i) {
    const unsigned char c = (unsigned char)(dashes && name[i] == '_' ? '-' : name[i]);
    const unsigned char d = (unsigned char)h->name[i];
    if (c != d && (c == '\0' || d == '\0' || ascii_lower(c) != ascii_lower(d))) return 0;
  }
  return 1;
}

/* Header values of one name joined with ",", or NULL; *length receives the
 * length. Each value counts up to its first NUL. A single value is answered
 * where it lies (not terminated: only its length tells its end). */
static const char* joined_header(isapihost_request* rs, const char* name, int dashes,
                                 apr_size_t* length) {
  size_t count = 0, i, matches = 0, total = 0;
  const QM_ISAPI_HEADER* h = headers_of(rs, &count);
  const QM_ISAPI_HEADER* first = NULL;
  const size_t n = strlen(name);
  char* out;
  for (i = 0; i < count; ++i) {
    if (!header_named(&h[i], name, n, dashes)) continue;
    if (first == NULL) first = &h[i];
    total += strnlen(h[i].value, h[i].valueLength);
    ++matches;
  }
  if (first == NULL) return NULL;
  if (matches == 1) {
    *length = total;
    return first->value;
  }
  out = apr_palloc(rs->r->pool, total + matches);
  *length = 0;
  for (i = (size_t)(first - h); i < count; ++i) {
    size_t v;
    if (!header_named(&h[i], name, n, dashes)) continue;
    if (&h[i] != first) out[(*length)++] = ',';
    v = strnlen(h[i].value, h[i].valueLength);
    memcpy(out + *length, h[i].value, v);
    *length += v;
  }
  out[*length] = '\0';
  return out;
}

/* Where the header lines of the captured head lie: 1 and [rawBegin, rawEnd)
 * set, or 0 without a usable head. */
static int head_lines(isapihost_request* rs) {
  if (rs->headState == 0)
    rs->headState = rs->head != NULL && qm_isapi_raw_header_lines(rs->head, rs->headLength,
                                                                  &rs->rawBegin, &rs->rawEnd)
                        ? 1
                        : -1;
  return rs->headState == 1;
}

/* The headers as received, from the captured head: Apache's own table has
 * repeated headers merged into one. A line that starts with a blank
 * continues the value before it. NULL when there is no usable head. Parsed
 * on the first call; later calls answer the same array. */
static QM_ISAPI_HEADER* headers_from_head(isapihost_request* rs, size_t* count) {
  size_t n = 0, lines = 0, i;
  const char* p;
  const char* end;
  QM_ISAPI_HEADER* h;
  if (rs->headHeaders != NULL) {
    *count = rs->headHeaderCount;
    return rs->headHeaders;
  }
  if (!head_lines(rs)) return NULL;
  for (i = rs->rawBegin; i < rs->rawEnd; ++i)
    if (rs->head[i] == '\n') ++lines;
  h = apr_pcalloc(rs->r->pool, sizeof *h * (lines + 1));
  p = rs->head + rs->rawBegin;
  end = rs->head + rs->rawEnd;
  while (p < end) {
    const char* eol = memchr(p, '\n', (size_t)(end - p));
    const char* stop = eol != NULL ? eol : end;
    const char* last = stop;
    if (last > p && last[-1] == '\r') --last;
    if ((*p == ' ' || *p == '\t') && n > 0) {
      /* A folded line: joined to the previous value with one blank. */
      const char* v = p;
      while (v < last && (*v == ' ' || *v == '\t')) ++v;
      while (last > v && (last[-1] == ' ' || last[-1] == '\t')) --last;
      h[n - 1].value = apr_pstrcat(rs->r->pool,
                                   apr_pstrmemdup(rs->r->pool, h[n - 1].value, h[n - 1].valueLength),
                                   " ", apr_pstrmemdup(rs->r->pool, v, (apr_size_t)(last - v)), NULL);
      h[n - 1].valueLength = strlen(h[n - 1].value);
    } else {
      const char* colon = memchr(p, ':', (size_t)(last - p));
      if (colon != NULL && colon > p) {
        const char* v = colon + 1;
        while (v < last && (*v == ' ' || *v == '\t')) ++v;
        while (last > v && (last[-1] == ' ' || last[-1] == '\t')) --last;
        h[n].name = p;
        h[n].nameLength = (size_t)(colon - p);
        h[n].value = v;
        h[n].valueLength = (size_t)(last - v);
        ++n;
      }
    }
    p = stop + 1;
  }
  rs->headHeaders = h;
  rs->headHeaderCount = n;
  *count = n;
  return h;
}

static QM_ISAPI_HEADER* parsed_headers(request_rec* r, size_t* count) {
  const apr_array_header_t* a = apr_table_elts(r->headers_in);
  const apr_table_entry_t* e = (const apr_table_entry_t*)a->elts;
  QM_ISAPI_HEADER* h = apr_pcalloc(r->pool, sizeof *h * (size_t)(a->nelts + 1));
  size_t n = 0;
  int i;
  for (i = 0; i < a->nelts; ++i) {
    if (e[i].key == NULL) continue;
    h[n].name = e[i].key;
    h[n].nameLength = strlen(e[i].key);
    h[n].value = e[i].val != NULL ? e[i].val : "";
    h[n].valueLength = strlen(h[n].value);
    ++n;
  }
  *count = n;
  return h;
}

/* The request's headers in received order: from the captured head while
 * the filter has not changed them, otherwise from Apache's table. */
static QM_ISAPI_HEADER* headers_of(isapihost_request* rs, size_t* count) {
  QM_ISAPI_HEADER* h = NULL;
  if (!rs->headersChanged) h = headers_from_head(rs, count);
  return h != NULL ? h : parsed_headers(rs->r, count);
}

static const char* formatted(isapihost_request* rs,
                             size_t (*format)(const QM_ISAPI_HEADER*, size_t, char*, size_t),
                             apr_size_t* length) {
  request_rec* r = rs->r;
  size_t count = 0;
  QM_ISAPI_HEADER* h = headers_of(rs, &count);
  size_t n = format(h, count, NULL, 0);
  char* out = apr_palloc(r->pool, n + 1);
  format(h, count, out, n + 1);
  *length = n;
  return out;
}

/* The client's address as the connection saw it; an IPv4 peer reached over
 * an IPv6 socket is reported in its IPv4 form. */
static const char* remote_addr(conn_rec* c) {
  const char* ip = c->client_ip != NULL ? c->client_ip : "";
  if (strncasecmp(ip, "::ffff:", 7) == 0 && strchr(ip + 7, '.') != NULL) return ip + 7;
  return ip;
}

/* A header's value for a server variable: "" when the request has none. */
static const char* header_or_empty(isapihost_request* rs, const char* name, apr_size_t* length) {
  const char* v = joined_header(rs, name, 0, length);
  if (v != NULL) return v;
  *length = 0;
  return "";
}

/* The value of a server variable, or NULL for a name the host does not know;
 * *length receives its length. Names are told apart by their first letter
 * first: the module asks for a dozen of them on every request. */
static const char* variable(isapihost_request* rs, const char* name, apr_size_t* length) {
  request_rec* r = rs->r;
  conn_rec* c = r->connection;
  const char* v = NULL;
  *length = (apr_size_t)-1;
  switch (ascii_lower((unsigned char)name[0])) {
    case 'a':
      if (same_text(name, "ALL_HTTP")) return formatted(rs, qm_isapi_format_all_http, length);
      if (same_text(name, "ALL_RAW")) {
        if (!rs->headersChanged && head_lines(rs)) {
          *length = rs->rawEnd - rs->rawBegin;
          return rs->head + rs->rawBegin;
        }
        return formatted(rs, qm_isapi_format_all_raw, length);
      }
      if (same_text(name, "AUTH_USER")) v = r->user != NULL ? r->user : "";
      break;
    case 'c':
      if (same_text(name, "CONTENT_TYPE")) return header_or_empty(rs, "Content-Type", length);
      if (same_text(name, "CONTENT_LENGTH")) return header_or_empty(rs, "Content-Length", length);
      break;
    case 'h':
      /* HTTP_<NAME> is the header named NAME with "_" read as "-". */
      if (strncasecmp(name, "HTTP_", 5) == 0 && name[5] != '\0')
        return joined_header(rs, name + 5, 1, length);
      if (same_text(name, "HTTPS")) v = ap_ssl_conn_is_ssl(c) ? "on" : "off";
      break;
    case 'l':
      if (same_text(name, "LOCAL_ADDR")) v = c->local_ip != NULL ? c->local_ip : "";
      else if (same_text(name, "LOGON_USER")) v = r->user != NULL ? r->user : "";
      break;
    case 'p':
      if (same_text(name, "PATH_INFO")) v = r->uri;
      else if (same_text(name, "PATH_TRANSLATED")) v = r->filename != NULL ? r->filename : "";
      break;
    case 'q':
      if (same_text(name, "QUERY_STRING")) v = r->args != NULL ? r->args : "";
      break;
    case 'r':
      if (same_text(name, "REQUEST_METHOD")) v = r->method;
      else if (same_text(name, "REMOTE_ADDR") || same_text(name, "REMOTE_HOST")) v = remote_addr(c);
      else if (same_text(name, "REMOTE_USER")) v = r->user != NULL ? r->user : "";
      else if (same_text(name, "REMOTE_PORT"))
        v = apr_psprintf(r->pool, "%u",
                         c->client_addr != NULL ? (unsigned)c->client_addr->port : 0u);
      break;
    case 's':
      if (same_text(name, "SERVER_NAME")) v = ap_get_server_name(r);
      else if (same_text(name, "SCRIPT_NAME")) v = r->uri;
      else if (same_text(name, "SERVER_PORT")) v = apr_psprintf(r->pool, "%u", ap_get_server_port(r));
      else if (same_text(name, "SERVER_PORT_SECURE")) v = ap_ssl_conn_is_ssl(c) ? "1" : "0";
      else if (same_text(name, "SERVER_PROTOCOL")) v = r->protocol;
      else if (same_text(name, "SERVER_SOFTWARE")) v = ap_get_server_banner();
      break;
    case 'u':
      if (same_text(name, "URL")) v = r->uri;
      break;
    default: break;
  }
  if (v != NULL) *length = strlen(v);
  return v;
}

static DWORD server_variable(isapihost_request* rs, LPCSTR name, LPVOID buffer, LPDWORD size) {
  apr_size_t length = 0;
  const char* value;
  if (name == NULL || size == NULL) return ERROR_INVALID_PARAMETER;
  value = variable(rs, name, &length);
  if (value == NULL) return QM_ISAPI_ERROR_INVALID_INDEX;
  return qm_isapi_copy_variable(value, length, buffer, size);
}

/* "Name: value\r\n" lines (ending at an empty line or the text's end) into a
 * table; Content-Type goes to the request itself. */
static void add_header_lines(request_rec* r, apr_table_t* table, const char* text) {
  while (text != NULL && *text != '\0') {
    const char* eol = strpbrk(text, "\r\n");
    apr_size_t n = eol != NULL ? (apr_size_t)(eol - text) : strlen(text);
    if (n == 0) break;
    {
      char* line = apr_pstrmemdup(r->pool, text, n);
      char* colon = strchr(line, ':');
      if (colon != NULL && colon != line) {
        char* value = colon + 1;
        *colon = '\0';
        while (*value == ' ' || *value == '\t') ++value;
        if (same_text(line, "Content-Type")) ap_set_content_type(r, value);
        else if (!same_text(line, "Content-Length")) apr_table_add(table, line, value);
      }
    }
    text += n;
    if (*text == '\r') ++text;
    if (*text == '\n') ++text;
  }
}

static void send_status(isapihost_request* rs, const char* status, const char* headers) {
  request_rec* r = rs->r;
  int code = status != NULL ? atoi(status) : 200;
  if (code < 100 || code > 999) code = 200;
  r->status = code;
  r->status_line = status != NULL && strlen(status) > 4
                       ? apr_psprintf(r->pool, "%03d %s", code, status + 4)
                       : NULL;
  add_header_lines(r, r->headers_out, headers);
}

/* ------------------------------------------------------------------------ */
/* Filter callbacks and SF_NOTIFY_PREPROC_HEADERS                           */
/* ------------------------------------------------------------------------ */

static isapihost_request* of_filter(HTTP_FILTER_CONTEXT* pfc) { return pfc->ServerContext; }

static DWORD f_get_server_variable(HTTP_FILTER_CONTEXT* pfc, LPCSTR name, LPVOID buffer,
                                   LPDWORD size) {
  return server_variable(of_filter(pfc), name, buffer, size);
}

static DWORD f_add_response_headers(HTTP_FILTER_CONTEXT* pfc, LPCSTR headers, DWORD reserved) {
  isapihost_request* rs = of_filter(pfc);
  (void)reserved;
  add_header_lines(rs->r, rs->r->err_headers_out, headers);
  return ERROR_SUCCESS;
}

static DWORD f_write_client(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes, DWORD reserved) {
  isapihost_request* rs = of_filter(pfc);
  (void)reserved;
  if (bytes == NULL || (buffer == NULL && *bytes > 0)) return ERROR_INVALID_PARAMETER;
  if (*bytes > 0 && ap_rwrite(buffer, (int)*bytes, rs->r) < 0) return QM_ISAPI_WSAECONNRESET;
  return ERROR_SUCCESS;
}

static LPVOID f_alloc_mem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD reserved) {
  (void)reserved;
  return apr_pcalloc(of_filter(pfc)->r->pool, size == 0 ? 1 : size);
}

static DWORD f_server_support_function(HTTP_FILTER_CONTEXT* pfc, DWORD request, PVOID data,
                                       ULONG_PTR ul1, ULONG_PTR ul2) {
  isapihost_request* rs = of_filter(pfc);
  (void)ul2;
  if (request != SF_REQ_SEND_RESPONSE_HEADER) return ERROR_INVALID_PARAMETER;
  send_status(rs, data, (const char*)ul1);
  rs->customStatus = rs->r->status;
  return ERROR_SUCCESS;
}

static const char* header_name(request_rec* r, LPCSTR name) {
  apr_size_t n = strlen(name);
  if (n > 0 && name[n - 1] == ':') return apr_pstrmemdup(r->pool, name, n - 1);
  return name;
}

static DWORD f_get_header(HTTP_FILTER_CONTEXT* pfc, LPCSTR name, LPVOID buffer, LPDWORD size) {
  isapihost_request* rs = of_filter(pfc);
  request_rec* r = rs->r;
  const char* n;
  const char* value;
  apr_size_t length = (apr_size_t)-1;
  if (name == NULL || size == NULL) return ERROR_INVALID_PARAMETER;
  n = header_name(r, name);
  if (same_text(n, QM_ISAPI_HEADER_METHOD)) value = r->method;
  else if (same_text(n, QM_ISAPI_HEADER_URL)) value = r->unparsed_uri;
  else if (same_text(n, QM_ISAPI_HEADER_VERSION)) value = r->protocol;
  else value = joined_header(rs, n, 0, &length);
  if (value == NULL) return QM_ISAPI_ERROR_INVALID_INDEX;
  if (length == (apr_size_t)-1) length = strlen(value);
  return qm_isapi_copy_variable(value, length, buffer, size);
}

static DWORD change_header(HTTP_FILTER_CONTEXT* pfc, LPCSTR name, LPCSTR value, int replace) {
  isapihost_request* rs = of_filter(pfc);
  request_rec* r = rs->r;
  const char* n;
  if (name == NULL || value == NULL) return ERROR_INVALID_PARAMETER;
  n = header_name(r, name);
  if (same_text(n, QM_ISAPI_HEADER_URL)) {
    if (*value == '\0') return ERROR_INVALID_PARAMETER;
    ap_parse_uri(r, apr_pstrdup(r->pool, value));
  } else if (same_text(n, QM_ISAPI_HEADER_METHOD)) {
    if (*value == '\0') return ERROR_INVALID_PARAMETER;
    r->method = apr_pstrdup(r->pool, value);
    r->method_number = ap_method_number_of(r->method);
  } else if (same_text(n, QM_ISAPI_HEADER_VERSION)) {
    return ERROR_INVALID_PARAMETER;
  } else if (replace) {
    rs->headersChanged = 1;
    apr_table_unset(r->headers_in, n);
    if (*value != '\0') apr_table_add(r->headers_in, n, value);
  } else {
    rs->headersChanged = 1;
    apr_table_add(r->headers_in, n, value);
  }
  return ERROR_SUCCESS;
}

static DWORD f_set_header(HTTP_FILTER_CONTEXT* pfc, LPCSTR name, LPCSTR value) {
  return change_header(pfc, name, value, 1);
}

static DWORD f_add_header(HTTP_FILTER_CONTEXT* pfc, LPCSTR name, LPCSTR value) {
  return change_header(pfc, name, value, 0);
}

static int filter_wants(const conn_rec* c, DWORD notification) {
  const DWORD port = ap_ssl_conn_is_ssl((conn_rec*)c) ? SF_NOTIFY_SECURE_PORT : SF_NOTIFY_NONSECURE_PORT;
  return g_module.filterProc != NULL && (g_module.filterFlags & notification) != 0 &&
         (g_module.filterFlags & port) != 0;
}

static void init_filter_context(isapihost_request* rs) {
  HTTP_FILTER_CONTEXT* fc = &rs->fc;
  fc->cbSize = sizeof *fc;
  fc->Revision = HTTP_FILTER_REVISION;
  fc->ServerContext = rs;
  fc->fIsSecurePort = ap_ssl_conn_is_ssl(rs->r->connection) ? TRUE : FALSE;
  fc->GetServerVariable = f_get_server_variable;
  fc->AddResponseHeaders = f_add_response_headers;
  fc->WriteClient = f_write_client;
  fc->AllocMem = f_alloc_mem;
  fc->ServerSupportFunction = f_server_support_function;
  rs->preproc.GetHeader = f_get_header;
  rs->preproc.SetHeader = f_set_header;
  rs->preproc.AddHeader = f_add_header;
}

/* A request read from the connection begins (not a sub-request or an
 * internal redirect, whose pools are not the connection's children): the
 * head capture starts over and the byte counts start here. */
static int create_request(request_rec* r) {
  isapihost_conn* cs = conn_state(r->connection);
  isapihost_request* rs;
  if (cs == NULL || r->main != NULL || r->prev != NULL ||
      apr_pool_parent_get(r->pool) != r->connection->pool)
    return DECLINED;
  if (cs->current != NULL && !cs->current->ended) {
    cs->current->inEnd = cs->bytesIn;
    cs->current->outEnd = cs->bytesOut;
    cs->current->ended = 1;
  }
  rs = apr_pcalloc(r->pool, sizeof *rs);
  rs->r = r;
  rs->conn = cs;
  rs->inStart = cs->bytesIn;
  rs->outStart = cs->bytesOut;
  cs->current = rs;
  cs->headLength = 0;
  cs->headCut = 0;
  cs->capturing = 1;
  apr_pool_cleanup_register(r->pool, rs, free_request, apr_pool_cleanup_null);
  ap_set_module_config(r->request_config, &isapihost_module, rs);
  return DECLINED;
}

static int post_read_request(request_rec* r) {
  isapihost_conn* cs = conn_state(r->connection);
  const isapihost_config* c = config_of(r->server);
  isapihost_request* rs;
  DWORD result;
  if (cs == NULL || r->main != NULL || r->prev != NULL) return DECLINED;
  rs = ap_get_module_config(r->request_config, &isapihost_module);
  if (rs == NULL) return DECLINED;
  rs->start = r->request_time;
  rs->limit = body_limit(c);
  if (!cs->headCut && cs->headLength > 0) {
    rs->head = apr_pstrmemdup(r->pool, cs->head, cs->headLength);
    rs->headLength = cs->headLength;
  }
  cs->capturing = 0;
  init_filter_context(rs);
  if (!filter_wants(r->connection, SF_NOTIFY_PREPROC_HEADERS)) return DECLINED;
  result = g_module.filterProc(&rs->fc, SF_NOTIFY_PREPROC_HEADERS, &rs->preproc);
  if (result == SF_STATUS_REQ_ERROR) return HTTP_INTERNAL_SERVER_ERROR;
  if (result == SF_STATUS_REQ_FINISHED || result == SF_STATUS_REQ_FINISHED_KEEP_CONN)
    return rs->customStatus >= 400 ? rs->customStatus : HTTP_FORBIDDEN;
  return DECLINED;
}

static int translate_name(request_rec* r) {
  if (r->uri != NULL && strcasecmp(r->uri, kNotFoundUrl) == 0) return HTTP_NOT_FOUND;
  return DECLINED;
}

/* ------------------------------------------------------------------------ */
/* The entity: reading, the kept copy, the re-injection filter              */
/* ------------------------------------------------------------------------ */

static int keep(isapihost_request* rs, const char* data, apr_size_t n) {
  if ((apr_off_t)(rs->copyLength + n) > rs->limit) return 0;
  if (rs->copyLength + n > rs->copyCapacity) {
    /* A declared length sizes the first block (at most 64 KB: a length
     * only announced takes little room). A small declared entity that fits
     * whole lives in the request's pool; anything that grows is malloc'd. */
    const DWORD declared = rs->ecb.cbTotalBytes;
    apr_size_t capacity = rs->copyCapacity * 2;
    char* grown;
    if (rs->copyCapacity == 0)
      capacity = declared == 0 || declared == QM_ISAPI_TOTAL_BYTES_UNKNOWN ? 16384
                 : declared > 65536                                      ? 65536
                                                                         : (apr_size_t)declared;
    while (capacity < rs->copyLength + n) capacity *= 2;
    if ((apr_off_t)capacity > rs->limit) capacity = (apr_size_t)rs->limit;
    if (rs->copyCapacity == 0 && capacity == declared && capacity <= ISAPIHOST_POOLED_ENTITY) {
      grown = apr_palloc(rs->r->pool, capacity);
      rs->copyPooled = 1;
    } else if (rs->copyPooled) {
      grown = malloc(capacity);
      if (grown != NULL) {
        memcpy(grown, rs->copy, rs->copyLength);
        rs->copyPooled = 0;
      }
    } else {
      grown = realloc(rs->copy, capacity);
    }
    if (grown == NULL) return 0;
    rs->copy = grown;
    rs->copyCapacity = capacity;
  }
  memcpy(rs->copy + rs->copyLength, data, n);
  rs->copyLength += n;
  return 1;
}

/* Reads up to want more entity bytes from the client into the copy. Answers
 * a Win32 code; *got receives the count (0 at the end). */
static DWORD read_more(isapihost_request* rs, apr_size_t want, apr_size_t* got) {
  request_rec* r = rs->r;
  apr_bucket_brigade* bb;
  apr_bucket* b;
  apr_status_t rv;
  DWORD code = ERROR_SUCCESS;
  *got = 0;
  if (rs->entityEnded) return ERROR_SUCCESS;
  if (rs->entityError != ERROR_SUCCESS) return rs->entityError;
  bb = apr_brigade_create(r->pool, r->connection->bucket_alloc);
  rv = ap_get_brigade(r->input_filters, bb, AP_MODE_READBYTES, APR_BLOCK_READ, (apr_off_t)want);
  if (rv != APR_SUCCESS) {
    apr_brigade_destroy(bb);
    rs->entityError = QM_ISAPI_WSAECONNRESET;
    return rs->entityError;
  }
  for (b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb); b = APR_BUCKET_NEXT(b)) {
    const char* data = NULL;
    apr_size_t n = 0;
    if (APR_BUCKET_IS_EOS(b)) {
      rs->entityEnded = 1;
      break;
    }
    if (APR_BUCKET_IS_METADATA(b)) continue;
    if (apr_bucket_read(b, &data, &n, APR_BLOCK_READ) != APR_SUCCESS) {
      code = rs->entityError = QM_ISAPI_WSAECONNRESET;
      break;
    }
    if (!keep(rs, data, n)) {
      /* Beyond the limit the host could not give a child the entity: every
       * later read answers the same. */
      code = rs->entityError = ERROR_NOT_ENOUGH_MEMORY;
      break;
    }
    *got += n;
  }
  apr_brigade_destroy(bb);
  return code;
}

static apr_status_t replay_in(ap_filter_t* f, apr_bucket_brigade* bb, ap_input_mode_t mode,
                              apr_read_type_e block, apr_off_t readbytes) {
  isapihost_request* rs = f->ctx;
  const char* entity = rs->childEntity != NULL ? rs->childEntity : rs->copy;
  apr_size_t length = rs->childEntity != NULL ? rs->childEntityLength : rs->copyLength;
  apr_size_t left = length - rs->replayPosition;
  apr_size_t n = left;
  (void)block;
  if (mode == AP_MODE_INIT) return APR_SUCCESS;
  if (readbytes > 0 && (apr_off_t)n > readbytes) n = (apr_size_t)readbytes;
  if (n > 0) {
    /* The entity lives as long as the request; a reader that keeps the
     * bucket longer than its call sets it aside (a copy of its own). */
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_transient_create(entity + rs->replayPosition, n,
                                                            f->c->bucket_alloc));
    if (mode != AP_MODE_SPECULATIVE) rs->replayPosition += n;
  } else {
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(f->c->bucket_alloc));
  }
  return APR_SUCCESS;
}

static void insert_filter(request_rec* r) {
  isapihost_request* rs;
  if (r->prev == NULL) return;
  rs = request_state(r);
  if (rs != NULL && rs->replaying) ap_add_input_filter_handle(g_replay, rs, r, r->connection);
}

/* ------------------------------------------------------------------------ */
/* Extension callbacks                                                      */
/* ------------------------------------------------------------------------ */

static DWORD e_get_server_variable(HCONN conn, LPCSTR name, LPVOID buffer, LPDWORD size) {
  return server_variable(conn, name, buffer, size);
}

static void completion_due(isapihost_request* rs, DWORD bytes, DWORD error) {
  if (rs->dueCount < ISAPIHOST_MAX_COMPLETIONS) {
    rs->due[rs->dueCount].bytes = bytes;
    rs->due[rs->dueCount].error = error;
    ++rs->dueCount;
  }
}

static DWORD write_out(isapihost_request* rs, const void* data, apr_size_t n) {
  if (!rs->inExtension) return ERROR_INVALID_HANDLE; /* the response is done */
  if (n > 0 && ap_rwrite(data, (int)n, rs->r) < 0) return QM_ISAPI_WSAECONNRESET;
  return ERROR_SUCCESS;
}

static DWORD e_write_client(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD flags) {
  isapihost_request* rs = conn;
  DWORD code;
  if (bytes == NULL || (buffer == NULL && *bytes > 0)) return ERROR_INVALID_PARAMETER;
  code = write_out(rs, buffer, *bytes);
  if (code == ERROR_SUCCESS && (flags & HSE_IO_ASYNC) != 0) completion_due(rs, *bytes, 0);
  return code;
}

static DWORD e_read_client(HCONN conn, LPVOID buffer, LPDWORD size) {
  isapihost_request* rs = conn;
  apr_size_t want, got = 0;
  DWORD code = ERROR_SUCCESS;
  if (size == NULL || (buffer == NULL && *size > 0)) return ERROR_INVALID_PARAMETER;
  if (!rs->inExtension && !rs->inCompletion) return ERROR_INVALID_HANDLE;
  want = *size;
  /* Bytes kept earlier (read again after a child) come first. After the
     response only the kept copy is left to read. */
  if (rs->inExtension && rs->readPosition >= rs->copyLength && want > 0)
    code = read_more(rs, want, &got);
  {
    apr_size_t n = rs->copyLength - rs->readPosition;
    if (n > want) n = want;
    if (n > 0) memcpy(buffer, rs->copy + rs->readPosition, n);
    rs->readPosition += n;
    *size = (DWORD)n;
    if (n > 0) return ERROR_SUCCESS;
  }
  (void)got;
  return code;
}

static char* text_copy(request_rec* r, const char* s) { return s != NULL ? apr_pstrdup(r->pool, s) : NULL; }

static DWORD exec_url(isapihost_request* rs, const HSE_EXEC_URL_INFO* info) {
  request_rec* r = rs->r;
  if (rs->childPending || rs->childRan) return ERROR_INVALID_PARAMETER; /* one child */
  rs->childPending = 1;
  if (info != NULL) {
    rs->childUrl = text_copy(r, info->pszUrl);
    rs->childMethod = text_copy(r, info->pszMethod);
    if (info->pEntity != NULL) {
      apr_size_t n = info->pEntity->lpbData != NULL ? info->pEntity->cbAvailable : 0;
      /* The whole entity as the client sent it is the kept copy already. */
      const int whole = n > 0 && rs->entityEnded && n == rs->copyLength &&
                        memcmp(info->pEntity->lpbData, rs->copy, n) == 0;
      if (!whole) {
        rs->childEntity = n > 0 ? apr_pmemdup(r->pool, info->pEntity->lpbData, n) : "";
        rs->childEntityLength = n;
      }
    }
  }
  return ERROR_SUCCESS;
}

static DWORD vector_send(isapihost_request* rs, const HSE_RESPONSE_VECTOR* v) {
  DWORD i, sent = 0, code = ERROR_SUCCESS;
  if (v == NULL || (v->nElementCount > 0 && v->lpElementArray == NULL)) return ERROR_INVALID_PARAMETER;
  for (i = 0; i < v->nElementCount; ++i)
    if (v->lpElementArray[i].ElementType != HSE_VECTOR_ELEMENT_TYPE_MEMORY_BUFFER)
      return ERROR_NOT_SUPPORTED;
  if ((v->dwFlags & HSE_IO_SEND_HEADERS) != 0) send_status(rs, v->pszStatus, v->pszHeaders);
  for (i = 0; i < v->nElementCount && code == ERROR_SUCCESS; ++i) {
    const HSE_VECTOR_ELEMENT* el = &v->lpElementArray[i];
    code = write_out(rs, (const char*)el->pvContext + el->cbOffset, (apr_size_t)el->cbSize);
    sent += (DWORD)el->cbSize;
  }
  if (code == ERROR_SUCCESS && (v->dwFlags & HSE_IO_ASYNC) != 0) completion_due(rs, sent, 0);
  return code;
}

static DWORD transmit_file(isapihost_request* rs, const HSE_TF_INFO* tf) {
  DWORD code = ERROR_SUCCESS;
  if (tf == NULL || tf->hFile != NULL) return ERROR_INVALID_PARAMETER; /* memory only */
  if ((tf->dwFlags & HSE_IO_SEND_HEADERS) != 0)
    send_status(rs, tf->pszStatusCode, tf->pHead);
  else if (tf->pHead != NULL)
    code = write_out(rs, tf->pHead, tf->HeadLength);
  if (code == ERROR_SUCCESS && tf->pTail != NULL) code = write_out(rs, tf->pTail, tf->TailLength);
  if (code == ERROR_SUCCESS && (tf->dwFlags & HSE_IO_ASYNC) != 0) {
    if (tf->pfnHseIO != NULL) {
      rs->completion = tf->pfnHseIO;
      rs->completionContext = tf->pContext;
    }
    completion_due(rs, tf->TailLength, 0);
  }
  return code;
}

static DWORD e_server_support_function(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size,
                                       LPDWORD dataType) {
  isapihost_request* rs = conn;
  (void)size;
  switch (request) {
    case HSE_REQ_SEND_RESPONSE_HEADER:
      if (!rs->inExtension) return ERROR_INVALID_HANDLE;
      send_status(rs, buffer, (const char*)dataType);
      return ERROR_SUCCESS;
    case HSE_REQ_DONE_WITH_SESSION: return ERROR_SUCCESS;
    case HSE_REQ_IO_COMPLETION:
      rs->completion = (PFN_HSE_IO_COMPLETION)buffer;
      rs->completionContext = dataType;
      return ERROR_SUCCESS;
    case HSE_REQ_TRANSMIT_FILE:
      if (!rs->inExtension) return ERROR_INVALID_HANDLE;
      return transmit_file(rs, buffer);
    case HSE_REQ_VECTOR_SEND:
      if (!rs->inExtension) return ERROR_INVALID_HANDLE;
      return vector_send(rs, buffer);
    case HSE_REQ_IS_CONNECTED:
      if (buffer == NULL) return ERROR_INVALID_PARAMETER;
      *(BOOL*)buffer = rs->r->connection->aborted ? FALSE : TRUE;
      return ERROR_SUCCESS;
    case HSE_REQ_GET_IMPERSONATION_TOKEN: return ERROR_NOT_SUPPORTED;
    case HSE_REQ_EXEC_URL:
      if (!rs->inExtension) return ERROR_INVALID_HANDLE;
      return exec_url(rs, buffer);
    case HSE_REQ_GET_EXEC_URL_STATUS: {
      request_rec* last = rs->r;
      HSE_EXEC_URL_STATUS* status = buffer;
      if (status == NULL || !rs->childRan) return ERROR_INVALID_PARAMETER;
      while (last->next != NULL) last = last->next;
      status->uHttpStatusCode = (USHORT)last->status;
      status->uHttpSubStatus = 0;
      status->dwWin32Error = 0;
      return ERROR_SUCCESS;
    }
    case HSE_REQ_SEND_CUSTOM_ERROR: {
      const HSE_CUSTOM_ERROR_INFO* info = buffer;
      int code;
      if (!rs->inExtension || info == NULL || info->pszStatus == NULL) return ERROR_INVALID_PARAMETER;
      code = atoi(info->pszStatus);
      if (code < 400 || code > 599) return ERROR_INVALID_PARAMETER;
      /* The status goes back from the handler, so ErrorDocument applies. */
      rs->customStatus = code;
      if (info->fAsync) completion_due(rs, 0, 0);
      return ERROR_SUCCESS;
    }
    default: return ERROR_INVALID_PARAMETER; /* not used by the module */
  }
}

/* ------------------------------------------------------------------------ */
/* The handler and the child request                                        */
/* ------------------------------------------------------------------------ */

static int is_own_url(request_rec* r, const char* url) {
  if (url == NULL) return 1;
  if (strcmp(url, r->unparsed_uri) == 0) return 1;
  if (r->args == NULL) return strcmp(url, r->uri) == 0;
  return strcmp(url, apr_pstrcat(r->pool, r->uri, "?", r->args, NULL)) == 0;
}

/* Makes the entity whole before a child runs: the rest is read into the
 * copy, and the child sees it with a Content-Length. A request that
 * declares no entity (neither a length nor a transfer coding) and of which
 * nothing was kept has nothing to give again: the child reads the
 * request's own input, which ends at once, and no replay is set up. */
static int prepare_child_entity(isapihost_request* rs) {
  request_rec* r = rs->r;
  apr_size_t length;
  if (rs->childEntity == NULL && rs->copyLength == 0 && rs->entityError == ERROR_SUCCESS &&
      apr_table_get(r->headers_in, "Content-Length") == NULL &&
      apr_table_get(r->headers_in, "Transfer-Encoding") == NULL) {
    rs->entityEnded = 1;
    return OK;
  }
  if (rs->childEntity == NULL) {
    while (!rs->entityEnded) {
      apr_size_t got = 0;
      const DWORD code = read_more(rs, 65536, &got);
      if (code == ERROR_NOT_ENOUGH_MEMORY) return HTTP_REQUEST_ENTITY_TOO_LARGE;
      if (code != ERROR_SUCCESS) return HTTP_BAD_REQUEST;
    }
    length = rs->copyLength;
  } else {
    /* The module gave the entity itself: what the client still has to send
     * is read and dropped here, so that none of it is taken for the next
     * request on the connection. */
    if (!rs->entityEnded && rs->entityError == ERROR_SUCCESS && ap_discard_request_body(r) != OK)
      return HTTP_BAD_REQUEST;
    length = rs->childEntityLength;
  }
  if (apr_table_get(r->headers_in, "Transfer-Encoding") != NULL)
    apr_table_unset(r->headers_in, "Transfer-Encoding");
  {
    /* The child's Content-Length tells what it gets; a request that
     * declared exactly that keeps its header as it is. */
    const char* declared = apr_table_get(r->headers_in, "Content-Length");
    char text[32];
    char* digits = text + sizeof text - 1;
    apr_size_t n = length;
    *digits = '\0';
    do {
      *--digits = (char)('0' + n % 10);
      n /= 10;
    } while (n != 0);
    if ((length > 0 || declared != NULL) && (declared == NULL || strcmp(declared, digits) != 0))
      apr_table_set(r->headers_in, "Content-Length", digits);
  }
  rs->replaying = 1;
  rs->replayPosition = 0;
  return OK;
}

/* Whether a child's URL is the not-found document, which translate_name
 * answers 404 whatever the query. */
static int is_not_found_url(const char* url) {
  const size_t n = sizeof kNotFoundUrl - 1;
  return url != NULL && strncasecmp(url, kNotFoundUrl, n) == 0 && (url[n] == '\0' || url[n] == '?');
}

static int run_child(isapihost_request* rs) {
  request_rec* r = rs->r;
  const char* method = rs->childMethod != NULL && *rs->childMethod != '\0' ? rs->childMethod : NULL;
  const int own = is_own_url(r, rs->childUrl) && (method == NULL || strcmp(method, r->method) == 0);
  const int prepared = prepare_child_entity(rs);
  rs->childPending = 0;
  rs->childRan = 1;
  if (prepared != OK) return prepared;
  /* A child sent to the not-found document would only be answered 404:
   * the request is answered so itself (ErrorDocument applies as to any
   * 404), without a second request made and walked for it. */
  if (is_not_found_url(rs->childUrl)) return HTTP_NOT_FOUND;
  if (own) {
    if (rs->replaying) ap_add_input_filter_handle(g_replay, rs, r, r->connection);
    return DECLINED;
  }
  {
    /* ap_internal_redirect copies the method: switch it for the child and
     * give the request its own back, so the log shows what the client sent. */
    const char* saved = r->method;
    const int savedNumber = r->method_number;
    if (method != NULL) {
      r->method = method;
      r->method_number = ap_method_number_of(method);
    }
    ap_internal_redirect(rs->childUrl, r);
    /* The child has answered; the log (whose %m reads the final request)
     * shows the client's method on the whole chain. */
    for (; r != NULL; r = r->next) {
      r->method = saved;
      r->method_number = savedNumber;
    }
  }
  return OK;
}

static int handler(request_rec* r) {
  isapihost_request* rs;
  EXTENSION_CONTROL_BLOCK* ecb;
  DWORD result;
  const char* length;
  if (r->main != NULL || r->prev != NULL || g_module.extensionProc == NULL) return DECLINED;
  if (!extension_on(config_of(r->server))) return DECLINED;
  rs = request_state(r);
  if (rs == NULL) return DECLINED;
  ecb = &rs->ecb;
  ecb->cbSize = sizeof *ecb;
  ecb->dwVersion = HSE_VERSION;
  ecb->ConnID = rs;
  ecb->dwHttpStatusCode = 200;
  ecb->lpszMethod = apr_pstrdup(r->pool, r->method);
  ecb->lpszQueryString = apr_pstrdup(r->pool, r->args != NULL ? r->args : "");
  ecb->lpszPathInfo = apr_pstrdup(r->pool, r->uri);
  ecb->lpszPathTranslated = apr_pstrdup(r->pool, r->filename != NULL ? r->filename : "");
  length = apr_table_get(r->headers_in, "Content-Length");
  if (apr_table_get(r->headers_in, "Transfer-Encoding") != NULL) {
    ecb->cbTotalBytes = QM_ISAPI_TOTAL_BYTES_UNKNOWN;
  } else if (length != NULL) {
    apr_off_t n = 0;
    char* end = NULL;
    ecb->cbTotalBytes = apr_strtoff(&n, length, &end, 10) == APR_SUCCESS && n >= 0 && n < 0xFFFFFFFF
                            ? (DWORD)n
                            : QM_ISAPI_TOTAL_BYTES_UNKNOWN;
  }
  ecb->cbAvailable = 0;
  ecb->lpbData = (LPBYTE)apr_pcalloc(r->pool, 1);
  {
    const char* type = apr_table_get(r->headers_in, "Content-Type");
    ecb->lpszContentType = apr_pstrdup(r->pool, type != NULL ? type : "");
  }
  ecb->GetServerVariable = e_get_server_variable;
  ecb->WriteClient = e_write_client;
  ecb->ReadClient = e_read_client;
  ecb->ServerSupportFunction = e_server_support_function;

  rs->inExtension = 1;
  result = g_module.extensionProc(ecb);
  rs->inExtension = 0;

  if (result == HSE_STATUS_PENDING && rs->childPending) return run_child(rs);
  if (rs->customStatus != 0) return rs->customStatus;
  if (result == HSE_STATUS_ERROR && !r->sent_bodyct && r->bytes_sent == 0)
    return HTTP_INTERNAL_SERVER_ERROR;
  return OK;
}

/* ------------------------------------------------------------------------ */
/* log_transaction: completion, then SF_NOTIFY_LOG                          */
/* ------------------------------------------------------------------------ */

static DWORD clamp(apr_off_t n) { return n < 0 ? 0 : n > 0xFFFFFFFF ? 0xFFFFFFFFu : (DWORD)n; }

static int log_transaction(request_rec* r) {
  isapihost_request* rs = ap_get_module_config(r->request_config, &isapihost_module);
  if (r->main != NULL || r->prev != NULL) return DECLINED;
  if (rs != NULL) {
    request_rec* last = r;
    int i;
    while (last->next != NULL) last = last->next;
    if (rs->completion != NULL) {
      if (rs->childRan) completion_due(rs, 0, 0);
      rs->inCompletion = 1;
      for (i = 0; i < rs->dueCount; ++i)
        rs->completion(&rs->ecb, rs->completionContext, rs->due[i].bytes, rs->due[i].error);
      rs->inCompletion = 0;
    }
    if (!rs->ended) {
      rs->inEnd = rs->conn->bytesIn;
      rs->outEnd = rs->conn->bytesOut;
      rs->ended = 1;
    }
    if (rs->conn->current == rs) rs->conn->current = NULL;
    if (rs->fc.cbSize != 0 && filter_wants(r->connection, SF_NOTIFY_LOG)) {
      HTTP_FILTER_LOG log;
      memset(&log, 0, sizeof log);
      log.pszClientHostName = remote_addr(r->connection);
      log.pszClientUserName = last->user != NULL ? last->user : (r->user != NULL ? r->user : "");
      log.pszServerName = ap_get_server_name(r);
      log.pszOperation = r->method;
      log.pszTarget = r->uri;
      log.pszParameters = r->args != NULL ? r->args : "";
      log.dwHttpStatus = (DWORD)last->status;
      log.dwBytesSent = clamp(rs->outEnd - rs->outStart);
      log.dwBytesRecvd = clamp(rs->inEnd - rs->inStart);
      log.msTimeForProcessing = clamp((apr_off_t)apr_time_as_msec(apr_time_now() - rs->start));
      g_module.filterProc(&rs->fc, SF_NOTIFY_LOG, &log);
    }
  }
  return DECLINED;
}

static void register_hooks(apr_pool_t* p) {
  static const char* const afterLogio[] = {"mod_logio.c", "mod_log_config.c", NULL};
  (void)p;
  g_countIn = ap_register_input_filter(ISAPIHOST_IN, count_in, NULL, AP_FTYPE_CONNECTION);
  g_countOut = ap_register_output_filter(ISAPIHOST_OUT, count_out, NULL, AP_FTYPE_CONNECTION);
  g_replay = ap_register_input_filter(ISAPIHOST_REPLAY, replay_in, NULL, AP_FTYPE_RESOURCE);
  ap_hook_child_init(child_init, NULL, NULL, APR_HOOK_MIDDLE);
  ap_hook_child_stopping(child_stopping, NULL, NULL, APR_HOOK_MIDDLE);
  ap_hook_pre_connection(pre_connection, NULL, NULL, APR_HOOK_MIDDLE);
  ap_hook_create_request(create_request, NULL, NULL, APR_HOOK_MIDDLE);
  ap_hook_post_read_request(post_read_request, NULL, NULL, APR_HOOK_REALLY_FIRST);
  ap_hook_translate_name(translate_name, NULL, NULL, APR_HOOK_REALLY_FIRST);
  ap_hook_insert_filter(insert_filter, NULL, NULL, APR_HOOK_MIDDLE);
  ap_hook_handler(handler, NULL, NULL, APR_HOOK_REALLY_FIRST);
  ap_hook_log_transaction(log_transaction, afterLogio, NULL, APR_HOOK_LAST);
}

AP_DECLARE_MODULE(isapihost) = {
    STANDARD20_MODULE_STUFF, NULL, NULL, create_server_config, merge_server_config,
    isapihost_commands,      register_hooks,     AP_MODULE_FLAG_NONE};
