#include "platform/kernel/internal/object_table.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/base/paths.h"
#include "platform/base/settings.h"
#include "platform/kernel/access.h"
#include "platform/kernel/internal/mapped_regions.h"

namespace qm::kernel::detail {
namespace {

constexpr std::uint64_t kMagic = 0x4A424F4D51u;  // "QMOBJ"
// 3: own lock word, epoch, tags; 4: wishNs; 5: a wake word per slot
constexpr std::uint32_t kVersion = 5;

// The state and start time of the process's first thread, which are the
// process's own. Read from the thread's entry: the process's entry adds up
// the times of all its threads first, which for a web server's child of a few
// hundred threads costs far more than the rest of the read.
bool readStat(pid_t pid, char* state, std::uint64_t* start) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid),
                static_cast<int>(pid));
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

std::int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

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
  const std::int64_t now = MonotonicNs();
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

// ---------------------------------------------------------------------------
// Problems, settings, test hooks
// ---------------------------------------------------------------------------

void ReportProblem(const char* key, const std::string& text) {
  struct Seen {
    std::int64_t at;
    std::uint64_t leftOut;
  };
  static std::mutex m;
  static auto* seen = new std::map<std::string, Seen>();  // lives to the end of the process
  constexpr std::int64_t kQuietNs = 60'000'000'000;
  const std::int64_t now = MonotonicNs();
  std::string line = "quillmarch kernel objects: " + text;
  {
    std::lock_guard<std::mutex> guard(m);
    auto it = seen->find(key);
    if (it != seen->end() && now - it->second.at < kQuietNs) {
      ++it->second.leftOut;
      return;
    }
    if (it != seen->end() && it->second.leftOut != 0) {
      line += " (" + std::to_string(it->second.leftOut) + " more like it left out)";
    }
    (*seen)[key] = Seen{now, 0};
  }
  line += "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

namespace {

std::atomic<void (*)()> g_afterAllocHook{nullptr};
std::atomic<std::int64_t> g_operationBoundNs{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kOperationBound).count()};

// A whole number setting within [low, high] (out of range: the nearest end,
// reported); fallback when it is not set.
std::uint32_t numberSetting(const char* name, std::uint32_t fallback, std::uint32_t low,
                            std::uint32_t high) {
  return static_cast<std::uint32_t>(qm::NumberSetting(name, fallback, low, high));
}

// Where each part of a table lies, from its sizes.
struct Layout {
  std::uint32_t slots = 0;
  std::uint32_t holders = 0;
  std::uint32_t slotShare = 0;
  std::uint32_t holderShare = 0;
  std::size_t slotsAt = 0;
  std::size_t holdersAt = 0;
  std::size_t bytes = 0;
};

constexpr std::uint32_t kMinCount = 16;
constexpr std::uint32_t kMaxSlots = 65536;
constexpr std::uint32_t kMaxHolders = 262144;

std::size_t alignUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

Layout layoutFor(std::uint32_t slots, std::uint32_t holders, std::uint32_t slotShare,
                 std::uint32_t holderShare) {
  Layout l;
  l.slots = slots;
  l.holders = holders;
  l.slotShare = slotShare;
  l.holderShare = holderShare;
  l.slotsAt = alignUp(sizeof(Segment), 64);
  l.holdersAt = alignUp(l.slotsAt + sizeof(Slot) * slots, 64);
  l.bytes = l.holdersAt + sizeof(Holder) * holders;
  return l;
}

Layout layoutFromSettings() {
  std::uint32_t slots =
      numberSetting("QUILLMARCH_OBJECT_SLOTS", kDefaultSlots, kMinCount, kMaxSlots);
  std::uint32_t holders =
      numberSetting("QUILLMARCH_OBJECT_HOLDERS", kDefaultHolders, kMinCount, kMaxHolders);
  std::uint32_t percent = numberSetting("QUILLMARCH_OBJECT_SHARE", kDefaultSharePercent, 1, 100);
  auto share = [percent](std::uint32_t n) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{n} * percent / 100));
  };
  return layoutFor(slots, holders, share(slots), share(holders));
}

