/*
 * Implements a seekable in-memory byte stream on one string, one position and one mutex. Read and
 * Write both start at the shared position and advance it, so a caller must Seek back before
 * reading what it wrote.
 */
#include "platform/mmc/stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qm::mmc {

HRESULT MemoryStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  if (!pv && cb) return E_POINTER;
  std::lock_guard lock(m_lock);
  // Past the end this is 0; a plain unsigned subtraction would wrap. With 10 bytes, position 8 and
  // cb 4, n is 2 and the answer S_FALSE.
  const std::uint64_t available =
      m_position < m_bytes.size() ? m_bytes.size() - m_position : 0;
  const ULONG n = static_cast<ULONG>(std::min<std::uint64_t>(cb, available));
  if (n) std::memcpy(pv, m_bytes.data() + m_position, n);
  m_position += n;
  if (pcbRead) *pcbRead = n;
  return n == cb ? S_OK : S_FALSE;
}

HRESULT MemoryStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  if (!pv && cb) return E_POINTER;
  std::lock_guard lock(m_lock);
  // Subtracting cb from the limit keeps m_position + cb from wrapping.
  if (m_position > m_bytes.max_size() - cb) return STG_E_MEDIUMFULL;
  const std::uint64_t end = m_position + cb;
  if (end > m_bytes.size()) m_bytes.resize(end, '\0');
  if (cb) std::memcpy(m_bytes.data() + m_position, pv, cb);
  m_position = end;
  if (pcbWritten) *pcbWritten = cb;
  return S_OK;
}

HRESULT MemoryStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
  std::lock_guard lock(m_lock);
  std::int64_t base = 0;
  switch (origin) {
    case STREAM_SEEK_SET: base = 0; break;
    case STREAM_SEEK_CUR: base = static_cast<std::int64_t>(m_position); break;
    case STREAM_SEEK_END: base = static_cast<std::int64_t>(m_bytes.size()); break;
    default: return STG_E_INVALIDFUNCTION;
  }
  // Checked before adding, so a refused move leaves the position alone: base 5 with move -6 fails
  // because 5 < 6.
  if ((move.QuadPart < 0 && base < -move.QuadPart) ||
      (move.QuadPart > 0 && base > std::numeric_limits<std::int64_t>::max() - move.QuadPart))
    return STG_E_SEEKERROR;
  m_position = static_cast<std::uint64_t>(base + move.QuadPart);
  if (newPosition) newPosition->QuadPart = m_position;
  return S_OK;
}

HRESULT MemoryStream::SetSize(ULARGE_INTEGER size) {
  std::lock_guard lock(m_lock);
  if (size.QuadPart > m_bytes.max_size()) return STG_E_MEDIUMFULL;
  // The position stays put, even when shrinking leaves it past the end.
  m_bytes.resize(size.QuadPart, '\0');
  return S_OK;
}

std::string MemoryStream::Bytes() const {
  std::lock_guard lock(m_lock);
  return m_bytes;
}

CComPtr<IStream> CreateMemoryStream(std::string bytes) {
  return CComPtr<IStream>(new MemoryStream(std::move(bytes)));
}

}  // namespace qm::mmc
