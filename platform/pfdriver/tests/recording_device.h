// Test support: a packet-filter device that records every call byte for
// byte ("22200C C0 A8 01 0A FF FF FF FF 04 ...") and keeps a table and a
// mode like the driver. Codes listed in `failing` fail without effect.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/pfdriver/pfdriver.h"

namespace qm_test {

struct DeviceRecord {
  std::mutex lock;
  std::vector<std::string> calls;
  std::set<DWORD> failing;
  DWORD mode = PF_MODE_FILTERING;
  std::vector<FilterEntry> table;
  int opened = 0;

  std::vector<std::string> TakeCalls() {
    std::lock_guard l(lock);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
};

class RecordingDevice final : public qm::pfdriver::Device {
 public:
  explicit RecordingDevice(std::shared_ptr<DeviceRecord> record) : m_record(std::move(record)) {}

  // Recorded as "remove"; the table and mode stay for the test to read.
  DWORD Remove() override {
    std::lock_guard l(m_record->lock);
    m_record->calls.push_back("remove");
    return ERROR_SUCCESS;
  }

  DWORD Control(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                DWORD* returned) override {
    std::lock_guard l(m_record->lock);
    char head[16];
    std::snprintf(head, sizeof head, "%06X", code);
    std::string line = head;
    for (DWORD i = 0; i < inSize; ++i) {
      char b[4];
      std::snprintf(b, sizeof b, " %02X", in[i]);
      line += b;
    }
    m_record->calls.push_back(line);
    *returned = 0;
    if (m_record->failing.count(code) != 0) return qm::pfdriver::kErrorGenFailure;
    switch (code) {
      case IOCTL_PF_GET_VERSION:
        return Put(PF_DRIVER_VERSION, out, outSize, returned);
      case IOCTL_PF_GET_MODE:
        return Put(m_record->mode, out, outSize, returned);
      case IOCTL_PF_GET_COUNT:
        return Put(static_cast<DWORD>(m_record->table.size()), out, outSize, returned);
      case IOCTL_PF_SET_MODE:
        if (inSize == 4) std::memcpy(&m_record->mode, in, 4);
        return ERROR_SUCCESS;
      case IOCTL_PF_SET_TABLE:
        m_record->table.clear();
        for (DWORD off = 0; off + 9 <= inSize; off += 9) {
          FilterEntry e;
          std::memcpy(&e, in + off, 9);
          if (e.flag == PF_FLAG_END) break;
          m_record->table.push_back(e);
        }
        return ERROR_SUCCESS;
      case IOCTL_PF_GET_TABLE: {
        const std::size_t n = std::min<std::size_t>(m_record->table.size(), outSize / 9);
        if (n != 0) std::memcpy(out, m_record->table.data(), n * 9);
        *returned = static_cast<DWORD>(n * 9);
        return ERROR_SUCCESS;
      }
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }

 private:
  static DWORD Put(DWORD v, BYTE* out, DWORD outSize, DWORD* returned) {
    if (outSize < 4) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(out, &v, 4);
    *returned = 4;
    return ERROR_SUCCESS;
  }

  std::shared_ptr<DeviceRecord> m_record;
};

// Installs the recording device for devices opened from now on; the
// nftables driver comes back when the object ends.
class RecordingDeviceScope {
 public:
  RecordingDeviceScope() : record(std::make_shared<DeviceRecord>()) {
    auto r = record;
    qm::pfdriver::SetDeviceFactory([r](DWORD*) -> std::unique_ptr<qm::pfdriver::Device> {
      {
        std::lock_guard l(r->lock);
        ++r->opened;
      }
      return std::make_unique<RecordingDevice>(r);
    });
  }
  ~RecordingDeviceScope() { qm::pfdriver::SetDeviceFactory({}); }
  RecordingDeviceScope(const RecordingDeviceScope&) = delete;
  RecordingDeviceScope& operator=(const RecordingDeviceScope&) = delete;

  std::shared_ptr<DeviceRecord> record;
};

}  // namespace qm_test
