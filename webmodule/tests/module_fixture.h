// Brackwater.so on the test host against the tests' "RMsvc": settings, the
// service program as a child process, waiting for the module to be ready,
// and reading what the service received.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Common/mapping/POST_EVENT.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/isapi/testhost/test_host.h"
#include "platform/registry/registry.h"
#include "webmodule/tests/service_reports.h"

namespace module_test {

using namespace qm::isapi::testhost;
using service_reports::Report;

inline void SetConfig(const char* name, std::int32_t value) {
  CIDSConfigHelper helper;
  helper.SetConfigParam(_bstr_t("Configuration"), _bstr_t(name), _variant_t(value));
}

inline void SetPolicy(const char* name, std::int32_t value) {
  CIDSConfigHelper helper;
  helper.SetPolicyValue(_bstr_t(name), _variant_t(value));
}

inline void SetDword(const char* name, DWORD value) {
  qm::registry::RegKey key;
  key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration", KEY_ALL_ACCESS);
  key.SetDword(name, value);
}

struct Settings {
  int mode = 1;  // 1 monitoring, 2 training
  bool protect = true;
  int onIntrusion = 17;  // bit 0x10: Emulate404
  int engine = 0;        // RMEngineMode: 0 leaves classification to the rules
  std::optional<DWORD> multipartLimit;
};

inline void Apply(const Settings& s) {
  SetConfig("Mode", s.mode);
  SetConfig("RMEngineMode", s.engine);
  SetPolicy("OnIntrusionAttempt", s.onIntrusion);
  SetPolicy("SecurityLogPolicy", 5);
  SetDword("Protect", s.protect ? 1 : 0);
  if (s.multipartLimit) SetDword("MultipartLimit", *s.multipartLimit);
}

// The tests' "RMsvc", started as a child process with pipes.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::vector<std::string> args = {"internal"}) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv;
      std::string program = QM_WEBMODULE_TEST_SERVICE;
      argv.push_back(program.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_control = in[1];
    m_reports = out[0];
    auto ready = Next(20000);
    m_started = ready && ready->kind == 'R';
  }
  ~ServiceProcess() { Stop(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool Started() const { return m_started; }
  // Has the service send its message to the web module (the re-initialise
  // one, or the reload one) with the service's own code.
  void Message(bool reinit) {
    const char command = reinit ? 'M' : 'L';
    if (::write(m_control, &command, 1) != 1) m_started = false;
  }
  std::optional<Report> Next(int timeoutMs) { return service_reports::Read(m_reports, timeoutMs); }
  // Every report that comes within the time, after the last one.
  std::vector<Report> Drain(int quietMs) {
    std::vector<Report> all;
    while (auto r = Next(quietMs)) all.push_back(std::move(*r));
    return all;
  }
  // The next report of this kind within the time.
  std::optional<Report> NextOf(char kind, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      auto r = Next(timeoutMs);
      if (!r) return std::nullopt;
      if (r->kind == kind) return r;
    }
    return std::nullopt;
  }

  void Stop() {
    if (m_pid <= 0) return;
    // Reports nobody reads any more end it too: a service blocked on a full
    // pipe would never see its closed input.
    ::close(m_reports);
    ::close(m_control);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_control = -1;
  int m_reports = -1;
  bool m_started = false;
};

// The value of a training record's element.
inline std::string Element(const Report& r, const char* name) {
  if (r.bytes.size() < sizeof(POST_EVENT)) return "<short>";
  POST_EVENT record;
  std::memcpy(&record, r.bytes.data(), sizeof record);
  for (const ELEMENT& e : record.aElements) {
    if (std::strncmp(e.pszOrgName, name, sizeof e.pszOrgName) == 0)
      return std::string(e.pszOrgStrVal, strnlen(e.pszOrgStrVal, sizeof e.pszOrgStrVal));
  }
  return "<none>";
}

// A tag's text in a notification block's intrusion-event text.
inline std::string Tag(const Report& r, const std::string& name) {
  const std::string text = r.bytes.size() > 8 ? r.bytes.substr(8) : std::string();
  const size_t start = text.find("<" + name + ">");
  if (start == std::string::npos) return "<none>";
  const size_t from = start + name.size() + 2;
  return text.substr(from, text.find("</" + name + ">", from) - from);
}

// Loads the module and starts the parts asked for.
inline std::unique_ptr<Host> LoadModule(bool filter, bool extension) {
  std::string error;
  auto host = Host::Load(QM_BRACKWATER_MODULE, &error);
  if (host == nullptr) return nullptr;
  if (filter && !host->StartFilter()) return nullptr;
  if (extension && !host->StartExtension()) return nullptr;
  return host;
}

// Sends probe until ready says the module inspected it (the worker sets the
// engine up in the background), at most limit.
template <typename Ready>
bool WaitUntil(Ready&& ready, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline Request Get(const std::string& target, const std::string& client = "192.0.2.10") {
  Request r;
  r.target = target;
  r.remoteAddr = client;
  r.headers = {{"Host", "www.example.test"}, {"User-Agent", "test"}};
  return r;
}

inline Request Post(const std::string& target, const std::string& type, const std::string& body) {
  Request r = Get(target);
  r.method = "POST";
  r.headers.push_back({"Content-Type", type});
  r.headers.push_back({"Content-Length", std::to_string(body.size())});
  r.entity.body = body;
  return r;
}

}  // namespace module_test
