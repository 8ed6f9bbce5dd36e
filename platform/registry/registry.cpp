/*
 * Answers registry calls by turning an HKEY into a store, a key id and granted rights, then
 * passing the work to that Store. The Reg* functions at the end check Win32 arguments and mostly
 * forward to the qm::registry functions or, for enumeration and key information, go to the Store
 * themselves. Open handles sit in one process-wide set under a mutex, and a handle is looked up
 * there before it is dereferenced. RegKey owns one such handle. CachedValue keeps a copy of one
 * value, tied to the store's change counter, and can answer DWORD reads without its lock.
 */
#include "platform/registry/registry.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform/registry/internal/names.h"
#include "platform/registry/internal/store.h"

using qm::registry::internal::KeyInfo;
using qm::registry::internal::Store;
using qm::registry::internal::ValueData;

// The object behind an open HKEY. It shares ownership of its store, so the store lives at least as
// long as the handle. The predefined roots have no such object: their handles are plain numbers
// and must not be dereferenced.
struct HKEY__ {
  std::shared_ptr<Store> store;
  std::int64_t id = 0;
  // Rights granted at opening, with the generic bits already expanded by normalize().
  REGSAM access = 0;
};

namespace {

constexpr REGSAM kGenericRead = 0x80000000u;
constexpr REGSAM kGenericWrite = 0x40000000u;
constexpr REGSAM kGenericAll = 0x10000000u;
constexpr REGSAM kMaximumAllowed = 0x02000000u;
// Rights that change the store: KEY_SET_VALUE, KEY_CREATE_SUB_KEY,
// KEY_CREATE_LINK, DELETE, WRITE_DAC, WRITE_OWNER.
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | 0x00010000u | 0x00040000u | 0x00080000u;

// The set of handles that are open now. A pointer missing from `live` is refused without being
// read, which covers closed handles and stray values. `mu` also guards the store member of every
// handle, as resolve() may replace it.
struct Handles {
  std::mutex mu;
  std::unordered_set<HKEY> live;
};

Handles& handles() {
  static Handles* h = new Handles;  // never destroyed: keys may close at exit
  return *h;
}

// A snapshot of a handle taken under the lock. Callers work from it after the lock is released, so
// a concurrent RegCloseKey can free the handle while the shared pointer here still keeps the store
// alive.
struct Resolved {
  std::shared_ptr<Store> store;
  std::int64_t id = 0;
  REGSAM access = 0;
  bool root = false;
};

DWORD resolve(HKEY key, Resolved* out) {
  // The roots are tested first because they are not in the live set. Their store is looked up on
  // each use, and they carry full rights, so for them the limit on writing is MayWrite() alone.
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT) {
    out->store = Store::Current();
    out->id = key == HKEY_LOCAL_MACHINE ? qm::registry::internal::kLocalMachineId
                                        : qm::registry::internal::kClassesRootId;
    out->access = KEY_ALL_ACCESS;
    out->root = true;
    return ERROR_SUCCESS;
  }
  if (!key) return ERROR_INVALID_HANDLE;
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mu);
  if (!h.live.count(key)) return ERROR_INVALID_HANDLE;
  // After a fork the handle still points to the parent's store. The first use in the child swaps
  // in the child's own store for the same path; the key id stays valid because it names a row in
  // the same file.
  if (key->store->generation() != Store::ForkGeneration()) {
    key->store = Store::Get(key->store->path());  // a forked child's own connection
  }
  out->store = key->store;
  out->id = key->id;
  out->access = key->access;
  return ERROR_SUCCESS;
}

// The handle `key` and the names of the path `subKey` below it.
DWORD resolvePath(HKEY key, std::string_view subKey, Resolved* r, std::vector<std::string>* names) {
  const DWORD rc = resolve(key, r);
  if (rc != ERROR_SUCCESS) return rc;
  return qm::registry::internal::SplitKeyPath(subKey, names);
}

