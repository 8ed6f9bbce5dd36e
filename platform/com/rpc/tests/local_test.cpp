/*
 * Exercises COM calls over the local socket from both ends: activation, arguments, errors, object
 * references, access rights, time bounds and connection limits. ServerProcess forks a child that
 * serves TestObject, while Activate and Call drive it from the test as an ordinary client would.
 * RawClient writes frames by hand to reach cases the ordinary client does not produce, and
 * MemberHolding does so from another account. The counters that matter are those in the forked
 * server, so tests read them by calling Alive and MostAtOnce. The servers share one socket path,
 * so a test's server has to be gone before the next starts.
 */
#include "platform/com/rpc/local.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/paths.h"
#include "platform/base/system_group.h"
#include "platform/base/text.h"
#include "platform/com/error_info.h"
#include "platform/com/rpc/call_context.h"
#include "platform/com/rpc/runtime_log.h"
#include "platform/com/rpc/tests/rpc_test_support.h"
#include "platform/com/rpc/wire.h"
#include "platform/testing/other_user.h"

namespace {

using namespace qm::com::rpc;
constexpr char kAppId[] = "QmRpcTest";

// Counts the TestObjects of this process. A forked server starts with its own copy at 0, as the
// test process creates none itself.
std::atomic<int> g_alive{0};
std::atomic<int> g_inCall{0};
std::atomic<int> g_mostInCall{0};

// The server's object, written by hand so the transport is tested alone.
class TestObject final : public qm::ComObject<IDispatch> {
 public:
  TestObject() { ++g_alive; }
  ~TestObject() override { --g_alive; }

  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // An id is the name's position plus one, so "Sub" at index 0 becomes 1 and "MostAtOnce" at index
  // 7 becomes 8. The order of kNames therefore has to match the cases in Invoke.
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    static const char* const kNames[] = {"Sub",  "Fail",   "Sleep", "Child",
                                         "Alive", "Echo", "Caller", "MostAtOnce"};
    HRESULT hr = S_OK;
    // A name that is not found gets -1 and the loop goes on, so the known names still receive
    // their ids although the call fails as a whole.
    for (UINT i = 0; i < count; ++i) {
      ids[i] = -1;
      const std::string name = qm::Utf16ToUtf8(names[i]);
      for (int k = 0; k < 8; ++k)
        if (qm::EqualsNoCase(name, kNames[k])) ids[i] = k + 1;
      if (ids[i] == -1) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  // Failures return before the end, so result is written on success alone.
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* dp, VARIANT* result, EXCEPINFO*,
                 UINT* argErr) override {
    _variant_t out;
    switch (id) {
      case 1: {  // Sub(a, b) = a - b; rgvarg[0] is b
        if (dp->cArgs != 2) return DISP_E_BADPARAMCOUNT;
        _variant_t a, b;
        // Arguments are converted, not just checked: Sub(10, "3") turns the text into 3 and gives
        // 7. For "x" the conversion fails and the reported index is 1, the place of a in the
        // reversed array.
        if (FAILED(VariantChangeType(&a, &dp->rgvarg[1], 0, VT_I4))) {
          *argErr = 1;
          return DISP_E_TYPEMISMATCH;
        }
        if (FAILED(VariantChangeType(&b, &dp->rgvarg[0], 0, VT_I4))) {
          *argErr = 0;
          return DISP_E_TYPEMISMATCH;
        }
        out = _variant_t(static_cast<std::int32_t>(a.lVal - b.lVal));
        break;
      }
      case 2:
        // Leaves the text on the server's thread; the transport has to carry it to the client
        // along with E_FAIL.
        qm::SetThreadErrorInfo("The table is full.", "TestObject");
        return E_FAIL;
      case 3: {  // Sleep(ms), noting how many calls ran at once
        const int now = ++g_inCall;
        // Raises the maximum without a lock; a failed exchange reloads most, and the loop stops
        // when the stored value is no longer below now.
        for (int most = g_mostInCall; now > most && !g_mostInCall.compare_exchange_weak(most, now);) {
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(static_cast<std::int32_t>(_variant_t(dp->rgvarg[0]))));
        --g_inCall;
        break;
      }
      case 8:
        out = _variant_t(static_cast<std::int32_t>(g_mostInCall.load()));
        break;
      case 4:
        // The new object has no reference yet, so the variant is told to add one, which then keeps
        // it alive.
        out = _variant_t(static_cast<IDispatch*>(new TestObject), true);
        break;
      case 5:
        out = _variant_t(static_cast<std::int32_t>(g_alive.load()));
        break;
      case 6:
        // Hands the argument back, which for an object shows whether a reference sent by a client
        // resolves.
        out = _variant_t(dp->rgvarg[0]);
        break;
      case 7: {
        const qm::com::Caller* c = qm::com::CurrentCaller();
        // Without a caller the object was reached outside a served call.
        if (!c) return E_UNEXPECTED;
        out = _variant_t(std::to_string(c->uid) + ":" + std::to_string(c->pid) + ":" + c->origin);
        break;
      }
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
    // Detach passes ownership of the content to the caller, so the destructor of out does not free
    // it. With no result wanted, that destructor cleans up.
    if (result) *result = out.Detach();
    return S_OK;
  }
};

// The server in a child process, killed at the end.
class ServerProcess {
 public:
  ServerProcess() {
    // The parent returns without waiting for the child to listen, which is why Activate retries.
    pid_ = ::fork();
    // The child never leaves this block: it exits or pauses for good, so it cannot go on to run
    // the test body a second time.
    if (pid_ == 0) {
      std::unique_ptr<LocalServer> server;
      const HRESULT hr = LocalServer::Start(
          kAppId,
          [](const std::string& clsid, IDispatch** object) {
            if (clsid != "Test.Object") {
              qm::SetThreadErrorInfo("no such class", "factory");
              return REGDB_E_CLASSNOTREG;
            }
            *object = new TestObject;
            (*object)->AddRef();
            return S_OK;
          },
          &server);
      if (FAILED(hr)) ::_exit(3);
      // This thread serves nothing; calls are handled on the server's own threads. The loop is
      // there because pause returns after a handled signal.
      for (;;) ::pause();
    }
  }
  ~ServerProcess() { Kill(); }
  pid_t Pid() const { return pid_; }
  void Kill() {
    // Can be called twice: a test kills the server early and the destructor then finds -1.
    // Resetting the pid keeps a later signal from reaching a process that has reused the number.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// Waits for a server that is still starting: up to 500 tries 10 ms apart, about 5 s. Any other
// result than "unavailable" ends the loop at once, and a null return means that no object was
// obtained, so callers check it.
CComPtr<IDispatch> Activate() {
  CComPtr<IDispatch> object;
  for (int i = 0; i < 500; ++i) {
    const HRESULT hr = ActivateLocal(kAppId, "Test.Object", &object);
    if (hr != RPC_S_SERVER_UNAVAILABLE_HR) {
      EXPECT_EQ(hr, S_OK);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return object;
}

HRESULT Call(IDispatch* object, const char* name, std::vector<_variant_t> args, _variant_t* result,
             EXCEPINFO* ei = nullptr, UINT* argErr = nullptr) {
  std::u16string wide = qm::Utf8ToUtf16(name);
  LPOLESTR names[] = {wide.data()};
  DISPID id = 0;
  HRESULT hr = object->GetIDsOfNames(GUID_NULL, names, 1, 0, &id);
  if (FAILED(hr)) return hr;
  // DISPPARAMS holds arguments last to first, so {10, "3"} is passed as {"3", 10}. The copies
  // share their content with args, which stays alive until Invoke has returned.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS dp{reversed.empty() ? nullptr : reversed.data(), nullptr,
                static_cast<UINT>(reversed.size()), 0};
  return object->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &dp, result, ei, argErr);
}

std::int32_t Alive(IDispatch* object) {
  _variant_t n;
  EXPECT_EQ(Call(object, "Alive", {}, &n), S_OK);
  // -1 stands for an answer of the wrong type; it can never equal a real count.
  return n.vt == VT_I4 ? n.lVal : -1;
}

TEST(LocalRpc, CallsByNameWithArgumentsAndCaller) {
  ServerProcess server;
  CComPtr<IDispatch> object = Activate();
  ASSERT_TRUE(object);
  _variant_t result;
  // The lower-case name shows that lookup ignores case, and the text "3" that arguments are
  // converted on the server.
  ASSERT_EQ(Call(object, "sub", {_variant_t(10), _variant_t("3")}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 7);
  // Not a possible index here, so the check below proves that the server's value arrived.
  UINT argErr = 99;
  EXPECT_EQ(Call(object, "Sub", {_variant_t("x"), _variant_t(1)}, &result, nullptr, &argErr),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 1u);
  EXPECT_EQ(result.lVal, 7) << "the result is written only on success";
  EXPECT_EQ(Call(object, "Nothing", {}, &result), DISP_E_UNKNOWNNAME);
  ASSERT_EQ(Call(object, "Caller", {}, &result), S_OK);
  // The uid and pid are those of this test process, which is the client, and not those of the
  // forked server.
  EXPECT_EQ(result.str(), std::to_string(::getuid()) + ":" + std::to_string(::getpid()) + ":local");

  struct stat st{};
  ASSERT_EQ(::stat(LocalSocketPath(kAppId).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Owner and group may read and write. Connecting needs write permission on the socket, so other
  // accounts are turned away by the file system.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  CComPtr<IDispatch> none;
  EXPECT_EQ(ActivateLocal(kAppId, "No.Class", &none), REGDB_E_CLASSNOTREG);
  CComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  // The text was set by the factory in the server process, so finding it here shows that
  // activation errors carry their description across.
  EXPECT_EQ(qm::ErrorInfoDescription(info), "no such class");
}

TEST(LocalRpc, AnotherAccountOutsideTheGroupIsDenied) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ServerProcess server;
  ASSERT_TRUE(Activate());
  const pid_t child = ::fork();
  if (child == 0) {
    const gid_t nobody = 65534;
    // The order matters: setuid gives up the right to change groups, so it comes last. Dropping
    // the supplementary groups keeps root's memberships from letting the child in.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    CComPtr<IDispatch> object;
    // The verdict travels as the exit code, since an expectation failing in the child would not be
    // seen by the parent.
    const HRESULT hr = ActivateLocal(kAppId, "Test.Object", &object);
    ::_exit(hr == E_ACCESSDENIED ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The sockets' folder is written by its owner only: a member of the group
// (uid 65534 with the group as its only group) can neither remove the
// service's socket, nor bind its own listener beside it, nor swap the
// folder; the service stays reachable.
TEST(LocalRpc, AGroupMemberCannotTakeTheSocketsPlace) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ServerProcess server;
  ASSERT_TRUE(Activate());
  const std::string socket = LocalSocketPath(kAppId);
  const std::string run = qm::RuntimePath("run");
  struct stat st {};
  ASSERT_EQ(::stat(run.c_str(), &st), 0);
  // The owner may write, the group may list and enter, others get nothing. The leading 2 is the
  // set-group-ID bit, which gives new entries the folder's group.
  EXPECT_EQ(st.st_mode & 07777, 02750u);
  // Each step returns its own number, so a failed comparison tells which attempt went wrong.
  const int rc = qm::testing::RunAsNobody(
      [&] {
        // The error has to be EACCES: an unlink that failed because the file was not there would
        // prove nothing about the rights.
        if (::unlink(socket.c_str()) == 0 || errno != EACCES) return 1;
        // Renaming needs write permission on the folder above, so this tests the parent of "run"
        // as well.
        if (::rename(run.c_str(), (run + ".old").c_str()) == 0) return 2;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string planted = run + "/planted.sock";
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", planted.c_str());
        // Binding creates a file in the folder, which is what the member may not do.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return 3;
        CComPtr<IDispatch> object;  // the member still reaches the service
        return ActivateLocal(kAppId, "Test.Object", &object) == S_OK ? 0 : 4;
      },
      qm::SystemGroupId());
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(Activate());
}

// A listener at the socket's path that runs as neither root nor the owner
// of the runtime root (as a member of the group could once put there) gets
// nothing from a client: the client reads the peer's credentials first,
// answers CO_E_WRONG_SERVER_IDENTITY saying as whom the server runs, and
// logs the refusal.
TEST(LocalRpc, AServerOfAnotherAccountIsRefusedBeforeAnythingIsSent) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  std::string why;
  ASSERT_TRUE(qm::EnsureProtectedRuntimeFolder("run", &why)) << why;
  const std::string path = LocalSocketPath(kAppId);
  ::unlink(path.c_str());
  // Bound while still root, because the member could not create the socket in this folder itself.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // The report pipe brings back how many bytes the impostor read; the ready pipe tells that it is
  // listening.
  int report[2];
  int ready[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t impostor = ::fork();
  if (impostor == 0) {
    // listen() records the listener's credentials: the member's.
    const gid_t groups[1] = {qm::SystemGroupId()};
    if (::setgroups(1, groups) != 0 || ::setgid(qm::testing::kNoGroup) != 0 ||
        ::setuid(qm::testing::kNobody) != 0 || ::listen(listener, 8) != 0)
      ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    // Blocks until the client connects. If the client then closes without sending, the read gives
    // 0, the value expected below; a failed accept gives -1 and is told apart from it.
    const int connection = ::accept(listener, nullptr, nullptr);
    char bytes[256];
    const ssize_t n = connection < 0 ? -1 : ::read(connection, bytes, sizeof bytes);
    (void)!::write(report[1], &n, sizeof n);
    ::_exit(0);
  }
  ::close(listener);
  ::close(report[1]);
  ::close(ready[1]);
  char byte = 0;
  // Until listen has run, a connection would be refused and the client would report an unavailable
  // server instead of a wrong one.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  std::vector<std::string> logged;
  // The sink refers to the local vector, so the old one is put back once the activation and its
  // error have been examined.
  const RuntimeLogSink old =
      SetRuntimeLog([&](const std::string& line) { logged.push_back(line); });
  CComPtr<IDispatch> object;
  EXPECT_EQ(ActivateLocal(kAppId, "Test.Object", &object), CO_E_WRONG_SERVER_IDENTITY);
  CComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  const std::string description = qm::ErrorInfoDescription(info);
  EXPECT_NE(description.find("runs as uid 65534"), std::string::npos) << description;
  EXPECT_NE(description.find(path), std::string::npos) << description;
  SetRuntimeLog(old);
  EXPECT_FALSE(object);
  ssize_t received = -1;
  // Waits for the impostor to finish reading, so the count is final.
  ASSERT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0) << "the client sent something to the impostor";
  ::waitpid(impostor, nullptr, 0);
  ::close(report[0]);
  ::close(ready[0]);
  ::unlink(path.c_str());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("refused the server of QmRpcTest"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("uid 65534"), std::string::npos) << logged[0];
}

TEST(LocalRpc, ErrorInfoReachesTheCaller) {
  ServerProcess server;
  CComPtr<IDispatch> object = Activate();
  ASSERT_TRUE(object);
  EXCEPINFO ei{};
  _variant_t result;
  // The description has to arrive in two places: the EXCEPINFO filled by this call and the
  // thread's error object read further down.
  EXPECT_EQ(Call(object, "Fail", {}, &result, &ei), E_FAIL);
  EXPECT_EQ(qm::BstrToUtf8(ei.bstrDescription), "The table is full.");
  EXPECT_EQ(qm::BstrToUtf8(ei.bstrSource), "TestObject");
  // The strings in an EXCEPINFO belong to the caller, which has to free them.
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrSource);
  CComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  EXPECT_EQ(qm::ErrorInfoDescription(info), "The table is full.");
  EXPECT_EQ(qm::ErrorInfoSource(info), "TestObject");
}

TEST(LocalRpc, OnlyAGoneServerIsUnavailable) {
  CComPtr<IDispatch> none;
  EXPECT_EQ(ActivateLocal(kAppId, "Test.Object", &none), RPC_S_SERVER_UNAVAILABLE_HR)
      << "no socket";
  ServerProcess server;
  CComPtr<IDispatch> object = Activate();
  ASSERT_TRUE(object);
  _variant_t result;
  // Taking 1.5 s is no sign of a dead server under the bound in force here.
  EXPECT_EQ(Call(object, "Sleep", {_variant_t(1500)}, &result), S_OK) << "a slow call";
  // Kill also waits for the process, so its end of the connection is closed before the next call.
  server.Kill();
  EXPECT_EQ(Call(object, "Alive", {}, &result), RPC_S_SERVER_UNAVAILABLE_HR);
  EXPECT_EQ(Call(object, "Alive", {}, &result), RPC_S_SERVER_UNAVAILABLE_HR) << "stays dead";
  // SIGKILL gives the server no chance to remove its socket file, so the path still exists but the
  // connection is refused.
  EXPECT_EQ(ActivateLocal(kAppId, "Test.Object", &none), RPC_S_SERVER_UNAVAILABLE_HR)
      << "a socket file nobody listens on";
}

// Every call has a client-side bound (QUILLMARCH_RPC_CALL_MS): a server that
// takes no connection, says nothing, answers too late or is stopped costs
// the caller that bound, and the error names the server. The connection
// of a call past its bound is over (its answer could still come).
TEST(LocalRpc, ACallPastItsBoundEndsNamingTheServer) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // Half a second keeps the test short, yet leaves room for the 100 ms call that has to succeed.
  qm::testing::ScopedEnv bound("QUILLMARCH_RPC_CALL_MS", "500");
  const std::string path = LocalSocketPath(kAppId);
  // Runs a call that must time out and checks three things: the code, the time taken and the error
  // text. The lower limit of 450 ms leaves some slack below the bound, while the 3 s above it
  // allow for a slow machine.
  const auto late = [&](const char* what, const std::function<HRESULT()>& call) {
    SCOPED_TRACE(what);
    // Clears what an earlier call left behind, so the description read below comes from this one.
    SetErrorInfo(0, nullptr);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(call(), RPC_E_TIMEOUT);
    const Clock::duration took = Clock::now() - start;
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 3s);
    CComPtr<IErrorInfo> info;
    GetErrorInfo(0, &info);
    const std::string description = qm::ErrorInfoDescription(info);
    EXPECT_NE(description.find(path), std::string::npos) << description;
    EXPECT_NE(description.find("did not answer within 500 ms"), std::string::npos) << description;
  };
  const auto activate = [] {
    CComPtr<IDispatch> object;
    return ActivateLocal(kAppId, "Test.Object", &object);
  };

  // Listeners of this account's own at the socket's path: one that never
  // says anything, and one whose queue is full.
  std::string why;
  // No server has run in this test yet, so the folder the listener binds in has to be made first.
  ASSERT_TRUE(qm::EnsureProtectedRuntimeFolder("run", &why)) << why;
  for (const bool full : {false, true}) {
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, full ? 0 : 8), 0);
    std::vector<int> queued;
    // Fills the listener's queue so that the client's own connect has to wait. The sockets do not
    // block, so the first one that finds no room fails at once and ends the loop; 64 is just a
    // cap.
    while (full && queued.size() < 64) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      // Stored before connecting, so the descriptor that fails is closed with the others.
      queued.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
    }
    late(full ? "a listener whose queue is full" : "a silent listener", activate);
    for (int fd : queued) ::close(fd);
    ::close(listener);
  }
  ::unlink(path.c_str());

