// The packet-filter driver device "qvxpf6", carried out with nftables.
//
// The service talks to the driver with the Win32 device call shapes:
//   DefineDosDevice(DDD_RAW_TARGET_PATH, "qvxpf6", "\\Device\\qvxpf6");
//   HANDLE h = CreateFile("\\\\.\\qvxpf6", GENERIC_READ, ..., OPEN_EXISTING, ...);
//   DeviceIoControl(h, IOCTL_PF_..., in, inSize, out, outSize, &returned, nullptr);
//   CloseDevice(h);
// Device handles are not kernel objects: close them with CloseDevice, never
// with CloseHandle.
//
// The driver (internal/nft_device.cpp) keeps its state in the kernel, in the
// nftables table "inet quillmarch" (with QUILLMARCH_NAMESPACE set:
// "inet quillmarch_<namespace>", characters other than letters and digits
// written as "_HH"):
//   set blocked4 { type ipv4_addr; }   the driver's table
//   set mode { type mark; }            the mode, one element (none: 0)
//   chain input { type filter hook input priority filter; policy accept; }
//     holding "ip saddr @blocked4 drop" in mode 2 only.
// Every answer is read back from the kernel. Replacing the table and setting
// the mode are one nftables transaction each; commands are built only from
// numbers the driver has checked. Opening fails with ERROR_FILE_NOT_FOUND
// ("driver absent") when nftables cannot be used: no CAP_NET_ADMIN, no kernel
// support, or the library cannot start.
//
// Device-control codes (device type 0x22, buffered, any access):
//   IOCTL_PF_GET_VERSION  out 4 bytes: 0x10000
//   IOCTL_PF_SET_TABLE    in FilterEntry[] (none: empty table); entries up to
//                         the first end entry (flag 2); blocked entries must
//                         carry the mask 0xFFFFFFFF, other flags or masks, or
//                         a size that is not a multiple of 9 are refused with
//                         ERROR_INVALID_PARAMETER
//   IOCTL_PF_GET_COUNT    out 4 bytes: entries in the table
//   IOCTL_PF_GET_TABLE    out the entries that fit (9 bytes each), ascending
//   IOCTL_PF_SET_MODE     in 4 bytes: 0 passing, 1 blocking, 2 filtering,
//                         3 passthru (others: ERROR_INVALID_PARAMETER)
//   IOCTL_PF_GET_MODE     out 4 bytes
// A query whose output buffer is shorter than 4 bytes fails with
// ERROR_INSUFFICIENT_BUFFER; an unknown code with ERROR_INVALID_FUNCTION; a
// command the kernel refuses with ERROR_GEN_FAILURE (31).
// 4-byte values are DWORDs in this machine's byte order.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/hresult.h"
#include "platform/base/win_types.h"
#include "platform/kernel/kernel.h"
#include "platform/pfdriver/export.h"

inline constexpr DWORD DDD_RAW_TARGET_PATH = 0x00000001;
inline constexpr DWORD DDD_REMOVE_DEFINITION = 0x00000002;
inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;

inline constexpr DWORD FILE_DEVICE_UNKNOWN = 0x22;
inline constexpr DWORD METHOD_BUFFERED = 0;
inline constexpr DWORD FILE_ANY_ACCESS = 0;
constexpr DWORD CTL_CODE(DWORD deviceType, DWORD function, DWORD method, DWORD access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

inline constexpr DWORD IOCTL_PF_GET_VERSION =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD IOCTL_PF_SET_TABLE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD IOCTL_PF_GET_COUNT =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD IOCTL_PF_GET_TABLE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD IOCTL_PF_SET_MODE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80F, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD IOCTL_PF_GET_MODE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_PF_GET_VERSION == 0x222000);
static_assert(IOCTL_PF_SET_TABLE == 0x22200C);
static_assert(IOCTL_PF_GET_COUNT == 0x222010);
static_assert(IOCTL_PF_GET_TABLE == 0x222014);
static_assert(IOCTL_PF_SET_MODE == 0x22203C);
static_assert(IOCTL_PF_GET_MODE == 0x222040);

