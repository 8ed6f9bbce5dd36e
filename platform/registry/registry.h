// The registry: the HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT trees, kept in
// one SQLite file, $QUILLMARCH_ROOT/settings/registry.sqlite (WAL mode), shared
// by every process and thread of the system.
//
// The functions keep the shapes and result codes of the Win32 registry calls
// the system's code was written against (8-bit interface; names and texts are
// UTF-8). Sub-key paths use "\\" between names:
//   "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration".
//
// Rules of the store:
// - Key and value names compare without regard to case (ASCII, Latin-1,
//   Latin Extended-A, Greek and Cyrillic letters); the spelling of the first
//   creation is kept and reported by enumeration.
// - Names containing "..", "/" or NUL are refused with ERROR_INVALID_NAME; a
//   key path may not begin with "\\" or hold an empty name (ERROR_BAD_PATHNAME);
//   a key name holds at most 255 bytes, a value name at most 16,383.
// - Zero-length data is allowed for every type; data are stored and returned
//   byte for byte (a REG_SZ written without its NUL is read back without it).
// - Opening or creating a key with write access (KEY_SET_VALUE,
//   KEY_CREATE_SUB_KEY, KEY_WRITE, KEY_ALL_ACCESS, ...) or creating a key that
//   does not exist answers ERROR_ACCESS_DENIED when this process may not write
//   the store: the store file or its folder is not writable for it
//   (access(W_OK)), or QUILLMARCH_REGISTRY_READONLY is set to a value other
//   than "" or "0" (the store is then opened read-only; tests use this to play
//   an unprivileged reader when they run as root, which file permission bits
//   do not stop). Read access never needs write permission.
// - A change is visible to every process at once: the next read anywhere sees
//   it.
// - The store holds the machine's settings, which root processes act on
//   (class, AppID and service registrations, the database, log and other
//   folders, certificates, role maps): only root or the service's account
//   writes it, the system's group reads it. The file and its companions are
//   created with mode 0640 and the system's group (the QUILLMARCH_GROUP
//   setting, default "quillmarch"; when that group does not exist they keep
//   the creating user's group), in the folder settings/ (mode 2750), which
//   only root, or the owner of the runtime root, makes. Others never create
//   the store: they get ERROR_FILE_NOT_FOUND until it exists, and
//   ERROR_ACCESS_DENIED for writes. Members of the group change settings
//   through the service's administration interface.
// - A store, a companion file or a store folder that someone other than root,
//   this process's user or the owner of the runtime root could have written
//   (another owner, a group or other write bit, a link) is not used: every
//   call answers ERROR_ACCESS_DENIED, and the refusal goes to stderr and
//   syslog. A store of this process's own with the group's write bit (from an
//   older version) gets mode 0640.
// - The store of an older version, $QUILLMARCH_ROOT/registry.sqlite, is
//   copied into the new place by the first process that may create the store
//   and renamed registry.sqlite.moved.
// - The store's location is read from qm::RuntimeRoot() each time a root key
//   (HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT) is used, so a process that changes
//   QUILLMARCH_ROOT gets the other store; an open key stays in its store.
//
// Reads are cached per process with change detection: every write through
// this library bumps a change counter that all processes share (the mapped
// file registry.sqlite-seq beside the store), and a cached answer is used only
// while the counter is unchanged. A cached RegQueryValueEx or CachedValue read
// of an unchanged value never touches SQLite. Writes made around this library
// (e.g. with the sqlite3 tool) are not seen by a cache until the next write
// through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/base/win_types.h"
#include "platform/registry/export.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

// The predefined roots (their handles are never closed).
inline HKEY const HKEY_CLASSES_ROOT =
    reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u));
inline HKEY const HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
// KEY_READ and KEY_WRITE include READ_CONTROL (0x00020000); KEY_ALL_ACCESS
// includes the standard rights (0x000F0000). Generic rights in an access mask
// (GENERIC_READ 0x80000000, GENERIC_WRITE 0x40000000, GENERIC_ALL 0x10000000)
// and MAXIMUM_ALLOWED (0x02000000) are understood as well.
inline constexpr REGSAM KEY_READ =
    0x00020000 | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_WRITE = 0x00020000 | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F0000 | KEY_QUERY_VALUE | KEY_SET_VALUE |
                                         KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY |
                                         KEY_CREATE_LINK;

// RegCreateKeyEx options and dispositions.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0000;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x0001;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;
inline constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Limits of names, in bytes without the NUL.
inline constexpr DWORD REG_MAX_KEY_NAME = 255;
inline constexpr DWORD REG_MAX_VALUE_NAME = 16383;

// The Win32 calls. Results are Win32 error codes (ERROR_SUCCESS, ...).
// `lastWriteTime`, where taken, receives a FILETIME (8 bytes: 100 ns units
// since 1601, low word first) and may be null.
QM_REGISTRY_API LONG RegOpenKeyEx(HKEY key, const char* subKey, DWORD options, REGSAM access,
                                  PHKEY result);
QM_REGISTRY_API LONG RegCreateKeyEx(HKEY key, const char* subKey, DWORD reserved,
                                    const char* keyClass, DWORD options, REGSAM access,
                                    const void* securityAttributes, PHKEY result,
                                    DWORD* disposition);
