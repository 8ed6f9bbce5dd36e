// QVXFirewall: the service's client of the packet-filter driver "qvxpf6".
//
// Keeps a copy of the table it gave the driver (single blocked addresses,
// no duplicates), adds addresses, uploads the table, empties and removes it
// at stop and writes a status report for the administration interface. Without the
// driver every operation that needs it does nothing.
//
// Used from the service thread, the dispatcher and the blocked-address
// updater: every operation runs under the object's own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/pfdriver/pfdriver.h"

class ASHelper;

class QVXFirewall {
 public:
  QVXFirewall() = default;
  ~QVXFirewall();
  QVXFirewall(const QVXFirewall&) = delete;
  QVXFirewall& operator=(const QVXFirewall&) = delete;

  // Opens the device and logs "qvxpf6 open succsesful" or "qvxpf6 open fail!".
  void Init();
  bool OpenDevice();
  bool IsClosed() const;

  // Addresses are 32-bit numbers with the first octet most significant.
  bool Contains(std::uint32_t address) const;
  // Appends the address unless present (true when appended); sends nothing.
  bool AddAddress(std::uint32_t address);
  // Sends the table: the driver's mode and count are queried first (a failed
  // query cancels the upload and leaves the driver as it was), then mode 0,
  // the table with its end entry, and mode 2. Once mode 0 was asked for,
  // mode 2 is set again whatever fails after it, so filtering never stays
  // off. Nothing happens with an empty table unless forced, or when closed.
  void UploadTable(bool force);
  // Empties a non-empty table and uploads it.
  void ClearTable();
  // Makes the table equal to the set's single addresses; uploads on change.
  void SyncAddresses(const ASHelper* set);
  // Empties the table, takes the driver's state out of the kernel and
  // closes the device.
  void Close();
  // Appends the driver's version, mode and table; closed: nothing, S_FALSE.
  HRESULT GetStatusText(std::string& text);

  std::vector<FilterEntry> Entries() const;

 private:
  bool ContainsLocked(std::uint32_t address) const;
  bool AddAddressLocked(std::uint32_t address);
  void UploadTableLocked(bool force);
  void ClearTableLocked();
  bool Query(DWORD code, DWORD* value);
  bool Command(DWORD code, const void* in, DWORD size);
  bool SetMode(DWORD mode);

  mutable std::mutex m_lock;
  std::vector<FilterEntry> m_entries;
  HANDLE m_hDevice = INVALID_HANDLE_VALUE;
  bool m_quiet = false;  // no logging (set while the object ends)
};

extern QVXFirewall g_Firewall;
