#include "platform/kernel/internal/object_table.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/base/paths.h"
#include "platform/kernel/access.h"

namespace qm::kernel::detail {
namespace {

constexpr std::uint64_t kMagic = 0x4A424F4D51u;  // "QMOBJ"
constexpr std::uint32_t kVersion = 1;

bool readStat(pid_t pid, char* state, std::uint64_t* start) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  char* p = std::strrchr(buf, ')');
  if (p == nullptr) return false;
  // After ")": field 3 (state) ... field 22 (start time).
  ++p;
  int field = 2;
  char* save = nullptr;
  for (char* tok = ::strtok_r(p, " ", &save); tok != nullptr;
       tok = ::strtok_r(nullptr, " ", &save)) {
    ++field;
    if (field == 3) *state = tok[0];
    if (field == 22) {
      *start = std::strtoull(tok, nullptr, 10);
      return true;
    }
  }
  return false;
}

std::string encodeNamespace(const std::string& ns) {
  std::string out;
  for (unsigned char c : ns) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

DWORD errnoToWin32(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOSPC:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace

namespace {

// Bumped in the child of every fork(), so the cached identities below are
// recomputed there without a system call on every use.
std::atomic<std::uint32_t> g_forkGeneration{1};

const bool g_atforkRegistered = [] {
  pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1); });
  return true;
}();

}  // namespace

Identity Self() {
  static std::mutex m;
  static std::uint32_t cachedGeneration = 0;
  static Identity cached;
  static std::atomic<std::uint32_t> readyGeneration{0};
  std::uint32_t generation = g_forkGeneration.load(std::memory_order_acquire);
  if (readyGeneration.load(std::memory_order_acquire) != generation) {
    std::lock_guard<std::mutex> guard(m);
    if (cachedGeneration != generation) {
      Identity fresh;
      fresh.pid = ::getpid();
      char state = 0;
      readStat(fresh.pid, &state, &fresh.startTime);
      cached = fresh;
      cachedGeneration = generation;
    }
    Identity out = cached;
    readyGeneration.store(generation, std::memory_order_release);
    return out;
  }
  return cached;
}

pid_t CurrentTid() {
  thread_local std::uint32_t generation = 0;
  thread_local pid_t tid = 0;
  std::uint32_t now = g_forkGeneration.load(std::memory_order_acquire);
  if (generation != now) {
    tid = ::gettid();
    generation = now;
  }
  return tid;
}

bool ProcessAlive(const Identity& who) {
  if (who.pid <= 0) return false;
  if (::kill(who.pid, 0) != 0 && errno == ESRCH) return false;
  char state = 0;
  std::uint64_t start = 0;
  if (!readStat(who.pid, &state, &start)) return false;
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  return start == who.startTime;
}

bool ThreadAlive(const Identity& who, pid_t tid) {
  Identity self = Self();
  if (who.pid != self.pid || who.startTime != self.startTime) {
    if (!ProcessAlive(who)) return false;
  }
  if (::syscall(SYS_tgkill, who.pid, tid, 0) != 0 && errno == ESRCH) return false;
  return true;
}

namespace {

// ProcessAlive reads /proc; opens and closes call Reap often (on request
// paths), so a verdict "alive" is kept for a short while. A gone process is
// still seen at once (kill answers ESRCH); only a zombie or a reused pid can
// pass for its old self, for at most kAliveCacheNs.
constexpr std::int64_t kAliveCacheNs = 200'000'000;

bool recentlyAlive(const Identity& who) {
  if (who.pid <= 0) return false;
  if (::kill(who.pid, 0) != 0 && errno == ESRCH) return false;
  struct Verified {
    Identity who;
    std::int64_t at;
  };
  static std::mutex m;
  static Verified cache[32];
  static std::size_t next = 0;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::int64_t now = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  {
    std::lock_guard<std::mutex> guard(m);
    for (const Verified& v : cache) {
      if (v.who.pid == who.pid && v.who.startTime == who.startTime && now - v.at < kAliveCacheNs) {
        return true;
      }
    }
  }
  if (!ProcessAlive(who)) return false;
  std::lock_guard<std::mutex> guard(m);
  cache[next] = Verified{who, now};
  next = (next + 1) % (sizeof cache / sizeof cache[0]);
  return true;
}

}  // namespace