QM_REGISTRY_API LONG RegCloseKey(HKEY key);
QM_REGISTRY_API LONG RegQueryValueEx(HKEY key, const char* valueName, DWORD* reserved, DWORD* type,
                                     BYTE* data, DWORD* dataSize);
QM_REGISTRY_API LONG RegSetValueEx(HKEY key, const char* valueName, DWORD reserved, DWORD type,
                                   const BYTE* data, DWORD dataSize);
QM_REGISTRY_API LONG RegDeleteValue(HKEY key, const char* valueName);
QM_REGISTRY_API LONG RegDeleteKey(HKEY key, const char* subKey);
QM_REGISTRY_API LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameChars,
                                  DWORD* reserved, char* keyClass, DWORD* classChars,
                                  void* lastWriteTime);
QM_REGISTRY_API LONG RegEnumValue(HKEY key, DWORD index, char* valueName, DWORD* valueNameChars,
                                  DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize);
QM_REGISTRY_API LONG RegQueryInfoKey(HKEY key, char* keyClass, DWORD* classChars, DWORD* reserved,
                                     DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* maxClassLen,
                                     DWORD* values, DWORD* maxValueNameLen, DWORD* maxValueLen,
                                     DWORD* securityDescriptorSize, void* lastWriteTime);

// The 8-bit names the system's code also uses.
inline constexpr auto& RegOpenKeyExA = RegOpenKeyEx;
inline constexpr auto& RegCreateKeyExA = RegCreateKeyEx;
inline constexpr auto& RegQueryValueExA = RegQueryValueEx;
inline constexpr auto& RegSetValueExA = RegSetValueEx;
inline constexpr auto& RegDeleteValueA = RegDeleteValue;
inline constexpr auto& RegDeleteKeyA = RegDeleteKey;
inline constexpr auto& RegEnumKeyExA = RegEnumKeyEx;
inline constexpr auto& RegEnumValueA = RegEnumValue;
inline constexpr auto& RegQueryInfoKeyA = RegQueryInfoKey;

namespace qm::registry {

// The calls above with names as byte strings (a name holding NUL is refused).
QM_REGISTRY_API LONG OpenKey(HKEY key, std::string_view subKey, REGSAM access, PHKEY result);
QM_REGISTRY_API LONG CreateKey(HKEY key, std::string_view subKey, REGSAM access, PHKEY result,
                               DWORD* disposition = nullptr);
QM_REGISTRY_API LONG QueryValue(HKEY key, std::string_view valueName, DWORD* type,
                                std::vector<BYTE>* data);
QM_REGISTRY_API LONG SetValue(HKEY key, std::string_view valueName, DWORD type, const void* data,
                              size_t size);
QM_REGISTRY_API LONG DeleteValue(HKEY key, std::string_view valueName);
QM_REGISTRY_API LONG DeleteKey(HKEY key, std::string_view subKey);

// An open key, closed when the holder ends. Move-only.
class QM_REGISTRY_API RegKey {
 public:
  RegKey() = default;
  explicit RegKey(HKEY key) : key_(key) {}
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  RegKey(RegKey&& other) noexcept : key_(other.release()) {}
  RegKey& operator=(RegKey&& other) noexcept;
  ~RegKey() { reset(); }

  LONG Open(HKEY parent, std::string_view subKey, REGSAM access);
  LONG Create(HKEY parent, std::string_view subKey, REGSAM access, DWORD* disposition = nullptr);

  LONG QueryValue(std::string_view name, DWORD* type, std::vector<BYTE>* data) const;
  // REG_DWORD of 4 bytes only; ERROR_INVALID_DATA for another type or size.
  LONG QueryDword(std::string_view name, DWORD* value) const;
  // REG_SZ or REG_EXPAND_SZ, cut at the first NUL; ERROR_INVALID_DATA otherwise.
  LONG QueryString(std::string_view name, std::string* value) const;
  LONG SetValue(std::string_view name, DWORD type, const void* data, size_t size) const;
  LONG SetDword(std::string_view name, DWORD value) const;
  LONG SetString(std::string_view name, std::string_view value) const;  // REG_SZ with its NUL
  LONG DeleteValue(std::string_view name) const;

  HKEY get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }
  HKEY release() {
    HKEY k = key_;
    key_ = nullptr;
    return k;
  }
  void reset(HKEY key = nullptr);

 private:
  HKEY key_ = nullptr;
};

// One value read on a hot path. Reads are answered from the held copy while
// no write has happened anywhere since it was taken, at the cost of one
// atomic load; otherwise the value is read afresh. The key is opened for each
// fresh read, so a key created or deleted later is followed. Thread-safe.
class QM_REGISTRY_API CachedValue {
 public:
  CachedValue(HKEY root, std::string subKey, std::string valueName);
  ~CachedValue();
  CachedValue(const CachedValue&) = delete;
  CachedValue& operator=(const CachedValue&) = delete;

  // ERROR_SUCCESS, or the error of opening the key or reading the value.
  LONG Query(DWORD* type, std::vector<BYTE>* data);
  // As RegKey::QueryDword.
  LONG QueryDword(DWORD* value);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Switches the per-process read cache of RegOpenKeyEx / RegQueryValueEx on or
// off (on by default); for measurements and diagnosis.
QM_REGISTRY_API void SetReadCacheEnabled(bool enabled);

// The store file this process uses for the root keys now.
QM_REGISTRY_API std::string StorePath();

}  // namespace qm::registry