std::string describeFolder(const struct stat& st) {
  char text[96];
  std::snprintf(text, sizeof text, "owner %u, group %u, mode %04o",
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

enum class FolderState { Ready, Refused, Unavailable };

// What an administrator does about a refused folder.
std::string remedy(const std::string& dir) {
  if (dir.rfind("/dev/shm/", 0) == 0) {
    return "remove it, or let root make the folder under /run that every process then uses "
           "(systemd-tmpfiles --create, or start the service as root once)";
  }
  return "remove it and let root make it again (systemd-tmpfiles --create, or start the "
         "service as root)";
}

// Makes the folder when it is missing (set-group-id 2770 for the system's
// group) and checks that it is ours: a folder, no link, nobody outside the
// owner and the group, owned by us or given to the system's group.
// Unavailable (errno kept) when it is missing and cannot be made here.
FolderState prepareFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return FolderState::Unavailable;
    if (::mkdir(dir.c_str(), 0700) == 0) {
      // setgid: files made inside belong to the folder's group.
      int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dfd >= 0) {
        ApplyGroupAccess(dfd, 02770);
        ::close(dfd);
      }
    } else if (errno != EEXIST) {
      return FolderState::Unavailable;
    }
    if (::lstat(dir.c_str(), &st) != 0) return FolderState::Unavailable;
  }
  std::string why;
  if (S_ISLNK(st.st_mode)) {
    why = "it is a link";
  } else if (!S_ISDIR(st.st_mode)) {
    why = "it is not a folder";
  } else if ((st.st_mode & 0007) != 0) {
    why = "it is open to other users (" + describeFolder(st) + ")";
  } else if (st.st_uid != ::geteuid() && st.st_gid != SystemGroupId()) {
    why = "it belongs to another user (" + describeFolder(st) + ")";
  } else {
    return FolderState::Ready;
  }
  ReportProblem(("refused " + dir).c_str(),
                "refused the folder " + dir + " for named objects: " + why + "; " + remedy(dir));
  return FolderState::Refused;
}

}  // namespace

bool MemoryFolder(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

namespace {

// The namespace's folder: the one under /run wherever it exists or can be
// made, the one under /dev/shm otherwise. Root always uses /run (making its
// folder when missing, whatever file system /run is on): /dev/shm is open to
// every local user, and a folder someone else made there first must never
// stop the system. Every other process uses the folder under /run once it
// exists, so it meets root's processes there; only an unprivileged run
// where nobody made it (tests of an ordinary user) uses /dev/shm.
bool chooseFolder(const std::string& ns, std::string* dir, bool* removable, DWORD* error) {
  const ObjectFolderChoice choice = ObjectFolders(ns);
  struct stat st {};
  const bool privileged = ::geteuid() == 0;
  const bool runExists = ::lstat(choice.preferred.c_str(), &st) == 0;
  // Objects must not outlive a boot nor cost disk writes: where /run is on
  // a disk (some containers), an unprivileged run whose folder root has not
  // made goes to /dev/shm rather than making one there.
  const bool tryRun = privileged || runExists ||
                      MemoryFolder(choice.preferred.substr(0, choice.preferred.rfind('/')));
  DWORD unavailable = ERROR_INVALID_FUNCTION;
  if (tryRun) {
    switch (prepareFolder(choice.preferred)) {
      case FolderState::Ready:
        *dir = choice.preferred;
        *removable = false;
        return true;
      case FolderState::Refused:
        *error = ERROR_ACCESS_DENIED;
        return false;
      case FolderState::Unavailable: {
        const int cause = errno;
        unavailable = errnoToWin32(cause);
        if (privileged) {
          ReportProblem(("cannot make " + choice.preferred).c_str(),
                        "cannot make the folder " + choice.preferred +
                            " for named objects: " + std::strerror(cause) + "; root never uses " +
                            choice.fallback + " (any local user may make it first)");
          *error = unavailable;
          return false;
        }
        break;
      }
    }
  }
  switch (prepareFolder(choice.fallback)) {
    case FolderState::Ready:
      *dir = choice.fallback;
      *removable = true;
      return true;
    case FolderState::Refused:
      *error = ERROR_ACCESS_DENIED;
      return false;
    case FolderState::Unavailable:
      unavailable = errnoToWin32(errno);
      break;
  }
  *error = unavailable;
  return false;
}

timespec toTimespec(std::int64_t ns) {
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

std::int64_t operationBoundNs() { return g_operationBoundNs.load(std::memory_order_relaxed); }

std::atomic<ReassertHook> g_reassertHook{nullptr};

// A header's sizes make sense on their own.
bool plausibleSizes(const Segment& h) {
  return h.slotCount >= kMinCount && h.slotCount <= kMaxSlots && h.holderCount >= kMinCount &&
         h.holderCount <= kMaxHolders && h.slotShare != 0 && h.slotShare <= h.slotCount &&
         h.holderShare != 0 && h.holderShare <= h.holderCount;
}

std::uint64_t randomWord() {
  std::uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
    v = static_cast<std::uint64_t>(MonotonicNs()) ^ (static_cast<std::uint64_t>(::getpid()) << 40);
  }
  return v;
}

// Fills a header for a table of this layout with a new epoch. fresh: a new
// file (free lock, nobody waiting); else a rebuild, whose caller holds the
// lock and whose sleepers keep their words.
void writeHeader(Segment* seg, const Layout& layout, std::uint64_t epoch, bool fresh) {
  seg->version = kVersion;
  if (fresh) {
    seg->dead.store(0);
    seg->lock.store(0);
    seg->seq.store(0);
    seg->waiters.store(0);
    seg->rebuilds.store(0);
  }
  seg->usedSlots = 0;
  seg->holderHighWater = 0;
  seg->epoch.store(epoch);
  seg->rebuiltAtNs.store(0);
  // Random, so that the files of mappings a rebuilt table no longer names
  // never meet a new mapping's name.
  seg->nextMappingId = (randomWord() >> 24) + 1;
  seg->slotCount = layout.slots;
  seg->holderCount = layout.holders;
  seg->slotShare = layout.slotShare;
  seg->holderShare = layout.holderShare;
  __atomic_store_n(&seg->magic, kMagic, __ATOMIC_RELEASE);
}

// A new table's file under a name of its own, complete; -1 on failure.
int makeTableFile(const std::string& dir, const Layout& layout, std::string* made, DWORD* error) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = dir + "/objects.new." + std::to_string(::getpid()) + "." +
                             std::to_string(randomWord() & 0xFFFFFF);
    const int fd =
        ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      *error = errnoToWin32(errno);
      return -1;
    }
    ApplyGroupAccess(fd);
    void* p = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(layout.bytes)) == 0) {
      p = ::mmap(nullptr, layout.bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (p == MAP_FAILED) {
      *error = errnoToWin32(errno);
      ::unlink(name.c_str());
      ::close(fd);
      return -1;
    }
    writeHeader(static_cast<Segment*>(p), layout, randomWord() | 1, true);
    ::munmap(p, layout.bytes);
    *made = name;
    return fd;
  }
  *error = ERROR_ACCESS_DENIED;
  return -1;
}

}  // namespace

