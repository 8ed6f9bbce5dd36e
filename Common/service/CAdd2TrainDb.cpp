#include "Common/service/CAdd2TrainDb.h"

#include <cstring>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/mapping/CPostEventGenerater.h"
#include "Common/mapping/MappedEvent.h"
#include "Common/mapping/POST_EVENT.h"
#include "Common/mapping/event_channel.h"
#include "Common/rules/xml_text.h"
#include "platform/base/text.h"
#include "platform/com/com_error.h"
#include "platform/kernel/kernel.h"

namespace {

// Whether the service's updater runs: its start-up event is set.
bool UpdaterReady() {
  qm::kernel::UniqueHandle ready(OpenEvent(SYNCHRONIZE, FALSE, event_channel::kInitDbUpdater));
  return ready && WaitForSingleObject(ready.get(), 0) == WAIT_OBJECT_0;
}

}  // namespace

std::unique_ptr<EventMapper::CEventMapper> CAdd2TrainDb::CreateMapper() {
  return std::make_unique<EventMapper::CEventMapper>(false, "");
}

void CAdd2TrainDb::ParseAlert(const std::string& alert, EventMapper::LogEvent_& e, int& newClass) {
  e.ClientHost = fnGetXmlValue(alert, "ClientHost", true);
  e.ServerIP = fnGetXmlValue(alert, "ServerIP", true);
  e.Operation = fnGetXmlValue(alert, "Operation", true);
  e.Target = fnGetXmlValue(alert, "Target", true);
  e.Parameters = fnGetXmlValue(alert, "Parameters", true);
  e.ServiceStatus = static_cast<std::uint32_t>(fnGetXmlInt(alert, "ServiceStatus"));
  e.Win32Status = static_cast<std::uint32_t>(fnGetXmlInt(alert, "Win32Status"));
  e.BytesSent = static_cast<std::uint32_t>(fnGetXmlInt(alert, "BytesSent"));
  e.BytesRecvd = static_cast<std::uint32_t>(fnGetXmlInt(alert, "BytesRecvd"));
  e.ProcessingTime = static_cast<std::uint32_t>(fnGetXmlInt(alert, "ProcessingTime"));
  e.BlockingType = fnGetXmlValue(alert, "BlockingType", true);
  // A text without them keeps the record's defaults: a stored vector whose
  // mode and origin name no row of their tables is one the training list
  // never shows.
  if (alert.find("<SecurityMode>") != std::string::npos)
    e.SecurityMode = fnGetXmlInt(alert, "SecurityMode");
  if (alert.find("<EventFrom>") != std::string::npos) e.EventFrom = fnGetXmlInt(alert, "EventFrom");
  e.ServerName = fnGetXmlValue(alert, "ServerName", true);
  e.AdminConfig = 1;
  const LONG alertClass = fnGetXmlInt(alert, "Class");
  newClass = (alertClass != 0 && alertClass != 2) ? 2 : 3;
}

long CAdd2TrainDb::Add2TrainDbXml(const std::u16string& alert) {
  EventMapper::LogEvent_ event;
  int newClass = 3;
  ParseAlert(qm::Utf16ToUtf8(alert), event, newClass);
  return Add2TrainDb(&event, newClass);
}

long CAdd2TrainDb::Add2TrainDb(const EventMapper::LogEvent_* event, int newClass) {
  try {
    check_error(event != nullptr, E_POINTER);
    // The updater answers only while it runs; nobody waits 300 s for nothing.
    check_error(UpdaterReady(), HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE));
    std::unique_ptr<EventMapper::CEventMapper> mapper = CreateMapper();
    check_error(mapper, E_UNEXPECTED);
    bool excluded = false;
    EventMapper::MappedEvent* mapped = mapper->MapLogEvent(event, excluded);
    struct Free {
      EventMapper::MappedEvent*& m;
      ~Free() { EventMapper::deleteMappedEvent(m); }
    } freeMapped{mapped};
    check_error(mapped != nullptr, E_UNEXPECTED);
    mapped->Class = newClass;
    auto record = std::make_unique<POST_EVENT>();
    std::memset(record.get(), 0, sizeof(POST_EVENT));
    CPostEventGenerater generator(mapper.get(), event->BlockingType.c_str());
    generator.GeneratePostEvent(mapped, event, record.get());

    event_channel::AddSender sender;
    const event_channel::SendResult sent = sender.Send(*record, m_waitMs);
    switch (sent.outcome) {
      case event_channel::SendOutcome::kAnswered:
        check_error(sent.code == 1, E_FAIL);
        return S_OK;
      case event_channel::SendOutcome::kBusy:
      case event_channel::SendOutcome::kUnanswered:
        check_error(false, HRESULT_FROM_WIN32(ERROR_TIMEOUT));
        break;
      default:
        check_error(false, E_FAIL);
    }
    return E_FAIL;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CAdd2TrainDb::Add2TrainDb error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}
