/*
 * Checks the thread that runs RunMessageLoop, the work posted to it and the end of a server's
 * life. Other threads hand work over with PostToApartment, the loop runs it in order, and PostQuit
 * ends the loop. A server in a child process uses the same quit from its idle callback. The last
 * test stops a server from inside the apartment, where a wait in the wrong place would hang the
 * test.
 */
#include "platform/com/rpc/apartment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/local.h"
#include "platform/com/rpc/serve.h"
#include "platform/com/rpc/tests/answer_object.h"
#include "platform/com/rpc/tests/rpc_test_support.h"

namespace {

using namespace std::chrono_literals;
using qm::com::rpc::PostQuit;
using qm::com::rpc::PostToApartment;
using qm::com::rpc::RunMessageLoop;

constexpr char kAppId[] = "QmApartmentTest";
constexpr CLSID kClsid = {
    0x2A6C0E13, 0x5B7D, 0x4F90, {0x81, 0x3E, 0x6C, 0x0A, 0x9D, 0x22, 0xF1, 0x45}};

TEST(Apartment, InitializationPerThreadAndSecurityOnce) {
  // Security can be set only by a thread that has initialized COM, so the same call succeeds
  // further down.
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 2, 3, nullptr, 0, nullptr),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 2, 3, nullptr, 0, nullptr), S_OK);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 2, 3, nullptr, 0, nullptr), S_OK)
      << "a second call";
  // The mode belongs to the thread: this one may choose multithreaded while the test's thread is
  // apartment threaded.
  std::thread other([] { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); });
  other.join();
  // S_OK and S_FALSE each count as an initialization and the refused mode change does not, so two
  // calls are needed to leave the apartment.
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "left the apartment";
  CoUninitialize();
}

TEST(Apartment, TheLoopRunsPostedWorkInOrderUntilAQuit) {
  // A quit is kept until a loop takes it, and that loop uses it up: the second loop below still
  // runs its work.
  PostQuit();
  EXPECT_EQ(RunMessageLoop(), S_OK) << "a quit posted before the loop ends it at once";

  std::vector<int> ran;
  std::atomic<bool> onLoop{true};
  for (int i = 0; i < 5; ++i)
    PostToApartment([&ran, &onLoop, i] {
      // The vector needs no lock because only the loop's thread writes it, and the test reads it
      // after the loop has ended.
      ran.push_back(i);
      onLoop = onLoop && qm::com::rpc::OnApartmentThread();
    });
  std::thread poster([] {
    // Gives the test's thread time to enter its loop, so that the second loop is the one refused.
    // The quit is posted as work, behind the five numbers, so they run first.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(RunMessageLoop(), RPC_E_CHANGED_MODE) << "one loop at a time";
    PostToApartment([] { PostQuit(); });
  });
  EXPECT_FALSE(qm::com::rpc::OnApartmentThread());
  EXPECT_EQ(RunMessageLoop(), S_OK);
  poster.join();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(onLoop);
}

// A plain local server: the loop ends once no object has been handed out
// for the idle time, counted from the last release.
TEST(Apartment, ThePlainLocalServerEndsAnIdleTimeAfterItsLastObject) {
  constexpr auto kIdle = 300ms;
  qm::test::ChildServer server([](const std::function<void()>& ready) {
    CoInitialize(nullptr);
    DWORD cookie = 0;
    CoRegisterClassObject(kClsid, qm::MakeComObject<qm::test::AnswerFactory>(5),
                          CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    std::unique_ptr<qm::com::rpc::LocalServer> listening;
    if (FAILED(qm::com::rpc::LocalServer::Start(kAppId, qm::com::rpc::RegisteredClassFactory(),
                                                &listening)))
      ::_exit(4);
    qm::com::rpc::SetIdleCallback(kIdle, [] { PostQuit(); });
    ready();
    RunMessageLoop();
    CoRevokeClassObject(cookie);
    ::_exit(0);
  });
  ASSERT_TRUE(server.Ready());
  CComPtr<IDispatch> object, second;
  ASSERT_EQ(qm::com::rpc::ActivateLocal(kAppId, qm::GuidToString(kClsid), &object), S_OK);
  ASSERT_EQ(qm::com::rpc::ActivateLocal(kAppId, qm::GuidToString(kClsid), &second), S_OK);
  second = nullptr;
  // 600 ms pass, twice the idle time, after one of the two objects was released; the other must
  // keep the server alive.
  std::this_thread::sleep_for(kIdle * 2);
  _variant_t answer;
  ASSERT_EQ(qm::test::CallByName(object, "Answer", {}, &answer), S_OK) << "an object is alive";
  EXPECT_EQ(answer.lVal, 5);
  EXPECT_FALSE(server.Exited());

  object = nullptr;
  const auto released = std::chrono::steady_clock::now();
  bool exited = false;
  // Polls for up to 10 s, so a server that never ends fails the test instead of blocking it.
  while (!exited && std::chrono::steady_clock::now() - released < 10s) {
    std::this_thread::sleep_for(10ms);
    exited = server.Exited();
  }
  ASSERT_TRUE(exited);
  // The server must not have ended early either: at least 300 ms lie between the last release and
  // its exit.
  EXPECT_GE(std::chrono::steady_clock::now() - released, kIdle);
}

}  // namespace

namespace {

// The last server of the process stops (and with it the runtime's loop
// thread) from a thread that holds the apartment: the stop must not wait
// for a loop that waits for that apartment.
TEST(Apartment, TheLastServerStopsWhileItsStopperHoldsTheApartment) {
  // Later rounds also show that a server can be started again after the last one has stopped.
  for (int round = 0; round < 3; ++round) {
    std::unique_ptr<qm::com::rpc::LocalServer> server;
    ASSERT_EQ(qm::com::rpc::LocalServer::Start("QmApartmentStop", nullptr, &server), S_OK);
    std::this_thread::sleep_for(30ms);  // the loop thread waits in poll
    PostToApartment([] {});             // and wakes up for this
    qm::com::rpc::ApartmentEntry inside(std::chrono::milliseconds::max());
    // The entry above is still in scope, so the stop runs while this thread holds the apartment
    // and the posted work may be waiting for it.
    server.reset();
  }
}

}  // namespace
