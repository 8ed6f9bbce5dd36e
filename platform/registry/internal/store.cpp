#include "platform/registry/internal/store.h"

#include "platform/base/system_group.h"

#include <fcntl.h>
#include <syslog.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "platform/base/hresult.h"
#include "platform/base/paths.h"
#include "platform/base/trusted_files.h"
#include "platform/registry/internal/names.h"

namespace qm::registry::internal {
namespace {

constexpr size_t kMaxCachedEntries = 4096;
constexpr size_t kMaxCachedValueSize = 64 * 1024;
// How long a call waits for other processes that hold the store before it
// fails: the calls this store stands in for never report the store busy.
constexpr auto kBusyDeadline = std::chrono::seconds(60);

std::atomic<unsigned> g_forkGeneration{0};
std::atomic<bool> g_cacheEnabled{true};

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Store>> stores;
};

// Never destroyed: handles and caches may be used until the very end.
Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    ::pthread_atfork([] { registry().mu.lock(); }, [] { registry().mu.unlock(); },
                     [] {
                       g_forkGeneration.fetch_add(1);
                       registry().mu.unlock();
                     });
    return reg;
  }();
  return *r;
}

bool envReadOnly() {
  const char* v = std::getenv("QUILLMARCH_REGISTRY_READONLY");
  return v && *v && std::strcmp(v, "0") != 0;
}

// The store and its companions (-wal, -shm, -seq): root's (or the service
// account's), readable by the system's group, writable by nobody else.
constexpr mode_t kStoreMode = 0640;
// Their folder: the same, so nobody else can put files of their own there.
constexpr mode_t kStoreFolderMode = 02750;
constexpr const char* kStoreFolder = "settings";
constexpr const char* kStoreName = "registry.sqlite";
const char* const kCompanions[] = {"-wal", "-shm", "-seq"};

// Gives a new file the system's group (when that group exists) and the
// store's mode.
void applyGroup(int fd) { qm::ApplyGroupAccess(fd, kStoreMode); }

// A refusal to use a store: said once per store and process, on stderr and
// to syslog, since the store has no log of its own.
void reportRefusal(const std::string& text) {
  std::fprintf(stderr, "settings store refused: %s\n", text.c_str());
  ::syslog(LOG_AUTHPRIV | LOG_WARNING, "settings store refused: %s", text.c_str());
}

// Whether this process may make the store's folder and file: root, or the
// owner of the runtime root (the service's account, or a developer running
// the system as themselves, who also makes a runtime root that is missing).
// Members of the group only read.
bool mayCreateStore(const std::string& runtimeRoot) {
  if (::geteuid() == 0) return true;
  struct stat st {};
  if (::stat(runtimeRoot.c_str(), &st) != 0) return errno == ENOENT;
  return st.st_uid == ::geteuid();
}

// Checks what `fd` (opened without following links, closed here) holds: a
// folder or a regular file as wanted, of a trusted owner, writable by nobody
// else (qm::IsTrustedDescriptor). Nothing is mended: a store that others
// could have written is refused, never made trusted again by a chmod.
bool trustedOpen(int fd, const std::string& name, bool folder, std::string* why) {
  const bool ok = qm::IsTrustedDescriptor(
      fd, folder ? qm::TrustedKind::kFolder : qm::TrustedKind::kFile, name, why);
  ::close(fd);
  return ok;
}

// What to do about a refused store, for its message.
std::string remedy(const std::string& dir) {
  return " (a store that others could have written is never used nor mended: check what it "
         "holds, then have root make it root's with mode 0640 in the folder " +
         dir + " of mode 2750, or remove it)";
}

// The store's folder: a real folder (not a link) of a trusted owner that
// nobody else may write into.
bool checkStoreFolder(const std::string& dir, std::string* why) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = "the folder " + dir + " " + qm::FolderOpenFailure(AT_FDCWD, dir, errno);
    return false;
  }
  return trustedOpen(fd, "the folder " + dir, true, why);
}

// A file of the store (the store or a companion): a regular file, not a
// link, of a trusted owner, writable by nobody else. A missing companion is
// fine.
bool checkStoreFile(const std::string& file, bool mustExist, std::string* why) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT && !mustExist) return true;
    *why = file + (errno == ELOOP ? " is a link" : std::string(" cannot be opened: ") +
                                                       std::strerror(errno));
    return false;
  }
  return trustedOpen(fd, file, false, why);
}