  // A real server, answering too late, then stopped.
  ServerProcess server;
  CComPtr<IDispatch> object = Activate();
  ASSERT_TRUE(object);
  _variant_t result;
  EXPECT_EQ(Call(object, "Sleep", {_variant_t(100)}, &result), S_OK) << "within the bound";
  late("an answer after the bound", [&] { return Call(object, "Sleep", {_variant_t(1500)}, &result); });
  // The late answer is still on its way; if the connection were used again, it could be taken for
  // the reply to this call.
  EXPECT_EQ(Call(object, "Alive", {}, &result), RPC_S_SERVER_UNAVAILABLE_HR) << "its connection ended";
  // Calls run one at a time, so one made earlier could wait behind the old sleep and run into the
  // 500 ms bound itself.
  std::this_thread::sleep_for(1500ms);  // the server is done sleeping
  object = Activate();
  ASSERT_TRUE(object);
  ASSERT_EQ(::kill(server.Pid(), SIGSTOP), 0);
  // Stopped once the kernel says so (the signal takes a moment).
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(server.Pid()) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // In this file the state letter follows the program name in parentheses, and T means stopped.
    if (text.find(") T ") != std::string::npos) break;
    std::this_thread::sleep_for(2ms);
  }
  late("a stopped server", [&] { return Call(object, "Alive", {}, &result); });
  // The kernel completes the connect through the listener's queue even though the process is
  // stopped, so the bound has to cover the wait for an answer too.
  late("a stopped server, a new connection", activate);
  ::kill(server.Pid(), SIGCONT);
}

