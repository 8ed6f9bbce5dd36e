// The service's classes on the COM runtime: a client activates a class of
// the service through its AppID's socket, a thread of the service calls the
// same class in process, and a plain local server ends 5,000 ms after its
// last object was released.
#include "vettor/ComClassObjectHost.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/base/guid.h"
#include "platform/com/dispatch.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/call_context.h"
#include "platform/com/rpc/local.h"
#include "platform/pfdriver/pfdriver.h"
#include "platform/registry/registry.h"

// POSIX leaves this declaration to the program; posix_spawnp below passes the environment on
// through it.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using qm::registry::RegKey;

constexpr CLSID kProbeClsid = {
    0x61B7D2A4, 0x3E58, 0x4C0F, {0x9A, 0x14, 0x7E, 0x25, 0xC3, 0x80, 0x5B, 0xD6}};

// Adds no methods to IDispatch, so clients reach the members by name through the dispatch table.
struct IProbe : IDispatch {
  static constexpr IID iid = {
      0x61B7D2A5, 0x3E58, 0x4C0F, {0x9A, 0x14, 0x7E, 0x25, 0xC3, 0x80, 0x5B, 0xD7}};
  using BaseInterface = IDispatch;
};

// The names and ids a client resolves before Invoke. "*L" goes with the int32 output of get_Mode
// and "*B" with the BSTR output of Caller.
inline constexpr qm::DispatchContract kProbeContract[] = {
    {"Mode", 1, qm::DispatchKind::PropertyGet, "*L", false, qm::Role::Member},
    {"Caller", 2, qm::DispatchKind::Method, "*B", true, qm::Role::Member},
};

// A class of the service: the engine's mode and who calls.
class Probe final : public qm::DispatchObject<Probe, IProbe> {
 public:
  // Keeps a reference, so the engine state must outlive each object made on it.
  explicit Probe(CVettorState& state) : m_state(state) {}
  HRESULT get_Mode(std::int32_t* mode) {
    *mode = m_state.GetSysMode();
    return S_OK;
  }
  // Answers "uid:origin", for example "0:local" for a root client that came through the socket.
  // The impersonation comes first and its failure is returned before the caller is read; the
  // client owns the returned string.
  HRESULT Caller(BSTR* text) {
    const HRESULT hr = CoImpersonateClient();
    if (FAILED(hr)) return hr;
    const qm::com::Caller* caller = qm::com::CurrentCaller();
    *text = qm::AllocBstr(std::to_string(caller->uid) + ":" + caller->origin);
    return S_OK;
  }
  static constexpr auto kDispatchTable = qm::BindContract<Probe>(
      kProbeContract, QM_DISPATCH_GET(Probe, Mode), QM_DISPATCH_METHOD(Probe, Caller));

 private:
  CVettorState& m_state;
};

// Late-bound call without arguments: looks up the id for the name, then invokes it as a property
// or method according to flags. If the name is unknown or the call fails, the result stays empty
// and the comparison in the test reports it.
_variant_t Get(IDispatch* object, const char16_t* name, WORD flags) {
  std::u16string text(name);
  LPOLESTR names[] = {text.data()};
  DISPID id = 0;
  _variant_t result;
  DISPPARAMS none{};
  if (SUCCEEDED(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id)))
    object->Invoke(id, IID_NULL, 0, flags, &none, &result, nullptr, nullptr);
  return result;
}