// Writes `bytes` into a new file (never a link, never an existing file).
bool writeNew(const std::string& path, const std::string& bytes) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStoreMode);
  if (fd < 0) return false;
  applyGroup(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && done == bytes.size();
}

// How large an old store may be for its copy.
constexpr std::size_t kOldStoreLimit = std::size_t{256} << 20;

// The old store's file and its write-ahead log, read through descriptors
// opened without following links, after the one trust check; false with the
// reason when anything of it could have been written by others than root or
// the runtime root's owner (a member may have made any of them while the
// runtime root was the group's to write).
bool readOldStore(const std::string& old, std::string* main, std::string* wal, std::string* why) {
  for (const char* companion : kCompanions) {
    if (!checkStoreFile(old + companion, false, why)) return false;
  }
  const int fd = ::open(old.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *why = old + (errno == ELOOP ? " is a link"
                                 : std::string(" cannot be opened: ") + std::strerror(errno));
    return false;
  }
  if (!qm::IsTrustedDescriptor(fd, qm::TrustedKind::kFile, old, why)) {
    ::close(fd);
    return false;
  }
  const bool read = qm::ReadWhole(fd, main, kOldStoreLimit);
  ::close(fd);
  if (!read) {
    *why = old + " cannot be read whole";
    return false;
  }
  wal->clear();
  const int walFd =
      ::open((old + "-wal").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (walFd < 0) return errno == ENOENT;
  const bool walOk = qm::IsTrustedDescriptor(walFd, qm::TrustedKind::kFile, old + "-wal", why) &&
                     qm::ReadWhole(walFd, wal, kOldStoreLimit);
  ::close(walFd);
  if (!walOk && why->empty()) *why = old + "-wal cannot be read whole";
  return walOk;
}

// Whether the copy at `path` opens as a settings store; its write-ahead log
// is folded into the file and removed.
bool settleCopy(const std::string& path) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                            nullptr) == SQLITE_OK;
  sqlite3_stmt* s = nullptr;
  ok = ok && sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &s, nullptr) == SQLITE_OK &&
       sqlite3_step(s) == SQLITE_ROW &&
       std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok") == 0;
  sqlite3_finalize(s);
  s = nullptr;
  ok = ok &&
       sqlite3_prepare_v2(db, "SELECT 1 FROM keys WHERE id = 2", -1, &s, nullptr) == SQLITE_OK &&
       sqlite3_step(s) == SQLITE_ROW;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return ok;
}

// Copies the store of an older version (one file in the runtime root, with
// its companions) into the new place, once, when nobody but root or the
// runtime root's owner could have written any of it: read through
// descriptors into a file of its own first, then linked into place, so a
// neighbour never sees half a copy and only one copy wins. The old file is
// renamed "registry.sqlite.moved". A store anyone else could have written
// (another owner, a group or other write bit, a link, such a companion) is
// refused, said on stderr and to syslog, and left as it is.
void migrateOldStore(const std::string& runtimeRoot, const std::string& target) {
  const std::string old = runtimeRoot + "/" + kStoreName;
  struct stat st {};
  if (::lstat(old.c_str(), &st) != 0) return;
  std::string main, wal, why;
  if (!readOldStore(old, &main, &wal, &why)) {
    reportRefusal("the store of an older version is not moved: " + why +
                  " (check its values, then move it by hand: see README, \"Who may change what\")");
    return;
  }
  const std::string temp = target + ".new." + std::to_string(::getpid());
  const auto clear = [&] {
    for (const char* end : {"", "-wal", "-shm", "-journal"}) ::unlink((temp + end).c_str());
  };
  clear();
  bool copied =
      writeNew(temp, main) && (wal.empty() || writeNew(temp + "-wal", wal)) && settleCopy(temp);
  if (!copied) {
    reportRefusal("the store of an older version is not moved: " + old +
                  " is not a settings store that can be read");
  } else if (::link(temp.c_str(), target.c_str()) == 0) {
    ::rename(old.c_str(), (old + ".moved").c_str());
    for (const char* companion : kCompanions) ::unlink((old + companion).c_str());
    std::fprintf(stderr, "settings store: %s moved to %s\n", old.c_str(), target.c_str());
  }
  clear();
}

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

