/*
 * Keeps a list of single blocked addresses and mirrors it into the packet-filter driver through
 * device control calls. Changes are made in m_entries first, and an upload then replaces the
 * driver's whole table instead of editing it. The public methods take m_lock and pass the work to
 * the Locked variants, because the mutex is not recursive and a public method called from inside
 * another would deadlock. Query and Command expect the caller to hold that lock and to have
 * checked that the device is open.
 */
#include "vettor/QVXFirewall.h"

#include <cstdio>
#include <cstring>

#include "Common/foundation/ProLogger.h"
#include "Common/rules/ASHelper.h"

namespace {

constexpr const char* kDriverName = "qvxpf6";
// The status report reads at most this many entries of the driver's table.
constexpr DWORD kMaxReportedEntries = 1u << 20;

// The device name stands for the driver's device from program load on.
const bool g_deviceDefined =
    DefineDosDevice(DDD_RAW_TARGET_PATH, qm::pfdriver::kDeviceName, qm::pfdriver::kDeviceTarget) != FALSE;

// The octets 10, 0, 0, 1 give 0x0A000001. Widening to 32 unsigned bits before the shift matters
// for first octets of 128 and above, which would otherwise reach the sign bit of an int.
std::uint32_t AddressOf(const FilterEntry& e) {
  return (std::uint32_t{e.address[0]} << 24) | (std::uint32_t{e.address[1]} << 16) |
         (std::uint32_t{e.address[2]} << 8) | e.address[3];
}

// The inverse of AddressOf. The mask of all ones makes the entry match one address and no network.
FilterEntry BlockedEntry(std::uint32_t address) {
  return FilterEntry{{static_cast<BYTE>(address >> 24), static_cast<BYTE>(address >> 16),
                      static_cast<BYTE>(address >> 8), static_cast<BYTE>(address)},
                     {0xFF, 0xFF, 0xFF, 0xFF},
                     PF_FLAG_BLOCKED};
}

const char* ModeText(DWORD mode) {
  switch (mode) {
    case PF_MODE_PASSING:
      return "Passing\n";
    case PF_MODE_BLOCKING:
      return "Blocking\n";
    case PF_MODE_FILTERING:
      return "Filtering\n";
    case PF_MODE_PASSTHRU:
      return "Passthru\n";
    default:
      return "Unknown!\n";
  }
}

}  // namespace

QVXFirewall g_Firewall;

QVXFirewall::~QVXFirewall() {
  // At exit the log writer may already be gone: end without logging.
  m_quiet = true;
  Close();
}

void QVXFirewall::Init() {
  try {
    const bool opened = OpenDevice();
    g_Logger.logEvent(0, opened ? "%s open succsesful" : "%s open fail!", kDriverName);
  } catch (...) {
    g_Logger.logEvent(2, "QVXFirewall::Init() error");
  }
}

