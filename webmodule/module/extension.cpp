// The extension side of Brackwater: GetExtensionVersion, HttpExtensionProc
// and TerminateExtension.
//
// Every request ends in a child request (HSE_REQ_EXEC_URL): its own URL when
// it may pass, "/404_Object_Not_Found" with GET when it is blocked. In active
// monitoring the request is inspected before the child starts; otherwise the
// completion routine queues it for the pool's worker.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/kept_slots.h"
#include "Common/foundation/util.h"
#include "Common/mapping/LogEvent_.h"
#include "platform/com/com_error.h"
#include "platform/isapi/module_entry.h"
#include "webmodule/CIDSThreadPool.h"
#include "webmodule/CISAPIExtensionHelper.h"
#include "webmodule/client_address.h"
#include "webmodule/isapi_request.h"
#include "webmodule/module_settings.h"
#include "webmodule/string_table.h"

namespace {

constexpr const char* kNotFound = "/404_Object_Not_Found";

const char* Text(const char* s) { return s != nullptr ? s : ""; }

enum class Verdict { kPass, kBlock, kSent, kError };

// What one inline check works in: its texts keep their storage from request
// to request (up to kKeptTextBytes each), so a request's host variables are
// read without allocating.
struct InlineWork {
  static constexpr std::size_t kKeptTextBytes = 16 * 1024;
  EventMapper::LogEvent_ event;
  RequestParameters parameters;
  std::string https;

  // Ready for the next request (which sets the event's time); large texts
  // are released.
  void Renew() {
    event.Renew(kKeptTextBytes, 0);
    for (std::string* text : {&parameters.Parameters, &parameters.Cookies,
                              &parameters.QueryString, &parameters.ContentType, &https}) {
      if (text->capacity() > kKeptTextBytes) {
        std::string().swap(*text);
      } else {
        text->clear();
      }
    }
  }
};

// The idle InlineWork objects (freed at unload).
class KeptWork {
 public:
  ~KeptWork() {
    m_slots.Drain([](InlineWork* work) { delete work; });
  }

  std::unique_ptr<InlineWork> Take() {
    std::unique_ptr<InlineWork> work(m_slots.Take());
    if (!work) return std::make_unique<InlineWork>();
    work->event.Time = getLocalDate();  // the request's own time, not its renewal's
    return work;
  }

  void Give(std::unique_ptr<InlineWork> work) {
    work->Renew();
    if (m_slots.Give(work.get())) work.release();
  }

 private:
  KeptSlots<InlineWork> m_slots;
};
KeptWork g_keptWork;

// Takes an InlineWork for one check and gives it back at the end.
class WorkLease {
 public:
  WorkLease() : m_work(g_keptWork.Take()) {}
  ~WorkLease() { g_keptWork.Give(std::move(m_work)); }
  WorkLease(const WorkLease&) = delete;
  WorkLease& operator=(const WorkLease&) = delete;
  InlineWork& operator*() const { return *m_work; }