DWORD fromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// Sleeps a short, random while (never past `deadline`) before the store is
// tried again. Short: a waiter that sleeps long keeps losing the store to
// those that look again sooner. Random: waiters do not wake in step.
void pauseBriefly(int attempt, std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  const auto longest = std::chrono::microseconds(100 * (1 + std::min(attempt, 19)));
  const auto mix = static_cast<std::uint64_t>(now.time_since_epoch().count()) ^
                   (static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull);
  auto pause = std::chrono::microseconds(50 + mix % static_cast<std::uint64_t>(longest.count()));
  if (now + pause > deadline)
    pause = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
}

std::string columnText(sqlite3_stmt* s, int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s, col));
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, col)));
}

std::vector<BYTE> columnBlob(sqlite3_stmt* s, int col) {
  const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(s, col));
  const int n = sqlite3_column_bytes(s, col);
  return p ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
}

void bindText(sqlite3_stmt* s, int i, std::string_view v) {
  sqlite3_bind_text(s, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// Resets a statement when the scope ends.
struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name TEXT NOT NULL,"
    " fold TEXT NOT NULL, last_write INTEGER NOT NULL, UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY, key_id INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key_id, fold));"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold, last_write) VALUES"
    " (1, 0, 'HKEY_CLASSES_ROOT', 'HKEY_CLASSES_ROOT', 0),"
    " (2, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE', 0);"
    "PRAGMA user_version = 1;";

const char* const kFindChild = "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2";
const char* const kKeyExists = "SELECT last_write FROM keys WHERE id = ?1";
const char* const kInsertKey =
    "INSERT INTO keys(parent, name, fold, last_write) VALUES(?1, ?2, ?3, ?4)";
const char* const kTouchKey = "UPDATE keys SET last_write = ?2 WHERE id = ?1";
const char* const kGetValue = "SELECT type, data FROM vals WHERE key_id = ?1 AND fold = ?2";
const char* const kSetValue =
    "INSERT INTO vals(key_id, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(key_id, fold) DO UPDATE SET type = excluded.type, data = excluded.data";
const char* const kDeleteValue = "DELETE FROM vals WHERE key_id = ?1 AND fold = ?2";
const char* const kHasChild = "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1";
const char* const kDeleteKeyValues = "DELETE FROM vals WHERE key_id = ?1";
const char* const kDeleteKey = "DELETE FROM keys WHERE id = ?1";
const char* const kEnumKey =
    "SELECT name, last_write FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2";
const char* const kEnumValue =
    "SELECT name, type, data FROM vals WHERE key_id = ?1 ORDER BY id LIMIT 1 OFFSET ?2";
const char* const kInfoKeys =
    "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0) FROM keys WHERE parent = ?1";
const char* const kInfoValues =
    "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), coalesce(max(length(data)), 0)"
    " FROM vals WHERE key_id = ?1";
const char* const kBegin = "BEGIN IMMEDIATE";
const char* const kCommit = "COMMIT";
const char* const kRollback = "ROLLBACK";

std::string joinFolded(std::int64_t parent, const std::vector<std::string>& names) {
  std::string k = std::to_string(parent);
  for (const auto& n : names) {
    k += '\\';
    k += FoldName(n);
  }
  return k;
}

}  // namespace

std::uint64_t ToFileTime(std::int64_t unixMicros) {
  return static_cast<std::uint64_t>(unixMicros) * 10u + 116444736000000000ull;
}

std::shared_ptr<Store> Store::Get(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto& slot = r.stores[path];
  if (!slot || slot->generation_ != g_forkGeneration.load()) slot.reset(new Store(path));
  return slot;
}

std::shared_ptr<Store> Store::Current() {
  return Get(qm::RuntimePath(std::string(kStoreFolder) + "/" + kStoreName));
}

unsigned Store::ForkGeneration() { return g_forkGeneration.load(std::memory_order_relaxed); }

void Store::SetCacheEnabled(bool enabled) { g_cacheEnabled.store(enabled); }

Store::Store(std::string path) : path_(std::move(path)), generation_(g_forkGeneration.load()) {}

Store::~Store() {
  // A connection inherited through fork() belongs to the parent: leave it.
  if (generation_ != g_forkGeneration.load()) return;
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  if (db_) sqlite3_close(db_);
  if (std::uint64_t* c = counter_.load()) ::munmap(c, sizeof(std::uint64_t));
}

