#include "Common/mapping/CPostEventGenerater.h"

#include <cstdio>
#include <cstring>

#include "Common/foundation/check.h"
#include "platform/base/text.h"

using EventMapper::LogEvent_;
using EventMapper::MappedEvent;

void copyBoundedField(char* field, std::size_t size, const std::string& text) {
  if (field == nullptr || size == 0) return;
  // Up to the first NUL, as a C-string copy would: the bytes after it stay zero.
  const std::size_t length = strnlen(text.c_str(), std::min(text.size(), size - 1));
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
  field[size - 1] = '\0';
}

CPostEventGenerater::CPostEventGenerater(const EventMapper::CEventMapper* mapper,
                                         const char* typeText)
    : m_mapper(mapper), m_type(typeText ? typeText : "") {}

bool CPostEventGenerater::AddElement(ELEMENT* element, const char16_t* name, const char* value,
                                     const MappedEvent* mapped) {
  check_error(element != nullptr && name != nullptr && value != nullptr && mapped != nullptr,
              E_POINTER);
  check_error(m_mapper != nullptr, E_UNEXPECTED);

  const std::u16string wideName(name);
  copyBoundedField(element->pszOrgName, sizeof(element->pszOrgName), qm::Utf16ToUtf8(wideName));
  copyBoundedField(element->pszOrgStrVal, sizeof(element->pszOrgStrVal), value);

  // An element wider than the record's value area is refused before anything
  // is copied, so a rules document with such an element cannot write past it.
  constexpr std::int32_t kMaxValues = sizeof(element->aMV) / sizeof(double);
  const auto& outputMap = m_mapper->OutputMap();
  const auto entry = outputMap.find(qm::AsciiToLower(wideName));
  check_error(entry == outputMap.end() || entry->second.width <= kMaxValues, E_UNEXPECTED);

  double values[kMaxValues] = {};
  const std::int32_t width = m_mapper->GetMappedEventData(mapped, wideName, values);
  check_error(width > 0 && width <= kMaxValues, E_UNEXPECTED);
  std::memcpy(reinterpret_cast<char*>(element) + offsetof(ELEMENT, aMV), values,
              sizeof(double) * static_cast<std::size_t>(width));
  element->nDim = width;
  element->lType = width < 2 ? 3 : 8192;
  return true;
}

bool CPostEventGenerater::AddElementInt(ELEMENT* element, const char16_t* name, std::int32_t value,
                                        const MappedEvent* mapped) {
  char text[40];
  std::snprintf(text, sizeof(text), "%d", value);
  return AddElement(element, name, text, mapped);
}

bool CPostEventGenerater::GeneratePostEvent(const MappedEvent* mapped, const LogEvent_* event,
                                            POST_EVENT* record) {
  check_error(mapped != nullptr && event != nullptr && record != nullptr, E_POINTER);

  record->lClass = mapped->Class;
  record->nDim = mapped->Dimension;
  record->date = event->Time;
  record->nSecurityMode = event->SecurityMode;
  record->nEventFrom = event->EventFrom;
  copyBoundedField(record->pszType, sizeof(record->pszType), m_type);
  copyBoundedField(record->pszServerName, sizeof(record->pszServerName), event->ServerName);

  ELEMENT* slot = record->aElements;
  AddElement(slot++, u"ClientHost", event->ClientHost.c_str(), mapped);
  AddElement(slot++, u"Username", event->Username.c_str(), mapped);
  AddElement(slot++, u"Service", "", mapped);
  AddElement(slot++, u"Machine", "", mapped);
  AddElement(slot++, u"ServerIP", event->ServerIP.c_str(), mapped);
  AddElementInt(slot++, u"ProcessingTime", static_cast<std::int32_t>(event->ProcessingTime),
                mapped);
  AddElementInt(slot++, u"BytesRecvd", static_cast<std::int32_t>(event->BytesRecvd), mapped);
  AddElementInt(slot++, u"BytesSent", static_cast<std::int32_t>(event->BytesSent), mapped);
  AddElementInt(slot++, u"ServiceStatus", static_cast<std::int32_t>(event->ServiceStatus), mapped);
  AddElementInt(slot++, u"Win32Status", static_cast<std::int32_t>(event->Win32Status), mapped);
  AddElement(slot++, u"Operation", event->Operation.c_str(), mapped);
  AddElement(slot++, u"Target", event->Target.c_str(), mapped);
  AddElement(slot++, u"Parameters", event->ParametersForOutput().c_str(), mapped);
  AddElementInt(slot++, u"AdminConfig", static_cast<std::int32_t>(event->AdminConfig), mapped);
  // The header's mapped values ride in the spare slot, so that a stored row
  // holds every component of the live vector. Its text stays empty: request
  // headers carry cookies and credentials, which the training data never keeps.
  AddElement(slot++, u"Header", "", mapped);

  record->nElements = kPostEventElements;
  return true;
}