bool QVXFirewall::OpenDevice() {
  (void)g_deviceDefined;
  std::lock_guard lock(m_lock);
  // A second call keeps the handle already open and reports success.
  if (m_hDevice != INVALID_HANDLE_VALUE) return true;
  m_hDevice = CreateFile("\\\\.\\qvxpf6", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return m_hDevice != INVALID_HANDLE_VALUE;
}

bool QVXFirewall::IsClosed() const {
  std::lock_guard lock(m_lock);
  return m_hDevice == INVALID_HANDLE_VALUE;
}

bool QVXFirewall::Contains(std::uint32_t address) const {
  std::lock_guard lock(m_lock);
  return ContainsLocked(address);
}

// Compares addresses alone, since every entry in the list has the same full mask and flag. The
// scan is linear in the size of the table.
bool QVXFirewall::ContainsLocked(std::uint32_t address) const {
  for (const FilterEntry& e : m_entries) {
    if (AddressOf(e) == address) return true;
  }
  return false;
}

bool QVXFirewall::AddAddress(std::uint32_t address) {
  std::lock_guard lock(m_lock);
  return AddAddressLocked(address);
}

bool QVXFirewall::AddAddressLocked(std::uint32_t address) {
  if (ContainsLocked(address)) return false;
  m_entries.push_back(BlockedEntry(address));
  return true;
}

void QVXFirewall::UploadTable(bool force) {
  std::lock_guard lock(m_lock);
  UploadTableLocked(force);
}

bool QVXFirewall::Query(DWORD code, DWORD* value) {
  DWORD got = 0;
  // An answer of any other size counts as a failure, so callers do not use a partly filled value.
  return DeviceIoControl(m_hDevice, code, nullptr, 0, value, sizeof *value, &got, nullptr) &&
         got == sizeof *value;
}

bool QVXFirewall::Command(DWORD code, const void* in, DWORD size) {
  DWORD got = 0;
  if (DeviceIoControl(m_hDevice, code, in, size, nullptr, 0, &got, nullptr)) return true;
  if (!m_quiet) {
    g_Logger.logEvent(2, "QVXFirewall: device command 0x%x failed, error %u", code, GetLastError());
  }
  return false;
}

bool QVXFirewall::SetMode(DWORD mode) { return Command(IOCTL_PF_SET_MODE, &mode, sizeof mode); }

void QVXFirewall::UploadTableLocked(bool force) {
  if (m_entries.empty() && !force) return;
  if (m_hDevice == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  DWORD count = 0;
  // The two values are not used further; the queries only show that the driver answers before its
  // state is touched.
  if (!Query(IOCTL_PF_GET_MODE, &mode) || !Query(IOCTL_PF_GET_COUNT, &count)) return;
  // From here on the driver ends in mode 2, whatever fails in between.
  if (SetMode(PF_MODE_PASSING) && Command(IOCTL_PF_SET_TABLE, nullptr, 0)) {
    // The end entry goes into a copy. In m_entries it would look like a blocked address of four
    // zero octets to Contains and Entries. With three addresses the driver gets four entries, and
    // with a forced empty table just the end entry.
    std::vector<FilterEntry> table = m_entries;
    table.push_back(FilterEntry{{0, 0, 0, 0}, {0, 0, 0, 0}, PF_FLAG_END});
    Command(IOCTL_PF_SET_TABLE, table.data(), static_cast<DWORD>(table.size() * sizeof(FilterEntry)));
  }
  SetMode(PF_MODE_FILTERING);
}

void QVXFirewall::ClearTable() {
  std::lock_guard lock(m_lock);
  ClearTableLocked();
}

void QVXFirewall::ClearTableLocked() {
  if (m_entries.empty()) return;
  m_entries.clear();
  // Forced, because the list is empty by now and an unforced upload would return early, leaving
  // the old addresses in the driver.
  UploadTableLocked(true);
}

// Works in two passes: entries the set no longer covers are dropped, then missing single addresses
// are added. A null set leaves the table as it is.
void QVXFirewall::SyncAddresses(const ASHelper* set) {
  if (set == nullptr) return;
  std::lock_guard lock(m_lock);
  const std::size_t before = m_entries.size();
  std::erase_if(m_entries, [set](const FilterEntry& e) {
    std::int32_t notify = 0;
    return !set->isAddressInRange(AddressOf(e), &notify);
  });
  // Compared before the additions: one address removed and one added would bring the size back to
  // its old value and hide the change.
  bool changed = m_entries.size() != before;
  for (const ASRange::CRange& range : set->GetRanges()) {
    if (range.Start == range.End && AddAddressLocked(range.Start)) changed = true;
  }
  // Forced only when the last address has gone, so that the emptied table still reaches the
  // driver.
  if (changed) UploadTableLocked(m_entries.empty());
}

void QVXFirewall::Close() {
  std::lock_guard lock(m_lock);
  if (m_hDevice == INVALID_HANDLE_VALUE) return;
  // Runs while the handle is still valid, as the upload needs it.
  ClearTableLocked();
  // Nothing of the filter outlives the service: the blocked addresses come
  // back from the database at the next start.
  if (!RemoveDevice(m_hDevice) && !m_quiet) {
    g_Logger.logEvent(ProLogger::eWarning, "%s: the filter's table cannot be removed, error %u", kDriverName,
                      static_cast<unsigned>(GetLastError()));
  }
  m_hDevice = INVALID_HANDLE_VALUE;
}

// Text is appended to what the caller passed in. A query that fails costs only its own part of the
// report, and the answer is still S_OK.
HRESULT QVXFirewall::GetStatusText(std::string& text) {
  std::lock_guard lock(m_lock);
  if (m_hDevice == INVALID_HANDLE_VALUE) return S_FALSE;
  char line[64];
  DWORD version = 0;
  if (Query(IOCTL_PF_GET_VERSION, &version)) {
    std::snprintf(line, sizeof line, "Driver version is 0x%x\n", version);
    text += line;
  } else {
    text += "Failed to query version.\n";
  }
  DWORD mode = 0;
  if (Query(IOCTL_PF_GET_MODE, &mode)) {
    text += "Current mode is ";
    text += ModeText(mode);
  } else {
    text += "Failed to query mode.\n";
  }
  text += "Blocked IPs:\n";
  DWORD count = 0;
  if (!Query(IOCTL_PF_GET_COUNT, &count)) count = 0;
  // Bounds the allocation below, whatever count the driver answers.
  if (count > kMaxReportedEntries) count = kMaxReportedEntries;
  if (count != 0) {
    std::vector<FilterEntry> table(count);
    DWORD got = 0;
    if (DeviceIoControl(m_hDevice, IOCTL_PF_GET_TABLE, nullptr, 0, table.data(),
                        static_cast<DWORD>(table.size() * sizeof(FilterEntry)), &got, nullptr)) {
      // Keeps just the entries the driver really wrote, which can be fewer than the count it gave
      // before.
      table.resize(got / sizeof(FilterEntry));
      for (const FilterEntry& e : table) {
        if (e.flag != PF_FLAG_BLOCKED) continue;
        // The longest line, with 255 in all eight places, has 37 characters and fits the buffer of
        // 64.
        std::snprintf(line, sizeof line, "%d.%d.%d.%d mask %d.%d.%d.%d\n", e.address[0], e.address[1],
                      e.address[2], e.address[3], e.mask[0], e.mask[1], e.mask[2], e.mask[3]);
        text += line;
      }
    }
  }
  return S_OK;
}

std::vector<FilterEntry> QVXFirewall::Entries() const {
  std::lock_guard lock(m_lock);
  return m_entries;
}