inline constexpr DWORD PF_DRIVER_VERSION = 0x10000;
inline constexpr DWORD PF_MODE_PASSING = 0;
inline constexpr DWORD PF_MODE_BLOCKING = 1;
inline constexpr DWORD PF_MODE_FILTERING = 2;
inline constexpr DWORD PF_MODE_PASSTHRU = 3;

inline constexpr BYTE PF_FLAG_END = 2;
inline constexpr BYTE PF_FLAG_BLOCKED = 4;

// One entry of the driver's table, exactly as exchanged with the driver.
#pragma pack(push, 1)
struct FilterEntry {
  BYTE address[4];  // IPv4 address, first octet first (network order)
  BYTE mask[4];     // network order; the service writes 0xFFFFFFFF
  BYTE flag;        // PF_FLAG_BLOCKED or PF_FLAG_END
};
#pragma pack(pop)
static_assert(sizeof(FilterEntry) == 9);
static_assert(offsetof(FilterEntry, address) == 0);
static_assert(offsetof(FilterEntry, mask) == 4);
static_assert(offsetof(FilterEntry, flag) == 8);

// Names a device: deviceName ("qvxpf6") stands for targetPath
// ("\\Device\\qvxpf6"); DDD_REMOVE_DEFINITION drops the name. Names compare
// without case.
QM_PFDRIVER_API BOOL DefineDosDevice(DWORD flags, const char* deviceName, const char* targetPath);
// Opens "\\\\.\\<device name>". Unknown name or absent driver: returns
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND.
QM_PFDRIVER_API HANDLE CreateFile(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                                  SECURITY_ATTRIBUTES* security, DWORD creationDisposition,
                                  DWORD flags, HANDLE templateFile);
// One buffered device call. `returned` receives the bytes written to out.
// A handle CreateFile did not give: ERROR_INVALID_HANDLE.
QM_PFDRIVER_API BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inSize,
                                     void* out, DWORD outSize, DWORD* returned, void* overlapped);
QM_PFDRIVER_API BOOL CloseDevice(HANDLE device);
// Closes the handle and takes the driver's state out of the kernel (the
// nftables table of this namespace): what a service that stops does last,
// so that nothing of it outlives it. The next open makes the table anew,
// empty and passing. The handle is closed even when the removal fails
// (ERROR_GEN_FAILURE).
QM_PFDRIVER_API BOOL RemoveDevice(HANDLE device);

inline constexpr auto& DefineDosDeviceA = DefineDosDevice;
inline constexpr auto& CreateFileA = CreateFile;

namespace qm::pfdriver {

inline constexpr DWORD kErrorGenFailure = 31;  // ERROR_GEN_FAILURE
inline constexpr const char* kDeviceName = "qvxpf6";
inline constexpr const char* kDeviceTarget = "\\Device\\qvxpf6";

// What stands behind an open device handle. Control answers a Win32 error
// code and sets `returned`. Calls on one device are serialised by the caller
// of this interface (the device-call layer holds a lock per handle).
class QM_PFDRIVER_API Device {
 public:
  virtual ~Device() = default;
  virtual DWORD Control(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                        DWORD* returned) = 0;
  // Takes the device's state out of the kernel; a Win32 error code.
  virtual DWORD Remove() { return ERROR_SUCCESS; }
};

// Makes the device behind kDeviceTarget; answers null with the Win32 error
// in *error when it cannot be opened.
using DeviceFactory = std::function<std::unique_ptr<Device>(DWORD* error)>;

// Replaces the driver for devices opened from now on (tests install a
// recording device); an empty factory puts the nftables driver back.
QM_PFDRIVER_API void SetDeviceFactory(DeviceFactory factory);

// The nftables driver.
QM_PFDRIVER_API std::unique_ptr<Device> OpenNftablesDevice(DWORD* error);
// The nftables table name of this namespace ("quillmarch" or
// "quillmarch_<encoded namespace>").
QM_PFDRIVER_API std::string NftablesTableName();

}  // namespace qm::pfdriver