 private:
  std::unique_ptr<InlineWork> m_work;
};

// Active monitoring: the inline check. kSent when the child request was
// already started (a blocked client with Emulate404), kError when the entity
// could not be read (the helper is released). Without the engine (engine
// false) the request is judged by what needs no model: the address sets,
// the attack rules and the rules document's own classification.
Verdict CheckInline(CIDSThreadPool& pool, CISAPIExtensionHelper& helper, bool engine = true) {
  const WorkLease lease;
  InlineWork& work = *lease;
  EventMapper::LogEvent_& event = work.event;
  RequestParameters& parameters = work.parameters;
  helper.ReadURL(event.Target);
  helper.ReadServerVariable("REQUEST_METHOD", event.Operation);
  if (!helper.GetParameters(parameters, event.Operation)) {
    QM_LOG_DEBUG("HttpExtensionProc::GetParameters() error");
    helper.Release();
    return Verdict::kError;
  }
  std::string& client = event.ClientHost;
  helper.ReadServerVariable("REMOTE_ADDR", client);
  event.Flags = 0;
  // What the attack check may change of the event, as it was before.
  const std::int32_t notifyBefore = event.RuleNotify;
  const CIDSThreadPool::ClientChecks checks = pool.CheckClient(
      client, [&] { return helper.GetServerVariable("HTTP_X_FORWARDED_FOR"); }, event.Target,
      event.RuleNotify, event.RuleReleaseHours);
  if (checks.checked) {
    if (checks.allowed) {
      QM_LOG_DEBUG("HttpExtensionProc: event status %d, %d, %d, if = %d ", notifyBefore,
                   event.RuleAutoBlockIp, static_cast<int>(event.Flags), 1);
      if (checks.attack) {
        event.RuleAutoBlockIp = checks.autoBlock;
        event.Flags |= EventMapper::kFlagTargetUrlRule;
        QM_LOG_DEBUG("HttpExtensionProc: 2 event status %d, %d, %d ", event.RuleNotify,
                     event.RuleAutoBlockIp, static_cast<int>(event.Flags));
      }
    } else if (g_Emulate404) {
      helper.ExecUrl(kNotFound, "GET");
      LogBlockedClient(IDS_BLOCKED_EMULATE404, client);
      return Verdict::kSent;
    } else {
      LogBlockedClient(IDS_BLOCKED_ABORTED, client);
      event.Flags |= EventMapper::kFlagBlockedAddress;
      event.RuleNotify = checks.blockedNotify;
    }
  }
  event.EventFrom = 2;
  helper.ReadServerVariable("REMOTE_USER", event.Username);
  helper.ReadServerVariable("LOCAL_ADDR", event.ServerIP);
  event.Parameters.swap(parameters.Parameters);
  event.Cookies.swap(parameters.Cookies);
  event.QueryString.swap(parameters.QueryString);
  helper.ReadServerVariable("ALL_RAW", event.Header);
  helper.ReadServerVariable("SERVER_NAME", event.ServerName);
  event.BytesRecvd = helper.GetRequestSize(event.Header);
  helper.ReadServerVariable("HTTPS", work.https);
  event.Https = IsHttpsOn(work.https);
  event.HttpsPci = g_HttpsPci;
  event.RefusedStatus = kRefusedStatus;
  if (event.Https && helper.GetServerVariable("SERVER_PORT_SECURE") != "1") {
    QM_LOG_DEBUG("**Secure Port is of for HTTPS request");
  }

  bool block = false;
  QM_LOG_DEBUG("HttpExtensionProc: before ProcessEvent, Notify=%d, AutoBlock=%d, BlockingType=%d ",
               event.RuleNotify, event.RuleAutoBlockIp, static_cast<int>(event.Flags));
  if (!engine) {
    const bool flagged = pool.FlaggedByRules(&event) ||
                         (event.Flags & (EventMapper::kFlagTargetUrlRule |
                                         EventMapper::kFlagBlockedAddress)) != 0;
    return flagged ? Verdict::kBlock : Verdict::kPass;
  }
  const bool result = pool.ProcessEvent(&event, block);
  QM_LOG_DEBUG("*HttpExtensionProc process completed, bRes=%d, fClass=%d", result ? 1 : 0,
               block ? 1 : 0);
  QM_LOG_DEBUG("HttpExtensionProc: after ProcessEvent %d, %d, %d ", event.RuleNotify,
               event.RuleAutoBlockIp, static_cast<int>(event.Flags));
  const bool flagged =
      (event.Flags & (EventMapper::kFlagTargetUrlRule | EventMapper::kFlagBlockedAddress)) != 0;
  return flagged || (pool.IsMonitoring() && result && block) ? Verdict::kBlock : Verdict::kPass;
}

}  // namespace