void SetAfterAllocHookForTest(void (*hook)()) { g_afterAllocHook.store(hook); }

void RunAfterAllocHook() {
  if (auto* hook = g_afterAllocHook.load(std::memory_order_relaxed)) hook();
}

void SetOperationBoundForTest(std::chrono::milliseconds bound) {
  g_operationBoundNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count());
}

void SetReassertHook(ReassertHook hook) { g_reassertHook.store(hook); }

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

std::shared_ptr<Table> Table::ForCurrentNamespace(DWORD* error) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<Table>>* cache =
      new std::map<std::string, std::shared_ptr<Table>>();  // lives to the end of the process
  std::string ns = qm::ObjectNamespace();
  std::lock_guard<std::mutex> guard(m);
  auto& entry = (*cache)[ns];
  // A table marked removed is left for a new one only when it really lost
  // its name (a damaged word may say so of a table still in use: the next
  // lock rebuilds that one).
  if (entry && (entry->seg_->dead.load(std::memory_order_acquire) == 0 || entry->StillNamed())) {
    return entry;
  }
  entry = Open(ns, error);
  return entry;
}

std::shared_ptr<Table> Table::Open(const std::string& ns, DWORD* error) {
  auto failWith = [&](DWORD e, int fd) -> std::shared_ptr<Table> {
    *error = e;
    if (fd >= 0) ::close(fd);
    return nullptr;
  };
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string dir;
    bool removable = false;
    if (!chooseFolder(ns, &dir, &removable, error)) return nullptr;
    const std::string name = dir + "/objects";
    int fd = ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // None yet: made complete under a name of our own, then linked.
      std::string made;
      fd = makeTableFile(dir, layoutFromSettings(), &made, error);
      if (fd < 0) return nullptr;
      const int linked = ::link(made.c_str(), name.c_str());
      const int cause = errno;
      ::unlink(made.c_str());
      if (linked != 0) {
        ::close(fd);
        if (cause == EEXIST || cause == ENOENT) continue;  // another maker was first
        return failWith(errnoToWin32(cause), -1);
      }
    }
    if (fd < 0) return failWith(errnoToWin32(errno), -1);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failWith(errnoToWin32(errno), fd);
    if (!S_ISREG(st.st_mode)) {
      // Never a table: whoever put it there, it goes (only the name, in the
      // objects folder), and a table is made in its place.
      ::close(fd);
      ReportProblem(("not a file " + name).c_str(),
                    "removed " + name + ": it was not a file; the object table is made anew");
      ::unlink(name.c_str());
      continue;
    }
    if (st.st_nlink == 0) {  // removed meanwhile
      ::close(fd);
      continue;
    }
    if ((st.st_mode & 0007) != 0) {
      ReportProblem(("refused " + name).c_str(),
                    "refused the object table " + name + ": it is open to other users");
      return failWith(ERROR_ACCESS_DENIED, fd);
    }
    Segment header;
    std::memset(static_cast<void*>(&header), 0, sizeof header);
    const std::size_t fileBytes = static_cast<std::size_t>(st.st_size);
    if (fileBytes >= sizeof header &&
        ::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
      return failWith(errnoToWin32(errno), fd);
    }
    // A sound header gives the layout. A damaged one is rebuilt below, with
    // the sizes it still names when they make sense (the processes holding
    // it use those), else with the settings.
    Layout layout;
    const bool sizesKnown = plausibleSizes(header);
    if (sizesKnown) {
      layout = layoutFor(header.slotCount, header.holderCount, header.slotShare,
                         header.holderShare);
    } else {
      layout = layoutFromSettings();
    }
    const bool sound = header.magic == kMagic && header.version == kVersion && sizesKnown &&
                       header.epoch.load() != 0 && header.dead.load() == 0 &&
                       fileBytes >= layout.bytes;
    if (fileBytes < layout.bytes && ::ftruncate(fd, static_cast<off_t>(layout.bytes)) != 0) {
      return failWith(errnoToWin32(errno), fd);
    }
    void* p = ::mmap(nullptr, layout.bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return failWith(errnoToWin32(errno), fd);
    const std::atomic<std::uint32_t>* faults =
        RegisterRegion(p, layout.bytes, fd, 0, PROT_READ | PROT_WRITE, true);
    if (faults == nullptr) {
      ::munmap(p, layout.bytes);
      return failWith(ERROR_NOT_ENOUGH_MEMORY, fd);
    }
    std::shared_ptr<Table> t(new Table());
    t->dir_ = dir;
    t->segName_ = name;
    t->removableFolder_ = removable;
    t->fd_ = fd;
    t->dev_ = st.st_dev;
    t->ino_ = st.st_ino;
    t->bytes_ = layout.bytes;
    t->faults_ = faults;
    t->faultsSeen_ = faults->load();
    t->seg_ = static_cast<Segment*>(p);
    t->slots_ = reinterpret_cast<Slot*>(static_cast<char*>(p) + layout.slotsAt);
    t->holders_ = reinterpret_cast<Holder*>(static_cast<char*>(p) + layout.holdersAt);
    t->slotCount_ = layout.slots;
    t->holderCount_ = layout.holders;
    t->slotShare_ = layout.slotShare;
    t->holderShare_ = layout.holderShare;
    t->ownGeneration_ = g_forkGeneration.load();
    // This process holds nothing in it yet: nothing to put back.
    t->epochSeen_.store(t->seg_->epoch.load());
    t->lastReassertNs_.store(MonotonicNs());
    t->lastFileCheckNs_ = MonotonicNs();
    if (!sound) {
      // Rebuilt now, by the lock (also when a peer did it meanwhile).
      if (!t->Lock()) return failWith(ERROR_TIMEOUT, -1);
      t->Unlock();
      t->epochSeen_.store(t->seg_->epoch.load());
    }
    return t;
  }
  *error = ERROR_INVALID_FUNCTION;
  return nullptr;
}

