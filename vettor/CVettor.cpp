/*
 * Carries the service from start-up to stop, and installs or removes its registry keys, COM
 * classes and systemd unit. Run creates the named events, builds the engine state, registers the
 * class objects and then stays in the host's loop until OnStop ends it. The event handles, the
 * state pointers and the stopping flag are shared between those two under m_lock, while the
 * state's Init, Initialize and Term run outside it. Teardown goes through FreeData, which takes
 * the members out under the lock and so may be called repeatedly.
 */
#include "vettor/CVettor.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <strings.h>

#include "Common/foundation/CServiceDependencies.h"
#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/mapping/CModelProxy3.h"
#include "platform/base/paths.h"
#include "platform/com/com_error.h"
#include "platform/db/statement_limit.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"
#include "platform/service/event_log.h"
#include "platform/service/internal/run_command.h"
#include "platform/service/processor_share.h"
#include "platform/service/service_manager.h"
#include "vettor/CEventLogSource.h"
#include "vettor/ComClassObjectHost.h"
#include "vettor/QVXFirewall.h"
#include "vettor/SAHelper.h"
#include "vettor/alert_services.h"
#include "vettor/rules_folders.h"

namespace {

constexpr const char* kEventSource = "Quillmarch NX";
constexpr const char* kMessageFile = "QVXFSHelpers.so";

std::mutex g_imageLock;
std::string g_imagePath;

// A path given through SetImagePath wins; otherwise the running program's own path is read. Empty
// when that fails, so callers then register an empty path.
std::string ImagePath() {
  {
    std::lock_guard<std::mutex> lock(g_imageLock);
    if (!g_imagePath.empty()) return g_imagePath;
  }
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  // readlink writes no terminating zero, so the string is built from the returned length.
  return std::string(buffer, static_cast<std::size_t>(n));
}

// An installation error: to stderr and the log (there is no one to click a box).
HRESULT InstallError(const char* text, LONG error) {
  std::fprintf(stderr, "%s: %s (error %ld)\n", CVettor::kServiceName, text, static_cast<long>(error));
  g_Logger.logEvent(ProLogger::eError, "CVettor::RegisterAppId: error = 0x%x %s",
                    static_cast<unsigned>(HRESULT_FROM_WIN32(error)), text);
  return HRESULT_FROM_WIN32(error);
}

constexpr const char* kUnitFile = "/etc/systemd/system/rmsvc.service";

// With systemd running, the unit (beside the program, as deploy/ has it) is
// installed or removed and systemd reloads its units.
void InstallUnit(bool install) {
  if (!qm::service::SystemdRuns()) return;
  std::error_code error;
  if (install) {
    const std::string unit = qm::ModuleFolder() + "/rmsvc.service";
    if (!std::filesystem::copy_file(unit, kUnitFile, std::filesystem::copy_options::overwrite_existing,
                                    error)) {
      g_Logger.logEvent(ProLogger::eError, "CVettor: cannot install the unit %s: %s", unit.c_str(),
                        error.message().c_str());
      return;
    }
    std::filesystem::permissions(kUnitFile, std::filesystem::perms(0644), error);
  } else {
    std::filesystem::remove(kUnitFile, error);
  }
  // Reached after a removal as well as after a copy, since systemd keeps its loaded units until
  // told to reload. A failed copy has already returned.
  qm::service::internal::RunCommand({"/usr/bin/systemctl", "daemon-reload"}, 30000);
}

HANDLE CreateStartUpEvent(const char* name) {
  SAHelper sa;
  // Manual reset (TRUE), so once set the event stays signalled for every waiter. The initial state
  // (FALSE) counts only for a new event; one that already exists under this name keeps its state,
  // hence the reset below.
  HANDLE event = CreateEvent(sa, TRUE, FALSE, name);
  if (event == nullptr) return nullptr;
  ResetEvent(event);  // left over from a crashed run: not ready
  return event;
}

void CloseStartUpEvent(HANDLE& event) {
  if (event == nullptr) return;
  // Another process may still hold this event open; without the reset it would go on seeing
  // "ready" after the service has gone. The caller's handle is nulled, so a second close does
  // nothing.
  ResetEvent(event);
  CloseHandle(event);
  event = nullptr;
}

}  // namespace

