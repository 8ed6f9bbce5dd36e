#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/base/paths.h"
#include "platform/base/system_group.h"
#include "platform/base/text.h"
#include "platform/kernel/tests/start_probe.h"
#include "platform/registry/registry.h"
#include "platform/service/event_log.h"
#include "platform/service/internal/service_config.h"
#include "platform/service/service_manager.h"
#include "platform/testing/other_user.h"
#include "platform/testing/racer.h"
#include "platform/testing/test_env.h"

namespace {

using qm::service::ServiceHandle;
using qm::service::ServiceManager;
using qm::service::ServiceStatus;

void registerService(const std::string& name, const std::string& image,
                     const std::vector<std::string>& args,
                     const std::vector<std::string>& dependOn = {}) {
  qm::registry::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, qm::service::ServiceKeyPath(name), KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  key.SetString("ImagePath", image);
  auto multi = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + '\0';
    return s + '\0';
  };
  const std::string a = multi(args);
  key.SetValue("Arguments", REG_MULTI_SZ, a.data(), a.size());
  if (!dependOn.empty()) {
    const std::string d = multi(dependOn);
    key.SetValue("DependOnService", REG_MULTI_SZ, d.data(), d.size());
  }
}

DWORD stateOf(const ServiceHandle& s) {
  ServiceStatus st;
  EXPECT_EQ(s.QueryStatus(st), ERROR_SUCCESS);
  return st.currentState;
}