Table::~Table() {
  if (seg_ != nullptr) {
    UnregisterRegion(seg_);
    ::munmap(seg_, bytes_);
  }
  if (fd_ >= 0) ::close(fd_);
}

// ---------------------------------------------------------------------------
// The lock
// ---------------------------------------------------------------------------

namespace {

long futexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, std::int64_t deadline) {
  timespec abs = toTimespec(deadline);
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_BITSET, expected,
                   &abs, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futexWake(std::atomic<std::uint32_t>* word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, count, nullptr, nullptr,
            0);
}

// Whether the thread behind a lock word's id is gone (its id is free: the
// thread ended, with or without its process).
bool holderGone(std::uint32_t word) {
  const pid_t tid = static_cast<pid_t>(word & ~kLockContended);
  if (tid <= 0) return true;
  return ::kill(tid, 0) != 0 && errno == ESRCH;
}

// The largest process id Linux hands out (pid_max's limit).
constexpr pid_t kMaxPid = 4194304;
// How often a waiter looks whether the holder still runs.
constexpr std::int64_t kHolderPollNs = 50'000'000;
// A waiter takes the lock over from a live holder only when the header is
// damaged too (the word is then as likely garbage as a holder) and it has
// waited this long.
constexpr std::int64_t kTakeOverDamagedNs = 500'000'000;
// How often the table's file is checked.
constexpr std::int64_t kFileCheckNs = 250'000'000;
// After a rebuild, new slots and holds are taken from the far end of the
// table for this long, while the processes put their records back.
constexpr std::int64_t kRebuildGraceNs = 5'000'000'000;
// Calls that need no lock try it at most this often, and wait for it at
// most this long after a rebuild.
constexpr std::int64_t kSettleRetryNs = 10'000'000;
constexpr std::int64_t kSettleWaitNs = 50'000'000;

}  // namespace

