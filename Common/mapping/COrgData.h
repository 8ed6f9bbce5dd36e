// COrgData: the original-value store. The service fills the block
// Global\__QVX_IDS_ORG__ with the target and parameter texts of every stored
// training vector, in the order of the feature-space block (CFSData); the
// classifier engines of every process copy it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/bstr.h"
#include "platform/kernel/kernel.h"

#pragma pack(push, 1)
// The bytes of Global\__QVX_IDS_ORG__: for each vector in order its target
// text, NUL, its parameter text, NUL (8-bit), with no gaps.
struct OrgBlock {
  static constexpr std::int32_t kCapacity = 10240;
  static constexpr std::size_t kDataSize = 41943040;

  std::int32_t count;  // complete entries stored
  std::int32_t reserved;
  char data[kDataSize];
};
#pragma pack(pop)
static_assert(offsetof(OrgBlock, count) == 0);
static_assert(offsetof(OrgBlock, data) == 8);
static_assert(sizeof(OrgBlock) == 41943048);  // 0x2800008

inline constexpr const char* kOrgBlockName = "Global\\__QVX_IDS_ORG__";

class COrgData {
 public:
  // Creates the block; an error leaves the constructor as _com_error.
  COrgData();
  virtual ~COrgData();
  COrgData(const COrgData&) = delete;
  COrgData& operator=(const COrgData&) = delete;

  virtual std::int32_t GetCount() { return m_count; }
  virtual HRESULT Init();
  virtual HRESULT Term();

  // Starts a new fill: nothing written yet, block count word 0.
  void SetDimension(std::int32_t dimension);
  // The number of entries already written (the object only).
  void SetCount(std::int32_t count) { m_count = count; }
  // Appends the two texts of one vector; false when the store is full (by
  // entries or by bytes) or has no block, and then nothing is written.
  bool AddOrgValue(BSTR target, BSTR parameters);

  std::int32_t GetWriteOffset() const { return m_writeOffset; }

 private:
  std::int32_t m_count = 0;
  std::int32_t m_capacity = 0;
  std::int32_t m_writeOffset = 0;
  std::int32_t m_dimension = 0;
  qm::kernel::UniqueHandle m_mapping;
  qm::kernel::MappedView m_view;
};
