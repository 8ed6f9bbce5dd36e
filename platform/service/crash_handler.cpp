// The crash handler (crash_handler.h).
//
// Everything the handler touches is prepared at installation: the dumps
// folder's descriptor, the file name, the previous dispositions. In the
// handler only async-signal-safe calls run (unlinkat, openat, fchmod,
// write, read, close, renameat, clock_gettime, getpid, sigaction,
// pthread_sigmask, raise, _exit), with one judged exception:
//
// backtrace()/backtrace_symbols_fd() are not on the POSIX list. The first
// backtrace() loads the unwinder (that allocates), so installation calls it
// once; after that backtrace() walks the stack without allocating, and
// backtrace_symbols_fd() writes straight to the descriptor (it does not
// malloc, unlike backtrace_symbols). What is left is a lock the loader
// holds while a library is being loaded: a crash inside dlopen could block
// the handler there. The dump's fixed lines are written before the
// backtrace, so such a dump still says what happened; the accepted risk is
// a hang of a process that was going to die anyway.
#include "platform/service/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/base/paths.h"
#include "platform/kernel/kernel.h"

namespace qm::service {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr const char* kSignalNames[] = {"SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT"};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t kNameMax = 240;
constexpr size_t kAltStackSize = 64 * 1024;
constexpr int kMaxFrames = 64;

static_assert(std::atomic<bool>::is_always_lock_free);

// Written once under g_installMutex before the handlers go in; read only by
// the handler afterwards.
std::mutex g_installMutex;
bool g_installed = false;
int g_dumpDir = -1;
char g_programName[kNameMax + 1];
char g_fileName[kNameMax + 8];
std::string g_dumpPath;
struct sigaction g_previous[kSignalCount];

std::atomic<bool> g_dumping{false};
std::atomic<bool> g_dumpDone{false};

thread_local bool t_stackInstalled = false;

// --- async-signal-safe output ------------------------------------------

class Line {
 public:
  void Text(const char* s) {
    while (*s != '\0' && m_len < sizeof m_buf) m_buf[m_len++] = *s++;
  }
  void Unsigned(unsigned long long v, unsigned base = 10) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0);
    while (n > 0 && m_len < sizeof m_buf) m_buf[m_len++] = digits[--n];
  }
  void Signed(long long v) {
    if (v < 0) {
      Text("-");
      Unsigned(0ull - static_cast<unsigned long long>(v));
    } else {
      Unsigned(static_cast<unsigned long long>(v));
    }
  }
  void Flush(int fd) {
    if (m_len < sizeof m_buf) m_buf[m_len++] = '\n';
    WriteAll(fd, m_buf, m_len);
    m_len = 0;
  }
  static void WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

 private:
  char m_buf[512];
  size_t m_len = 0;
};

int IndexOf(int sig) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return i;
  return -1;
}

void CopyMaps(int out) {
  const int in = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char block[4096];
  for (;;) {
    const ssize_t r = ::read(in, block, sizeof block);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    Line::WriteAll(out, block, static_cast<size_t>(r));
  }
  ::close(in);
}

// "<program>.dmp.<pid>": the name the dump is written under before it
// takes the place of the last one.
void TemporaryName(char* out, size_t size) {
  size_t n = 0;
  for (const char* s = g_fileName; *s != '\0' && n + 1 < size; ++s) out[n++] = *s;
  if (n + 1 < size) out[n++] = '.';
  char digits[24];
  int count = 0;
  unsigned long long pid = static_cast<unsigned long long>(::getpid());
  do {
    digits[count++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid != 0);
  while (count > 0 && n + 1 < size) out[n++] = digits[--count];
  out[n] = '\0';
}

void WriteDump(int sig, const siginfo_t* info) {
  if (g_dumpDir < 0) return;
  // Written under a name of this process's own, made afresh (never through
  // an entry someone else put there), then renamed over the last dump: the
  // dump holds the whole memory map of the process, so only its owner may
  // read it, and a reader never sees half of one.
  char temporary[sizeof g_fileName + 24];
  TemporaryName(temporary, sizeof temporary);
  ::unlinkat(g_dumpDir, temporary, 0);
  const int fd = ::openat(g_dumpDir, temporary,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);  // the umask does not narrow or widen it
  const int index = IndexOf(sig);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  Line l;
  l.Text("Quillmarch NX crash dump");
  l.Flush(fd);
  l.Text("program: ");
  l.Text(g_programName);
  l.Flush(fd);
  l.Text("signal: ");
  l.Signed(sig);
  l.Text(" ");
  l.Text(index >= 0 ? kSignalNames[index] : "?");
  l.Flush(fd);
  l.Text("code: ");
  l.Signed(info != nullptr ? info->si_code : 0);
  l.Flush(fd);
  l.Text("address: 0x");
  l.Unsigned(info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0, 16);
  l.Flush(fd);
  l.Text("pid: ");
  l.Signed(::getpid());
  l.Flush(fd);
  l.Text("tid: ");
  l.Signed(static_cast<long long>(::syscall(SYS_gettid)));
  l.Flush(fd);
  l.Text("time: ");
  l.Signed(static_cast<long long>(now.tv_sec));
  l.Flush(fd);
  l.Text("backtrace:");
  l.Flush(fd);
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, n, fd);
  l.Text("maps:");
  l.Flush(fd);
  CopyMaps(fd);
  ::close(fd);
  if (::renameat(g_dumpDir, temporary, g_dumpDir, g_fileName) != 0) {
    ::unlinkat(g_dumpDir, temporary, 0);
  }
}