// Waits (bounded) until the service reports the state.
bool waitFor(const ServiceHandle& s, DWORD state) {
  for (int i = 0; i < 200; ++i) {
    if (stateOf(s) == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

pid_t pidOf(const std::string& lowerName) {
  std::ifstream in(qm::RuntimePath("run") + "/" + lowerName + ".pid");
  long long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    qm::service::SetBackend(qm::service::MakeSupervisorBackend());
    ASSERT_EQ(ServiceManager::Open(manager), ERROR_SUCCESS);
  }
  void TearDown() override {
    // Stopped first, so that their supervisors do not start them again.
    for (const char* n : {"qmsleeper", "qmdependant", "qmstubborn", "qmfailing", "qmprobe"}) {
      ServiceHandle svc;
      if (manager.OpenService(n, svc) == ERROR_SUCCESS) svc.Stop();
      const pid_t pid = pidOf(n);
      if (pid > 0) ::kill(pid, SIGKILL);
    }
    qm::service::SetBackend(nullptr);
  }
  ServiceManager manager;
};

TEST_F(Supervisor, StartStopAndDependentsWithRealProcesses) {
  registerService("QmSleeper", "/bin/sleep", {"30"});
  registerService("QmDependant", "/bin/sleep", {"30"}, {"qmsleeper"});
  ServiceHandle svc, dep;
  ASSERT_EQ(manager.OpenService("QMSLEEPER", svc), ERROR_SUCCESS);
  ASSERT_EQ(manager.OpenService("QmDependant", dep), ERROR_SUCCESS);
  EXPECT_EQ(stateOf(svc), SERVICE_STOPPED);
  EXPECT_EQ(svc.Stop(), ERROR_SERVICE_NOT_ACTIVE);

  ASSERT_EQ(svc.Start(), ERROR_SUCCESS);
  EXPECT_EQ(stateOf(svc), SERVICE_RUNNING);
  EXPECT_EQ(svc.Start(), ERROR_SERVICE_ALREADY_RUNNING);
  const pid_t pid = pidOf("qmsleeper");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);
  struct stat st;
  ASSERT_EQ(::stat((qm::RuntimePath("run") + "/qmsleeper.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(qm::RuntimePath("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02750u);  // written by its owner only

  std::vector<std::string> names;
  EXPECT_EQ(svc.ActiveDependents(names), ERROR_SUCCESS);
  EXPECT_TRUE(names.empty());  // the dependant is not running yet
  ASSERT_EQ(dep.Start(), ERROR_SUCCESS);
  EXPECT_EQ(svc.ActiveDependents(names), ERROR_SUCCESS);
  EXPECT_EQ(names, std::vector<std::string>{"QmDependant"});

  ServiceStatus after;
  ASSERT_EQ(svc.Stop(&after), ERROR_SUCCESS);
  EXPECT_TRUE(waitFor(svc, SERVICE_STOPPED));
  EXPECT_NE(::access((qm::RuntimePath("run") + "/qmsleeper.pid").c_str(), F_OK), 0);
  EXPECT_EQ(dep.Stop(), ERROR_SUCCESS);
  EXPECT_TRUE(waitFor(dep, SERVICE_STOPPED));
}

TEST_F(Supervisor, AStopThatIsIgnoredStaysPending) {
  registerService("QmStubborn", "/bin/sh", {"-c", "trap '' TERM; exec sleep 30"});
  ServiceHandle svc;
  ASSERT_EQ(manager.OpenService("qmstubborn", svc), ERROR_SUCCESS);
  ASSERT_EQ(svc.Start(), ERROR_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the trap be set
  ASSERT_EQ(svc.Stop(), ERROR_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ServiceStatus st;
  ASSERT_EQ(svc.QueryStatus(st), ERROR_SUCCESS);
  EXPECT_EQ(st.currentState, SERVICE_STOP_PENDING);
  EXPECT_GT(st.waitHint, 0u);
  EXPECT_EQ(svc.Stop(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
}

// Whether a live (non-zombie) process runs with exactly this command line.
bool commandRuns(const std::string& cmdline) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str() != cmdline) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') {
      return true;
    }
  }
  return false;
}

// A daemon whose pid cannot be recorded is ended (SIGTERM, then SIGKILL when
// it ignores that), and no temporary pid file is left behind.
TEST_F(Supervisor, ADaemonThatCannotBeRecordedIsEnded) {
  qm::service::SetBackend(qm::service::MakeSupervisorBackend(std::chrono::milliseconds(200)));
  ASSERT_EQ(ServiceManager::Open(manager), ERROR_SUCCESS);
  const std::string run = qm::RuntimePath("run");
  ::mkdir(run.c_str(), 0750);
  // A folder where the pid file goes: the record cannot be renamed into place.
  ASSERT_EQ(::mkdir((run + "/qmorphan.pid").c_str(), 0750), 0);
  const std::string seconds = "30." + std::to_string(::getpid());
  registerService("QmOrphan", "/bin/sleep", {seconds});
  ServiceHandle svc;
  ASSERT_EQ(manager.OpenService("QmOrphan", svc), ERROR_SUCCESS);
  // The second daemon ignores SIGTERM from its first instruction on (an
  // ignored signal stays ignored across exec).
  for (const bool ignoresTerm : {false, true}) {
    SCOPED_TRACE(ignoresTerm);
    if (ignoresTerm)
      registerService("QmOrphan", "/bin/sh", {"-c", "trap '' TERM; exec /bin/sleep " + seconds});
    EXPECT_EQ(svc.Start(), ERROR_ACCESS_DENIED);
    EXPECT_NE(::access((run + "/qmorphan.pid.tmp").c_str(), F_OK), 0);
    // Nothing of it runs now, nor shortly after.
    const std::string cmdline = std::string("/bin/sleep") + '\0' + seconds + '\0';
    for (int i = 0; i < 10; ++i) {
      EXPECT_FALSE(commandRuns(cmdline));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

TEST_F(Supervisor, UnknownAndBrokenServices) {
  ServiceHandle svc;
  EXPECT_EQ(manager.OpenService("NoSuchService", svc), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(svc.IsOpen());
  EXPECT_EQ(manager.OpenService("a/b", svc), ERROR_INVALID_NAME);
  EXPECT_EQ(manager.OpenService("..", svc), ERROR_INVALID_NAME);
  registerService("QmMissing", qm::RuntimePath("no-such-program"), {});
  ASSERT_EQ(manager.OpenService("QmMissing", svc), ERROR_SUCCESS);
  EXPECT_EQ(svc.Start(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(stateOf(svc), SERVICE_STOPPED);
}

TEST_F(Supervisor, ARecordedProcessWithAnOddNameCountsAsStopped) {
  // A process named "odd)" and a line feed: its /proc stat line breaks
  // right after the name's ")".
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_NAME, "odd)\n", 0, 0, 0);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  registerService("QmOdd", "/bin/sleep", {"30"});
  ::mkdir(qm::RuntimePath("run").c_str(), 0750);
  std::ofstream(qm::RuntimePath("run") + "/qmodd.pid") << child << " 1\n";
  ServiceHandle svc;
  ASSERT_EQ(manager.OpenService("QmOdd", svc), ERROR_SUCCESS);
  ServiceStatus st;
  DWORD rc = ERROR_INVALID_FUNCTION;
  EXPECT_NO_THROW(rc = svc.QueryStatus(st));
  EXPECT_EQ(rc, ERROR_SUCCESS);
  EXPECT_EQ(st.currentState, SERVICE_STOPPED);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// The start time (clock ticks since boot) of a live process, as the
// supervisor records it.
std::string startTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return field;
}

// A member of the group cannot rewrite the pid record, and a stop never
// signals a process named by a record that someone other than the
// supervisor's account could have written (as a member could once, when
// run/ was the group's): the other process and the service live on.
TEST_F(Supervisor, AStopActsOnlyOnARecordNobodyElseCouldWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  registerService("QmSleeper", "/bin/sleep", {"30"});
  ServiceHandle svc;
  ASSERT_EQ(manager.OpenService("QmSleeper", svc), ERROR_SUCCESS);
  ASSERT_EQ(svc.Start(), ERROR_SUCCESS);
  const pid_t service = pidOf("qmsleeper");
  const std::string run = qm::RuntimePath("run");
  const std::string record = run + "/qmsleeper.pid";
  std::ifstream in(record);
  const std::string original((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // Another process of root's that the member would like to see stopped.
  const pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string planted = std::to_string(other) + " " + startTimeOf(other) + "\n";

  const int rc = qm::testing::RunAsNobody(
      [&] {
        if (!std::ifstream(record)) return 3;  // the member reads it, as qmsvc status does
        if (std::ofstream(record, std::ios::trunc) << planted) return 1;
        std::ofstream(run + "/planted") << planted;
        if (::rename((run + "/planted").c_str(), record.c_str()) == 0) return 2;
        return 0;
      },
      qm::SystemGroupId());
  EXPECT_EQ(rc, 0) << "the member changed the record";

  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a record the group may write",
       [&] {
         std::ofstream(record, std::ios::trunc) << planted;
         ::chmod(record.c_str(), 0660);
       }},
      {"a record of another user's",
       [&] {
         std::ofstream(record, std::ios::trunc) << planted;
         ::chmod(record.c_str(), 0640);
         ::chown(record.c_str(), qm::testing::kNobody, qm::testing::kNoGroup);
       }},
      {"a folder the group may write",
       [&] {
         std::ofstream(record, std::ios::trunc) << planted;
         ::chmod(record.c_str(), 0640);
         ::chmod(run.c_str(), 02770);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    EXPECT_EQ(svc.Stop(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(::kill(other, 0), 0) << "the other process was signalled";
    EXPECT_EQ(::kill(service, 0), 0);
    // Put back as the supervisor keeps it.
    ASSERT_EQ(::unlink(record.c_str()), 0);
    std::ofstream(record) << original;
    ::chmod(record.c_str(), 0640);
    ::chmod(run.c_str(), 02750);
  }
  ASSERT_EQ(svc.Stop(), ERROR_SUCCESS);
  EXPECT_TRUE(waitFor(svc, SERVICE_STOPPED));
  EXPECT_EQ(::kill(other, 0), 0);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST(ServiceConfig, SplitMultiString) {
  using qm::service::internal::SplitMultiString;
  const struct {
    std::string data;
    std::vector<std::string> names;
  } cases[] = {
      {std::string("A\0B\0\0", 5), {"A", "B"}}, {std::string("\0", 1), {}}, {"", {}},
      {std::string("A\0\0B\0\0", 6), {"A"}},  // stops at the empty name
      {"unterminated", {"unterminated"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitMultiString(c.data), c.names);
}

}  // namespace

namespace {

// The program a service names runs with the starter's rights: one that
// anyone but root or the service's account could have changed is not
// started, and nothing of it runs.
TEST_F(Supervisor, ProgramsOthersCouldChangeAreNotStarted) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmsvc-image.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string top = tmpl;
  struct Case {
    const char* what;
    mode_t folderMode, fileMode;
    bool otherOwner;  // the script belongs to uid 65534
    bool inRuntimeRoot;
    DWORD expected;
  } cases[] = {
      {"root's script in root's folder", 0755, 0755, false, false, ERROR_SUCCESS},
      {"script writable by the group", 0755, 0775, false, false, ERROR_ACCESS_DENIED},
      {"folder writable by the group", 0775, 0755, false, false, ERROR_ACCESS_DENIED},
      {"folder writable by all", 0777, 0755, false, false, ERROR_ACCESS_DENIED},
      {"script of another user", 0755, 0755, true, false, ERROR_ACCESS_DENIED},
      {"script in the group's runtime root", 0755, 0755, false, true, ERROR_ACCESS_DENIED},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.otherOwner && ::geteuid() != 0) continue;
    const std::string folder =
        c.inRuntimeRoot ? qm::RuntimePath("bin" + std::to_string(n)) : top + "/" + std::to_string(n);
    ++n;
    if (c.inRuntimeRoot) {
      ASSERT_EQ(::chmod(qm::RuntimeRoot().c_str(), 02770), 0);
    }
    const std::string marker = folder + "/ran";
    const std::string script = qm::testing::PlantFile(
        folder, "service.sh", c.folderMode, c.fileMode, c.otherOwner, [&](const std::string& path) {
          std::ofstream(path) << "#!/bin/sh\necho ran > '" << marker << "'\nexec sleep 30\n";
          return true;
        });
    ASSERT_FALSE(script.empty());
    registerService("QmSleeper", script, {});
    ServiceHandle svc;
    ASSERT_EQ(manager.OpenService("QmSleeper", svc), ERROR_SUCCESS);
    EXPECT_EQ(svc.Start(), c.expected);
    if (c.expected == ERROR_SUCCESS) {
      for (int i = 0; i < 500 && ::access(marker.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(::access(marker.c_str(), F_OK), 0) << "a trusted program runs";
      ServiceStatus st;
      svc.Stop(&st);
      EXPECT_TRUE(waitFor(svc, SERVICE_STOPPED));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "nothing ran";
      EXPECT_EQ(stateOf(svc), SERVICE_STOPPED);
    }
  }
  std::filesystem::remove_all(top);

  // A program (not a script) is started from its checked folder's
  // descriptor and its name there.
  const std::string touched = qm::testing::TestRoot() + "/touched";
  registerService("QmToucher", "/usr/bin/touch", {touched});
  ServiceHandle toucher;
  ASSERT_EQ(manager.OpenService("QmToucher", toucher), ERROR_SUCCESS);
  EXPECT_EQ(toucher.Start(), ERROR_SUCCESS);
  for (int i = 0; i < 500 && ::access(touched.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(::access(touched.c_str(), F_OK), 0) << "the program ran";
}

// The service's program named through a folder of a member's own: the
// member swaps a link there between a program of root's and its own
// script, many thousand times while root starts the service. Root starts what it
// checked, so the member's link is refused every time and its script never
// runs.
TEST_F(Supervisor, AProgramSwappedWhileItIsCheckedNeverRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member of the group";
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmsvcrace.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string mine = tmpl;
  ASSERT_EQ(::chmod(mine.c_str(), 0755), 0);
  ASSERT_EQ(::chown(mine.c_str(), qm::testing::kNobody, qm::testing::kNoGroup), 0);
  const std::string marker = mine + "/ran";
  const std::string payload = mine + "/payload.sh";
  { std::ofstream(payload) << "#!/bin/sh\nid -u >> '" << marker << "'\n"; }
  ASSERT_EQ(::chmod(payload.c_str(), 0755), 0);
  ASSERT_EQ(::chown(payload.c_str(), qm::testing::kNobody, qm::testing::kNoGroup), 0);
  const std::string program = mine + "/program";
  registerService("QmRaced", program, {});
  ServiceHandle svc;
  ASSERT_EQ(manager.OpenService("QmRaced", svc), ERROR_SUCCESS);
  int turn = 0;
  qm::testing::Racer racer(
      [&] {
        const char* target = ++turn % 2 ? "/bin/true" : payload.c_str();
        const std::string next = mine + "/next";
        ::unlink(next.c_str());
        return ::symlink(target, next.c_str()) == 0 && ::rename(next.c_str(), program.c_str()) == 0;
      },
      // Each start runs the service's supervisor, which checks the program:
      // the member swaps for as long as root makes a hundred or more starts.
      qm::SystemGroupId(), 150000);
  // Each refusal goes to the event log: not thousands of them to syslog.
  qm::service::SetEventLogSocketPath(qm::testing::TestRoot() + "/no-event-log");
  int tries = 0;
  int refused = 0;
  while (racer.Running()) {
    const DWORD rc = svc.Start();
    if (rc == ERROR_ACCESS_DENIED || rc == ERROR_FILE_NOT_FOUND) ++refused;
    ++tries;
  }
  EXPECT_GT(racer.Wait(), 1000) << "the member did not race";
  EXPECT_GT(tries, 100);
  qm::service::SetEventLogSocketPath("");
  EXPECT_EQ(refused, tries) << "a start through the member's link was not refused";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the member's script ran";
  std::filesystem::remove_all(mine);
}

}  // namespace

namespace {

void setRestart(const std::string& name, DWORD delayMs, DWORD limit, DWORD windowMs) {
  qm::registry::RegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, qm::service::ServiceKeyPath(name), KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  key.SetDword("RestartDelay", delayMs);
  key.SetDword("RestartLimit", limit);
  key.SetDword("RestartWindow", windowMs);
}

std::string supervisorLog() {
  std::ifstream in(qm::RuntimePath("log") + "/supervisor.log");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits (bounded) until the service runs as a process other than `old`.
pid_t waitNewPid(const ServiceHandle& s, pid_t old, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t pid = pidOf(qm::AsciiToLower(s.Name()));
    if (pid > 0 && pid != old && stateOf(s) == SERVICE_RUNNING) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// The supervisor's log once it holds `text` (bounded): a line about a start is
// written after the service's pid is recorded.
std::string logOnceItHolds(const std::string& text) {
  std::string log = supervisorLog();
  for (int i = 0; i < 500 && log.find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = supervisorLog();
  }
  return log;
}

// How often the supervisor's log says that `service` was started again.
std::size_t restartsLogged(const std::string& service) {
  const std::string log = supervisorLog();
  const std::string line = "The service " + service + " was started again";
  std::size_t n = 0;
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  return n;
}

// A service that ends with a failure without being stopped comes back, each
// time logged, until its limit; one that ends cleanly (status 0, or SIGTERM
// from anyone) stays stopped, like systemd's Restart=on-failure.
TEST_F(Supervisor, AServiceThatFailsComesBackUntilItsLimit) {
  // The program waits, or ends as the file "how" says: "fail" with status 3,
  // "done" with status 0.
  const std::string how = qm::RuntimePath("how");
  registerService("QmFailing", "/bin/sh",
                  {"-c", "while :; do case $(cat '" + how +
                             "' 2>/dev/null) in fail) exit 3;; done) exit 0;; esac; sleep 0.02; done"});
  setRestart("QmFailing", 50, 2, 60000);
  ServiceHandle svc;
  ASSERT_EQ(manager.OpenService("QmFailing", svc), ERROR_SUCCESS);
  const std::size_t before = restartsLogged("QmFailing");

  // Killed (SIGKILL, as by the kernel or a crash): back, twice.
  ASSERT_EQ(svc.Start(), ERROR_SUCCESS);
  pid_t pid = pidOf("qmfailing");
  ASSERT_GT(pid, 0);
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(restart);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    pid = waitNewPid(svc, pid, std::chrono::seconds(5));
    ASSERT_GT(pid, 0) << "not back\n" << supervisorLog();
  }
  const std::string startedAgain =
      "The service QmFailing was started again (pid " + std::to_string(pid) + ")";
  const std::string log = logOnceItHolds(startedAgain);
  EXPECT_NE(log.find("The service QmFailing ended (killed by signal 9 (SIGKILL)) without being "
                     "stopped; it is started again in 50 ms (restart 1 of at most 2 within 60 s)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("started again in 100 ms (restart 2"), std::string::npos) << log;
  EXPECT_NE(log.find(startedAgain), std::string::npos) << log;
  // A third failure within the window is one too many.
  std::ofstream(how) << "fail";
  ASSERT_TRUE(waitFor(svc, SERVICE_STOPPED)) << supervisorLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(stateOf(svc), SERVICE_STOPPED);
  EXPECT_EQ(restartsLogged("QmFailing"), before + 2);
  EXPECT_NE(supervisorLog().find("The service QmFailing ended (exit status 3); it was started "
                                 "again 2 times within 60 s and is left stopped"),
            std::string::npos)
      << supervisorLog();

  // Clean endings are not failures.
  const struct {
    const char* what;
    std::function<void(pid_t)> end;
    const char* logged;
  } clean[] = {
      {"status 0", [&](pid_t) { std::ofstream(how) << "done"; }, "ended (exit status 0)"},
      {"SIGTERM from outside", [](pid_t p) { ::kill(p, SIGTERM); },
       "ended (killed by signal 15 (SIGTERM))"},
  };
  for (const auto& c : clean) {
    SCOPED_TRACE(c.what);
    ::unlink(how.c_str());
    ASSERT_EQ(svc.Start(), ERROR_SUCCESS);
    c.end(pidOf("qmfailing"));
    ASSERT_TRUE(waitFor(svc, SERVICE_STOPPED));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(stateOf(svc), SERVICE_STOPPED);
    EXPECT_EQ(restartsLogged("QmFailing"), before + 2);
    EXPECT_NE(supervisorLog().find(std::string("The service QmFailing ") + c.logged +
                                   " without being stopped"),
              std::string::npos)
        << supervisorLog();
  }

  // A limit of 0: never started again.
  ::unlink(how.c_str());
  setRestart("QmFailing", 50, 0, 60000);
  ASSERT_EQ(svc.Start(), ERROR_SUCCESS);
  ASSERT_EQ(::kill(pidOf("qmfailing"), SIGKILL), 0);
  ASSERT_TRUE(waitFor(svc, SERVICE_STOPPED));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(stateOf(svc), SERVICE_STOPPED);
  EXPECT_EQ(restartsLogged("QmFailing"), before + 2);
  EXPECT_NE(supervisorLog().find("it is not started again (RestartLimit is 0)"), std::string::npos)
      << supervisorLog();
}

// A stop is never undone: not after the service ended on the stop, nor
// while its supervisor waits to start it again after a failure.
TEST_F(Supervisor, AStopIsNeverUndone) {
  registerService("QmFailing", "/bin/sleep", {"30"});
  setRestart("QmFailing", 1500, 5, 60000);
  ServiceHandle svc;
  ASSERT_EQ(manager.OpenService("QmFailing", svc), ERROR_SUCCESS);
  const std::size_t before = restartsLogged("QmFailing");

  ASSERT_EQ(svc.Start(), ERROR_SUCCESS);
  ASSERT_EQ(svc.Stop(), ERROR_SUCCESS);
  ASSERT_TRUE(waitFor(svc, SERVICE_STOPPED));

  ASSERT_EQ(svc.Start(), ERROR_SUCCESS);
  ASSERT_EQ(::kill(pidOf("qmfailing"), SIGKILL), 0);
  ASSERT_TRUE(waitFor(svc, SERVICE_START_PENDING));  // waiting to start it again
  ServiceStatus st;
  ASSERT_EQ(svc.QueryStatus(st), ERROR_SUCCESS);
  EXPECT_EQ(st.win32ExitCode, ERROR_PROCESS_ABORTED);
  EXPECT_EQ(svc.Start(), ERROR_SERVICE_ALREADY_RUNNING);
  ASSERT_EQ(svc.Stop(), ERROR_SUCCESS);
  ASSERT_TRUE(waitFor(svc, SERVICE_STOPPED));
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));  // past the restart's time
  EXPECT_EQ(stateOf(svc), SERVICE_STOPPED);
  EXPECT_EQ(restartsLogged("QmFailing"), before) << supervisorLog();
}

// Started by a process that blocks and ignores signals and leaves a
// descriptor open (as the tray did), the service still starts clean, so a
// stop ends it within its bound.
TEST_F(Supervisor, AServiceStartsCleanWhateverItsStarter) {
  const std::string report = qm::RuntimePath("probe.report");
  registerService("QmProbe", QM_START_PROBE, {report});
  ServiceHandle svc;
  ASSERT_EQ(manager.OpenService("QmProbe", svc), ERROR_SUCCESS);
  {
    qm::kernel::testing::UncleanStarter starter;
    ASSERT_EQ(svc.Start(), ERROR_SUCCESS);
  }
  const auto probe = qm::kernel::testing::WaitProbeReport(report);
  EXPECT_EQ(probe.blocked, qm::kernel::testing::kNoSignals);
  EXPECT_EQ(probe.ignored, qm::kernel::testing::kNoSignals);
  EXPECT_EQ(probe.fds, "0 1 2");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(svc.Stop(), ERROR_SUCCESS);
  EXPECT_TRUE(waitFor(svc, SERVICE_STOPPED));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