std::shared_ptr<Table> Table::ForCurrentNamespace(DWORD* error) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<Table>>* cache =
      new std::map<std::string, std::shared_ptr<Table>>();  // lives to the end of the process
  std::string ns = qm::ObjectNamespace();
  std::lock_guard<std::mutex> guard(m);
  auto& entry = (*cache)[ns];
  if (entry && entry->seg_->dead.load(std::memory_order_acquire) == 0) return entry;
  entry = Open(ns, error);
  return entry;
}

namespace {

// The namespace's folder must be ours: a folder, no link, nobody outside
// the owner and the group, owned by us or given to the system's group.
bool trustedFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 0007) != 0) return false;
  return st.st_uid == ::geteuid() || st.st_gid == SystemGroupId();
}

}  // namespace

std::string Table::FolderFor(const std::string& ns) {
  std::string dir = "/dev/shm/quillmarch";
  // Appended in two steps: g++ 12 at -O3 warns falsely on "literal" + temporary string.
  if (!ns.empty()) {
    dir += '.';
    dir += encodeNamespace(ns);
  }
  return dir;
}

std::shared_ptr<Table> Table::Open(const std::string& ns, DWORD* error) {
  const std::string dir = FolderFor(ns);
  const std::string name = dir + "/objects";
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::mkdir(dir.c_str(), 0700) == 0) {
      // setgid: files made inside belong to the folder's group.
      int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dfd >= 0) {
        ApplyGroupAccess(dfd, 02770);
        ::close(dfd);
      }
    } else if (errno != EEXIST) {
      *error = errnoToWin32(errno);
      return nullptr;
    }
    if (!trustedFolder(dir)) {
      *error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0 && errno == ENOENT) continue;  // the folder was removed meanwhile
    if (fd < 0) {
      *error = errnoToWin32(errno);
      return nullptr;
    }
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      *error = errnoToWin32(errno);
      ::close(fd);
      return nullptr;
    }
    if (st.st_nlink == 0) {  // removed while we waited for the lock
      ::close(fd);
      continue;
    }
    bool fresh = static_cast<std::size_t>(st.st_size) < sizeof(Segment);
    if (fresh) {
      ApplyGroupAccess(fd);
      if (::ftruncate(fd, sizeof(Segment)) != 0) {
        *error = errnoToWin32(errno);
        ::close(fd);
        return nullptr;
      }
    } else if ((st.st_mode & 0007) != 0) {
      *error = ERROR_ACCESS_DENIED;
      ::close(fd);
      return nullptr;
    }
    void* p = ::mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      *error = errnoToWin32(errno);
      ::close(fd);
      return nullptr;
    }
    auto* seg = static_cast<Segment*>(p);
    if (fresh || seg->magic != kMagic) {
      // New, or its creator died before finishing: nobody uses it yet.
      std::memset(static_cast<void*>(seg), 0, offsetof(Segment, slots));
      pthread_mutexattr_t attr;
      pthread_mutexattr_init(&attr);
      pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
      pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
      pthread_mutex_init(&seg->lock, &attr);
      pthread_mutexattr_destroy(&attr);
      seg->version = kVersion;
      seg->nextMappingId = 1;
      __atomic_store_n(&seg->magic, kMagic, __ATOMIC_RELEASE);
    } else if (seg->version != kVersion) {
      ::munmap(p, sizeof(Segment));
      ::close(fd);
      *error = ERROR_INVALID_DATA;
      return nullptr;
    }
    ::flock(fd, LOCK_UN);
    std::shared_ptr<Table> t(new Table());
    t->dir_ = dir;
    t->segName_ = name;
    t->fd_ = fd;
    t->seg_ = seg;
    return t;
  }
  *error = ERROR_INVALID_FUNCTION;
  return nullptr;
}

Table::~Table() {
  if (seg_ != nullptr) ::munmap(seg_, sizeof(Segment));
  if (fd_ >= 0) ::close(fd_);
}