TEST(LocalRpc, ARestartedServerReplacesItsStaleSocket) {
  {
    ServerProcess first;
    ASSERT_TRUE(Activate());
    std::unique_ptr<LocalServer> second;
    // The factory can be null because Start is expected to fail before it needs one.
    EXPECT_EQ(LocalServer::Start(kAppId, nullptr, &second), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS))
        << "a live server keeps its socket";
  }
  // The first server was killed and left its socket file behind, so this one has to recognise the
  // file as stale and take the path over.
  ServerProcess again;
  CComPtr<IDispatch> object = Activate();
  ASSERT_TRUE(object);
  // Exactly one object, the one just activated, shows that a fresh process answers.
  EXPECT_EQ(Alive(object), 1);
}

TEST(LocalRpc, CallsOfAllClientsRunOneAtATime) {
  ServerProcess server;
  CComPtr<IDispatch> probe = Activate();
  ASSERT_TRUE(probe);
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&] {
      // Each thread activates for itself and so has a connection of its own; the calls compete
      // across connections and not within one.
      CComPtr<IDispatch> mine = Activate();
      _variant_t r;
      for (int k = 0; k < 5; ++k)
        if (!mine || FAILED(Call(mine, "Sleep", {_variant_t(5)}, &r))) ++failures;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  _variant_t most;
  ASSERT_EQ(Call(probe, "MostAtOnce", {}, &most), S_OK);
  // Twenty calls from four clients ran, and the highest count seen inside Sleep is 1, so none of
  // them overlapped.
  EXPECT_EQ(most.lVal, 1);
}

