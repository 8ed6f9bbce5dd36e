// IStream, the byte stream a console document hands a snap-in, and an
// in-memory implementation of it.
//
// Read answers S_OK when every asked byte was read and S_FALSE for a short
// read (the end of the stream came first); *pcbRead says how many bytes came
// either way. Write grows the stream. Seek moves the position (it may pass
// the end; a later write fills the gap with zeros).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/guid.h"
#include "platform/base/hresult.h"
#include "platform/base/win_types.h"
#include "platform/com/unknown.h"
#include "platform/mmc/export.h"


inline constexpr DWORD STREAM_SEEK_SET = 0;
inline constexpr DWORD STREAM_SEEK_CUR = 1;
inline constexpr DWORD STREAM_SEEK_END = 2;

inline constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHResult(0x80030001u);
inline constexpr HRESULT STG_E_SEEKERROR = MakeHResult(0x80030019u);
inline constexpr HRESULT STG_E_MEDIUMFULL = MakeHResult(0x80030070u);

struct QM_MMC_API IStream : IUnknown {
  static constexpr IID iid = {
      0x3763A090, 0xD38E, 0x4F4E, {0x87, 0x1D, 0x3F, 0xC7, 0x5E, 0x8C, 0x73, 0x10}};
  using BaseInterface = IUnknown;

  virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
  virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
  virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) = 0;
  virtual HRESULT SetSize(ULARGE_INTEGER size) = 0;
};
using LPSTREAM = IStream*;

struct QM_MMC_API IPersist : IUnknown {
  static constexpr IID iid = {
      0x841ECDDD, 0x2ADC, 0x4E17, {0xA9, 0x78, 0xB8, 0x2C, 0x7E, 0x03, 0x7A, 0x20}};
  using BaseInterface = IUnknown;
  virtual HRESULT GetClassID(CLSID* pClassID) = 0;
};

struct QM_MMC_API IPersistStreamInit : IPersist {
  static constexpr IID iid = {
      0xC67DD96C, 0xE140, 0x4E07, {0xB2, 0x25, 0xE6, 0x3C, 0x81, 0x9D, 0xBC, 0xBC}};
  using BaseInterface = IPersist;
  // S_OK when there are unsaved changes, S_FALSE otherwise.
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(IStream* pStm) = 0;
  virtual HRESULT Save(IStream* pStm, BOOL fClearDirty) = 0;
  virtual HRESULT GetSizeMax(ULARGE_INTEGER* pCbSize) = 0;
  virtual HRESULT InitNew() = 0;
};

namespace qm::mmc {

// A stream over bytes held in memory. Thread-safe.
class QM_MMC_API MemoryStream final : public qm::ComObject<IStream> {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::string bytes) : m_bytes(std::move(bytes)) {}

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
  HRESULT SetSize(ULARGE_INTEGER size) override;

  // Every byte of the stream, whatever the position.
  std::string Bytes() const;

 private:
  mutable std::mutex m_lock;
  std::string m_bytes;
  std::uint64_t m_position = 0;
};

// A new stream (first reference) over bytes, positioned at the start.
QM_MMC_API CComPtr<IStream> CreateMemoryStream(std::string bytes = {});

}  // namespace qm::mmc