DWORD Store::ensureOpen() {
  if (db_) {
    if (!counter_) openCounter(!readOnlyConnection_);
    return ERROR_SUCCESS;
  }
  const bool forcedReadOnly = envReadOnly();
  const std::filesystem::path file(path_);
  const std::string dir = file.parent_path().string();
  const std::string runtimeRoot = file.parent_path().parent_path().string();
  struct stat st;
  if (::lstat(path_.c_str(), &st) != 0) {
    if (forcedReadOnly || !mayCreateStore(runtimeRoot)) return ERROR_FILE_NOT_FOUND;
    // The runtime root is a folder of the system (mode 2751 and the
    // system's group whatever the umask, never a link); the store's own
    // folder below it is writable by its owner only, and is given its mode
    // only when this process has just made it.
    std::string why;
    const bool made = runtimeRoot == qm::RuntimeRoot() ? qm::EnsureRuntimeFolder("", &why)
                                                       : qm::EnsureSystemFolder(runtimeRoot, &why);
    if (!made) {
      if (!refused_) reportRefusal(why);
      refused_ = true;
      return ERROR_ACCESS_DENIED;
    }
    if (::mkdir(dir.c_str(), 0700) == 0) {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        qm::ApplyGroupAccess(fd, kStoreFolderMode);
        ::close(fd);
      }
    } else if (errno != EEXIST) {
      return ERROR_ACCESS_DENIED;
    }
    if (!checkStoreFolder(dir, &why)) {
      if (!refused_) reportRefusal(why + remedy(dir));
      refused_ = true;
      return ERROR_ACCESS_DENIED;
    }
    migrateOldStore(runtimeRoot, path_);
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kStoreMode);
    if (fd >= 0) {
      applyGroup(fd);
      ::close(fd);
    } else if (errno != EEXIST) {
      return ERROR_FILE_NOT_FOUND;  // cannot be created here: nothing is stored yet
    }
  }
  // Whatever this process reads here it may act on: a store that someone
  // other than root or the service's account could have written is not used.
  {
    std::string why;
    bool trusted = checkStoreFolder(dir, &why) && checkStoreFile(path_, true, &why);
    for (const char* companion : kCompanions) {
      if (trusted) trusted = checkStoreFile(path_ + companion, false, &why);
    }
    if (!trusted) {
      if (!refused_) reportRefusal(why + remedy(dir));
      refused_ = true;
      return ERROR_ACCESS_DENIED;
    }
  }
  sqlite3* db = nullptr;
  const int flags =
      (forcedReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    const DWORD err = rc == SQLITE_CANTOPEN ? ERROR_ACCESS_DENIED : fromSqlite(rc);
    sqlite3_close(db);
    return err;
  }
  sqlite3_busy_handler(db, &Store::onBusy, this);
  const bool readOnly = sqlite3_db_readonly(db, "main") == 1;
  if (!readOnly) {
    // Switching to WAL needs a moment alone with the file; retry while a
    // neighbour does the same.
    const auto deadline = std::chrono::steady_clock::now() + kBusyDeadline;
    while ((rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr)) ==
               SQLITE_BUSY &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // In WAL mode a commit is durable at the next checkpoint; the store
    // stays consistent after a crash either way.
    if (rc == SQLITE_OK)
      rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // Keep the -wal and -shm files when the last writer closes: a process
    // that may only read cannot create them, and without them it cannot read.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    int version = 0;
    if (rc == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
      if (rc == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) version = sqlite3_column_int(s, 0);
      sqlite3_finalize(s);
    }
    if (rc == SQLITE_OK && version < 1) {
      rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) {
        rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      } else {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      }
    }
  } else {
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT 1 FROM keys WHERE id = 2", -1, &s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(s) == SQLITE_ROW ? SQLITE_OK : SQLITE_ERROR;
    sqlite3_finalize(s);
    if (rc == SQLITE_ERROR) {
      sqlite3_close(db);
      return ERROR_FILE_NOT_FOUND;  // an empty store nobody has set up yet
    }
  }
  if (rc != SQLITE_OK) {
    const DWORD err = fromSqlite(rc);
    sqlite3_close(db);
    return err;
  }
  db_ = db;
  readOnlyConnection_ = readOnly;
  openCounter(!readOnly);
  return ERROR_SUCCESS;
}

void Store::openCounter(bool create) {
  const std::string file = path_ + "-seq";
  int fd = -1;
  if (create) {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStoreMode);
    if (fd >= 0) applyGroup(fd);
  }
  bool writable = true;
  if (fd < 0) fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    writable = false;
    fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return;
  if (create && writable) initCounter(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(std::uint64_t))) {
    ::close(fd);
    return;
  }
  void* p = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | (writable ? PROT_WRITE : 0),
                   MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return;
  counterWritable_ = writable;
  counter_.store(static_cast<std::uint64_t*>(p), std::memory_order_release);
}