TEST(LocalRpc, ServerKilledDuringACallIsUnavailable) {
  ServerProcess server;
  CComPtr<IDispatch> object = Activate();
  ASSERT_TRUE(object);
  std::thread killer([&] {
    // Gives the call time to reach the server, and comes long before its 5 s are over.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.Kill();
  });
  _variant_t result;
  EXPECT_EQ(Call(object, "Sleep", {_variant_t(5000)}, &result), RPC_S_SERVER_UNAVAILABLE_HR);
  // The thread uses server, so it has to end before server is destroyed.
  killer.join();
}

TEST(LocalRpc, ReferencesAreReleasedByClearAndByAClosedConnection) {
  ServerProcess server;
  CComPtr<IDispatch> object = Activate();
  ASSERT_TRUE(object);
  // The steps below follow this count: 1 for the root object, 2 with its child, and 1 again once
  // the child's references are dropped.
  EXPECT_EQ(Alive(object), 1);
  _variant_t child;
  ASSERT_EQ(Call(object, "Child", {}, &child), S_OK);
  ASSERT_EQ(child.vt, VT_DISPATCH);
  EXPECT_EQ(Alive(object), 2);
  _variant_t result;
  ASSERT_EQ(Call(child.pdispVal, "Sub", {_variant_t(1), _variant_t(2)}, &result), S_OK);
  EXPECT_EQ(result.lVal, -1);
  // The same object sent back resolves to itself on its connection.
  ASSERT_EQ(Call(object, "Echo", {child}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_DISPATCH);
  // The echoed variant and child both refer to the same object, so both have to be cleared before
  // the server lets it go.
  result.Clear();
  VariantClear(&child);
  // No polling is needed here: the release and this call use the same connection, where the server
  // handles them in order.
  EXPECT_EQ(Alive(object), 1);

  // A client killed while holding objects: its connection closes and the
  // server lets them go.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t client = ::fork();
  if (client == 0) {
    CComPtr<IDispatch> mine = Activate();
    _variant_t held;
    if (!mine || FAILED(Call(mine, "Child", {}, &held))) ::_exit(1);
    [[maybe_unused]] ssize_t n = ::write(ready[1], "r", 1);
    // Keeps both objects until the process is killed, so no destructor runs and no release is
    // sent.
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // The root object of this process, plus the root and the child held by the client.
  EXPECT_EQ(Alive(object), 3);
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  int alive = -1;
  // The server notices the closed connection in its own time, so the count is polled for up to
  // about 5 s.
  for (int i = 0; i < 500 && alive != 1; ++i) {
    alive = Alive(object);
    if (alive != 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(alive, 1);
  ::close(ready[0]);
  ::close(ready[1]);
}

// A raw connection speaking frames directly, as a hostile client would.
class RawClient {
 public:
  RawClient() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = LocalSocketPath(kAppId);
    // Copies the terminating zero as well; the path has to fit into sun_path.
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawClient() { ::close(fd_); }
  void SendBytes(const std::string& bytes) {
    // With MSG_NOSIGNAL a write to a closed connection returns an error instead of ending the test
    // process with SIGPIPE.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void Send(wire::Frame frame) {
    std::string bytes;
    ASSERT_EQ(EncodeFrame(frame, &bytes), S_OK);
    SendBytes(bytes);
  }
  // The next reply's HRESULT (S_FALSE when the server closed instead).
  HRESULT Next(wire::Reply* reply = nullptr) {
    // A frame is a length of four bytes followed by that many bytes of body. MSG_WAITALL waits for
    // the full amount, so a short count means that the server has closed the connection.
    std::string header(4, '\0');
    if (::recv(fd_, header.data(), 4, MSG_WAITALL) != 4) return S_FALSE;
    std::uint32_t length = 0;
    if (FAILED(DecodeFrameHeader(reinterpret_cast<const std::uint8_t*>(header.data()), &length)))
      return E_UNEXPECTED;
    std::string body(length, '\0');
    if (::recv(fd_, body.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) return S_FALSE;
    wire::Frame frame;
    if (FAILED(DecodeFrameBody(reinterpret_cast<const std::uint8_t*>(body.data()), length, &frame)))
      return E_UNEXPECTED;
    if (reply) *reply = frame.reply();
    return frame.reply().hresult();
  }
  HRESULT Call(wire::Frame frame, wire::Reply* reply = nullptr) {
    Send(std::move(frame));
    return Next(reply);
  }
  // Says Hello and answers the reply; the write may fail when the server
  // refused the connection before it (its refusal is still read).
  HRESULT Greet() {
    std::string bytes;
    wire::Frame hello;
    hello.mutable_hello()->set_app_id(kAppId);
    EXPECT_EQ(EncodeFrame(hello, &bytes), S_OK);
    [[maybe_unused]] ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return Next();
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Has to be the first frame on a connection; a server that gets another one first answers
// RPC_E_INVALID_DATA and closes.
wire::Frame Hello() {
  wire::Frame f;
  f.mutable_hello()->set_app_id(kAppId);
  return f;
}

wire::Frame ActivateFrame() {
  wire::Frame f;
  f.mutable_activate()->set_clsid("Test.Object");
  return f;
}

wire::Frame InvokeFrame(std::uint64_t object, DISPID id, std::uint64_t referenceArg = 0) {
  wire::Frame f;
  f.mutable_invoke()->set_object(object);
  f.mutable_invoke()->set_dispid(id);
  f.mutable_invoke()->set_want_result(true);
  // 0 means no argument, so this helper cannot send a reference of 0.
  if (referenceArg) {
    wire::Variant* v = f.mutable_invoke()->add_args();
    v->set_vt(VT_DISPATCH);
    v->set_reference(referenceArg);
  }
  return f;
}

TEST(LocalRpc, AReferenceResolvesOnlyOnItsConnection) {
  ServerProcess server;
  CComPtr<IDispatch> a = Activate();
  CComPtr<IDispatch> b = Activate();
  ASSERT_TRUE(a && b);
  _variant_t childOfA;
  ASSERT_EQ(Call(a, "Child", {}, &childOfA), S_OK);
  _variant_t result;
  EXPECT_EQ(Call(b, "Echo", {childOfA}, &result), E_INVALIDARG) << "the client refuses it";

  // The server refuses it too: ids name objects of one connection only.
  RawClient raw;
  // Dispids in the frames below are TestObject's: 4 is Child, 5 is Alive and 6 is Echo.
  ASSERT_EQ(raw.Call(Hello()), S_OK);
  wire::Reply reply;
  ASSERT_EQ(raw.Call(ActivateFrame(), &reply), S_OK);
  const std::uint64_t root = reply.result().reference();
  ASSERT_EQ(raw.Call(InvokeFrame(root, 4), &reply), S_OK);
  const std::uint64_t child = reply.result().reference();
  EXPECT_EQ(raw.Call(InvokeFrame(root, 6, child)), S_OK);
  // An id this connection was never given is refused both as an argument and, in the next call, as
  // the target.
  EXPECT_EQ(raw.Call(InvokeFrame(root, 6, child + 100)), E_INVALIDARG);
  EXPECT_EQ(raw.Call(InvokeFrame(child + 100, 5)), E_INVALIDARG);
  wire::Frame release;
  release.mutable_release()->add_objects(child);
  // Sent without reading a reply, as a release gets none; the next reply belongs to the call that
  // follows.
  raw.Send(release);
  EXPECT_EQ(raw.Call(InvokeFrame(child, 5)), E_INVALIDARG) << "released";
}

TEST(LocalRpc, MalformedStreamsAreAnsweredAndClosed) {
  ServerProcess server;
  CComPtr<IDispatch> object = Activate();
  ASSERT_TRUE(object);
  {
    RawClient raw;
    // The object id does not matter, as the server refuses the frame for coming before Hello.
    EXPECT_EQ(raw.Call(InvokeFrame(1, 5)), RPC_E_INVALID_DATA) << "no hello";
    EXPECT_EQ(raw.Next(), S_FALSE);
  }
  {
    RawClient raw;
    // The length is sent with the highest byte first, so this announces 2147483647 bytes. The
    // refusal comes from the header alone, as no body follows.
    raw.SendBytes(std::string{'\x7f', '\xff', '\xff', '\xff'});
    EXPECT_EQ(raw.Next(), RPC_E_INVALID_HEADER);
    EXPECT_EQ(raw.Next(), S_FALSE);
  }
  {
    RawClient raw;
    // The header is valid and announces the three bytes that follow, but they do not parse as a
    // frame; hence invalid data, not an invalid header.
    raw.SendBytes(std::string{0, 0, 0, 3} + "\xff\xff\xff");
    EXPECT_EQ(raw.Next(), RPC_E_INVALID_DATA);
  }
  {
    // Half a frame, then silence: other callers are still served.
    RawClient raw;
    // Announces 256 bytes and sends 3, which leaves the server waiting for the rest on this
    // connection while object is served on another.
    raw.SendBytes(std::string{0, 0, 1, 0} + "abc");
    EXPECT_EQ(Alive(object), 1);
  }
  EXPECT_EQ(Alive(object), 1);
}

// A member's process (uid 65534, the socket's group as its only
// supplementary group) that opens connections and says Hello on each, then
// holds them until Release: Answers() are the Hello's results, in order.
class MemberHolding {
 public:
  // Returns after the child has made all its attempts, so Answers is complete from the start. If a
  // pipe cannot be made, the list stays empty.
  MemberHolding(gid_t group, int connections) {
    int answers[2], go[2];
    if (::pipe(answers) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(answers[0]);
      ::close(go[1]);
      // The user id changes last, because the group calls need the rights it gives up.
      if (::setgroups(1, &group) != 0 || ::setgid(qm::testing::kNoGroup) != 0 ||
          ::setuid(qm::testing::kNobody) != 0)
        ::_exit(2);
      // Keeps the refused connections too, so that none closes before the release.
      std::vector<std::unique_ptr<RawClient>> held;
      for (int i = 0; i < connections; ++i) {
        held.push_back(std::make_unique<RawClient>());
        const std::int32_t hr = held.back()->Greet();
        if (::write(answers[1], &hr, sizeof hr) != sizeof hr) ::_exit(3);
      }
      ::close(answers[1]);
      char byte = 0;
      // Returns 0 when the parent closes its end of the pipe; no byte is ever sent.
      [[maybe_unused]] ssize_t n = ::read(go[0], &byte, 1);  // until released
      ::_exit(0);
    }
    ::close(answers[1]);
    ::close(go[0]);
    go_ = go[1];
    // The answers are read until end of file, which comes when the child closes its end. The
    // parent had to close its own copy of that end first, or the read would wait for ever.
    std::int32_t hr = 0;
    while (::read(answers[0], &hr, sizeof hr) == sizeof hr) answers_.push_back(hr);
    ::close(answers[0]);
  }
  ~MemberHolding() { Release(); }
  const std::vector<std::int32_t>& Answers() const { return answers_; }
  // Ends the process: its connections close.
  void Release() {
    // Closing the pipe wakes the child, and waiting for its exit makes sure that its sockets are
    // closed on return. A second call does nothing, so the destructor may follow an explicit
    // release.
    if (go_ >= 0) ::close(go_);
    go_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  std::vector<std::int32_t> answers_;
};

// Counts the entries of the process's fd folder under /proc; if the folder cannot be read, the
// count is 0.
std::size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

TEST(LocalRpc, ConnectionsAreBoundedInAllPerAccountAndUntilTheHello) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a member";
  // The limits are set before the server is forked, because the child takes its environment from
  // this process.
  qm::testing::ScopedEnv all("QUILLMARCH_RPC_CONNECTIONS", "7");
  qm::testing::ScopedEnv perUser("QUILLMARCH_RPC_USER_CONNECTIONS", "4");
  qm::testing::ScopedEnv hello("QUILLMARCH_RPC_HELLO_MS", "700");
  ServerProcess server;
  CComPtr<IDispatch> object = Activate();
  ASSERT_TRUE(object);
  struct stat socket {};
  ASSERT_EQ(::stat(LocalSocketPath(kAppId).c_str(), &socket), 0);
  // Taken with the connection of object open, so that one belongs to the baseline.
  const std::size_t idle = OpenDescriptors(server.Pid());

  // One member gets its share and no more; the others still get in.
  MemberHolding member(socket.st_gid, 6);
  const HRESULT busy = RPC_S_SERVER_TOO_BUSY_HR;
  // Six attempts against a share of four: the first four are accepted and the last two are told
  // that the server is busy.
  EXPECT_EQ(member.Answers(), (std::vector<std::int32_t>{S_OK, S_OK, S_OK, S_OK, busy, busy}));
  EXPECT_EQ(Alive(object), 1) << "a connection held before is served";
  {
    RawClient second, third;
    EXPECT_EQ(second.Greet(), S_OK);
    EXPECT_EQ(third.Greet(), S_OK);
    RawClient over;
    // One connection of object, four of the member and the two above make 7. This would be the
    // fourth for the test's own account, which its share of 4 allows, so it is the total that
    // refuses it.
    EXPECT_EQ(over.Greet(), busy) << "7 in all, whoever asks";
  }

  // A member's process that ends gives its places back at once.
  EXPECT_GE(OpenDescriptors(server.Pid()), idle + 4);
  member.Release();
  std::size_t open = 0;
  // Polls for up to about a second, since the server closes its side some time after the process
  // has ended.
  for (int i = 0; i < 100 && (open = OpenDescriptors(server.Pid())) > idle; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Back at the baseline: neither the accepted nor the refused connections have left a descriptor
  // open.
  EXPECT_EQ(open, idle);
  // A full share is granted again, so the count kept for the account went down as well.
  MemberHolding again(socket.st_gid, 4);
  EXPECT_EQ(again.Answers(), (std::vector<std::int32_t>{S_OK, S_OK, S_OK, S_OK}));
  again.Release();

  // A connection that says nothing is closed after the Hello time; one that
  // said Hello stays.
  RawClient silent, greeted;
  ASSERT_EQ(greeted.Greet(), S_OK);
  // The 5 s are a generous limit for the 700 ms set above.
  EXPECT_TRUE(qm::test::ClosedWithin(silent.fd(), 5000)) << "silent past the Hello time";
  // Opened together with the silent one, so it has outlived the same period and is watched for 300
  // ms more.
  EXPECT_FALSE(qm::test::ClosedWithin(greeted.fd(), 300));
  EXPECT_EQ(Alive(object), 1);
}

}  // namespace
