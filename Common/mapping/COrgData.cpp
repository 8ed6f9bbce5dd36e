#include "Common/mapping/COrgData.h"

#include <cstring>
#include <string>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "platform/base/text.h"

COrgData::COrgData() { Init(); }

COrgData::~COrgData() { Term(); }

HRESULT COrgData::Init() {
  Term();
  // Like the feature-space block: the service's to write, the group's to read.
  m_mapping.reset(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr,
                                    PAGE_READWRITE | qm::kernel::kMapGroupReadOnly, 0,
                                    static_cast<DWORD>(sizeof(OrgBlock)), kOrgBlockName));
  check_error(m_mapping, HRESULT_FROM_WIN32(GetLastError()));
  if (GetFileMappingSize(m_mapping.get()) < sizeof(OrgBlock)) {
    m_mapping.reset();
    check_error(false, E_UNEXPECTED);
  }
  m_view.reset(MapViewOfFile(m_mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!m_view) {
    const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    m_mapping.reset();
    check_error(false, hr);
  }
  m_capacity = OrgBlock::kCapacity;
  m_dimension = 0;
  return S_OK;
}

HRESULT COrgData::Term() {
  m_view.reset();
  m_mapping.reset();
  m_count = 0;
  m_capacity = 0;
  m_writeOffset = 0;
  m_dimension = 0;
  return S_OK;
}

void COrgData::SetDimension(std::int32_t dimension) {
  if (!m_view) return;
  m_dimension = dimension;
  m_writeOffset = 0;
  m_view.as<OrgBlock>()->count = 0;
  g_Logger.debug("COrgData::SetDimension for %d", dimension);
}

bool COrgData::AddOrgValue(BSTR target, BSTR parameters) {
  if (m_count >= m_capacity || !m_view) return false;
  if (m_count < 0 || m_writeOffset < 0) return false;
  const std::string targetText = qm::Utf16ToUtf8(
      std::u16string_view(target ? target : u"", target ? SysStringLen(target) : 0));
  const std::string parameterText = qm::Utf16ToUtf8(std::u16string_view(
      parameters ? parameters : u"", parameters ? SysStringLen(parameters) : 0));
  // Texts are NUL-terminated in the block: a text is cut at an embedded NUL.
  const std::size_t targetLength = std::strlen(targetText.c_str());
  const std::size_t parameterLength = std::strlen(parameterText.c_str());
  const std::size_t need = targetLength + 1 + parameterLength + 1;
  const std::size_t offset = static_cast<std::size_t>(m_writeOffset);
  if (need > OrgBlock::kDataSize - offset) return false;
  OrgBlock* block = m_view.as<OrgBlock>();
  char* out = block->data + offset;
  std::memcpy(out, targetText.data(), targetLength);
  out[targetLength] = '\0';
  std::memcpy(out + targetLength + 1, parameterText.data(), parameterLength);
  out[targetLength + 1 + parameterLength] = '\0';
  m_writeOffset += static_cast<std::int32_t>(need);
  ++m_count;
  block->count = m_count;
  return true;
}