// Gives a counter file that is new, or shorter than the counter (its first
// write failed), its start value. Under the file's lock, so only the first of
// several processes opening it at once writes.
void Store::initCounter(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size < static_cast<off_t>(sizeof(std::uint64_t))) {
    // A random start, so a counter made anew never repeats an old reading.
    std::random_device rd;
    const std::uint64_t start = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    // A short write leaves the file short: the next open sets it up again.
    [[maybe_unused]] const ssize_t n = ::pwrite(fd, &start, sizeof start, 0);
  }
  ::flock(fd, LOCK_UN);
}

bool Store::MayWrite() {
  if (envReadOnly()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  const DWORD rc = ensureOpen();
  if (rc != ERROR_SUCCESS || readOnlyConnection_) return false;
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  return ::access(path_.c_str(), W_OK) == 0 && ::access(dir.c_str(), W_OK) == 0;
}

bool Store::ChangeSeq(std::uint64_t* seq) const {
  std::uint64_t* c = counter_.load(std::memory_order_acquire);
  if (!c || !g_cacheEnabled.load(std::memory_order_relaxed)) return false;
  *seq = std::atomic_ref<std::uint64_t>(*c).load(std::memory_order_acquire);
  return true;
}

void Store::bumpCounter() {
  std::uint64_t* c = counter_.load(std::memory_order_relaxed);
  if (c && counterWritable_) {
    std::atomic_ref<std::uint64_t>(*c).fetch_add(1, std::memory_order_acq_rel);
  }
}

void Store::validateCaches() {
  std::uint64_t seq = 0;
  if (!ChangeSeq(&seq)) {
    keyCache_.clear();
    valueCache_.clear();
    cacheSeq_ = ~std::uint64_t{0};
    return;
  }
  if (seq != cacheSeq_ || keyCache_.size() > kMaxCachedEntries ||
      valueCache_.size() > kMaxCachedEntries) {
    keyCache_.clear();
    valueCache_.clear();
    cacheSeq_ = seq;
  }
}

sqlite3_stmt* Store::stmt(const char* sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return nullptr;
  }
  stmts_.emplace(sql, s);
  return s;
}

int Store::onBusy(void* self, int count) {
  auto* store = static_cast<Store*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0 && !store->inWrite_) store->busyDeadline_ = now + kBusyDeadline;
  if (now >= store->busyDeadline_) return 0;
  pauseBriefly(count, store->busyDeadline_);
  return 1;
}

template <class Body>
DWORD Store::writeLocked(Body body) {
  inWrite_ = true;
  struct ClearOnExit {
    bool& flag;
    ~ClearOnExit() { flag = false; }
  } clear{inWrite_};
  busyDeadline_ = std::chrono::steady_clock::now() + kBusyDeadline;
  DWORD rc = ERROR_SUCCESS;
  for (int attempt = 0;; ++attempt) {
    rc = begin();
    if (rc == ERROR_SUCCESS) {
      bool changed = true;
      rc = body(changed);
      if (rc != ERROR_SUCCESS || !changed)
        rollback();
      else
        rc = commit();
    }
    if (rc != ERROR_BUSY || std::chrono::steady_clock::now() >= busyDeadline_) break;
    pauseBriefly(attempt, busyDeadline_);
  }
  return rc;
}

DWORD Store::begin() {
  if (readOnlyConnection_) return ERROR_ACCESS_DENIED;
  sqlite3_stmt* s = stmt(kBegin);
  if (!s) return ERROR_REGISTRY_IO_FAILED;
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  return rc == SQLITE_DONE ? ERROR_SUCCESS : fromSqlite(rc);
}

DWORD Store::commit() {
  sqlite3_stmt* s = stmt(kCommit);
  if (!s) return ERROR_REGISTRY_IO_FAILED;
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) {
    rollback();
    return fromSqlite(rc);
  }
  bumpCounter();
  return ERROR_SUCCESS;
}

void Store::rollback() {
  if (sqlite3_get_autocommit(db_)) return;
  if (sqlite3_stmt* s = stmt(kRollback)) {
    sqlite3_step(s);
    sqlite3_reset(s);
  }
}

DWORD Store::keyExists(std::int64_t key) {
  sqlite3_stmt* s = stmt(kKeyExists);
  if (!s) return ERROR_REGISTRY_IO_FAILED;
  Reset r{s};
  sqlite3_bind_int64(s, 1, key);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : fromSqlite(rc);
}

