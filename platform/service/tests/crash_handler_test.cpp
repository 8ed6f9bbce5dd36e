// The crash handler in forked children: each child sets up the previous
// disposition, installs, crashes; the parent reads how it ended and what it
// left in the dumps folder.
#include "platform/service/crash_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/base/paths.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/tests/mapped_file.h"

namespace {

using qm::service::CrashHandlerInstall;
using qm::service::InstallCrashHandler;

// The previous handlers leave "<kind> <signal>" in this file (written with
// async-signal-safe calls), then return or end the process.
std::string MarkerPath() { return qm::RuntimePath("marker"); }

void Mark(const char* kind, int sig) {
  const int fd = ::open(MarkerPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%s %d\n", kind, sig);
  (void)!::write(fd, text, static_cast<size_t>(n));
  ::close(fd);
}

void PlainHandler(int sig) { Mark("plain", sig); }
void InfoHandler(int sig, siginfo_t*, void*) { Mark("info", sig); }
void ExitingHandler(int sig) {
  Mark("exiting", sig);
  ::_exit(7);
}

enum class Previous { kDefault, kIgnore, kPlain, kInfo, kExiting };

void SetPrevious(int sig, Previous previous) {
  struct sigaction a {};
  sigemptyset(&a.sa_mask);
  switch (previous) {
    case Previous::kDefault: a.sa_handler = SIG_DFL; break;
    case Previous::kIgnore: a.sa_handler = SIG_IGN; break;
    case Previous::kPlain: a.sa_handler = PlainHandler; break;
    case Previous::kExiting: a.sa_handler = ExitingHandler; break;
    case Previous::kInfo:
      a.sa_sigaction = InfoHandler;
      a.sa_flags = SA_SIGINFO;
      break;
  }
  ::sigaction(sig, &a, nullptr);
}

// Crashes the way a real fault does, not only through raise().
volatile int* volatile g_bad = reinterpret_cast<int*>(0x10);
volatile int g_zero = 0;

volatile int g_forever = 1;

__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (g_forever == 0) return pad[0];
  return Recurse(depth + 1) + pad[0];
}

enum class Trigger { kRaise, kNullWrite, kStackOverflow, kAbort, kDivide };

// The sanitizer build would report the division itself instead of letting
// the processor fault.
__attribute__((noinline, no_sanitize("undefined"))) void Divide() { g_zero = 10 / g_zero; }

void Crash(int sig, Trigger trigger) {
  switch (trigger) {
    case Trigger::kRaise: ::raise(sig); break;
    case Trigger::kNullWrite: *g_bad = 1; break;
    case Trigger::kStackOverflow: Recurse(0); break;
    case Trigger::kAbort: std::abort();
    case Trigger::kDivide: Divide(); break;
  }
}

// Runs body in a child; answers its wait status.
int InChild(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);  // the default-action cases leave no core file
    body();
    ::_exit(99);  // the crash did not end the process
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string DumpPath(const std::string& program) {
  return qm::RuntimePath("dumps") + "/" + program + ".dmp";
}

class CrashHandler : public ::testing::Test {
 protected:
  void SetUp() override { ::unlink(MarkerPath().c_str()); }
};

struct Case {
  const char* program;
  int signal;
  Trigger trigger;
  Previous previous;
  // How the child ends: killed by killedBy, or exit code exitCode.
  int killedBy;
  int exitCode;
  const char* marker;  // what the previous handler left ("" for nothing)
};

const Case kCases[] = {
    {"segv-default", SIGSEGV, Trigger::kNullWrite, Previous::kDefault, SIGSEGV, 0, ""},
    {"segv-plain", SIGSEGV, Trigger::kNullWrite, Previous::kPlain, 0, 1, "plain 11\n"},
    {"segv-info", SIGSEGV, Trigger::kNullWrite, Previous::kInfo, 0, 1, "info 11\n"},
    {"segv-exiting", SIGSEGV, Trigger::kNullWrite, Previous::kExiting, 0, 7, "exiting 11\n"},
    {"segv-ignored", SIGSEGV, Trigger::kNullWrite, Previous::kIgnore, 0, 1, ""},
    {"overflow", SIGSEGV, Trigger::kStackOverflow, Previous::kInfo, 0, 1, "info 11\n"},
    {"abort-default", SIGABRT, Trigger::kAbort, Previous::kDefault, SIGABRT, 0, ""},
    {"abort-plain", SIGABRT, Trigger::kAbort, Previous::kPlain, 0, 1, "plain 6\n"},
    {"fpe-divide", SIGFPE, Trigger::kDivide, Previous::kDefault, SIGFPE, 0, ""},
    {"bus-raised", SIGBUS, Trigger::kRaise, Previous::kInfo, 0, 1, "info 7\n"},
    {"ill-raised", SIGILL, Trigger::kRaise, Previous::kDefault, SIGILL, 0, ""},
    {"ill-ignored", SIGILL, Trigger::kRaise, Previous::kIgnore, 0, 1, ""},
};

TEST_F(CrashHandler, WritesTheDumpThenHandsOnToThePreviousHandler) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.program);
    ::unlink(MarkerPath().c_str());
    const int status = InChild([&] {
      SetPrevious(c.signal, c.previous);
      if (InstallCrashHandler(c.program) != CrashHandlerInstall::kInstalled) ::_exit(98);
      Crash(c.signal, c.trigger);
    });
    if (c.killedBy != 0) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.killedBy);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    }
    EXPECT_EQ(ReadFile(MarkerPath()), c.marker);

    const std::string dump = ReadFile(DumpPath(c.program));
    EXPECT_EQ(dump.rfind("Quillmarch NX crash dump\n", 0), 0u) << dump.substr(0, 200);
    EXPECT_NE(dump.find("program: " + std::string(c.program) + "\n"), std::string::npos);
    EXPECT_NE(dump.find("signal: " + std::to_string(c.signal) + " SIG"), std::string::npos);
    EXPECT_NE(dump.find("\npid: "), std::string::npos);
    EXPECT_NE(dump.find("\ntime: "), std::string::npos);
    EXPECT_NE(dump.find("\nbacktrace:\n"), std::string::npos);
    if (c.trigger == Trigger::kNullWrite) {
      EXPECT_NE(dump.find("address: 0x10\n"), std::string::npos);
    }
    // The dump holds the process's memory map: its owner's alone.
    struct stat st {};
    ASSERT_EQ(::lstat(DumpPath(c.program).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

// A second crash replaces the dump; a lax umask does not widen its mode.
TEST_F(CrashHandler, ReplacesTheDumpEachTime) {
  const std::string path = DumpPath("replaced");
  for (int sig : {SIGBUS, SIGILL}) {
    const int status = InChild([&] {
      ::umask(0);
      SetPrevious(sig, Previous::kIgnore);
      InstallCrashHandler("replaced");
      ::raise(sig);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
  const std::string dump = ReadFile(path);
  EXPECT_NE(dump.find("signal: 4 SIGILL\n"), std::string::npos);
  EXPECT_EQ(dump.find("SIGBUS"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only the dump is left: the name it was written under went with the rename.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(qm::RuntimePath("dumps"))) {
    entries += e.path().filename().string().rfind("replaced.dmp", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(entries, 1);
}

// A link planted where the dump goes, or under the name it is written
// under first, is replaced, never written through.
TEST_F(CrashHandler, DoesNotWriteThroughALink) {
  struct LinkCase {
    const char* program;
    bool symbolic;
    bool temporary;  // planted under "<program>.dmp.<pid>"
  };
  for (const LinkCase& c : {LinkCase{"symlinked", true, false}, LinkCase{"hardlinked", false, false},
                            LinkCase{"symlinked-first", true, true},
                            LinkCase{"hardlinked-first", false, true}}) {
    SCOPED_TRACE(c.program);
    const std::string victim = qm::RuntimePath(std::string(c.program) + ".victim");
    { std::ofstream(victim) << "keep"; }
    ::mkdir(qm::RuntimePath("dumps").c_str(), 0750);
    const std::string path = DumpPath(c.program);
    const auto plant = [&](const std::string& where) {
      return c.symbolic ? ::symlink(victim.c_str(), where.c_str())
                        : ::link(victim.c_str(), where.c_str());
    };
    if (!c.temporary) {
      ASSERT_EQ(plant(path), 0);
    }
    // The child's pid names the first file: the child waits until the link
    // is in place.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) ::_exit(97);
      SetPrevious(SIGABRT, Previous::kIgnore);
      InstallCrashHandler(c.program);
      ::raise(SIGABRT);
      ::_exit(99);
    }
    const std::string first = path + "." + std::to_string(pid);
    if (c.temporary) {
      EXPECT_EQ(plant(first), 0);
    }
    EXPECT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[0]);
    ::close(go[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadFile(victim), "keep");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(ReadFile(path).find("SIGABRT"), std::string::npos);
    EXPECT_NE(::lstat(first.c_str(), &st), 0);
  }
}

// The dumps folder itself replaced by a link: no dump, but the chain holds.
TEST_F(CrashHandler, DumpsFolderThatIsALinkIsNotUsed) {
  const std::string root = qm::RuntimePath("linked-root");
  const std::string elsewhere = qm::RuntimePath("elsewhere");
  ::mkdir(root.c_str(), 0750);
  ::mkdir(elsewhere.c_str(), 0750);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root + "/dumps").c_str()), 0);
  const int status = InChild([&] {
    ::setenv("QUILLMARCH_ROOT", root.c_str(), 1);
    SetPrevious(SIGSEGV, Previous::kPlain);
    if (InstallCrashHandler("linkedfolder") != CrashHandlerInstall::kNoDumpFolder) ::_exit(98);
    ::raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFile(root + "/marker"), "plain 11\n");  // the child's runtime root
  EXPECT_EQ(ReadFile(elsewhere + "/linkedfolder.dmp"), "");
}

// A fault in a view of a shared file that another process cut short is no
// crash, whichever of the crash handler and the kernel layer's handler went
// in first: no dump, the process goes on. Any other SIGBUS is still a crash
// with its dump.
TEST_F(CrashHandler, AFaultInACutSharedViewIsNoCrash) {
  for (const bool crashHandlerFirst : {true, false}) {
    SCOPED_TRACE(crashHandlerFirst ? "crash handler first" : "kernel layer first");
    const std::string program = crashHandlerFirst ? "cutview-crash-first" : "cutview-kernel-first";
    for (const bool otherFault : {false, true}) {
      ::unlink(DumpPath(program).c_str());
      const int status = InChild([&] {
        // What a SIGBUS did before either handler: the default action, also
        // where a sanitizer's runtime put in its own report first.
        SetPrevious(SIGBUS, Previous::kDefault);
        if (crashHandlerFirst) InstallCrashHandler(program);
        qm::kernel::UniqueHandle mapping(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr,
                                                           PAGE_READWRITE, 0, 65536,
                                                           ("cut-" + program).c_str()));
        qm::kernel::MappedView view(MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (!view) ::_exit(90);
        if (!crashHandlerFirst) InstallCrashHandler(program);
        const std::string file = qm::kernel::testing::MappedFile(view.get());
        if (file.empty() || ::truncate(file.c_str(), 0) != 0) ::_exit(91);
        if (otherFault) ::raise(SIGBUS);
        const volatile char* bytes = view.as<const char>();
        ::_exit(bytes[60000] == 0 ? 0 : 92);
      });
      if (otherFault) {
        // Ended by the default action, or (the kernel layer's handler being
        // the one before ours) by the crash handler after it returned.
        EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) ||
                    (WIFEXITED(status) && WEXITSTATUS(status) == 1))
            << status;
        EXPECT_NE(ReadFile(DumpPath(program)).find("SIGBUS"), std::string::npos);
      } else {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(ReadFile(DumpPath(program)), "");
      }
    }
  }
}

// Installing again changes nothing: the first name stays, and the previous
// handler is still the one from before the first install (our own handler
// is not chained to itself).
TEST_F(CrashHandler, SecondInstallIsANoOp) {
  const int status = InChild([&] {
    SetPrevious(SIGSEGV, Previous::kPlain);
    if (InstallCrashHandler("first") != CrashHandlerInstall::kInstalled) ::_exit(98);
    if (InstallCrashHandler("second") != CrashHandlerInstall::kAlreadyInstalled) ::_exit(97);
    if (qm::service::CrashDumpPath() != DumpPath("first")) ::_exit(96);
    ::raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFile(MarkerPath()), "plain 11\n");
  EXPECT_NE(ReadFile(DumpPath("first")), "");
  EXPECT_EQ(ReadFile(DumpPath("second")), "");
}

// A thread of its own overflows its stack: with its own signal stack the
// dump is still written.
TEST_F(CrashHandler, CatchesAStackOverflowOnAnotherThread) {
  const int status = InChild([&] {
    SetPrevious(SIGSEGV, Previous::kInfo);
    InstallCrashHandler("thread-overflow");
    std::thread([] {
      if (!qm::service::InstallCrashStackForThread()) ::_exit(98);
      Recurse(0);
    }).join();
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFile(MarkerPath()), "info 11\n");
  EXPECT_NE(ReadFile(DumpPath("thread-overflow")).find("signal: 11 SIGSEGV\n"), std::string::npos);
}

TEST_F(CrashHandler, RefusesAProgramNameThatIsNotAFileName) {
  const int status = InChild([&] {
    for (const char* name : {"", ".", "..", "../escape", "a/b"})
      if (InstallCrashHandler(name) != CrashHandlerInstall::kBadProgramName) ::_exit(98);
    ::_exit(InstallCrashHandler("good") == CrashHandlerInstall::kInstalled ? 0 : 97);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
