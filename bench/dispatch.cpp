// The dispatcher must keep up while the alerts are slow. Intrusion records go
// through the real notification channel to the real dispatcher, once with no
// alerts and once with every alert on against slow peers: a tray that never
// acknowledges (10-s waits), a web service that does not exist, and mail and
// pager jobs that wait on a port which never answers.
//
// Prints:
//   ratio dispatch_alerts_vs_plain <time per record with alerts / without>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Common/foundation/util.h"
#include "Common/mapping/event_channel.h"
#include "bench/bench_util.h"
#include "platform/service/scripted_backend.h"
#include "platform/service/service_manager.h"
#include "vettor/CAlertNotifier.h"
#include "vettor/CDispatcher.h"
#include "vettor/alert_services.h"

namespace {

namespace ch = event_channel;

class NullLog : public IntrusionLog {
 public:
  HRESULT Init(const char*) override { return S_OK; }
  HRESULT InitLocally() override { return S_OK; }
  void Release() override {}
  HRESULT LogIntrusion(const char*) override { return S_OK; }
};

// A port that accepts nothing: connections wait in the backlog unanswered.
int SilentPort(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A job that waits, bounded, for an answer from the silent port.
void SlowPeer(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char c;
    (void)!::recv(fd, &c, 1, 0);
  }
  ::close(fd);
}

class BenchHost : public DispatchHost {
 public:
  BenchHost(std::int32_t actions, std::shared_ptr<CAlertNotifier> n, int port)
      : m_actions(actions), m_n(std::move(n)), m_port(port) {}
  std::int32_t EngineMode() override { return 1; }
  std::int32_t IntrusionActions() override { return m_actions; }
  bool IsNotify(const IntrusionFields& fields) override { return IsNotifyText(fields, 15); }
  void ReportEventLog(const char*) override {}
  void AutoBlock(const IntrusionFields&) override {}
  std::string ManagementMachine() override { return "here"; }
  std::string ComputerName() override { return "HERE"; }
  void SetManagementMachine(const std::string&) override {}
  void StopWebService() override {
    m_n->Post([] { stopService("W3SVC"); });
  }
  void TrayIntrusion(const std::string& t) override { Tray(3, t); }
  void TrayAlert(const std::string& t) override { Tray(6, t); }
  void NetSend(const std::string&) override {}
  void EmailAlert(const std::string&) override { Slow(); }
  void PagerAlert(const std::string&) override { Slow(); }
  void TrayManagMachine(const std::string& name) override { Tray(2, name); }

 private:
  void Tray(int kind, const std::string& t) {
    auto n = m_n;
    n->Post([n, kind, t] { n->SendTrayNotice(kind, t, 0, 0, ""); });
  }
  void Slow() {
    const int port = m_port;
    m_n->Post([port] { SlowPeer(port); });
  }
  std::int32_t m_actions;
  std::shared_ptr<CAlertNotifier> m_n;
  int m_port;
};

const std::string kText =
    "<INTRUSION_EVENT><SecurityMode>1</SecurityMode><Class>1</Class><EventFrom>2</EventFrom>"
    "<BlockingTypeDW>5</BlockingTypeDW><ClientHost>10.1.2.3</ClientHost>"
    "<Target>/cgi-bin/a.cgi?x=%3Cscript%3E|y</Target></INTRUSION_EVENT>";

void Dispatch(benchmark::State& state, std::int32_t actions) {
  int port = 0;
  const int silent = SilentPort(&port);
  // A tray that never acknowledges.
  qm::kernel::UniqueHandle fromService(CreateEvent(nullptr, FALSE, FALSE, CAlertNotifier::kEventFromService));
  qm::kernel::UniqueHandle fromApp(CreateEvent(nullptr, FALSE, FALSE, CAlertNotifier::kEventFromRmApp));
  auto notifier = std::make_shared<CAlertNotifier>("HERE");
  {
    CDispatcher dispatcher(std::make_shared<BenchHost>(actions, notifier, port), std::make_unique<NullLog>());
    dispatcher.start();
    for (auto _ : state) {
      const auto r = ch::NotifySender(0).Send(kText, 4000);
      if (r.outcome != ch::SendOutcome::kAnswered) state.SkipWithError("a record was not answered");
    }
    dispatcher.stop();
  }
  notifier->Term(0);
  ::close(silent);
}

void BM_DispatchPlain(benchmark::State& state) { Dispatch(state, 0); }
void BM_DispatchAlerts(benchmark::State& state) { Dispatch(state, 0x1 | 0x2 | 0x4 | 0x20 | 0x40 | 0x80); }
BENCHMARK(BM_DispatchPlain)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_DispatchAlerts)->Iterations(3000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qm::bench::TempRoot root;
  const std::string space = "qmbench" + std::to_string(::getpid()) + "_";
  ::setenv("QUILLMARCH_NAMESPACE", space.c_str(), 1);
  // The web service to stop is the scripted backend's (unknown: fails at once).
  qm::service::SetBackend(std::make_shared<qm::service::ScriptedBackend>());
  auto ns = qm::bench::RunBenchmarks(&argc, argv);
  const double plain = ns["BM_DispatchPlain/iterations:3000/real_time"];
  const double alerts = ns["BM_DispatchAlerts/iterations:3000/real_time"];
  if (plain > 0) qm::bench::PrintRatio("dispatch_alerts_vs_plain", alerts / plain);
  return 0;
}