// Takes the lock word by deadline; a holder that no longer runs is taken
// over (its half-done change counted anew by ReapOrphans).
bool Table::Acquire(std::int64_t deadline) {
  std::atomic<std::uint32_t>& word = seg_->lock;
  const std::uint32_t self = static_cast<std::uint32_t>(CurrentTid());
  std::uint32_t expected = 0;
  if (word.compare_exchange_strong(expected, self, std::memory_order_acquire)) return true;

  const std::int64_t start = MonotonicNs();
  const std::int64_t bound = operationBoundNs();
  if (deadline == kOperationDeadline) deadline = start + bound;
  bool reported = false;
  std::int64_t nextPoll = start;
  for (;;) {
    std::uint32_t v = word.load(std::memory_order_relaxed);
    if (v == 0) {
      // Taken as contended: others may sleep behind us.
      if (word.compare_exchange_strong(v, self | kLockContended, std::memory_order_acquire)) {
        return true;
      }
      continue;
    }
    const std::int64_t now = MonotonicNs();
    if (now >= nextPoll) {
      nextPoll = now + kHolderPollNs;
      const bool takeOver =
          holderGone(v) || (now - start >= kTakeOverDamagedNs && !HeaderDamage().empty());
      if (takeOver &&
          word.compare_exchange_strong(v, self | kLockContended, std::memory_order_acquire)) {
        ReapOrphans();
        return true;
      }
    }
    const bool givingUp = deadline >= 0 && now >= deadline;
    if (!reported && now - start >= bound) {
      reported = true;
      ReportProblem("lock", "the object table " + segName_ + " has been locked for " +
                                std::to_string((now - start) / 1000000) + " ms by thread " +
                                std::to_string(v & ~kLockContended) + " (stopped?); " +
                                (deadline >= 0 ? "the call fails with ERROR_TIMEOUT"
                                               : "an unbounded wait keeps waiting"));
    }
    if (givingUp) return false;
    if ((v & kLockContended) == 0 &&
        !word.compare_exchange_strong(v, v | kLockContended, std::memory_order_relaxed)) {
      continue;
    }
    std::int64_t until = nextPoll;
    if (deadline >= 0 && deadline < until) until = deadline;
    futexWait(&word, v | kLockContended, until);
  }
}

bool Table::Lock(std::int64_t deadline) {
  if (!Acquire(deadline)) return false;
  const std::int64_t now = MonotonicNs();
  if (now - lastFileCheckNs_ >= kFileCheckNs) CheckFile(now);
  std::string damage = HeaderDamage();
  const std::uint32_t faults = faults_->load();
  if (faults != faultsSeen_) {
    faultsSeen_ = faults;  // the fault handler grew the cut file back
    if (damage.empty()) damage = "its file was cut short";
  }
  if (!damage.empty()) Rebuild(damage);
  if (pendingCount_.load(std::memory_order_acquire) != 0) ReleasePending();
  const std::uint64_t epoch = seg_->epoch.load();
  const bool rebuilt = epoch != epochSeen_.load(std::memory_order_relaxed);
  if (rebuilt || now - lastReassertNs_.load(std::memory_order_relaxed) >= kSelfCheckNs) {
    lastReassertNs_.store(now, std::memory_order_relaxed);
    PutBackRecords(rebuilt);
  }
  return true;
}

// Lock held. This process's records are put back (after a rebuild) or
// checked (about once a second). Records of this process found changed by
// someone else, or records that find no room (a table written full of
// garbage after its header), make the whole table suspect: it is rebuilt
// and the records are put back into the clean table.
void Table::PutBackRecords(bool rebuilt) {
  ReassertHook hook = g_reassertHook.load();
  if (hook != nullptr) {
    Reap();  // holds of processes that are gone (or never were) make room first
    const Reasserted found = hook(*this, rebuilt);
    if (found == Reasserted::kNoRoom || (!rebuilt && found != Reasserted::kIntact)) {
      Rebuild(found == Reasserted::kNoRoom ? "it has no room for the records of its processes"
                                           : "records of this process were overwritten");
      hook(*this, true);
    }
    // Slots that lost their holds to damage are freed, but their files
    // stay: a process holding the mapping puts the slot back, and a file
    // once unlinked could never get its name again.
    Recount(false);
  }
  epochSeen_.store(seg_->epoch.load(), std::memory_order_release);
}

void Table::Unlock() {
  const std::uint32_t v = seg_->lock.exchange(0, std::memory_order_release);
  if ((v & kLockContended) != 0) futexWake(&seg_->lock, 1);
}

void Table::SettleSlow() {
  // A rebuilt table: the lock is waited for a little (a healthy holder gives
  // it up in microseconds), every time, since this call's own slot may be
  // someone else's now. Else the periodic check: only tried, and at most
  // every kSettleRetryNs, so calls that need no lock never wait for a
  // holder that is stopped.
  const std::int64_t now = MonotonicNs();
  const bool rebuilt =
      seg_->epoch.load(std::memory_order_relaxed) != epochSeen_.load(std::memory_order_relaxed);
  if (!rebuilt) {
    std::int64_t last = lastSettleTryNs_.load(std::memory_order_relaxed);
    if (now - last < kSettleRetryNs ||
        !lastSettleTryNs_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
      return;
    }
  }
  if (!Lock(rebuilt ? now + kSettleWaitNs : now)) return;
  Unlock();
}