// The handle `key` for a value operation: it must hold `right`, and the
// value's name must be a valid one.
DWORD resolveForValue(HKEY key, std::string_view valueName, REGSAM right, Resolved* r) {
  const DWORD rc = resolve(key, r);
  if (rc != ERROR_SUCCESS) return rc;
  // Callers pass a single right; with a mask of several bits this test would accept a handle that
  // holds just one of them.
  if (!(r->access & right)) return ERROR_ACCESS_DENIED;
  return qm::registry::internal::CheckValueName(valueName);
}

// One value read through `key`, which must hold KEY_QUERY_VALUE.
DWORD readValue(HKEY key, std::string_view valueName, ValueData* v) {
  Resolved r;
  const DWORD rc = resolveForValue(key, valueName, KEY_QUERY_VALUE, &r);
  if (rc != ERROR_SUCCESS) return rc;
  return r.store->QueryValue(r.id, valueName, v);
}

// Replaces the generic bits by specific rights and then clears them, so later tests need to look
// only at specific bits. For example 0x80000000 becomes KEY_READ, 0x00020019. MAXIMUM_ALLOWED
// depends on the store: full access when this process may write it, otherwise KEY_READ, so such a
// request is not refused for lack of write permission.
REGSAM normalize(REGSAM access, Store& store) {
  if (access & kGenericRead) access |= KEY_READ;
  if (access & kGenericWrite) access |= KEY_WRITE;
  if (access & kGenericAll) access |= KEY_ALL_ACCESS;
  if (access & kMaximumAllowed) access |= store.MayWrite() ? KEY_ALL_ACCESS : KEY_READ;
  return access & ~(kGenericRead | kGenericWrite | kGenericAll | kMaximumAllowed);
}

// Registers the handle before the caller sees it; resolve() would refuse one that is not in the
// set. The caller owns the result and gives it back through RegCloseKey.
HKEY newHandle(std::shared_ptr<Store> store, std::int64_t id, REGSAM access) {
  HKEY k = new HKEY__{std::move(store), id, access};
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mu);
  h.live.insert(k);
  return k;
}

// A null name means the empty name here; building a string_view straight from a null pointer would
// be undefined.
std::string_view orEmpty(const char* s) { return s ? std::string_view(s) : std::string_view(); }

void putFileTime(void* where, std::int64_t unixMicros) {
  if (!where) return;
  const std::uint64_t ft = qm::registry::internal::ToFileTime(unixMicros);
  // Low word first, as FILETIME lays it out: 0x0000000100000002 is written as 2, then 1. The copy
  // by memcpy needs no alignment of the caller's buffer.
  const DWORD parts[2] = {static_cast<DWORD>(ft & 0xFFFFFFFFu), static_cast<DWORD>(ft >> 32)};
  std::memcpy(where, parts, sizeof parts);
}

// Copies value data the Win32 way: size only without a buffer,
// ERROR_MORE_DATA with the needed size for a short buffer.
LONG copyData(const ValueData& v, DWORD* type, BYTE* data, DWORD* dataSize) {
  // The type is reported even when the call goes on to answer ERROR_MORE_DATA.
  if (type) *type = v.type;
  if (!dataSize) return ERROR_SUCCESS;
  const auto needed = static_cast<DWORD>(v.data.size());
  // With a 10-byte value and a 4-byte buffer, *dataSize becomes 10 and no data are copied. Without
  // a buffer the size is set the same way but the answer is ERROR_SUCCESS.
  if (data && *dataSize < needed) {
    *dataSize = needed;
    return ERROR_MORE_DATA;
  }
  // An empty value may have a null data() pointer, so the copy is skipped for it.
  if (data && needed) std::memcpy(data, v.data.data(), needed);
  *dataSize = needed;
  return ERROR_SUCCESS;
}

}  // namespace

