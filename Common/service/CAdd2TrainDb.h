// CAdd2TrainDb: the sending end of the add channel. It turns one security
// alert (the intrusion-event text) into a training record with the class an
// operator chose and hands it to the service's training-database updater,
// which stores it without the training policy and the record limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/mapping/CEventMapper.h"
#include "Common/mapping/LogEvent_.h"
#include "platform/base/hresult.h"
#include "platform/base/win_types.h"

class CAdd2TrainDb {
 public:
  static constexpr DWORD kWaitMs = 300000;

  CAdd2TrainDb() = default;
  virtual ~CAdd2TrainDb() = default;

  // Parses the alert and adds it: class 2 when its Class is neither 0 nor 2,
  // else 3.
  long Add2TrainDbXml(const std::u16string& alert);
  // S_OK when the updater stored the record; E_FAIL when it answered "not
  // stored"; HRESULT_FROM_WIN32(ERROR_TIMEOUT) when it did not answer in
  // time; HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE) when the updater is
  // not running; another error of the mapping or the channel.
  long Add2TrainDb(const EventMapper::LogEvent_* event, int newClass);

  // The record an alert becomes (exposed for tests), and the class.
  static void ParseAlert(const std::string& alert, EventMapper::LogEvent_& event, int& newClass);

  void SetWaitLimit(DWORD milliseconds) { m_waitMs = milliseconds; }

 protected:
  // The mapper of the main rules over the running system's document.
  virtual std::unique_ptr<EventMapper::CEventMapper> CreateMapper();

 private:
  DWORD m_waitMs = kWaitMs;
};