void WaitingClassObjectHost::RunLoop() {
  std::unique_lock<std::mutex> lock(m_lock);
  // The predicate covers a Quit that comes before the loop: m_quit is then already true and the
  // wait returns at once. It also filters spurious wake-ups.
  m_wake.wait(lock, [&] { return m_quit; });
}

void WaitingClassObjectHost::Quit() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_quit = true;
  }
  m_wake.notify_all();
}

// Sends one datagram in systemd's notification protocol. False when NOTIFY_SOCKET is unset or
// empty, which is normal for a run without a supervisor.
bool NotifySupervisor(const std::string& text) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  // Using >= keeps at least one zero byte after the path. Only absolute paths and "@" names are
  // accepted.
  if (length >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@')) return false;
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';  // abstract name
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The size covers just the bytes in use. In an abstract name trailing zeros are significant, so
  // passing the whole structure would address a different socket: "@abc" has length 4 and gives
  // offset + 4.
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const bool sent = ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&address), size) ==
                    static_cast<ssize_t>(text.size());
  ::close(fd);
  return sent;
}

void YieldToWebServer() {
  constexpr DWORD kDefaultNice = 10;
  constexpr DWORD kMaxNice = 19;
  // Stays 10 when the configuration key cannot be opened. A stored 25 is logged and becomes 19,
  // the weakest priority Linux has.
  DWORD nice = kDefaultNice;
  qm::registry::RegKey config;
  if (config.Open(HKEY_LOCAL_MACHINE, CModelProxy3::kConfigKey, KEY_READ) == ERROR_SUCCESS &&
      config.QueryDword("ServiceNice", &nice) == ERROR_SUCCESS && nice > kMaxNice) {
    g_Logger.logEvent(ProLogger::eWarning, "RMsvc: ServiceNice %u is past %u: %u is used",
                      static_cast<unsigned>(nice), static_cast<unsigned>(kMaxNice),
                      static_cast<unsigned>(kMaxNice));
    nice = kMaxNice;
  }
  const qm::service::ProcessorShare share = qm::service::YieldProcessors(static_cast<int>(nice));
  if (share.changed) {
    g_Logger.logEvent(ProLogger::eInformation,
                      "RMsvc: the service's scheduling group runs at nice %d beside the web server "
                      "(ServiceNice)",
                      share.nice);
  } else {
    g_Logger.logEvent(ProLogger::eInformation,
                      "RMsvc: the service's scheduling group is left as it is (ServiceNice %d): %s",
                      share.nice, share.note.c_str());
  }
}

CVettor::Action CVettor::ParseCommandLine(int argc, const char* const* argv) {
  const auto has = [&](const char* word) {
    for (int i = 1; i < argc; ++i) {
      const char* a = argv[i];
      if (a == nullptr) continue;
      // One leading dash or slash is dropped and case is ignored, so "-regserver", "/RegServer"
      // and "RegServer" are the same. Words that match nothing lead to a normal run.
      if (a[0] == '-' || a[0] == '/') ++a;
      if (::strcasecmp(a, word) == 0) return true;
    }
    return false;
  };
  // Tested first, so unregistering wins when both words are given.
  if (has("UnregServer")) return Action::kUnregister;
  if (has("RegServer")) return Action::kRegister;
  if (has("Service")) return Action::kRegister;
  return Action::kRun;
}

std::string CVettor::HandleControl(DWORD code) {
  // Pause, continue and interrogate are accepted without any action. An unlisted code leaves the
  // switch and is reported; an empty answer means the control was accepted.
  switch (static_cast<Control>(code)) {
    case Control::kStop:
      OnStop();
      return std::string();
    case Control::kShutdown:
      OnShutdown();
      return std::string();
    case Control::kPause:
    case Control::kContinue:
    case Control::kInterrogate:
      return std::string();
  }
  qm::service::ReportServiceEvent(kServiceName, "Bad service request");
  return "Bad service request";
}

void CVettor::SetImagePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_imageLock);
  g_imagePath = path;
}

CVettor::CVettor(std::shared_ptr<ClassObjectHost> host, std::shared_ptr<VettorServices> services)
    : m_host(host ? std::move(host) : std::make_shared<ComClassObjectHost>()),
      m_services(services ? std::move(services) : std::make_shared<AlertServices>()) {}