// Hands the signal on to what handled it before; does not return.
[[noreturn]] void Chain(int sig, siginfo_t* info, void* context) {
  const int index = IndexOf(sig);
  if (index >= 0) {
    const struct sigaction& prev = g_previous[index];
    if (prev.sa_handler == SIG_DFL) {  // also SA_SIGINFO with a null function
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(sig, &dfl, nullptr);
      sigset_t unblock;
      sigemptyset(&unblock);
      sigaddset(&unblock, sig);
      pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
      ::raise(sig);
    } else if (prev.sa_handler != SIG_IGN) {
      pthread_sigmask(SIG_BLOCK, &prev.sa_mask, nullptr);
      if ((prev.sa_flags & SA_SIGINFO) != 0) {
        prev.sa_sigaction(sig, info, context);
      } else {
        prev.sa_handler(sig);
      }
    }
  }
  ::_exit(1);
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  // A view of a shared file that another process cut short is no crash
  // (platform/kernel/kernel.h, "Damage"): the access is made again.
  if (sig == SIGBUS && info != nullptr) {
    const int saved = errno;
    const bool repaired = qm::kernel::RepairMappedViewFault(info->si_addr);
    errno = saved;
    if (repaired) return;
  }
  if (!g_dumping.exchange(true)) {
    WriteDump(sig, info);
    g_dumpDone.store(true);
  } else {
    // Another thread is writing the dump: give it time before the process
    // may end under it.
    for (int i = 0; i < 200 && !g_dumpDone.load(); ++i) {
      timespec pause{0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
  Chain(sig, info, context);
}

bool ValidProgramName(const std::string& name) {
  return !name.empty() && name.size() <= kNameMax && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The dumps folder, made for the system's group only and opened without
// following a link; -1 when that fails.
int OpenDumpFolder(std::string* path) {
  const std::string root = RuntimeRoot();
  *path = root + "/dumps";
  ::mkdir(root.c_str(), 0750);
  ::mkdir(path->c_str(), 0750);
  return ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

bool InstallCrashStackForThread() {
  if (t_stackInstalled) return true;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
      current.ss_size >= kAltStackSize / 2) {
    t_stackInstalled = true;  // one is there already (a sanitizer's, a host's)
    return true;
  }
  long minimum = ::sysconf(_SC_SIGSTKSZ);
  size_t size = kAltStackSize;
  if (minimum > 0 && static_cast<size_t>(minimum) * 4 > size) size = static_cast<size_t>(minimum) * 4;
  void* stack = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return false;
  stack_t alt{};
  alt.ss_sp = stack;
  alt.ss_size = size;
  if (::sigaltstack(&alt, nullptr) != 0) {
    ::munmap(stack, size);
    return false;
  }
  // The stack stays for the thread's life (and is not reused after it).
  t_stackInstalled = true;
  return true;
}

CrashHandlerInstall InstallCrashHandler(const std::string& programName) {
  std::lock_guard<std::mutex> lock(g_installMutex);
  if (g_installed) return CrashHandlerInstall::kAlreadyInstalled;
  if (!ValidProgramName(programName)) return CrashHandlerInstall::kBadProgramName;

  std::memcpy(g_programName, programName.c_str(), programName.size() + 1);
  std::memcpy(g_fileName, programName.c_str(), programName.size());
  std::memcpy(g_fileName + programName.size(), ".dmp", 5);
  std::string folder;
  g_dumpDir = OpenDumpFolder(&folder);
  g_dumpPath = g_dumpDir >= 0 ? folder + "/" + g_fileName : std::string();

  // Load the unwinder now, while allocating is still allowed.
  void* warm[4];
  ::backtrace(warm, 4);
  InstallCrashStackForThread();

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
  g_installed = true;
  return g_dumpDir >= 0 ? CrashHandlerInstall::kInstalled : CrashHandlerInstall::kNoDumpFolder;
}

std::string CrashDumpPath() {
  std::lock_guard<std::mutex> lock(g_installMutex);
  return g_dumpPath;
}

}  // namespace qm::service
