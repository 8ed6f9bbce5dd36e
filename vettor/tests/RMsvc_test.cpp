// The program RMsvc: its registration, the real daemon under the supervisor
// in the test's own root, and the stop path of CVettor with a spy host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/foundation/CServiceDependencies.h"
#include "Common/foundation/SharedMemory.h"
#include "Common/mapping/CModelProxy3.h"
#include "platform/base/paths.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/base/text.h"
#include "platform/kernel/kernel.h"
#include "platform/pfdriver/pfdriver.h"
#include "platform/registry/registry.h"
#include "platform/service/service_manager.h"
#include "platform/service/tests/syslog_socket.h"
#include "vettor/CVettor.h"
#include "vettor/tests/rmsvc_process.h"

namespace {

using namespace std::chrono_literals;
using namespace rmsvc_test;
using qm::registry::RegKey;

const char* const kConfig = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";
const std::string kAppIdKey = std::string("AppID\\") + CVettor::kAppId;

std::string Text(HKEY root, const std::string& key, const char* value) {
  RegKey k;
  if (k.Open(root, key, KEY_READ) != ERROR_SUCCESS) return "<no key>";
  std::string text;
  return k.QueryString(value, &text) == ERROR_SUCCESS ? text : "<no value>";
}

// The lines appear in the log in this order (each after the one before).
void ExpectInOrder(const std::string& log, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found + line.size();
  }
}