void Table::Reassert() {
  if (!Lock()) return;
  PutBackRecords(true);
  Unlock();
}

std::string Table::HeaderDamage() const {
  const Segment& h = *seg_;
  if (__atomic_load_n(&h.magic, __ATOMIC_ACQUIRE) != kMagic) return "its header is not a table's";
  if (h.version != kVersion) return "its version is " + std::to_string(h.version);
  if (h.slotCount != slotCount_ || h.holderCount != holderCount_ || h.slotShare != slotShare_ ||
      h.holderShare != holderShare_) {
    return "its sizes changed";
  }
  if (h.epoch.load(std::memory_order_relaxed) == 0) return "it has no epoch";
  if (h.dead.load(std::memory_order_relaxed) != 0 && StillNamed()) return "it says it was removed";
  return std::string();
}

std::uint64_t Table::NewEpoch() const {
  const std::uint64_t old = seg_->epoch.load();
  std::uint64_t epoch = 0;
  do {
    epoch = randomWord();
  } while (epoch == 0 || epoch == old || epoch == epochSeen_.load());
  return epoch;
}

// Lock held. Everything but the layout is made anew: records, counts, the
// mapping numbers; the lock stays ours.
void Table::Rebuild(const std::string& why) {
  ReportProblem(("rebuilt " + segName_).c_str(),
                "the object table " + segName_ + " was damaged (" + why +
                    "); it is made anew, and each process puts back the objects it holds");
  std::memset(static_cast<void*>(slots_), 0, sizeof(Slot) * slotCount_);
  std::memset(static_cast<void*>(holders_), 0, sizeof(Holder) * holderCount_);
  writeHeader(seg_, layoutFor(slotCount_, holderCount_, slotShare_, holderShare_), NewEpoch(),
              false);
  // Still under its name, it is the namespace's table (a damaged word may
  // have said it was removed).
  struct stat st {};
  seg_->dead.store(::fstat(fd_, &st) == 0 && st.st_nlink == 0 ? 1 : 0);
  seg_->rebuiltAtNs.store(MonotonicNs());
  // Sleepers of every process look again (whatever the count of sleepers
  // says now): they find the new epoch and their process puts its records
  // back.
  Bump();
  seg_->rebuilds.fetch_add(1, std::memory_order_seq_cst);
  ::syscall(SYS_futex, &seg_->seq, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  ::syscall(SYS_futex, &seg_->rebuilds, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Lock held. The table's file as the descriptor sees it: cut short (grown
// back and rebuilt), or no longer under its name (linked again when the name
// is free).
void Table::CheckFile(std::int64_t now) {
  lastFileCheckNs_ = now;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  if (static_cast<std::size_t>(st.st_size) < bytes_) {
    // Grown back; the header check or the fault count then has it rebuilt.
    if (::ftruncate(fd_, static_cast<off_t>(bytes_)) == 0) faultsSeen_ = faults_->load() - 1;
    return;
  }
  if (st.st_nlink == 0 && seg_->dead.load() == 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, segName_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      ReportProblem(("relinked " + segName_).c_str(),
                    "the object table " + segName_ + " had been removed while in use; linked again");
    } else {
      ReportProblem(("replaced " + segName_).c_str(),
                    "the object table " + segName_ + " was removed or replaced while in use (" +
                        std::strerror(errno) +
                        "); processes that start now do not meet this one until they end");
    }
  }
}

void Table::WakeSlot(std::uint32_t slot) {
  if (SlotSleepers(slot).load(std::memory_order_seq_cst) != 0) {
    ::syscall(SYS_futex, &slots_[slot].wake, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }
  if (seg_->waiters.load(std::memory_order_seq_cst) != 0) {
    ::syscall(SYS_futex, &seg_->seq, FUTEX_WAKE_BITSET, INT_MAX, nullptr, nullptr, WakeBit(slot));
  }
}

std::string Table::MappingFileName(std::uint64_t id) const {
  return dir_ + "/map." + std::to_string(id);
}

// ---------------------------------------------------------------------------
// Holds and slots (lock held)
// ---------------------------------------------------------------------------

bool Table::IsSelf(const Identity& who) const {
  const Identity self = Self();
  return who.pid == self.pid && who.startTime == self.startTime;
}

void Table::SyncAfterFork() {
  const std::uint32_t generation = g_forkGeneration.load(std::memory_order_acquire);
  if (ownGeneration_ != generation) {  // a forked child holds nothing yet
    ownGeneration_ = generation;
    ownHolders_ = 0;
    ownCreated_ = 0;
  }
}

void Table::Reap() {
  Identity self = Self();
  struct Known {
    Identity who;
    bool alive;
  };
  std::vector<Known> known;
  const std::uint32_t end = std::min(seg_->holderHighWater, holderCount_);
  for (std::uint32_t i = 0; i < end; ++i) {
    Holder& h = holders_[i];
    if (h.who.pid == 0) continue;
    if (h.who.pid == self.pid && h.who.startTime == self.startTime) continue;
    if (h.who.pid < 0 || h.who.pid > kMaxPid || h.slot >= slotCount_) {
      h.who = Identity{};  // no process's record (damage): dropped, nothing freed by it
      continue;
    }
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

// A process died holding the lock, perhaps between two steps of a change.
void Table::ReapOrphans() { Recount(true); }

// Every slot's holds are counted anew from the holder records, and slots
// that nobody holds are freed (a slot made but never held would otherwise
// be found by name and make a peer look present).
void Table::Recount(bool removeFiles) {
  // Counted aside and written only where a count changed: every process runs
  // this about once a second, and writing each slot would take every slot's
  // line of the shared table away from the other processes' caches.
  std::vector<std::uint32_t> counts(slotCount_, 0);
  std::uint32_t highWater = 0;
  for (std::uint32_t i = 0; i < holderCount_; ++i) {
    Holder& h = holders_[i];
    if (h.who.pid == 0) continue;
    if (h.slot >= slotCount_ || slots_[h.slot].kind == Kind::Free) {
      h.who = Identity{};  // half made: names no object
      continue;
    }
    ++counts[h.slot];
    highWater = i + 1;
  }
  if (seg_->holderHighWater != highWater) seg_->holderHighWater = highWater;
  std::uint32_t used = 0;
  for (std::uint32_t i = 0; i < slotCount_; ++i) {
    if (slots_[i].holders != counts[i]) slots_[i].holders = counts[i];
    if (slots_[i].kind == Kind::Free) continue;
    if (slots_[i].holders == 0) {
      FreeSlot(i, removeFiles);
    } else {
      ++used;
    }
  }
  if (seg_->usedSlots != used) seg_->usedSlots = used;
}

std::uint32_t Table::Find(const std::string& key) {
  for (std::uint32_t i = 0; i < slotCount_; ++i) {
    const Slot& s = slots_[i];
    if (s.kind == Kind::Free || s.name[0] == '\0') continue;
    if (::strnlen(s.name, sizeof s.name) == key.size() &&
        std::memcmp(s.name, key.data(), key.size()) == 0) {
      return i;
    }
  }
  return kNoIndex;
}

namespace {

// Makes slot s a new object of kind named key, with a new identity.
void fillSlot(Slot& s, Kind kind, const std::string& key) {
  const std::uint32_t generation = s.generation;
  std::memset(static_cast<void*>(&s), 0, sizeof s);
  s.generation = generation;
  s.kind = kind;
  s.tag = randomWord() | 1;
  std::memcpy(s.name, key.data(), key.size());
  s.name[key.size()] = '\0';
}

}  // namespace

std::uint32_t Table::AllocSlot(Kind kind, const std::string& key) {
  SyncAfterFork();
  if (ownCreated_ >= slotShare_) {
    ReportProblem("slot share", "this process holds its whole share of " +
                                    std::to_string(slotShare_) + " objects it made in " + dir_ +
                                    " (QUILLMARCH_OBJECT_SHARE); creating more fails");
    return kNoIndex;
  }
  const std::uint32_t i = AllocSlotForReassert(kind, key);
  if (i == kNoIndex) {
    ReportProblem("slots full", "all " + std::to_string(slotCount_) + " object slots of " + dir_ +
                                    " are in use (QUILLMARCH_OBJECT_SLOTS)");
  }
  return i;
}

std::uint32_t Table::AllocSlotForReassert(Kind kind, const std::string& key) {
  const bool grace = MonotonicNs() - seg_->rebuiltAtNs.load() < kRebuildGraceNs;
  for (std::uint32_t n = 0; n < slotCount_; ++n) {
    const std::uint32_t i = grace ? slotCount_ - 1 - n : n;
    Slot& s = slots_[i];
    if (s.kind != Kind::Free) continue;
    fillSlot(s, kind, key);
    ++seg_->usedSlots;
    return i;
  }
  return kNoIndex;
}

std::uint32_t Table::AddHolder(std::uint32_t slot, bool creator) {
  SyncAfterFork();
  if (ownHolders_ >= holderShare_) {
    ReportProblem("holder share", "this process holds its whole share of " +
                                      std::to_string(holderShare_) + " handles and views in " +
                                      dir_ + " (QUILLMARCH_OBJECT_SHARE); opening more fails");
    return kNoIndex;
  }
  const std::uint32_t i = AddHolderForReassert(slot, creator ? kCreatorHold : 0);
  if (i == kNoIndex) {
    ReportProblem("holders full", "all " + std::to_string(holderCount_) + " holder records of " +
                                      dir_ + " are in use (QUILLMARCH_OBJECT_HOLDERS)");
    return kNoIndex;
  }
  ++slots_[slot].holders;
  ++ownHolders_;
  if (creator) ++ownCreated_;
  return i;
}

std::uint32_t Table::AddHolderForReassert(std::uint32_t slot, std::uint32_t flags) {
  const bool grace = MonotonicNs() - seg_->rebuiltAtNs.load() < kRebuildGraceNs;
  for (std::uint32_t n = 0; n < holderCount_; ++n) {
    const std::uint32_t i = grace ? holderCount_ - 1 - n : n;
    Holder& h = holders_[i];
    if (h.who.pid != 0) continue;
    h.slot = slot;
    h.flags = flags;
    h.who = Self();
    if (i + 1 > seg_->holderHighWater) seg_->holderHighWater = i + 1;
    return i;
  }
  return kNoIndex;
}

void Table::ReleaseHolder(std::uint32_t holder) {
  if (holder >= holderCount_) return;
  Holder& h = holders_[holder];
  if (h.who.pid == 0) return;
  if (IsSelf(h.who)) {
    SyncAfterFork();
    if (ownHolders_ > 0) --ownHolders_;
    if ((h.flags & kCreatorHold) != 0 && ownCreated_ > 0) --ownCreated_;
  }
  std::uint32_t slot = h.slot;
  h.who = Identity{};
  h.slot = 0;
  h.flags = 0;
  std::uint32_t high = std::min(seg_->holderHighWater, holderCount_);
  while (high > 0 && holders_[high - 1].who.pid == 0) --high;
  seg_->holderHighWater = high;
  if (slot >= slotCount_) return;
  Slot& s = slots_[slot];
  if (s.holders > 0 && --s.holders == 0) FreeSlot(slot);
}

void Table::ReleaseOwnHolder(std::uint32_t holder, std::uint32_t slot) {
  if (holder >= holderCount_) return;
  const Holder& h = holders_[holder];
  if (!IsSelf(h.who) || h.slot != slot) {
    // The record is no longer this hold (the table was rebuilt and another
    // process took the place): only this process's count goes.
    SyncAfterFork();
    if (ownHolders_ > 0) --ownHolders_;
    return;
  }
  ReleaseHolder(holder);
}

void Table::FreeSlot(std::uint32_t i, bool removeFile) {
  Slot& s = slots_[i];
  if (s.kind == Kind::Mapping && removeFile) ::unlink(MappingFileName(s.mappingId).c_str());
  s.kind = Kind::Free;
  s.name[0] = '\0';
  ++s.generation;
  if (seg_->usedSlots > 0) --seg_->usedSlots;
}

void Table::ReleaseLater(std::uint32_t holder) {
  std::lock_guard<std::mutex> guard(pendingMutex_);
  pending_.push_back(Pending{holder, ::getpid()});
  pendingCount_.store(pending_.size(), std::memory_order_release);
}

void Table::ReleasePending() {
  std::vector<Pending> due;
  {
    std::lock_guard<std::mutex> guard(pendingMutex_);
    due.swap(pending_);
    pendingCount_.store(0, std::memory_order_release);
  }
  const pid_t pid = ::getpid();
  for (const Pending& p : due) {
    if (p.pid == pid && p.holder < holderCount_) {  // a forked child drops none of its parent's
      ReleaseOwnHolder(p.holder, holders_[p.holder].slot);
    }
  }
}

bool Table::StillNamed() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && st.st_nlink > 0;
}

void Table::RemoveIfEmpty() {
  if (seg_->usedSlots != 0) return;  // unlocked peek; checked again below
  // Never while the processes put their records back after a rebuild: the
  // table only looks empty then.
  if (MonotonicNs() - seg_->rebuiltAtNs.load() < kRebuildGraceNs) return;
  bool removed = false;
  if (Lock()) {
    struct stat named {};
    if (seg_->usedSlots == 0 && seg_->dead.load() == 0 &&
        ::lstat(segName_.c_str(), &named) == 0 && named.st_dev == dev_ && named.st_ino == ino_ &&
        ::unlink(segName_.c_str()) == 0) {
      seg_->dead.store(1, std::memory_order_release);
      removed = true;
    }
    Unlock();
  }
  // The folder under /dev/shm goes with the table when it is empty (only its
  // owner may remove it: /dev/shm is sticky). The folders under /run stay:
  // a member who is not root could not make them again.
  if (removed && removableFolder_) ::rmdir(dir_.c_str());
}

}  // namespace qm::kernel::detail
