/*
 * Checks which caller a COM method sees, and that calls into one process run one at a time. Two
 * tests start a child server running Serve, which registers HostFactory, opens the local socket
 * and runs the message loop; the test then activates Host through that socket and compares the
 * texts its methods return. The other two stay in the test process, one working on CallScope
 * directly and one on the apartment. Work and the worker thread leave their findings in globals of
 * the process they run in, so a client reads them through Report.
 */
#include "platform/com/rpc/call_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/apartment.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/rpc/local.h"
#include "platform/com/rpc/runtime_log.h"
#include "platform/com/rpc/serve.h"
#include "platform/com/rpc/tests/answer_object.h"
#include "platform/com/rpc/tests/rpc_test_support.h"
#include "platform/testing/other_user.h"

namespace {

using qm::DispatchKind;
using qm::Role;
using qm::test::CallByName;
using namespace std::chrono_literals;

constexpr char kAppId[] = "QmCallContextTest";
// The host class of the server process.
constexpr CLSID kHostClsid = {
    0x7D4A2E90, 0x1C6B, 0x4E35, {0xA8, 0x0F, 0x52, 0x93, 0x6E, 0x1D, 0xC4, 0x07}};
// The class of the test server library (tests/inproc_server.cpp).
constexpr CLSID kInprocClsid = {
    0x3F0C6A51, 0x7E2D, 0x4C89, {0xB0, 0xA4, 0x1D, 0x5E, 0x9F, 0x2C, 0x7B, 0x60}};

// Adds no methods to IDispatch: callers reach the members by name through the dispatch table, and
// the iid is what tells the interface apart.
struct IHost : IDispatch {
  static constexpr IID iid = {
      0x7D4A2E91, 0x1C6B, 0x4E35, {0xA8, 0x0F, 0x52, 0x93, 0x6E, 0x1D, 0xC4, 0x08}};
  using BaseInterface = IDispatch;
};

// Each row has to agree with the Host method of its name: "*B" goes with a BSTR* out parameter,
// "L" with the int32_t that Work takes.
inline constexpr qm::DispatchContract kHostContract[] = {
    {"Who", 1, DispatchKind::Method, "*B", true, Role::Member},
    {"CallSelf", 2, DispatchKind::Method, "*B", true, Role::Member},
    {"ViaLibrary", 3, DispatchKind::Method, "*B", true, Role::Member},
    {"Work", 4, DispatchKind::Method, "L", false, Role::Member},
    {"Report", 5, DispatchKind::Method, "*B", false, Role::Member},
};

std::atomic<int> g_inCall{0};
// Highest value g_inCall has reached. It never goes down, so a single overlap stays visible until
// the process ends.
std::atomic<int> g_mostInCall{0};
// Guards g_workerReport, which the worker writes while a client's Report may be reading it.
std::mutex g_reportLock;
std::string g_workerReport;  // what the server's worker saw, once it is done

// Calls a member without arguments answering a text; "error <hr>" on failure.
std::string TextOf(IDispatch* object, const char* name) {
  _variant_t result;
  const HRESULT hr = CallByName(object, name, {}, &result);
  // Folding the failure into the text lets a test compare one string: RPC_E_TIMEOUT would read
  // "error 8001011f".
  if (FAILED(hr)) {
    char text[32];
    std::snprintf(text, sizeof text, "error %08x", static_cast<unsigned>(hr));
    return text;
  }
  return result.str();
}

class Host final : public qm::DispatchObject<Host, IHost> {
 public:
  // The text has to have the same form as Describe builds, since the tests compare the two for
  // equality.
  HRESULT Who(BSTR* out) {
    *out = qm::AllocBstr(qm::test::DescribeCaller());
    return S_OK;
  }
  // Activates its own class and asks the new object who calls.
  HRESULT CallSelf(BSTR* out) {
    CComPtr<IDispatch> self;
    // Runs while the outer call is still in progress, so the method could not finish if the inner
    // call had to wait for the outer one to end.
    const HRESULT hr = CoCreateInstance(kHostClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                        reinterpret_cast<void**>(&self));
    if (FAILED(hr)) return hr;
    *out = qm::AllocBstr(TextOf(self, "Who"));
    return S_OK;
  }
  // Asks an object of the test server library who calls.
  HRESULT ViaLibrary(BSTR* out) {
    CComPtr<IDispatch> other;
    // Finds the library through its registration, which the test has to make before it calls this.
    const HRESULT hr = CoCreateInstance(kInprocClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                        reinterpret_cast<void**>(&other));
    if (FAILED(hr)) return hr;
    *out = qm::AllocBstr(TextOf(other, "Caller"));
    return S_OK;
  }
  // Runs for ms milliseconds, noting how many calls ran at once.
  HRESULT Work(int32_t ms) {
    // The increment counts this call too, so now is 1 when it runs alone and 2 when it overlaps
    // another.
    const int now = ++g_inCall;
    // Raises the maximum without a lock. A failed exchange reloads most, so the loop ends once now
    // is stored or another thread has stored at least as much: with now 2 and a stored 1 it stores
    // 2, with 1 and 1 it does nothing.
    for (int most = g_mostInCall; now > most && !g_mostInCall.compare_exchange_weak(most, now);) {
    }
    // Keeps the call open long enough for an overlapping one to be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    --g_inCall;
    return S_OK;
  }
  HRESULT Report(BSTR* out) {
    std::lock_guard lock(g_reportLock);
    *out = qm::AllocBstr("most=" + std::to_string(g_mostInCall.load()) + ";worker=" + g_workerReport);
    return S_OK;
  }
  static constexpr auto kDispatchTable = qm::BindContract<Host>(
      kHostContract, QM_DISPATCH_METHOD(Host, Who), QM_DISPATCH_METHOD(Host, CallSelf),
      QM_DISPATCH_METHOD(Host, ViaLibrary), QM_DISPATCH_METHOD(Host, Work),
      QM_DISPATCH_METHOD(Host, Report));
};

class HostFactory final : public qm::ComObject<IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    // The caller's reference comes from QueryInterface, so asking for an interface Host lacks ends
    // in that call's error.
    return qm::MakeComObject<Host>()->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

// The server program's shape: its class registered, the local socket, a
// worker thread calling into its own process, the message loop.
void Serve(const std::function<void()>& ready, bool withWorker) {
  // Each setup step that fails exits with its own code, 4 to 6, so the exit status tells which one
  // it was.
  if (FAILED(CoInitialize(nullptr))) ::_exit(4);
  DWORD cookie = 0;
  // The class is registered before the socket opens, so the first client to connect can already
  // activate it.
  if (FAILED(CoRegisterClassObject(kHostClsid, qm::MakeComObject<HostFactory>(),
                                   CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
    ::_exit(5);
  std::unique_ptr<qm::com::rpc::LocalServer> server;
  if (FAILED(qm::com::rpc::LocalServer::Start(kAppId, qm::com::rpc::RegisteredClassFactory(), &server)))
    ::_exit(6);
  std::thread worker;
  if (withWorker) {
    worker = std::thread([] {
      CComPtr<IDispatch> host;
      std::string seen;
      if (FAILED(CoCreateInstance(kHostClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                  reinterpret_cast<void**>(&host)))) {
        seen = "no object";
      } else {
        // Forty calls of 5 ms take at least 200 ms, long enough to meet the forty the client makes
        // meanwhile.
        for (int i = 0; i < 40; ++i) {
          _variant_t none;
          // A failure fills seen, which skips the Who call below and so ends up in the report
          // instead of the caller.
          if (FAILED(CallByName(host, "Work", {_variant_t(5)}, &none))) seen = "a call failed";
        }
        if (seen.empty()) seen = TextOf(host, "Who");
      }
      // Published once, at the end: a reader finds either an empty text or the final one.
      std::lock_guard lock(g_reportLock);
      g_workerReport = seen;
    });
  }
  // Signalled after the class and the socket are in place, so the client's activation cannot come
  // too early.
  ready();
  qm::com::rpc::RunMessageLoop();
  if (worker.joinable()) worker.join();
}

// The expected text: uid 1000, origin "local" and S_OK give "1000:local:00000000".
std::string Describe(uid_t uid, const char* origin, HRESULT hr) {
  char text[96];
  std::snprintf(text, sizeof text, "%u:%s:%08x", static_cast<unsigned>(uid), origin,
                static_cast<unsigned>(hr));
  return text;
}

TEST(CallContext, ImpersonationNeedsACall) {
  EXPECT_EQ(CoImpersonateClient(), RPC_E_NO_CONTEXT);
  EXPECT_EQ(CoRevertToSelf(), RPC_E_NO_CONTEXT);
  EXPECT_FALSE(qm::com::IsImpersonating());
  qm::com::Caller outer;
  outer.uid = 1000;
  outer.origin = "local";
  {
    // The scope keeps the pointer itself, as the comparisons with &outer show, so outer has to
    // outlive it.
    qm::com::CallScope call(&outer);
    EXPECT_EQ(CoImpersonateClient(), S_OK);
    EXPECT_TRUE(qm::com::IsImpersonating());
    {
      qm::com::CallScope direct(nullptr);  // a direct call keeps the outer context
      EXPECT_EQ(qm::com::CurrentCaller(), &outer);
      EXPECT_TRUE(qm::com::IsImpersonating());
    }
    {
      qm::com::CallScope nested(&qm::com::InProcessCaller());
      EXPECT_FALSE(qm::com::IsImpersonating()) << "a new call starts unmarked";
      EXPECT_EQ(CoImpersonateClient(), S_OK);
    }
    EXPECT_EQ(qm::com::CurrentCaller(), &outer);
    EXPECT_TRUE(qm::com::IsImpersonating()) << "the outer mark comes back";
    EXPECT_EQ(CoRevertToSelf(), S_OK);
    EXPECT_FALSE(qm::com::IsImpersonating());

    const HRESULT chosen = HRESULT_FROM_WIN32(1346);  // ERROR_BAD_IMPERSONATION_LEVEL
    qm::com::SetImpersonationFailure(chosen);
    // The chosen failure comes back unchanged and leaves the call unmarked.
    EXPECT_EQ(CoImpersonateClient(), chosen);
    EXPECT_FALSE(qm::com::IsImpersonating());
    // S_OK takes the forced failure away again; the next impersonation succeeds.
    qm::com::SetImpersonationFailure(S_OK);
    EXPECT_EQ(CoImpersonateClient(), S_OK);
  }
  EXPECT_EQ(qm::com::CurrentCaller(), nullptr);
  EXPECT_EQ(CoImpersonateClient(), RPC_E_NO_CONTEXT);
}

// A member of the system's group calls the server in another process: the
// method that activates and calls its own class completes, and the inner
// call sees the outer caller, as does a method of the test server library
// loaded into the server.
TEST(CallContext, NestedAndLibraryCallsSeeTheOuterCaller) {
  std::string systemGroup, unused;
  if (!qm::test::PickTwoGroups(&systemGroup, &unused)) GTEST_SKIP() << "needs two groups";
  // Set before the server starts, so that client and server work with the same group.
  qm::testing::ScopedEnv group("QUILLMARCH_GROUP", systemGroup);
  qm::com::ClassScriptInfo library;
  library.clsid = kInprocClsid;
  library.inprocServer32 = "%MODULE%";
  ASSERT_EQ(qm::com::RegisterScript(qm::com::ClassScript(library), {{"%MODULE%", QM_TEST_INPROC_SERVER}}),
            S_OK);
  qm::test::ChildServer server([](const std::function<void()>& ready) { Serve(ready, false); });
  ASSERT_TRUE(server.Ready());

  // Activates anew on each run, because it runs under two accounts and the server must see the one
  // in force.
  const auto calls = [] {
    CComPtr<IDispatch> host;
    const HRESULT hr = qm::com::rpc::ActivateLocal(kAppId, qm::GuidToString(kHostClsid), &host);
    if (FAILED(hr)) return std::vector<std::string>{"activation failed"};
    return std::vector<std::string>{TextOf(host, "Who"), TextOf(host, "CallSelf"),
                                    TextOf(host, "ViaLibrary")};
  };
  const std::vector<std::string> mine = calls();
  const std::string me = Describe(::geteuid(), "local", S_OK);
  // The inner calls report the client's uid and "local"; had they started a context of their own,
  // "inproc" would show here.
  EXPECT_EQ(mine, (std::vector<std::string>{me, me, me}));

  if (::geteuid() != 0) return;  // another identity needs root
  // The other identity's results come back as integers, so each text is reduced to 1 for a match
  // and 0 otherwise. A failed activation gives a single 0 and fails the comparison.
  std::vector<std::int32_t> codes =
      qm::test::RunAs({"member", true, {qm::test::GroupIdOf(systemGroup)}}, [&] {
    const std::vector<std::string> seen = calls();
    const std::string nobody = Describe(65534, "local", S_OK);
    std::vector<std::int32_t> same;
    for (const std::string& s : seen) same.push_back(s == nobody ? 1 : 0);
    return same;
  });
  EXPECT_EQ(codes, (std::vector<std::int32_t>{1, 1, 1}));
}

// While a client's calls run, a worker thread of the server calls its own
// class: the calls never overlap and the worker's run as the service.
TEST(CallContext, AWorkerCallingItsOwnProcessIsSerialisedAndRunsAsTheService) {
  qm::test::ChildServer server([](const std::function<void()>& ready) { Serve(ready, true); });
  ASSERT_TRUE(server.Ready());
  CComPtr<IDispatch> host;
  ASSERT_EQ(qm::com::rpc::ActivateLocal(kAppId, qm::GuidToString(kHostClsid), &host), S_OK);
  for (int i = 0; i < 40; ++i) {
    _variant_t none;
    ASSERT_EQ(CallByName(host, "Work", {_variant_t(5)}, &none), S_OK);
  }
  std::string report;
  // The text ends in "worker=" until the worker has published, so its last character tells when to
  // stop. The wait is at most 200 rounds of 20 ms, about 4 s.
  for (int i = 0; i < 200; ++i) {
    report = TextOf(host, "Report");
    if (report.find("worker=;") == std::string::npos && report.back() != '=') break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(report, "most=1;worker=" + Describe(::geteuid(), "inproc", S_OK));
}

// A worker that finds the apartment busy past the bound gives up with
// RPC_E_TIMEOUT, logged; a call from the thread holding it goes straight in.
TEST(CallContext, AWaitForTheApartmentIsBounded) {
  qm::testing::ScopedEnv bound("QUILLMARCH_APARTMENT_WAIT_MS", "100");
  std::vector<std::string> logged;
  auto previous = qm::com::rpc::SetRuntimeLog([&](const std::string& line) { logged.push_back(line); });
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kHostClsid, qm::MakeComObject<HostFactory>(), CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  CComPtr<IDispatch> host;
  ASSERT_EQ(CoCreateInstance(kHostClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&host)),
            S_OK);
  EXPECT_EQ(qm::com::rpc::ServerObjectCount(), 1u);
  EXPECT_EQ(TextOf(host, "Who"), Describe(::geteuid(), "inproc", S_OK));

  std::atomic<bool> holding{false}, release{false};
  std::thread busy([&] {
    // Waits without a bound and holds the apartment until the thread's function returns.
    qm::com::rpc::ApartmentEntry call(std::chrono::milliseconds::max());
    holding = true;
    while (!release) std::this_thread::sleep_for(5ms);
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  _variant_t none;
  // The other thread is known to be inside by now, so this call waits its 100 ms and gives up
  // without running Work.
  EXPECT_EQ(CallByName(host, "Work", {_variant_t(1)}, &none), RPC_E_TIMEOUT);
  release = true;
  // Once the thread is joined its entry is gone, so the next call finds the apartment free.
  busy.join();
  EXPECT_EQ(CallByName(host, "Work", {_variant_t(1)}, &none), S_OK);
  {
    qm::com::rpc::ApartmentEntry outer(std::chrono::milliseconds::max());
    EXPECT_EQ(CallByName(host, "Work", {_variant_t(1)}, &none), S_OK) << "straight in";
  }
  ASSERT_FALSE(logged.empty());
  // 0x8001011f is RPC_E_TIMEOUT.
  EXPECT_NE(logged[0].find("0x8001011f"), std::string::npos) << logged[0];
  host = nullptr;
  EXPECT_EQ(qm::com::rpc::ServerObjectCount(), 0u);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  // The sink refers to the local vector, so the previous one goes back before that vector is
  // destroyed.
  qm::com::rpc::SetRuntimeLog(previous);
}

}  // namespace