DWORD Store::findKeyLocked(std::int64_t parent, const std::vector<std::string>& names,
                           std::int64_t* id) {
  std::int64_t cur = parent;
  for (size_t i = 0; i < names.size(); ++i) {
    sqlite3_stmt* s = stmt(kFindChild);
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    Reset r{s};
    sqlite3_bind_int64(s, 1, cur);
    bindText(s, 2, FoldName(names[i]));
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
      if (i == 0 && keyExists(parent) == ERROR_KEY_DELETED) return ERROR_KEY_DELETED;
      return ERROR_FILE_NOT_FOUND;
    }
    if (rc != SQLITE_ROW) return fromSqlite(rc);
    cur = sqlite3_column_int64(s, 0);
  }
  if (names.empty()) {
    const DWORD rc = keyExists(parent);
    if (rc != ERROR_SUCCESS) return rc;
  }
  *id = cur;
  return ERROR_SUCCESS;
}

DWORD Store::FindKey(std::int64_t parent, const std::vector<std::string>& names, std::int64_t* id) {
  std::lock_guard<std::mutex> lock(mu_);
  const DWORD open = ensureOpen();
  if (open != ERROR_SUCCESS) {
    if (names.empty() && (parent == kClassesRootId || parent == kLocalMachineId)) {
      *id = parent;
      return ERROR_SUCCESS;
    }
    return open;
  }
  validateCaches();
  const bool useCache = counter_.load() && g_cacheEnabled.load(std::memory_order_relaxed);
  std::string cacheKey;
  if (useCache) {
    cacheKey = joinFolded(parent, names);
    auto it = keyCache_.find(cacheKey);
    if (it != keyCache_.end()) {
      if (it->second.first == ERROR_SUCCESS) *id = it->second.second;
      return it->second.first;
    }
  }
  std::int64_t found = 0;
  const DWORD rc = findKeyLocked(parent, names, &found);
  if (useCache && (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_KEY_DELETED)) {
    keyCache_.emplace(std::move(cacheKey), std::make_pair(rc, found));
  }
  if (rc == ERROR_SUCCESS) *id = found;
  return rc;
}

