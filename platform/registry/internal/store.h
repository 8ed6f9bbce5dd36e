// One registry store file: its SQLite connection, the shared change counter
// and the per-process read caches. Every method is thread-safe.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/registry/export.h"

namespace qm::registry::internal {

inline constexpr std::int64_t kClassesRootId = 1;
inline constexpr std::int64_t kLocalMachineId = 2;

struct ValueData {
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct KeyInfo {
  DWORD subKeys = 0;
  DWORD maxSubKeyLen = 0;
  DWORD values = 0;
  DWORD maxValueNameLen = 0;
  DWORD maxValueLen = 0;
  std::int64_t lastWrite = 0;  // microseconds since 1970
};

class Store {
 public:
  // The store of `path` for this process (a forked child gets its own
  // connection; the parent's is never used or closed in the child).
  static std::shared_ptr<Store> Get(const std::string& path);
  // The store of the root keys now (qm::RuntimeRoot()).
  // Exported for the library's tests, like ChangeSeq.
  QM_REGISTRY_API static std::shared_ptr<Store> Current();
  static unsigned ForkGeneration();
  static void SetCacheEnabled(bool enabled);

  ~Store();
  const std::string& path() const { return path_; }
  unsigned generation() const { return generation_; }

  // Whether this process may write the store file now.
  bool MayWrite();

  // The change counter shared by all processes, or false when it is not
  // available (then nothing is cached).
  QM_REGISTRY_API bool ChangeSeq(std::uint64_t* seq) const;

  DWORD FindKey(std::int64_t parent, const std::vector<std::string>& names, std::int64_t* id);
  DWORD CreateKey(std::int64_t parent, const std::vector<std::string>& names, std::int64_t* id,
                  bool* created);
  DWORD DeleteKey(std::int64_t parent, const std::vector<std::string>& names);
  // ERROR_FILE_NOT_FOUND for a missing value; ERROR_KEY_DELETED when the key
  // itself is gone.
  DWORD QueryValue(std::int64_t key, std::string_view name, ValueData* out);
  DWORD SetValue(std::int64_t key, std::string_view name, DWORD type, const BYTE* data,
                 size_t size);
  DWORD DeleteValue(std::int64_t key, std::string_view name);
  DWORD EnumKey(std::int64_t key, DWORD index, std::string* name, std::int64_t* lastWrite);
  DWORD EnumValue(std::int64_t key, DWORD index, std::string* name, ValueData* out);
  DWORD QueryInfo(std::int64_t key, KeyInfo* info);

 private:
  explicit Store(std::string path);
  DWORD ensureOpen();             // with mu_ held
  void openCounter(bool create);  // with mu_ held
  static void initCounter(int fd);
  sqlite3_stmt* stmt(const char* sql);
  DWORD keyExists(std::int64_t key);
  DWORD touchKeyLocked(std::int64_t key);
  DWORD findKeyLocked(std::int64_t parent, const std::vector<std::string>& names, std::int64_t* id);
  DWORD queryValueLocked(std::int64_t key, const std::string& fold, ValueData* out);
  // Runs the one-row query `sql` about `key` (its first parameter; `bind`
  // sets the others): a row goes to `read` and answers ERROR_SUCCESS; no row
  // answers `missing` while the key stands, ERROR_KEY_DELETED once it is gone.
  template <class Bind, class Read>
  DWORD rowOfKeyLocked(const char* sql, std::int64_t key, DWORD missing, Bind bind, Read read);
  // Runs `body` (with mu_ held) inside a write transaction and commits what
  // it changed. `body` sets its bool to false when it changed nothing (then
  // the transaction is rolled back). While another process holds the store,
  // the transaction waits and is tried again from the start, until
  // kBusyDeadline has passed since the first try; only then ERROR_BUSY.
  template <class Body>
  DWORD writeLocked(Body body);
  static int onBusy(void* self, int count);  // SQLite's busy handler
  DWORD begin();
  DWORD commit();
  void rollback();
  void bumpCounter();
  void validateCaches();  // drops cached answers when the counter moved

  std::string path_;
  unsigned generation_;
  std::mutex mu_;
  sqlite3* db_ = nullptr;
  bool readOnlyConnection_ = false;
  bool refused_ = false;  // an untrusted store was reported once
  // When the statement now waiting for another process gives up: the
  // transaction's deadline while writeLocked runs, else set by onBusy.
  std::chrono::steady_clock::time_point busyDeadline_{};
  bool inWrite_ = false;
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;
  std::atomic<std::uint64_t*> counter_{nullptr};  // mapped, shared with every process
  bool counterWritable_ = false;

  struct CachedValue {
    DWORD rc;
    ValueData value;
  };
  std::uint64_t cacheSeq_ = 0;
  std::unordered_map<std::string, std::pair<DWORD, std::int64_t>> keyCache_;
  std::unordered_map<std::string, CachedValue> valueCache_;
};

// FILETIME (100 ns since 1601) of a time in microseconds since 1970.
std::uint64_t ToFileTime(std::int64_t unixMicros);

}  // namespace qm::registry::internal
