/*
 * Carries Win32-shaped device calls to a device object chosen when a handle is opened.
 * DefineDosDevice fills the name table, CreateFile resolves a name through it and registers the
 * new device, and DeviceIoControl finds the device again by its handle and runs its Control. The
 * lock in State guards the tables and the factory, the lock in OpenDevice guards one device, and
 * no function holds both at once. The outcome goes out through the return value and the last
 * error, which is set on success too.
 */
#include "platform/pfdriver/pfdriver.h"

#include <strings.h>

#include <map>
#include <mutex>

namespace {

struct OpenDevice {
  std::mutex lock;  // one call at a time per handle
  std::unique_ptr<qm::pfdriver::Device> device;
};

struct CaseLess {
  // Names that differ in case alone are equal here, since neither sorts before the other: "QVXPF6"
  // and "qvxpf6" share one map entry.
  bool operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

// Process-wide state, never destroyed: devices may still be closed by global
// objects ending at exit.
struct State {
  std::mutex lock;
  std::map<std::string, std::string, CaseLess> dosDevices;
  qm::pfdriver::DeviceFactory factory;
  // Keyed by the address given out as the HANDLE: a caller's value is looked up first and
  // dereferenced only when it is found.
  std::map<OpenDevice*, std::shared_ptr<OpenDevice>> handles;
};

State& state() {
  static State* s = new State;
  return *s;
}

HANDLE FailHandle(DWORD code) {
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

}  // namespace

BOOL DefineDosDevice(DWORD flags, const char* deviceName, const char* targetPath) {
  if (deviceName == nullptr || deviceName[0] == '\0') return Fail(ERROR_INVALID_PARAMETER);
  State& s = state();
  std::lock_guard lock(s.lock);
  if ((flags & DDD_REMOVE_DEFINITION) != 0) {
    if (s.dosDevices.erase(deviceName) == 0) return Fail(ERROR_FILE_NOT_FOUND);
  } else {
    if (targetPath == nullptr || targetPath[0] == '\0') return Fail(ERROR_INVALID_PARAMETER);
    s.dosDevices[deviceName] = targetPath;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HANDLE CreateFile(const char* fileName, DWORD /*desiredAccess*/, DWORD /*shareMode*/,
                  SECURITY_ATTRIBUTES* /*security*/, DWORD creationDisposition, DWORD /*flags*/,
                  HANDLE /*templateFile*/) {
  static constexpr std::string_view kDevicePrefix = "\\\\.\\";
  if (fileName == nullptr) return FailHandle(ERROR_INVALID_PARAMETER);
  const std::string_view name(fileName);
  if (name.substr(0, kDevicePrefix.size()) != kDevicePrefix) {
    return FailHandle(ERROR_FILE_NOT_FOUND);
  }
  if (creationDisposition != OPEN_EXISTING) return FailHandle(ERROR_INVALID_PARAMETER);
  State& s = state();
  // Copied under the lock and called after its release, because the mutex is not recursive: a
  // factory that called back into DefineDosDevice or SetDeviceFactory would otherwise deadlock.
  qm::pfdriver::DeviceFactory factory;
  {
    std::lock_guard lock(s.lock);
    const auto it = s.dosDevices.find(std::string(name.substr(kDevicePrefix.size())));
    if (it == s.dosDevices.end() || ::strcasecmp(it->second.c_str(), qm::pfdriver::kDeviceTarget) != 0) {
      return FailHandle(ERROR_FILE_NOT_FOUND);
    }
    factory = s.factory;
  }
  DWORD error = ERROR_FILE_NOT_FOUND;
  auto device = factory ? factory(&error) : qm::pfdriver::OpenNftablesDevice(&error);
  // A null device that came with ERROR_SUCCESS is still reported as ERROR_FILE_NOT_FOUND, so a
  // failed open never looks like success.
  if (!device) return FailHandle(error != ERROR_SUCCESS ? error : ERROR_FILE_NOT_FOUND);
  auto open = std::make_shared<OpenDevice>();
  open->device = std::move(device);
  // Read before the move below, which leaves `open` empty.
  OpenDevice* handle = open.get();
  std::lock_guard lock(s.lock);
  s.handles.emplace(handle, std::move(open));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out,
                     DWORD outSize, DWORD* returned, void* /*overlapped*/) {
  State& s = state();
  std::shared_ptr<OpenDevice> open;  // kept alive by this call if closed meanwhile
  {
    std::lock_guard lock(s.lock);
    const auto it = s.handles.find(static_cast<OpenDevice*>(device));
    if (it == s.handles.end()) return Fail(ERROR_INVALID_HANDLE);
    open = it->second;
  }
  if ((in == nullptr && inSize != 0) || (out == nullptr && outSize != 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  DWORD done = 0;
  DWORD rc;
  {
    std::lock_guard lock(open->lock);
    rc = open->device->Control(code, static_cast<const BYTE*>(in), inSize, static_cast<BYTE*>(out),
                               outSize, &done);
  }
  // Written on a failed Control too, but left untouched when the handle or the buffers were
  // refused above.
  if (returned != nullptr) *returned = done;
  if (rc != ERROR_SUCCESS) return Fail(rc);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {

// Takes the handle out of the table; null when it is not one.
std::shared_ptr<OpenDevice> TakeHandle(HANDLE device) {
  State& s = state();
  std::lock_guard lock(s.lock);
  const auto it = s.handles.find(static_cast<OpenDevice*>(device));
  if (it == s.handles.end()) return nullptr;
  std::shared_ptr<OpenDevice> open = std::move(it->second);
  s.handles.erase(it);
  return open;
}

}  // namespace

BOOL CloseDevice(HANDLE device) {
  // The returned pointer dies with this condition, after the state lock is released, so a device's
  // destructor does not run under that lock. If a DeviceIoControl is still running, the device
  // goes when that call ends.
  if (!TakeHandle(device)) return Fail(ERROR_INVALID_HANDLE);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL RemoveDevice(HANDLE device) {
  const std::shared_ptr<OpenDevice> open = TakeHandle(device);
  if (!open) return Fail(ERROR_INVALID_HANDLE);
  DWORD rc;
  {
    // Waits for a Control call already running on this device; later calls no longer find the
    // handle.
    std::lock_guard lock(open->lock);
    rc = open->device->Remove();
  }
  if (rc != ERROR_SUCCESS) return Fail(rc);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace qm::pfdriver {

void SetDeviceFactory(DeviceFactory factory) {
  State& s = state();
  std::lock_guard lock(s.lock);
  s.factory = std::move(factory);
}

}  // namespace qm::pfdriver