namespace qm::isapi::module {

BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) {
  if (pVer == nullptr) return FALSE;
  pVer->dwExtensionVersion = HSE_VERSION;
  std::snprintf(pVer->lpszExtensionDesc, sizeof pVer->lpszExtensionDesc, "%s",
                "Quillmarch NX ISAPI Filter");
  // The host starts the extension before its process serves: the engine,
  // asked for at the load, gets its bounded time to be ready now.
  if (g_Tpool && !g_Tpool->WaitUntilReady()) {
    g_Logger.logEvent(ProLogger::eInformation,
                      "GetExtensionVersion: the engine is not ready yet");
  }
  g_Logger.logEvent(ProLogger::eInformation, "GetExtensionVersion ok!");
  return TRUE;
}

DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
  if (pECB == nullptr) return HSE_STATUS_ERROR;
  auto* helper = new (std::nothrow) CISAPIExtensionHelper(pECB);
  if (helper == nullptr) return sendServerErrorPage(pECB);
  QM_LOG_DEBUG("<<< HttpExtensionProc::entered");
  QM_LOG_DEBUG(
      "EXTENSION_CONTROL_BLOCK: cdSize=%u, StatusCode=%u, method=%s, cbTotalBytes=%u, "
      "cbAvailable=%u, ContentType=%s",
      pECB->cbSize, pECB->dwHttpStatusCode, Text(pECB->lpszMethod), pECB->cbTotalBytes,
      pECB->cbAvailable, Text(pECB->lpszContentType));

  if (!g_Tpool) {
    helper->ExecUrl(nullptr, nullptr);
    return HSE_STATUS_PENDING;
  }
  CIDSThreadPool& pool = *g_Tpool;
  try {
    // A mode the service switched to (message or not) is taken up here.
    pool.FollowMode();
    bool engine = pool.IsInitialed();
    const bool protect = engine ? g_Protect && pool.IsMonitoring() : pool.ProtectConfigured();
    if (!engine && protect) {
      QM_LOG_DEBUG("HttpExtensionProc::g_Tpool is not IsInitialed!");
      engine = pool.WaitUntilReady();
      if (!engine && !pool.PassWhenNotReady()) {
        pool.CountRefused();
        helper->SendUnavailable();
        helper->Release();
        return HSE_STATUS_SUCCESS;
      }
      if (!engine) pool.CountUninspected();
    }
    if (!protect) {
      // Nothing is blocked: the finished request is queued, and waits in
      // the queue while the engine is not ready.
      if (!engine) pool.RequestReInit();
      helper->SetQueueOnCompletion();
    } else {
      switch (CheckInline(pool, *helper, engine)) {
        case Verdict::kError:
          return HSE_STATUS_ERROR;
        case Verdict::kSent:
          return HSE_STATUS_PENDING;
        case Verdict::kBlock:
          helper->ExecUrl(kNotFound, "GET");
          return HSE_STATUS_PENDING;
        case Verdict::kPass:
          break;
      }
    }
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "HttpExtensionProc error %x, %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    helper->ClearQueueOnCompletion();
  } catch (...) {
    g_Logger.logEvent(ProLogger::eError, "*** unexpected HttpExtensionProc error!");
    helper->ClearQueueOnCompletion();
  }
  helper->ExecUrl(nullptr, nullptr);
  QM_LOG_DEBUG("HttpExtensionProc::exiting >>>");
  return HSE_STATUS_PENDING;
}

BOOL TerminateExtension(DWORD dwFlags) {
  QM_LOG_DEBUG("TerminateExtension dwFlags: %d", static_cast<int>(dwFlags));
  if (dwFlags == HSE_TERM_ADVISORY_UNLOAD) {
    // The host is stopping: requests under way must end within its stop
    // time, so none of them waits for the service any more. We stay loaded
    // until the host's last call.
    if (g_Tpool) g_Tpool->BeginStop();
    return FALSE;
  }
  // The host is unloading us: this is the last call it makes, and the one
  // place sure to run on its orderly way out.
  FinishModule();
  return TRUE;
}

}  // namespace qm::isapi::module