void Table::Lock() {
  int r = pthread_mutex_lock(&seg_->lock);
  if (r == EOWNERDEAD) pthread_mutex_consistent(&seg_->lock);
}

void Table::Unlock() { pthread_mutex_unlock(&seg_->lock); }

void Table::WakeAll() {
  if (seg_->waiters.load(std::memory_order_acquire) != 0) {
    ::syscall(SYS_futex, &seg_->seq, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }
}

std::string Table::MappingFileName(std::uint64_t id) const {
  return dir_ + "/map." + std::to_string(id);
}

void Table::Reap() {
  Identity self = Self();
  struct Known {
    Identity who;
    bool alive;
  };
  std::vector<Known> known;
  for (std::uint32_t i = 0; i < seg_->holderHighWater; ++i) {
    Holder& h = seg_->holders[i];
    if (h.who.pid == 0) continue;
    if (h.who.pid == self.pid && h.who.startTime == self.startTime) continue;
    bool alive = false;
    bool found = false;
    for (const Known& k : known) {
      if (k.who.pid == h.who.pid && k.who.startTime == h.who.startTime) {
        alive = k.alive;
        found = true;
        break;
      }
    }
    if (!found) {
      alive = recentlyAlive(h.who);
      known.push_back(Known{h.who, alive});
    }
    if (!alive) ReleaseHolder(i);
  }
}

std::uint32_t Table::Find(const std::string& key) {
  for (std::uint32_t i = 0; i < kSlotCount; ++i) {
    const Slot& s = seg_->slots[i];
    if (s.kind != Kind::Free && s.name[0] != '\0' && key == s.name) return i;
  }
  return kNoIndex;
}

std::uint32_t Table::AllocSlot(Kind kind, const std::string& key) {
  for (std::uint32_t i = 0; i < kSlotCount; ++i) {
    Slot& s = seg_->slots[i];
    if (s.kind != Kind::Free) continue;
    std::uint32_t generation = s.generation;
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    s.generation = generation;
    s.kind = kind;
    std::memcpy(s.name, key.data(), key.size());
    s.name[key.size()] = '\0';
    ++seg_->usedSlots;
    return i;
  }
  return kNoIndex;
}

std::uint32_t Table::AddHolder(std::uint32_t slot) {
  for (std::uint32_t i = 0; i < kHolderCount; ++i) {
    Holder& h = seg_->holders[i];
    if (h.who.pid != 0) continue;
    h.who = Self();
    h.slot = slot;
    if (i + 1 > seg_->holderHighWater) seg_->holderHighWater = i + 1;
    ++seg_->slots[slot].holders;
    return i;
  }
  return kNoIndex;
}

void Table::ReleaseHolder(std::uint32_t holder) {
  Holder& h = seg_->holders[holder];
  if (h.who.pid == 0) return;
  std::uint32_t slot = h.slot;
  h.who = Identity{};
  h.slot = 0;
  while (seg_->holderHighWater > 0 && seg_->holders[seg_->holderHighWater - 1].who.pid == 0) {
    --seg_->holderHighWater;
  }
  Slot& s = seg_->slots[slot];
  if (s.holders > 0 && --s.holders == 0) FreeSlot(slot);
}

void Table::FreeSlot(std::uint32_t i) {
  Slot& s = seg_->slots[i];
  if (s.kind == Kind::Mapping) ::unlink(MappingFileName(s.mappingId).c_str());
  s.kind = Kind::Free;
  s.name[0] = '\0';
  ++s.generation;
  if (seg_->usedSlots > 0) --seg_->usedSlots;
}

void Table::RemoveIfEmpty() {
  if (seg_->usedSlots != 0) return;  // unlocked peek; checked again below
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
  Lock();
  bool removed = false;
  if (seg_->usedSlots == 0 && seg_->dead.load() == 0 && ::unlink(segName_.c_str()) == 0) {
    seg_->dead.store(1, std::memory_order_release);
    removed = true;
  }
  Unlock();
  ::flock(fd_, LOCK_UN);
  // Only its owner may remove the folder (/dev/shm is sticky), and only when
  // it is empty; otherwise it stays for the next user.
  if (removed) ::rmdir(dir_.c_str());
}

}  // namespace qm::kernel::detail