CVettor::~CVettor() { FreeData(); }

// Hands out shared ownership: a caller can keep using the object after FreeData has dropped the
// service's own reference, though Term has run on it by then. Null until Run has stored the state,
// and again after FreeData.
std::shared_ptr<CVettorState> CVettor::State() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_state;
}

HRESULT CVettor::RegisterAppId(bool service) {
  using qm::registry::RegKey;
  // The AppID keys.
  {
    RegKey appId;
    LONG rc = appId.Create(HKEY_CLASSES_ROOT, std::string("AppID\\") + kAppId, KEY_ALL_ACCESS);
    if (rc != ERROR_SUCCESS) return InstallError("Could not open Service Manager", rc);
    appId.SetString("", "RMsvc");
    // Deleted first and set again only for a service, so registering as a plain program clears the
    // mark of an earlier service installation.
    appId.DeleteValue("LocalService");
    if (service) appId.SetString("LocalService", kServiceName);
    RegKey exe;
    rc = exe.Create(HKEY_CLASSES_ROOT, "AppID\\RMsvc.EXE", KEY_ALL_ACCESS);
    if (rc != ERROR_SUCCESS) return InstallError("Could not open Service Manager", rc);
    exe.SetString("AppID", kAppId);
  }
  // The classes the service serves, by ProgID and CLSID.
  for (const qm::com::RegistrationScript& script : VettorClassScripts(ImagePath())) {
    const HRESULT hr = qm::com::RegisterScript(script);
    if (FAILED(hr)) {
      g_Logger.logEvent(ProLogger::eError, "CVettor::RegisterAppId: class registration error = 0x%x",
                        static_cast<unsigned>(hr));
      return hr;
    }
  }
  if (!service) return S_OK;
  // An installed service is stopped first.
  {
    qm::service::ServiceManager manager;
    qm::service::ServiceManager::Open(manager);
    qm::service::ServiceHandle handle;
    if (manager.OpenService(kServiceName, handle) == ERROR_SUCCESS) handle.Stop();
  }
  // The service key for the supervisor.
  {
    RegKey key;
    const LONG rc =
        key.Create(HKEY_LOCAL_MACHINE, qm::service::ServiceKeyPath(kServiceName), KEY_ALL_ACCESS);
    if (rc != ERROR_SUCCESS) return InstallError("Could not start service", rc);
    key.SetString("ImagePath", ImagePath());
    key.SetString("DisplayName", kDisplayName);
    key.SetDword("Start", 2);  // automatic
  }
  InstallUnit(true);
  // What start-up needs: the database first; values already there stay.
  {
    RegKey config;
    const LONG rc = config.Create(HKEY_LOCAL_MACHINE, CModelProxy3::kConfigKey, KEY_ALL_ACCESS);
    if (rc != ERROR_SUCCESS) return InstallError("Could not start service", rc);
    std::string database;
    // An empty string counts as missing here. The numbers below get a default only when they
    // cannot be read, so a stored 0 is kept.
    if (config.QueryString("Database", &database) != ERROR_SUCCESS || database.empty()) {
      config.SetString("Database", "Database=RMDB");
    }
    DWORD number = 0;
    if (config.QueryDword("Mode", &number) != ERROR_SUCCESS) config.SetDword("Mode", 2);
    if (config.QueryDword("Protect", &number) != ERROR_SUCCESS) config.SetDword("Protect", 0);
    if (config.QueryDword("RMEngineMode", &number) != ERROR_SUCCESS) config.SetDword("RMEngineMode", 1);
  }
  return S_OK;
}

