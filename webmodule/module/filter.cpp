// The filter side of Brackwater: GetFilterVersion and HttpFilterProc.
//
// In active monitoring (protect on, engine in monitoring mode) each request
// is checked at the pre-processing of its headers and blocked by rewriting
// its target to the 404 document; otherwise its event is queued at the log
// notification for the pool's worker. The filter never fails a request and
// ends one only when protect mode finds the engine not ready past its wait
// (503, unless `PassWhenNotReady` says to pass it): every other call
// answers SF_STATUS_REQ_NEXT_NOTIFICATION.
#include <cstdio>
#include <exception>
#include <string>

#include "Common/foundation/ProLogger.h"
#include "Common/mapping/LogEvent_.h"
#include "platform/isapi/module_entry.h"
#include "platform/registry/registry.h"
#include "webmodule/CIDSThreadPool.h"
#include "webmodule/CISAPIFilterHelper.h"
#include "webmodule/client_address.h"
#include "webmodule/filter_parameters.h"
#include "webmodule/module_settings.h"
#include "webmodule/string_table.h"
#include "webmodule/throttled_lines.h"

namespace {

constexpr const char* kConfigurationKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";
constexpr DWORD kFilterFlags = SF_NOTIFY_ORDER_HIGH | SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_LOG |
                               SF_NOTIFY_NONSECURE_PORT | SF_NOTIFY_SECURE_PORT;
static_assert(kFilterFlags == 0x84203);

void ReadProtect() {
  qm::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kConfigurationKey, KEY_READ) != ERROR_SUCCESS) {
    key.Create(HKEY_LOCAL_MACHINE, kConfigurationKey,
               KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE);
  }
  DWORD value = 0;
  g_Protect = key && key.QueryDword("Protect", &value) == ERROR_SUCCESS && value != 0;
  if (g_Protect)
    g_Logger.logEvent(ProLogger::eInformation, "GetFilterVersion::Protect mode activated!");
}

// Active monitoring, at pre-processing. Without the engine (engine false)
// the request is judged by what needs no model: the address sets, the
// attack rules and the rules document's own classification.
void CheckInline(CIDSThreadPool& pool, CISAPIFilterHelper& helper, bool engine) {
  const std::string method = helper.GetMethod();
  const std::string url = helper.GetURL();
  std::string query = helper.GetQueryString();
  std::string parameters = helper.GetParameters();
  std::string client = helper.GetServerVariable("REMOTE_ADDR");

  EventMapper::LogEvent_ event;
  event.Flags = 0;
  const CIDSThreadPool::ClientChecks checks = pool.CheckClient(
      client, [&] { return helper.GetServerVariable("HTTP_X_FORWARDED_FOR"); }, url,
      event.RuleNotify, event.RuleReleaseHours);
  if (checks.checked) {
    if (checks.allowed) {
      if (checks.attack) {
        event.RuleAutoBlockIp = checks.autoBlock;
        event.Flags |= EventMapper::kFlagTargetUrlRule;
      }
    } else {
      if (g_Emulate404) {
        helper.SetURL("/404_Object_Not_Found");
        LogBlockedClient(IDS_BLOCKED_EMULATE404, client);
      } else {
        LogBlockedClient(IDS_BLOCKED_ABORTED, client);
      }
      event.Flags |= EventMapper::kFlagBlockedAddress;
      event.RuleNotify = checks.blockedNotify;
    }
  }
  event.EventFrom = 2;
  event.ClientHost = client;
  event.Username = helper.GetServerVariable("REMOTE_USER");
  event.ServerIP = helper.GetServerVariable("LOCAL_ADDR");
  event.Operation = method;
  event.Target = url;
  event.Parameters = std::move(parameters);
  event.QueryString = std::move(query);
  event.Header = helper.GetServerVariable("ALL_HTTP");
  event.ServerName = helper.GetServerVariable("SERVER_NAME");
  event.Https = IsHttpsOn(helper.GetServerVariable("HTTPS"));
  event.HttpsPci = g_HttpsPci;
  event.RefusedStatus = kRefusedStatus;

  bool block = false;
  const bool result = engine ? pool.ProcessEvent(&event, block) : pool.FlaggedByRules(&event);
  if (!engine) block = result;
  if ((event.Flags & (EventMapper::kFlagTargetUrlRule | EventMapper::kFlagBlockedAddress)) != 0 ||
      (pool.IsMonitoring() && result && block)) {
    helper.SetURL("/404_Object_Not_Found");
  }
}