DWORD Store::CreateKey(std::int64_t parent, const std::vector<std::string>& names, std::int64_t* id,
                       bool* created) {
  std::lock_guard<std::mutex> lock(mu_);
  DWORD rc = ensureOpen();
  if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : rc;
  std::int64_t cur = parent;
  bool made = false;
  rc = writeLocked([&](bool& changed) -> DWORD {
    cur = parent;
    made = false;
    const DWORD exists = keyExists(parent);
    if (exists != ERROR_SUCCESS) return exists;
    const std::int64_t now = nowMicros();
    for (const auto& name : names) {
      const std::string fold = FoldName(name);
      sqlite3_stmt* s = stmt(kFindChild);
      if (!s) return ERROR_REGISTRY_IO_FAILED;
      int step;
      {
        Reset r{s};
        sqlite3_bind_int64(s, 1, cur);
        bindText(s, 2, fold);
        step = sqlite3_step(s);
        if (step == SQLITE_ROW) cur = sqlite3_column_int64(s, 0);
      }
      if (step == SQLITE_DONE) {
        sqlite3_stmt* ins = stmt(kInsertKey);
        if (!ins) return ERROR_REGISTRY_IO_FAILED;
        Reset r{ins};
        sqlite3_bind_int64(ins, 1, cur);
        bindText(ins, 2, name);
        bindText(ins, 3, fold);
        sqlite3_bind_int64(ins, 4, now);
        step = sqlite3_step(ins);
        if (step != SQLITE_DONE) return fromSqlite(step);
        cur = sqlite3_last_insert_rowid(db_);
        made = true;
      } else if (step != SQLITE_ROW) {
        return fromSqlite(step);
      }
    }
    changed = made;  // nothing changed: no need to tell anyone
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  *id = cur;
  *created = made;
  return ERROR_SUCCESS;
}

DWORD Store::DeleteKey(std::int64_t parent, const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mu_);
  const DWORD open = ensureOpen();
  if (open != ERROR_SUCCESS) return open;
  return writeLocked([&](bool&) -> DWORD {
    std::int64_t id = 0;
    DWORD rc = findKeyLocked(parent, names, &id);
    if (rc != ERROR_SUCCESS) return rc;
    if (id == kClassesRootId || id == kLocalMachineId) return ERROR_ACCESS_DENIED;
    {
      sqlite3_stmt* s = stmt(kHasChild);
      if (!s) return ERROR_REGISTRY_IO_FAILED;
      Reset r{s};
      sqlite3_bind_int64(s, 1, id);
      const int step = sqlite3_step(s);
      if (step == SQLITE_ROW) return ERROR_ACCESS_DENIED;  // a key with sub-keys stays
      if (step != SQLITE_DONE) return fromSqlite(step);
    }
    for (const char* sql : {kDeleteKeyValues, kDeleteKey}) {
      sqlite3_stmt* s = stmt(sql);
      if (!s) return ERROR_REGISTRY_IO_FAILED;
      Reset r{s};
      sqlite3_bind_int64(s, 1, id);
      const int step = sqlite3_step(s);
      if (step != SQLITE_DONE) return fromSqlite(step);
    }
    return ERROR_SUCCESS;
  });
}

template <class Bind, class Read>
DWORD Store::rowOfKeyLocked(const char* sql, std::int64_t key, DWORD missing, Bind bind,
                            Read read) {
  sqlite3_stmt* s = stmt(sql);
  if (!s) return ERROR_REGISTRY_IO_FAILED;
  int step;
  {
    Reset r{s};
    sqlite3_bind_int64(s, 1, key);
    bind(s);
    step = sqlite3_step(s);
    if (step == SQLITE_ROW) {
      read(s);
      return ERROR_SUCCESS;
    }
  }
  if (step != SQLITE_DONE) return fromSqlite(step);
  const DWORD rc = keyExists(key);
  return rc == ERROR_SUCCESS ? missing : rc;
}

DWORD Store::queryValueLocked(std::int64_t key, const std::string& fold, ValueData* out) {
  return rowOfKeyLocked(
      kGetValue, key, ERROR_FILE_NOT_FOUND, [&](sqlite3_stmt* s) { bindText(s, 2, fold); },
      [&](sqlite3_stmt* s) {
        out->type = static_cast<DWORD>(sqlite3_column_int64(s, 0));
        out->data = columnBlob(s, 1);
      });
}

DWORD Store::QueryValue(std::int64_t key, std::string_view name, ValueData* out) {
  std::lock_guard<std::mutex> lock(mu_);
  const DWORD open = ensureOpen();
  if (open != ERROR_SUCCESS) return open;
  validateCaches();
  const bool useCache = counter_.load() && g_cacheEnabled.load(std::memory_order_relaxed);
  std::string fold = FoldName(name);
  std::string cacheKey;
  if (useCache) {
    cacheKey.reserve(fold.size() + 24);
    cacheKey = std::to_string(key);
    cacheKey += '\\';
    cacheKey += fold;
    auto it = valueCache_.find(cacheKey);
    if (it != valueCache_.end()) {
      if (it->second.rc == ERROR_SUCCESS) *out = it->second.value;
      return it->second.rc;
    }
  }
  ValueData v;
  const DWORD rc = queryValueLocked(key, fold, &v);
  if (useCache && v.data.size() <= kMaxCachedValueSize &&
      (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_KEY_DELETED)) {
    valueCache_.emplace(std::move(cacheKey), CachedValue{rc, v});
  }
  if (rc == ERROR_SUCCESS) *out = std::move(v);
  return rc;
}

// Sets the key's last write time to now: ERROR_KEY_DELETED once it is gone.
DWORD Store::touchKeyLocked(std::int64_t key) {
  sqlite3_stmt* s = stmt(kTouchKey);
  if (!s) return ERROR_REGISTRY_IO_FAILED;
  Reset r{s};
  sqlite3_bind_int64(s, 1, key);
  sqlite3_bind_int64(s, 2, nowMicros());
  const int step = sqlite3_step(s);
  if (step != SQLITE_DONE) return fromSqlite(step);
  return sqlite3_changes(db_) == 0 ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

DWORD Store::SetValue(std::int64_t key, std::string_view name, DWORD type, const BYTE* data,
                      size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  const DWORD open = ensureOpen();
  if (open != ERROR_SUCCESS) return open == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : open;
  return writeLocked([&](bool&) -> DWORD {
    const DWORD rc = touchKeyLocked(key);
    if (rc != ERROR_SUCCESS) return rc;
    sqlite3_stmt* s = stmt(kSetValue);
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    Reset r{s};
    static const BYTE empty = 0;
    sqlite3_bind_int64(s, 1, key);
    bindText(s, 2, name);
    bindText(s, 3, FoldName(name));
    sqlite3_bind_int64(s, 4, type);
    sqlite3_bind_blob64(s, 5, size ? data : &empty, size, SQLITE_TRANSIENT);
    const int step = sqlite3_step(s);
    return step == SQLITE_DONE ? ERROR_SUCCESS : fromSqlite(step);
  });
}

DWORD Store::DeleteValue(std::int64_t key, std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  const DWORD open = ensureOpen();
  if (open != ERROR_SUCCESS) return open;
  return writeLocked([&](bool&) -> DWORD {
    sqlite3_stmt* s = stmt(kDeleteValue);
    if (!s) return ERROR_REGISTRY_IO_FAILED;
    {
      Reset r{s};
      sqlite3_bind_int64(s, 1, key);
      bindText(s, 2, FoldName(name));
      const int step = sqlite3_step(s);
      if (step != SQLITE_DONE) return fromSqlite(step);
    }
    if (sqlite3_changes(db_) == 0) {
      const DWORD rc = keyExists(key);
      return rc == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : rc;
    }
    return touchKeyLocked(key);
  });
}

DWORD Store::EnumKey(std::int64_t key, DWORD index, std::string* name, std::int64_t* lastWrite) {
  std::lock_guard<std::mutex> lock(mu_);
  const DWORD open = ensureOpen();
  if (open != ERROR_SUCCESS) return open == ERROR_FILE_NOT_FOUND ? ERROR_NO_MORE_ITEMS : open;
  return rowOfKeyLocked(
      kEnumKey, key, ERROR_NO_MORE_ITEMS, [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 2, index); },
      [&](sqlite3_stmt* s) {
        *name = columnText(s, 0);
        *lastWrite = sqlite3_column_int64(s, 1);
      });
}

DWORD Store::EnumValue(std::int64_t key, DWORD index, std::string* name, ValueData* out) {
  std::lock_guard<std::mutex> lock(mu_);
  const DWORD open = ensureOpen();
  if (open != ERROR_SUCCESS) return open == ERROR_FILE_NOT_FOUND ? ERROR_NO_MORE_ITEMS : open;
  return rowOfKeyLocked(
      kEnumValue, key, ERROR_NO_MORE_ITEMS,
      [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 2, index); },
      [&](sqlite3_stmt* s) {
        *name = columnText(s, 0);
        out->type = static_cast<DWORD>(sqlite3_column_int64(s, 1));
        out->data = columnBlob(s, 2);
      });
}