HRESULT CVettor::UnregisterAppId() {
  using qm::registry::RegKey;
  CServiceDependencies web("W3SVC");
  // Done before the service key goes: a dependency left behind would name a service that no longer
  // exists.
  web.Remove(kServiceName);  // a web service that does not exist has nothing to remove
  {
    qm::service::ServiceManager manager;
    qm::service::ServiceManager::Open(manager);
    qm::service::ServiceHandle handle;
    if (manager.OpenService(kServiceName, handle) == ERROR_SUCCESS) {
      const DWORD rc = handle.Stop();
      // A service that is not running, or cannot take controls at the moment, is no error here.
      // Another failure is reported, but the removal still goes on.
      if (rc != ERROR_SUCCESS && rc != ERROR_SERVICE_NOT_ACTIVE &&
          rc != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
        InstallError("Could not stop service", static_cast<LONG>(rc));
      }
    }
  }
  const LONG rc = qm::registry::DeleteKey(HKEY_LOCAL_MACHINE, qm::service::ServiceKeyPath(kServiceName));
  // A missing key counts as deleted, so unregistering twice still reaches the class and AppID
  // clean-up below.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return InstallError("Could not delete service", rc);
  for (const qm::com::RegistrationScript& script : VettorClassScripts(ImagePath()))
    qm::com::UnregisterScript(script);
  qm::registry::DeleteKey(HKEY_CLASSES_ROOT, std::string("AppID\\") + kAppId);
  qm::registry::DeleteKey(HKEY_CLASSES_ROOT, "AppID\\RMsvc.EXE");
  InstallUnit(false);
  return S_OK;
}

HRESULT CVettor::Run() {
  if (!g_Logger.isOpen()) g_Logger.open("RMsvc.log", "Quillmarch NX service", nullptr);
  EnsureDefaultRulesFolder();
  {
    // The handles go straight into members, so an early return below leaves those already created
    // for FreeData to close.
    std::lock_guard<std::mutex> lock(m_lock);
    m_hDbUpdater = CreateStartUpEvent(kDbUpdaterEvent);
    if (m_hDbUpdater == nullptr) {
      const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
      g_Logger.logEvent(ProLogger::eError, "CVettor::Run: error = 0x%x %s",
                        static_cast<unsigned>(hr), kDbUpdaterEvent);
      return hr;
    }
    g_Logger.logEvent(ProLogger::eInformation, "Crawler event - creating (nonsignalled)");
    m_hCrawler = CreateStartUpEvent(kCrawlerEvent);
    if (m_hCrawler == nullptr) {
      const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
      g_Logger.logEvent(ProLogger::eError, "CVettor::Run: error = 0x%x %s",
                        static_cast<unsigned>(hr), kCrawlerEvent);
      return hr;
    }
    // Not checked like the two events before it: start-up goes on without this one, and the later
    // SetEvent tests for null.
    m_hClassObjects = CreateStartUpEvent(kClassObjectsEvent);
  }
  g_Firewall.Init();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Tells FreeData that the firewall has been initialised and has to be closed, which it then
    // does once.
    m_firewallOpen = true;
  }

  auto state = std::make_shared<CVettorState>(m_services);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // OnStop sets m_stopping and copies m_starting under this same lock. So either the stop is
    // seen here, or OnStop finds the state and can abort its Init.
    if (m_stopping) return S_OK;  // stopped before it started
    m_starting = state;
  }
  // Runs without the lock, or OnStop would wait for the whole start-up before it could call
  // AbortStartUp.
  HRESULT hr = state->Init();
  bool stopping = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_starting.reset();
    stopping = m_stopping;
  }
  // Tested before hr, because an aborted Init may well return a failure, and a requested stop is
  // to end as S_OK rather than as a logged error.
  if (stopping) {
    g_Logger.logEvent(ProLogger::eInformation, "CVettor::Run: stopped during start-up");
    state.reset();
    return S_OK;
  }
  if (FAILED(hr)) {
    g_Logger.logEvent(ProLogger::eError, "CVettor::Run: error = 0x%x %s", static_cast<unsigned>(hr),
                      "the engine state cannot start");
    state.reset();  // stops whatever it had started
    return hr;
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // From here State() hands the object out and FreeData will call Term on it, also when a later
    // step of Run fails.
    m_state = state;
  }
  hr = state->Initialize();
  if (FAILED(hr)) {
    g_Logger.logEvent(ProLogger::eError, "checkHR_NE_error: return hr=0x%x, file %s, line %d, func %s",
                      static_cast<unsigned>(hr), __FILE__, __LINE__, "CVettor::Run");
    return hr;
  }
  g_EventLogSource.Register(kEventSource, (qm::ModuleFolder() + "/" + kMessageFile).c_str());

  hr = m_host->Register(*state);
  state.reset();  // from now on FreeData decides when it goes
  if (FAILED(hr)) {
    g_Logger.logEvent(ProLogger::eError, "CVettor::Run: error = 0x%x %s", static_cast<unsigned>(hr),
                      "the class objects cannot be registered");
    return hr;
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The handle is tested under the lock because a concurrent FreeData may already have taken it.
    if (m_hClassObjects) SetEvent(m_hClassObjects);
  }
  qm::service::ReportServiceEvent(kServiceName, "Service started");
  g_Logger.logEvent(ProLogger::eInformation, "CVettor::Run: class objects registered, service running");
  // Sent only once the class objects are registered, so that a supervisor waiting for READY does
  // not start dependents too early. The protocol separates assignments by newlines.
  NotifySupervisor("READY=1\nSTATUS=running");
  m_host->RunLoop();
  // OnStop has usually revoked already, so the host's Revoke has to tolerate a second call.
  m_host->Revoke();
  return S_OK;
}