bool EventGone(const char* name) {
  HANDLE h = OpenEvent(EVENT_ALL_ACCESS, FALSE, name);
  if (h != nullptr) {
    CloseHandle(h);
    return false;
  }
  return GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Whether the packet filter's table of the test's namespace is in the kernel.
bool FilterTableExists() { return NftOnFilterTable("list") == 0; }

TEST_F(Program, RegistrationReRegistrationAndRemoval) {
  // The web server depends on the service and on another one.
  {
    RegKey web;
    ASSERT_EQ(web.Create(HKEY_LOCAL_MACHINE, qm::service::ServiceKeyPath("W3SVC"), KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    const std::string list = std::string("RMSVC") + '\0' + "HTTPFilter" + '\0' + '\0';
    ASSERT_EQ(web.SetValue("DependOnService", REG_MULTI_SZ, list.data(), list.size()), ERROR_SUCCESS);
  }
  const std::string serviceKey = qm::service::ServiceKeyPath("RMSVC");
  struct Row {
    HKEY root;
    std::string key;
    const char* value;
  };
  const std::vector<Row> rows = {
      {HKEY_CLASSES_ROOT, kAppIdKey, ""},
      {HKEY_CLASSES_ROOT, kAppIdKey, "LocalService"},
      {HKEY_CLASSES_ROOT, "AppID\\RMsvc.EXE", "AppID"},
      {HKEY_LOCAL_MACHINE, serviceKey, "ImagePath"},
      {HKEY_LOCAL_MACHINE, kConfig, "Database"},
  };
  const auto contents = [&] {
    std::vector<std::string> got;
    for (const Row& r : rows) got.push_back(Text(r.root, r.key, r.value));
    return got;
  };
  ASSERT_EQ(RunProgram({"RegServer"}), 0);
  EXPECT_EQ(contents(), (std::vector<std::string>{"RMsvc", "RMSVC", CVettor::kAppId, QM_RMSVC_PATH,
                                                  "Database=RMDB"}));
  // Registering again keeps a database chosen meanwhile.
  {
    RegKey config;
    ASSERT_EQ(config.Create(HKEY_LOCAL_MACHINE, kConfig, KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(config.SetString("Database", "Database=Mine"), ERROR_SUCCESS);
  }
  ASSERT_EQ(RunProgram({"/service"}), 0);
  EXPECT_EQ(contents(), (std::vector<std::string>{"RMsvc", "RMSVC", CVettor::kAppId, QM_RMSVC_PATH,
                                                  "Database=Mine"}));
  ASSERT_EQ(RunProgram({"-UNREGSERVER"}), 0);
  EXPECT_EQ(contents(), (std::vector<std::string>{"<no key>", "<no key>", "<no key>", "<no key>",
                                                  "Database=Mine"}));
  CServiceDependencies web("W3SVC");
  ASSERT_EQ(web.Read(), S_OK);
  EXPECT_EQ(web.Names(), (std::set<std::string>{"HTTPFilter"}));
}

TEST_F(Program, RealDaemonUnderTheSupervisor) {
  ASSERT_EQ(RunProgram({"RegServer"}), 0);
  qm::service::ServiceManager manager;
  ASSERT_EQ(qm::service::ServiceManager::Open(manager), ERROR_SUCCESS);
  qm::service::ServiceHandle svc;
  ASSERT_EQ(manager.OpenService("RMSVC", svc), ERROR_SUCCESS);
  ASSERT_EQ(svc.Start(), ERROR_SUCCESS);
  ASSERT_TRUE(WaitRunning(60s)) << ReadLog();
  // The default rules folder is there for exports and imports.
  struct stat rules {};
  EXPECT_EQ(::stat((qm::RuntimeRoot() + "/rules").c_str(), &rules), 0);
  EXPECT_TRUE(S_ISDIR(rules.st_mode));

  // The supervisor's session is the service's own: its scheduling group
  // yields to the web server.
  EXPECT_NE(ReadLog().find(::access("/proc/self/autogroup", F_OK) == 0
                               ? "RMsvc: the service's scheduling group runs at nice 10 beside the web server"
                               : "RMsvc: the service's scheduling group is left as it is (ServiceNice 10): "
                                 "no automatic process groups"),
            std::string::npos)
      << ReadLog();

  // Another process sees both start-up events and the published rules.
  const pid_t reader = ::fork();
  if (reader == 0) {
    HANDLE updater = OpenEvent(SYNCHRONIZE, FALSE, CVettor::kDbUpdaterEvent);
    HANDLE crawler = OpenEvent(SYNCHRONIZE, FALSE, CVettor::kCrawlerEvent);
    MMF block(CModelProxy3::kModelBlock);
    std::string text;
    const bool read = block.Open() && block.ReadString(text);
    ::_exit(updater && crawler && read && text.find("<FSMappingRules") != std::string::npos ? 0 : 1);
  }
  EXPECT_EQ(WaitExit(reader), 0);

  // Another process reaches both classes by ProgID over the service's socket
  // and calls them by name.
  const pid_t client = ::fork();
  if (client == 0) {
    int failures = 0;
    for (const char* progId : {"Vettor.IDSAdmin", "Vettor.EFSDataAccessor"}) {
      CLSID clsid{};
      IDispatch* object = nullptr;
      if (FAILED(CLSIDFromProgID(qm::Utf8ToUtf16(progId).c_str(), &clsid)) ||
          FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                  reinterpret_cast<void**>(&object))) ||
          !object) {
        ++failures;
        continue;
      }
      const std::u16string name = progId == std::string("Vettor.IDSAdmin") ? u"GetHostName" : u"GetDimension";
      LPOLESTR names[] = {const_cast<LPOLESTR>(name.c_str())};
      DISPID id = 0;
      if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) ++failures;
      object->Release();
    }
    ::_exit(failures);
  }
  EXPECT_EQ(WaitExit(client), 0) << ReadLog();

  qm::service::ServiceStatus status;
  ASSERT_EQ(svc.Stop(&status), ERROR_SUCCESS);
  for (int i = 0; i < 600 && status.currentState != SERVICE_STOPPED; ++i) {
    std::this_thread::sleep_for(50ms);
    svc.QueryStatus(status);
  }
  EXPECT_EQ(status.currentState, static_cast<DWORD>(SERVICE_STOPPED));
  // The packet filter's table went with the service that made it.
  if (ReadLog().find("qvxpf6 open succsesful") != std::string::npos) {
    EXPECT_FALSE(FilterTableExists());
  }
  EXPECT_TRUE(EventGone(CVettor::kDbUpdaterEvent));
  EXPECT_TRUE(EventGone(CVettor::kCrawlerEvent));
  EXPECT_TRUE(EventGone(CVettor::kClassObjectsEvent));
  ExpectInOrder(ReadLog(), {"Crawler event - creating (nonsignalled)",
                            "CVettorState::Init() - creating proxy", "CModelProxy3::FinalConstruct()",
                            "CVettor::Run: class objects registered, service running",
                            "CVettor::OnStop()", "CVettor::FreeData()", "CModelProxy3::clear()",
                            "Crawler event - resetting"});
}

TEST_F(Program, StopEndsWithStatusZeroAndNoDatabaseWithOne) {
  ASSERT_EQ(RunProgram({"RegServer"}), 0);
  const pid_t daemon = SpawnDaemon();
  ASSERT_TRUE(WaitRunning(60s)) << ReadLog();
  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  EXPECT_EQ(WaitExit(daemon), 0);
  EXPECT_TRUE(EventGone(CVettor::kCrawlerEvent));

  {
    RegKey config;
    ASSERT_EQ(config.Open(HKEY_LOCAL_MACHINE, kConfig, KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(config.DeleteValue("Database"), ERROR_SUCCESS);
  }
  const std::size_t before = ReadLog().size();
  EXPECT_EQ(RunProgram({}), 1);
  const std::string log = ReadLog().substr(before);
  EXPECT_NE(log.find("no connection string"), std::string::npos) << log;
  EXPECT_EQ(log.find("service running"), std::string::npos) << log;
  EXPECT_EQ(log.find("CFSData::Init()"), std::string::npos) << log;  // no worker
  EXPECT_TRUE(EventGone(CVettor::kDbUpdaterEvent));
}

// A caller's runaway statement ends at its limit: the statement limit, or the
// apartment's wait bound when that is shorter (calls waiting behind it would
// give up then). Meanwhile another client's call waits and is answered.
TEST_F(Program, ARunawayCallerStatementEndsAtItsLimitAndTheCallBehindItIsAnswered) {
  struct Case {
    const char* statementLimitMs;
    const char* apartmentWaitMs;
    const char* logged;
  };
  const Case cases[] = {{"1000", "60000", "time limit of 1000 ms"},
                        {"60000", "1500", "time limit of 1500 ms"}};
  ASSERT_EQ(RunProgram({"RegServer"}), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    ::setenv("QUILLMARCH_STATEMENT_LIMIT_MS", c.statementLimitMs, 1);
    ::setenv("QUILLMARCH_APARTMENT_WAIT_MS", c.apartmentWaitMs, 1);
    const pid_t daemon = SpawnDaemon();
    ASSERT_TRUE(WaitRunning(60s)) << ReadLog();
    const auto start = std::chrono::steady_clock::now();
    const pid_t runaway = Client(RunawayQuery);
    std::this_thread::sleep_for(300ms);
    const pid_t behind = Client([] {
      CIDSAdminConfig admin;
      return admin.GetAdminConfig(nullptr) == S_OK && !admin.GetHostName().empty() ? 0 : 1;
    });
    EXPECT_EQ(WaitExitWithin(runaway, 15s), 0);
    EXPECT_EQ(WaitExitWithin(behind, 15s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
    EXPECT_NE(ReadLog().find(c.logged), std::string::npos) << ReadLog();
    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    EXPECT_EQ(WaitExitWithin(daemon, 20s), 0);
  }
  ::unsetenv("QUILLMARCH_STATEMENT_LIMIT_MS");
  ::unsetenv("QUILLMARCH_APARTMENT_WAIT_MS");
}

// A stop while a caller's statement runs ends the statement and the service.
TEST_F(Program, AStopInterruptsARunningCallerStatement) {
  ::setenv("QUILLMARCH_STATEMENT_LIMIT_MS", "120000", 1);
  ::setenv("QUILLMARCH_APARTMENT_WAIT_MS", "120000", 1);
  ASSERT_EQ(RunProgram({"RegServer"}), 0);
  const pid_t daemon = SpawnDaemon();
  ASSERT_TRUE(WaitRunning(60s)) << ReadLog();
  const pid_t runaway = Client(RunawayQuery);
  std::this_thread::sleep_for(1000ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  EXPECT_EQ(WaitExitWithin(daemon, 20s), 0) << ReadLog();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(WaitExitWithin(runaway, 10s), 0);
  EXPECT_NE(ReadLog().find("running statement(s) stopped"), std::string::npos) << ReadLog();
  ::unsetenv("QUILLMARCH_STATEMENT_LIMIT_MS");
  ::unsetenv("QUILLMARCH_APARTMENT_WAIT_MS");
}

// A start that fails at any step, or succeeds beside another service of the
// namespace, never leaves the process hung: it ends by itself with status 1,
// or it runs and a stop ends it. Each step is made to fail by holding the
// name of an object it creates as an object of another kind.
TEST_F(Program, AStartThatFailsAtAnyStepEndsTheProcessWithinABound) {
  const char* const names[] = {
      CVettor::kDbUpdaterEvent,       CVettor::kCrawlerEvent,
      CVettor::kClassObjectsEvent,    "Global\\RMMPMEM_SAVE",
      "Global\\RMMPMEM_UNLOCK",      "Global\\__QVX_IDS_Notify_Event__",
      "Global\\__QVX_IDS_Post_Event__", "Global\\__QVX_IDS_Add_Event__",
      "Global\\__QVX_IDS_Reset_Crawl_Event__", "BASUpdateStop",
      "BASUpdateReset",               "BASUpdateTimer",
  };
  ASSERT_EQ(RunProgram({"RegServer"}), 0);
  for (const char* name : names) {
    SCOPED_TRACE(name);
    qm::kernel::UniqueHandle squatter(CreateMutex(nullptr, FALSE, name));
    ASSERT_TRUE(squatter);
    const std::size_t logged = ReadLog().size();
    const pid_t daemon = SpawnDaemon();
    int status = -1;
    // Ended by itself, or running: then a stop ends it.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      int raw = 0;
      if (::waitpid(daemon, &raw, WNOHANG) == daemon) {
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (ReadLog().find("service running", logged) != std::string::npos) {
        ::kill(daemon, SIGTERM);
        status = WaitExitWithin(daemon, 20s);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(status, -1) << "the process hung\n" << ReadLog().substr(logged);
    if (status == -1) {
      ::kill(daemon, SIGKILL);
      ::waitpid(daemon, nullptr, 0);
    }
  }
}

// A second service of the namespace, started while the first runs, fails and
// ends within a bound, though the workers of both share the names of their
// events; the first keeps its workers and still stops cleanly.
TEST_F(Program, ASecondServiceOfTheNamespaceEndsAndTheFirstStillStops) {
  ASSERT_EQ(RunProgram({"RegServer"}), 0);
  const pid_t first = SpawnDaemon();
  ASSERT_TRUE(WaitRunning(60s)) << ReadLog();
  const pid_t second = SpawnDaemon();
  EXPECT_EQ(WaitExitWithin(second, 15s), 1) << ReadLog();
  char tag[32];
  std::snprintf(tag, sizeof tag, "(0x%x)", static_cast<unsigned>(first));
  std::istringstream lines(ReadLog());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.find(tag) != std::string::npos && line.find("run returned") != std::string::npos)
        << "a worker of the first service ended: " << line;
  }
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(WaitExitWithin(first, 20s), 0) << ReadLog();
}

// A host whose one call is under way while the service stops.
class SpyHost : public ClassObjectHost {
 public:
  std::atomic<bool> callRunning{false};
  std::atomic<bool> revoked{false};
  HRESULT Register(CVettorState&) override { return S_OK; }
  void Revoke() override { revoked = true; }
  void RunLoop() override { loop.RunLoop(); }
  void Quit() override { loop.Quit(); }
  bool WaitIdle(DWORD milliseconds) override {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (callRunning && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return !callRunning;
  }

 private:
  WaitingClassObjectHost loop;
};

TEST(VettorControl, ControlCodesAndStopWhileACallRuns) {
  {
    RegKey config;
    ASSERT_EQ(config.Create(HKEY_LOCAL_MACHINE, kConfig, KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(config.SetString("Database", "Database=Control"), ERROR_SUCCESS);
  }
  qm_test::SyslogSocket syslog;
  ASSERT_TRUE(syslog.bound());
  auto host = std::make_shared<SpyHost>();
  CVettor vettor(host);
  // Pause, continue and interrogate do nothing; unknown codes are reported.
  for (DWORD code : {2u, 3u, 4u}) EXPECT_EQ(vettor.HandleControl(code), "") << code;
  for (DWORD code : {0u, 6u, 0x80u, 0xFFFFFFFFu}) {
    EXPECT_EQ(vettor.HandleControl(code), "Bad service request") << code;
  }

  HRESULT result = E_FAIL;
  std::thread service([&] { result = vettor.Run(); });
  ASSERT_TRUE(WaitRunning(60s));
  const bool filterOpen = ReadLog().find("qvxpf6 open succsesful") != std::string::npos;
  if (filterOpen) {
    EXPECT_TRUE(FilterTableExists());
  }
  // A call holds the state and is still working when the stop comes.
  std::shared_ptr<CVettorState> state = vettor.State();
  ASSERT_TRUE(state);
  host->callRunning = true;
  std::atomic<std::int32_t> modeSeen{0};
  std::thread call([&] {
    std::this_thread::sleep_for(200ms);
    modeSeen = state->GetSysMode();
    state.reset();
    host->callRunning = false;
  });
  EXPECT_EQ(vettor.HandleControl(1), "");
  EXPECT_TRUE(host->revoked);
  EXPECT_FALSE(host->callRunning);  // the stop waited for the call
  EXPECT_EQ(modeSeen.load(), 2);
  call.join();
  service.join();
  EXPECT_EQ(result, S_OK);
  EXPECT_FALSE(vettor.State());
  EXPECT_TRUE(EventGone(CVettor::kCrawlerEvent));
  // The stop took the packet filter's table out of the kernel.
  if (filterOpen) {
    EXPECT_FALSE(FilterTableExists());
  }
  // The end of the service: what is left is freed (nothing, a second time)
  // and the event log has the start and the stop, in that order.
  const std::size_t before = ReadLog().size();
  vettor.OnServiceEnded();
  EXPECT_EQ(ReadLog().size(), before);
  std::vector<std::string> entries;
  for (std::string entry = syslog.Receive(); !entry.empty(); entry = syslog.Receive(200)) {
    const std::string message = qm_test::SyslogSocket::MessageOf(entry);
    if (message == "Service started" || message == "Service stopped") entries.push_back(message);
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"Service started", "Service stopped"}));
  DropFilterTable();
}

TEST(VettorControl, NotifySocketGetsTheSupervisorLines) {
  const std::string path = qm::RuntimePath("notify.sock");
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::unlink(path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifySupervisor("READY=1"));
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  EXPECT_TRUE(NotifySupervisor("READY=1"));
  char buffer[64] = {};
  EXPECT_EQ(::recv(fd, buffer, sizeof buffer, 0), 7);
  EXPECT_STREQ(buffer, "READY=1");
  ::unsetenv("NOTIFY_SOCKET");
  ::close(fd);
}

}  // namespace
