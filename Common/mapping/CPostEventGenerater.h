// CPostEventGenerater: fills one training record (POST_EVENT) from a mapped
// event. The mapper names the vector positions of every element; the type
// text goes into pszType of each record.
#pragma once

#include <cstdint>
#include <string>

#include "Common/mapping/CEventMapper.h"
#include "Common/mapping/POST_EVENT.h"

class CPostEventGenerater {
 public:
  CPostEventGenerater(const EventMapper::CEventMapper* mapper, const char* typeText);

  // Fills a zeroed record; errors (a null argument, an element the rules do
  // not map) are raised as _com_error.
  bool GeneratePostEvent(const EventMapper::MappedEvent* mapped,
                         const EventMapper::LogEvent_* event, POST_EVENT* record);
  bool AddElement(ELEMENT* element, const char16_t* name, const char* value,
                  const EventMapper::MappedEvent* mapped);
  bool AddElementInt(ELEMENT* element, const char16_t* name, std::int32_t value,
                     const EventMapper::MappedEvent* mapped);

 private:
  const EventMapper::CEventMapper* m_mapper;
  std::string m_type;
};

// Copies at most size - 1 bytes of text into a fixed field and forces a NUL
// into its last byte; bytes after the text are left as they were.
void copyBoundedField(char* field, std::size_t size, const std::string& text);