// The order matters: block or abort start-up, withdraw the class objects, end running statements,
// give calls time to finish, free the data, and only then release the loop.
void CVettor::OnStop() {
  g_Logger.logEvent(ProLogger::eInformation, "CVettor::OnStop()");
  NotifySupervisor("STOPPING=1");
  std::shared_ptr<CVettorState> starting;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopping = true;
    starting = m_starting;
  }
  // Called outside the lock. The local reference keeps the state alive even if Run resets
  // m_starting in the meantime.
  if (starting) starting->AbortStartUp();
  m_host->Revoke();
  // A caller's statement still running would hold the loop: it ends now.
  if (const int stopped = qm::db::StopLimitedStatements(); stopped > 0) {
    g_Logger.logEvent(ProLogger::eInformation, "CVettor::OnStop(): %d running statement(s) stopped", stopped);
  }
  // The wait is bounded by kCallDrainMs. When it runs out this is only logged and the stop goes
  // on, so one stuck call cannot hold up the service.
  if (!m_host->WaitIdle(kCallDrainMs)) {
    g_Logger.logEvent(ProLogger::eWarning, "CVettor::OnStop(): a call is still running");
  }
  FreeData();
  // Last, because Run returns once the loop ends; quitting earlier could let the process exit
  // while FreeData is still at work.
  m_host->Quit();
}

void CVettor::OnShutdown() {
  g_Logger.logEvent(ProLogger::eInformation, "CVettor::OnShutdown()");
  // Frees the data only: the loop is not ended and m_stopping is not set, so Run does not return
  // because of this call.
  FreeData();
}

void CVettor::OnServiceEnded() {
  // After a normal stop this finds nothing left. It matters when Run returned early, for example
  // after a failed Init with the events and the firewall still open.
  FreeData();
  qm::service::ReportServiceEvent(kServiceName, "Service stopped");
}

// Reached from stop, shutdown, service end and the destructor, possibly at the same time. Whoever
// gets the lock first takes all members out and leaves them null, so no handle is closed twice and
// Term is called once per state.
void CVettor::FreeData() {
  std::shared_ptr<CVettorState> state;
  bool firewall = false;
  HANDLE dbUpdater = nullptr, crawler = nullptr, classObjects = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    state = std::move(m_state);
    dbUpdater = std::exchange(m_hDbUpdater, nullptr);
    crawler = std::exchange(m_hCrawler, nullptr);
    classObjects = std::exchange(m_hClassObjects, nullptr);
    firewall = std::exchange(m_firewallOpen, false);
  }
  if (!state && !dbUpdater && !crawler && !classObjects && !firewall) return;  // done before
  g_Logger.logEvent(ProLogger::eInformation, "CVettor::FreeData()");
  if (state) {
    // Runs after the lock is released, so State() answers null at once instead of waiting for the
    // engine to end.
    state->Term();
    state.reset();
  }
  CloseStartUpEvent(classObjects);
  CloseStartUpEvent(dbUpdater);
  if (crawler) g_Logger.logEvent(ProLogger::eInformation, "Crawler event - resetting");
  CloseStartUpEvent(crawler);
  if (firewall) g_Firewall.Close();
  // Has no flag of its own: it runs whenever there was something else to free, even if Run never
  // reached Register, so it has to accept that case.
  g_EventLogSource.Deregister();
}