// Removes the packet-filter table after the test. The outcome is ignored, so a missing table or a
// missing nft program does not fail the test; waitpid reaps the child.
void DropFilterTable() {
  const std::string table = qm::pfdriver::NftablesTableName();
  const char* argv[] = {"nft", "delete", "table", "inet", table.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "nft", nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
    ::waitpid(pid, nullptr, 0);
}

TEST(ComClassObjectHost, APlainLocalServerServesItsClassesAndEndsAfterTheLastRelease) {
  {
    // Written before the server thread starts. The block closes both keys before the server reads
    // them.
    RegKey config;
    ASSERT_EQ(config.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration",
                            KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    ASSERT_EQ(config.SetString("Database", "Database=HostTest"), ERROR_SUCCESS);
    RegKey appId;  // registered, but not as a service
    ASSERT_EQ(appId.Create(HKEY_CLASSES_ROOT, std::string("AppID\\") + CVettor::kAppId,
                           KEY_ALL_ACCESS),
              ERROR_SUCCESS);
  }
  ASSERT_FALSE(ComClassObjectHost::RunsAsService());
  std::vector<bool> bound;
  // The first function makes an object and detaches it, which hands its reference to the caller.
  // The second is told the state when the class is registered and null when it is withdrawn, and
  // bound keeps that sequence.
  VettorClass probe{kProbeClsid,
                    [](CVettorState& state, IDispatch** object) {
                      *object = qm::MakeComObject<Probe>(state).Detach();
                      return S_OK;
                    },
                    [&bound](CVettorState* state) { bound.push_back(state != nullptr); }};
  CVettor vettor(std::make_shared<ComClassObjectHost>(std::vector<VettorClass>{probe}));
  // Set last in the thread, so once it reads true the result and the end time have been written.
  std::atomic<bool> ended{false};
  std::chrono::steady_clock::time_point endedAt;
  HRESULT result = E_FAIL;
  // Run blocks until the server ends, so it needs its own thread while the test acts as the
  // client.
  std::thread service([&] {
    result = vettor.Run();
    endedAt = std::chrono::steady_clock::now();
    ended = true;
  });

  CComPtr<IDispatch> remote;
  HRESULT hr = RPC_S_SERVER_UNAVAILABLE_HR;
  // Allows 600 tries 100 ms apart, about a minute, for the server to come up. Just the unavailable
  // answer is retried; a different error leaves the loop at once and fails the check below.
  for (int i = 0; i < 600 && hr == RPC_S_SERVER_UNAVAILABLE_HR; ++i) {
    hr = qm::com::rpc::ActivateLocal(CVettor::kAppId, qm::GuidToString(kProbeClsid), &remote);
    if (hr == RPC_S_SERVER_UNAVAILABLE_HR) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(Get(remote, u"Mode", DISPATCH_PROPERTYGET).lVal, 2);
  EXPECT_EQ(Get(remote, u"Caller", DISPATCH_METHOD).str(), std::to_string(::geteuid()) + ":local");
  {
    // A thread of the service calls its own class: in process, as the service.
    CComPtr<IDispatch> own;
    // This object is released at the end of the block, which leaves remote as the one that keeps
    // the server running.
    ASSERT_EQ(CoCreateInstance(kProbeClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&own)),
              S_OK);
    EXPECT_EQ(Get(own, u"Caller", DISPATCH_METHOD).str(), std::to_string(::geteuid()) + ":inproc");
  }

  // Held longer than the delayed shutdown: the server stays.
  std::this_thread::sleep_for(5500ms);
  EXPECT_FALSE(ended);
  EXPECT_EQ(Get(remote, u"Mode", DISPATCH_PROPERTYGET).lVal, 2);
  // Releases the last object, which starts the delayed shutdown.
  remote = nullptr;
  const auto released = std::chrono::steady_clock::now();
  // Polls for at most 15 seconds, so a server that does not end fails the test instead of hanging
  // it.
  for (int i = 0; i < 1500 && !ended; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ended);
  service.join();
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(bound, (std::vector<bool>{true, false})) << "bound while registered";
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - released);
  // Slightly under 5,000 because the clock is read after the release, when the delay may already
  // be running.
  EXPECT_GE(after.count(), 4900);
  EXPECT_LT(after.count(), 8000);
  // Called after the service thread was joined, so Run no longer uses the data.
  vettor.FreeData();
  DropFilterTable();
}

}  // namespace