namespace qm::registry {

LONG OpenKey(HKEY key, std::string_view subKey, REGSAM access, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Resolved r;
  std::vector<std::string> names;
  DWORD rc = resolvePath(key, subKey, &r, &names);
  if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
  std::int64_t id = 0;
  // The lookup comes before the rights check, so a missing key answers ERROR_FILE_NOT_FOUND even
  // when write access was asked for and would be denied.
  rc = r.store->FindKey(r.id, names, &id);
  if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
  access = normalize(access, *r.store);
  // KEY_READ shares no bit with kWriteRights, so plain readers pass without MayWrite() being
  // asked. KEY_WRITE shares KEY_SET_VALUE and KEY_CREATE_SUB_KEY with it and needs a writable
  // store.
  if ((access & kWriteRights) && !r.store->MayWrite()) return ERROR_ACCESS_DENIED;
  *result = newHandle(r.store, id, access);
  return ERROR_SUCCESS;
}

LONG CreateKey(HKEY key, std::string_view subKey, REGSAM access, PHKEY result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Resolved r;
  std::vector<std::string> names;
  DWORD rc = resolvePath(key, subKey, &r, &names);
  if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
  access = normalize(access, *r.store);
  std::int64_t id = 0;
  bool created = false;
  // Looks for an existing key first, so that a process without write permission can still open one
  // through this call with read access. Only a missing key needs KEY_CREATE_SUB_KEY on the parent
  // handle and a writable store.
  rc = r.store->FindKey(r.id, names, &id);
  if (rc == ERROR_FILE_NOT_FOUND) {
    if (!(r.access & KEY_CREATE_SUB_KEY) || !r.store->MayWrite()) return ERROR_ACCESS_DENIED;
    rc = r.store->CreateKey(r.id, names, &id, &created);
  }
  if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
  // Reached for found and new keys alike: finding the key needed no permission, so write rights on
  // the new handle are checked here.
  if ((access & kWriteRights) && !r.store->MayWrite()) return ERROR_ACCESS_DENIED;
  *result = newHandle(r.store, id, access);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG QueryValue(HKEY key, std::string_view valueName, DWORD* type, std::vector<BYTE>* data) {
  ValueData v;
  const DWORD rc = readValue(key, valueName, &v);
  if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
  if (type) *type = v.type;
  if (data) data->assign(v.data.begin(), v.data.end());
  return ERROR_SUCCESS;
}

LONG SetValue(HKEY key, std::string_view valueName, DWORD type, const void* data, size_t size) {
  // A null pointer is accepted only together with size 0, which stores an empty value.
  if (!data && size) return ERROR_NOACCESS;
  // Sizes are reported to callers as a DWORD, so a larger value could not be described.
  if (size > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
  Resolved r;
  const DWORD rc = resolveForValue(key, valueName, KEY_SET_VALUE, &r);
  if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
  // Asked again although the handle holds KEY_SET_VALUE: the handle's rights date from its
  // opening, while MayWrite() answers for now.
  if (!r.store->MayWrite()) return ERROR_ACCESS_DENIED;
  return static_cast<LONG>(
      r.store->SetValue(r.id, valueName, type, static_cast<const BYTE*>(data), size));
}

LONG DeleteValue(HKEY key, std::string_view valueName) {
  Resolved r;
  const DWORD rc = resolveForValue(key, valueName, KEY_SET_VALUE, &r);
  if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
  if (!r.store->MayWrite()) return ERROR_ACCESS_DENIED;
  return static_cast<LONG>(r.store->DeleteValue(r.id, valueName));
}

LONG DeleteKey(HKEY key, std::string_view subKey) {
  Resolved r;
  std::vector<std::string> names;
  const DWORD rc = resolvePath(key, subKey, &r, &names);
  if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
  if (!r.store->MayWrite()) return ERROR_ACCESS_DENIED;
  return static_cast<LONG>(r.store->DeleteKey(r.id, names));
}

void SetReadCacheEnabled(bool enabled) { Store::SetCacheEnabled(enabled); }

// Returns a copy of the path, since the store pointer held here ends with the statement.
std::string StorePath() { return Store::Current()->path(); }

// --- RegKey -----------------------------------------------------------------

RegKey& RegKey::operator=(RegKey&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void RegKey::reset(HKEY key) {
  // Passing the handle already held keeps it open; closing it first would leave the holder with a
  // dead handle.
  if (key_ && key_ != key) RegCloseKey(key_);
  key_ = key;
}

LONG RegKey::Open(HKEY parent, std::string_view subKey, REGSAM access) {
  // Opens into a local first. On failure the held key stays as it was, and `parent` may be this
  // holder's own key, since that is closed only after the new one is open.
  HKEY k = nullptr;
  const LONG rc = OpenKey(parent, subKey, access, &k);
  if (rc == ERROR_SUCCESS) reset(k);
  return rc;
}

LONG RegKey::Create(HKEY parent, std::string_view subKey, REGSAM access, DWORD* disposition) {
  HKEY k = nullptr;
  const LONG rc = CreateKey(parent, subKey, access, &k, disposition);
  if (rc == ERROR_SUCCESS) reset(k);
  return rc;
}

LONG RegKey::QueryValue(std::string_view name, DWORD* type, std::vector<BYTE>* data) const {
  return qm::registry::QueryValue(key_, name, type, data);
}

LONG RegKey::QueryDword(std::string_view name, DWORD* value) const {
  DWORD type = 0;
  std::vector<BYTE> data;
  const LONG rc = QueryValue(name, &type, &data);
  if (rc != ERROR_SUCCESS) return rc;
  // The size is checked as well as the type because SetValue stores any number of bytes under any
  // type.
  if (type != REG_DWORD || data.size() != sizeof(DWORD)) return ERROR_INVALID_DATA;
  std::memcpy(value, data.data(), sizeof(DWORD));
  return ERROR_SUCCESS;
}

LONG RegKey::QueryString(std::string_view name, std::string* value) const {
  DWORD type = 0;
  std::vector<BYTE> data;
  const LONG rc = QueryValue(name, &type, &data);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  std::string s(data.begin(), data.end());
  // The stored bytes may end with a NUL, lack one or hold several: "ab\0cd" gives "ab", and "ab"
  // without a NUL is returned whole.
  const size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  *value = std::move(s);
  return ERROR_SUCCESS;
}

LONG RegKey::SetValue(std::string_view name, DWORD type, const void* data, size_t size) const {
  return qm::registry::SetValue(key_, name, type, data, size);
}

LONG RegKey::SetDword(std::string_view name, DWORD value) const {
  return SetValue(name, REG_DWORD, &value, sizeof value);
}

LONG RegKey::SetString(std::string_view name, std::string_view value) const {
  // Copies the text because a string_view need not be followed by a NUL. "abc" is stored as 4
  // bytes.
  std::string withNul(value);
  withNul += '\0';
  return SetValue(name, REG_SZ, withNul.data(), withNul.size());
}

LONG RegKey::DeleteValue(std::string_view name) const {
  return qm::registry::DeleteValue(key_, name);
}

// --- CachedValue --------------------------------------------------------------

struct CachedValue::State {
  // Used again for every fresh read and not owned. If it is an ordinary handle, it must stay open
  // as long as fresh values are wanted; once closed, refresh() gets ERROR_INVALID_HANDLE.
  HKEY root;
  std::string subKey;
  std::string valueName;
  std::mutex mu;
  std::shared_ptr<Store> store;
  // Stores this value read from before (a forked child's or a moved root's):
  // kept while the value lives, as a lock-free reader may still hold one.
  std::vector<std::shared_ptr<Store>> retired;
  // True while the copy below may be reused; `seq` is the change counter it belongs to.
  bool valid = false;
  std::uint64_t seq = 0;
  LONG rc = ERROR_FILE_NOT_FOUND;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;

  // QueryDword's answer for readers that take no lock, published with mu
  // held under a sequence number (odd while it is being written): the store
  // and change counter it holds for, and the result code (high half) with
  // the value (low half). No store: the answer is not cacheable.
  std::atomic<std::uint32_t> version{0};
  std::atomic<Store*> fastStore{nullptr};
  std::atomic<std::uint64_t> fastSeq{0};
  std::atomic<std::uint64_t> fastAnswer{0};

  std::shared_ptr<Store> currentStore() {
    Resolved r;
    if (resolve(root, &r) != ERROR_SUCCESS) return nullptr;
    return r.store;
  }

  // With mu held: answers from the copy, or reads afresh.
  void refresh() {
    // The generation is compared before the counter, so a forked child does not answer from the
    // parent's store but goes on to read through its own.
    if (valid && store && store->generation() == Store::ForkGeneration()) {
      std::uint64_t now = 0;
      if (store->ChangeSeq(&now) && now == seq) return;
    }
    std::shared_ptr<Store> next = currentStore();
    // The old store is parked, not released: fastDword() uses a raw pointer without owning it, and
    // freeing the store under such a reader would leave that pointer dangling.
    if (store && store != next) retired.push_back(std::move(store));
    store = std::move(next);
    // The counter is read before the value. If a write lands between the two, the copy is filed
    // under the older number and the next call reads again; the other order could label old data
    // with the new number and keep it.
    std::uint64_t before = 0;
    const bool counted = store && store->ChangeSeq(&before);
    HKEY k = nullptr;
    rc = OpenKey(root, subKey, KEY_QUERY_VALUE, &k);
    if (rc == ERROR_SUCCESS) {
      rc = qm::registry::QueryValue(k, valueName, &type, &data);
      RegCloseKey(k);
    }
    // A failed read may leave the previous type and bytes in place, so they are cleared to match
    // the error code.
    if (rc != ERROR_SUCCESS) {
      type = REG_NONE;
      data.clear();
    }
    // Only answers the registry gives for the value itself are kept.
    valid = counted && (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND);
    // When no counter was available this is 0, but `valid` is then false and the number is not
    // used.
    seq = before;
    publish();
  }

  // With mu held: QueryDword's answer from the copy.
  LONG dwordAnswer(DWORD* value) const {
    if (rc != ERROR_SUCCESS) return rc;
    if (type != REG_DWORD || data.size() != sizeof(DWORD)) return ERROR_INVALID_DATA;
    std::memcpy(value, data.data(), sizeof(DWORD));
    return ERROR_SUCCESS;
  }

  // Single writer, as `mu` is held. The version goes from, say, 4 to 5 while the fields change and
  // then to 6. The release fence keeps the field stores from becoming visible ahead of the odd
  // number, and the final release store makes them visible with the even one.
  void publish() {
    DWORD value = 0;
    const LONG code = dwordAnswer(&value);
    const std::uint32_t v = version.load(std::memory_order_relaxed);
    version.store(v + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    fastStore.store(valid && store && store->generation() == Store::ForkGeneration()
                        ? store.get()
                        : nullptr,
                    std::memory_order_relaxed);
    fastSeq.store(seq, std::memory_order_relaxed);
    // Code and value share one 64-bit word: success with value 5 is 0x0000000000000005, and
    // ERROR_FILE_NOT_FOUND (2) is 0x0000000200000000. An error carries value 0.
    fastAnswer.store(static_cast<std::uint64_t>(static_cast<std::uint32_t>(code)) << 32 | value,
                     std::memory_order_relaxed);
    version.store(v + 2, std::memory_order_release);
  }

  // Without mu: the published answer while it still holds.
  bool fastDword(LONG* code, DWORD* value) const {
    const std::uint32_t v = version.load(std::memory_order_acquire);
    if (v & 1) return false;
    Store* const s = fastStore.load(std::memory_order_relaxed);
    const std::uint64_t at = fastSeq.load(std::memory_order_relaxed);
    const std::uint64_t answer = fastAnswer.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    // The fields are used only if the version was even and is the same after reading them;
    // otherwise they could mix two answers. The store pointer is therefore not followed before
    // this test.
    if (version.load(std::memory_order_relaxed) != v || s == nullptr) return false;
    if (s->generation() != Store::ForkGeneration()) return false;
    std::uint64_t now = 0;
    // Any write in the store moves the counter, even one to an unrelated value, and sends the next
    // reader to refresh().
    if (!s->ChangeSeq(&now) || now != at) return false;
    *code = static_cast<LONG>(static_cast<std::uint32_t>(answer >> 32));
    *value = static_cast<DWORD>(answer);
    return true;
  }
};

CachedValue::CachedValue(HKEY root, std::string subKey, std::string valueName)
    : state_(std::make_unique<State>()) {
  state_->root = root;
  state_->subKey = std::move(subKey);
  state_->valueName = std::move(valueName);
}

// Defined here, where State is a complete type; the unique_ptr in the header could not delete it.
CachedValue::~CachedValue() = default;

// The bytes are copied out while the lock is held, because another thread's refresh() may replace
// them. On an error both outputs stay untouched.
LONG CachedValue::Query(DWORD* type, std::vector<BYTE>* data) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  s.refresh();
  if (s.rc != ERROR_SUCCESS) return s.rc;
  if (type) *type = s.type;
  if (data) data->assign(s.data.begin(), s.data.end());
  return ERROR_SUCCESS;
}

LONG CachedValue::QueryDword(DWORD* value) {
  State& s = *state_;
  // An unchanged value is answered without the lock: a few atomic loads.
  LONG code = ERROR_SUCCESS;
  DWORD cached = 0;
  if (s.fastDword(&code, &cached)) {
    // A cached error, such as a missing value or a wrong type, is answered from here too and
    // leaves *value unchanged.
    if (code == ERROR_SUCCESS) *value = cached;
    return code;
  }
  std::lock_guard<std::mutex> lock(s.mu);
  s.refresh();
  return s.dwordAnswer(value);
}

}  // namespace qm::registry

// --- The Win32 calls ------------------------------------------------------------

LONG RegOpenKeyEx(HKEY key, const char* subKey, DWORD /*options*/, REGSAM access, PHKEY result) {
  return qm::registry::OpenKey(key, orEmpty(subKey), access, result);
}

LONG RegCreateKeyEx(HKEY key, const char* subKey, DWORD /*reserved*/, const char* /*keyClass*/,
                    DWORD options, REGSAM access, const void* /*securityAttributes*/, PHKEY result,
                    DWORD* disposition) {
  // Unlike RegOpenKeyEx, a null sub-key is refused here instead of being read as the empty path.
  if (!subKey) return ERROR_INVALID_PARAMETER;
  // Volatile keys (gone at restart) are not kept by this store.
  if (options != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
  return qm::registry::CreateKey(key, subKey, access, result, disposition);
}

LONG RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
  if (!key) return ERROR_INVALID_HANDLE;
  {
    Handles& h = handles();
    std::lock_guard<std::mutex> lock(h.mu);
    // Of two threads closing the same handle, one erases it and the other gets
    // ERROR_INVALID_HANDLE, so it is deleted once. The delete happens after the lock is released,
    // which keeps a store's destructor from running under it when this was the last reference.
    if (!h.live.erase(key)) return ERROR_INVALID_HANDLE;
  }
  delete key;
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                     DWORD* dataSize) {
  // A buffer without a size is refused because copyData() could not tell how much fits. A non-null
  // `reserved` is refused too.
  if (reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
  ValueData v;
  const DWORD rc = readValue(key, orEmpty(valueName), &v);
  if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
  return copyData(v, type, data, dataSize);
}

LONG RegSetValueEx(HKEY key, const char* valueName, DWORD /*reserved*/, DWORD type,
                   const BYTE* data, DWORD dataSize) {
  return qm::registry::SetValue(key, orEmpty(valueName), type, data, dataSize);
}

LONG RegDeleteValue(HKEY key, const char* valueName) {
  return qm::registry::DeleteValue(key, orEmpty(valueName));
}

LONG RegDeleteKey(HKEY key, const char* subKey) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  return qm::registry::DeleteKey(key, subKey);
}

LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameChars, DWORD* reserved,
                  char* keyClass, DWORD* classChars, void* lastWriteTime) {
  if (!name || !nameChars || reserved) return ERROR_INVALID_PARAMETER;
  Resolved r;
  DWORD rc = resolve(key, &r);
  if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
  if (!(r.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  std::string found;
  std::int64_t written = 0;
  rc = r.store->EnumKey(r.id, index, &found, &written);
  if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
  // The size passed in counts the NUL, the size handed back does not: "Config" needs 7 and reports
  // 6. On ERROR_MORE_DATA *nameChars is left unchanged, so it does not tell the size needed.
  if (found.size() + 1 > *nameChars) return ERROR_MORE_DATA;
  std::memcpy(name, found.c_str(), found.size() + 1);
  *nameChars = static_cast<DWORD>(found.size());
  // Key classes are not kept, so the caller gets an empty one; the NUL is written only if there is
  // room for it.
  if (keyClass && classChars && *classChars) keyClass[0] = '\0';
  if (classChars) *classChars = 0;
  putFileTime(lastWriteTime, written);
  return ERROR_SUCCESS;
}

LONG RegEnumValue(HKEY key, DWORD index, char* valueName, DWORD* valueNameChars, DWORD* reserved,
                  DWORD* type, BYTE* data, DWORD* dataSize) {
  if (!valueName || !valueNameChars || reserved || (data && !dataSize)) {
    return ERROR_INVALID_PARAMETER;
  }
  Resolved r;
  DWORD rc = resolve(key, &r);
  if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
  if (!(r.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  std::string found;
  ValueData v;
  rc = r.store->EnumValue(r.id, index, &found, &v);
  if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
  // A name that does not fit ends the call before the type, data or data size are touched.
  if (found.size() + 1 > *valueNameChars) return ERROR_MORE_DATA;
  std::memcpy(valueName, found.c_str(), found.size() + 1);
  *valueNameChars = static_cast<DWORD>(found.size());
  // The name is already delivered at this point. If the data buffer is short, the answer is
  // ERROR_MORE_DATA with the needed size, and the same index can be asked for again.
  return copyData(v, type, data, dataSize);
}

LONG RegQueryInfoKey(HKEY key, char* keyClass, DWORD* classChars, DWORD* reserved, DWORD* subKeys,
                     DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen,
                     DWORD* maxValueLen, DWORD* securityDescriptorSize, void* lastWriteTime) {
  if (reserved) return ERROR_INVALID_PARAMETER;
  Resolved r;
  DWORD rc = resolve(key, &r);
  if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
  // KEY_QUERY_VALUE is enough here, even for the sub-key counts; KEY_ENUMERATE_SUB_KEYS is not
  // asked for.
  if (!(r.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  KeyInfo info;
  rc = r.store->QueryInfo(r.id, &info);
  if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
  if (keyClass && classChars && *classChars) keyClass[0] = '\0';
  if (classChars) *classChars = 0;
  // Each output is optional. Class length and security descriptor size are reported as 0, as
  // KeyInfo carries neither.
  if (subKeys) *subKeys = info.subKeys;
  if (maxSubKeyLen) *maxSubKeyLen = info.maxSubKeyLen;
  if (maxClassLen) *maxClassLen = 0;
  if (values) *values = info.values;
  if (maxValueNameLen) *maxValueNameLen = info.maxValueNameLen;
  if (maxValueLen) *maxValueLen = info.maxValueLen;
  if (securityDescriptorSize) *securityDescriptorSize = 0;
  putFileTime(lastWriteTime, info.lastWrite);
  return ERROR_SUCCESS;
}