DWORD Store::QueryInfo(std::int64_t key, KeyInfo* info) {
  std::lock_guard<std::mutex> lock(mu_);
  *info = KeyInfo{};
  const DWORD open = ensureOpen();
  if (open == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // an empty root
  if (open != ERROR_SUCCESS) return open;
  sqlite3_stmt* s = stmt(kKeyExists);
  if (!s) return ERROR_REGISTRY_IO_FAILED;
  {
    Reset r{s};
    sqlite3_bind_int64(s, 1, key);
    const int step = sqlite3_step(s);
    if (step == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (step != SQLITE_ROW) return fromSqlite(step);
    info->lastWrite = sqlite3_column_int64(s, 0);
  }
  s = stmt(kInfoKeys);
  if (!s) return ERROR_REGISTRY_IO_FAILED;
  {
    Reset r{s};
    sqlite3_bind_int64(s, 1, key);
    const int step = sqlite3_step(s);
    if (step != SQLITE_ROW) return fromSqlite(step);
    info->subKeys = static_cast<DWORD>(sqlite3_column_int64(s, 0));
    info->maxSubKeyLen = static_cast<DWORD>(sqlite3_column_int64(s, 1));
  }
  s = stmt(kInfoValues);
  if (!s) return ERROR_REGISTRY_IO_FAILED;
  Reset r{s};
  sqlite3_bind_int64(s, 1, key);
  const int step = sqlite3_step(s);
  if (step != SQLITE_ROW) return fromSqlite(step);
  info->values = static_cast<DWORD>(sqlite3_column_int64(s, 0));
  info->maxValueNameLen = static_cast<DWORD>(sqlite3_column_int64(s, 1));
  info->maxValueLen = static_cast<DWORD>(sqlite3_column_int64(s, 2));
  return ERROR_SUCCESS;
}

}  // namespace qm::registry::internal