// Training, or monitoring without protect: queue the finished request.
void QueueLogged(CIDSThreadPool& pool, CISAPIFilterHelper& helper, const HTTP_FILTER_LOG* log) {
  const std::string header = helper.GetServerVariable("ALL_HTTP");
  std::string client = helper.GetServerVariable("REMOTE_ADDR");
  const std::string serverName = helper.GetServerVariable("SERVER_NAME");
  RequestParameters parameters;
  parameters.Parameters = helper.GetParameters();
  parameters.QueryString = helper.GetQueryString();
  ResolveClientAddress(pool, client,
                       [&] { return helper.GetServerVariable("HTTP_X_FORWARDED_FOR"); });
  if (Is404Url(log->pszTarget != nullptr ? log->pszTarget : "")) return;
  const bool https = IsHttpsOn(helper.GetServerVariable("HTTPS"));
  bool overflow = false;
  if (!pool.AddEvent(log, header, client, serverName, parameters, https, &overflow) && !overflow) {
    LogThrottled(ThrottledLine::kQueueRefused, ProLogger::eError, "Failed to queue event");
  }
}

}  // namespace

namespace qm::isapi::module {

BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer) {
  try {
    if (g_Tpool && !g_Tpool->IsInitialed()) {
      g_Logger.logEvent(ProLogger::eInformation, "GetFilterVersion::g_Tpool is not IsInitialed!");
      // The host starts the filter before its process serves: the engine,
      // asked for at the load, gets its bounded time to be ready now.
      g_Tpool->WaitUntilReady();
    }
    if (pVer == nullptr) return FALSE;
    pVer->dwFilterVersion = HTTP_FILTER_REVISION;
    pVer->dwFlags = kFilterFlags;
    std::snprintf(pVer->lpszFilterDesc, sizeof pVer->lpszFilterDesc, "%s",
                  "Quillmarch NX ISAPI Filter");
    ReadProtect();
    g_Logger.logEvent(ProLogger::eInformation, "GetFilterVersion ok!");
  } catch (...) {
    g_Logger.logEvent(ProLogger::eError, "GetFilterVersion error!");
  }
  return TRUE;
}

DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, LPVOID pvNotification) {
  try {
    QM_LOG_DEBUG("HttpFilterProc: type=%u, pdata=%p", static_cast<unsigned>(notificationType),
                 pvNotification);
    if (!g_Tpool || pvNotification == nullptr) return SF_STATUS_REQ_NEXT_NOTIFICATION;
    CIDSThreadPool& pool = *g_Tpool;
    // A mode the service switched to (message or not) is taken up here.
    if (notificationType == SF_NOTIFY_PREPROC_HEADERS) pool.FollowMode();
    bool engine = pool.IsInitialed();
    const bool protect = engine ? g_Protect && pool.IsMonitoring() : pool.ProtectConfigured();
    CISAPIFilterHelper helper(pfc, notificationType, pvNotification);
    if (protect) {
      if (notificationType != SF_NOTIFY_PREPROC_HEADERS) return SF_STATUS_REQ_NEXT_NOTIFICATION;
      if (!engine) {
        QM_LOG_DEBUG("HttpFilterProc::g_Tpool is not IsInitialed!");
        engine = pool.WaitUntilReady();
        if (!engine && !pool.PassWhenNotReady()) {
          pool.CountRefused();
          helper.SendUnavailable();
          return SF_STATUS_REQ_FINISHED;
        }
        if (!engine) pool.CountUninspected();
      }
      CheckInline(pool, helper, engine);
    } else if (notificationType == SF_NOTIFY_LOG) {
      // Queued also while the engine is not ready: the worker keeps it.
      if (!engine) pool.RequestReInit();
      QueueLogged(pool, helper, static_cast<const HTTP_FILTER_LOG*>(pvNotification));
    }
  } catch (...) {
    g_Logger.logEvent(ProLogger::eError, "HttpFilterProc error!");
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

}  // namespace qm::isapi::module
