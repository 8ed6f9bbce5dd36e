// The client against a service object in another process, over the local
// socket: the recording fake served by a forked server that is killed and
// started again between calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "platform/com/rpc/local.h"

namespace {

using admin_test::Answer;
using admin_test::CountOf;
using admin_test::FakeServerState;
using admin_test::LogText;
using admin_test::RecordedCall;

// The fake in a child process. GetStatus answers the child's pid; the
// addresses AddToIPs received (as unsigned numbers) come back as the text
// of GetAllPagingCarriers.
class ServerProcess {
 public:
  ServerProcess() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(ready[0]);
      // This state lives in the child's memory, so the tests cannot inspect its recorded calls and
      // learn what arrived from the members' answers instead.
      auto state = std::make_shared<FakeServerState>();
      auto received = std::make_shared<std::string>();
      state->handlers["GetStatus"] = [](const RecordedCall&) {
        return Answer{S_OK, _variant_t(static_cast<std::int32_t>(::getpid()))};
      };
      // The address travels as a signed 32-bit value: 0xC8010101 arrives as -939458303, and the
      // cast turns it back into 3355508993.
      state->handlers["AddToIPs"] = [received](const RecordedCall& call) {
        *received += std::to_string(static_cast<std::uint32_t>(call.received[0].lVal)) + ";";
        return Answer{};
      };
      state->handlers["GetAllPagingCarriers"] = [received](const RecordedCall&) {
        return Answer{S_OK, _variant_t(*received)};
      };
      std::unique_ptr<qm::com::rpc::LocalServer> server;
      const HRESULT hr = qm::com::rpc::LocalServer::Start(
          admin_test::kAdminAppId,
          [state](const std::string&, IDispatch** object) {
            auto* fake = new admin_test::FakeAdmin(state, ++state->objects);
            fake->AddRef();
            *object = fake;
            return S_OK;
          },
          &server);
      const char byte = SUCCEEDED(hr) ? 'y' : 'n';
      (void)!::write(ready[1], &byte, 1);
      // _exit leaves without running the exit handlers and test code inherited from the parent.
      if (FAILED(hr)) ::_exit(3);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child reports. The parent has closed its own write end, so a child that
    // dies early gives end of file and m_ready stays false instead of the read hanging.
    m_ready = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
  }
  ~ServerProcess() { Kill(); }
  void Kill() {
    // The guard matters because kill with -1 would signal every process it may reach. It also
    // makes the destructor harmless after an explicit Kill.
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }
  bool ready() const { return m_ready; }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  bool m_ready = false;
};

class AdminOverLocalSocket : public admin_test::LoggedTest {
 protected:
  // Destroyed with the fixture, after the test body, so it outlives the server processes declared
  // in the tests.
  CIDSAdminConfig client;
};

TEST_F(AdminOverLocalSocket, AServiceRestartedBetweenTwoCallsCostsOneReconnect) {
  auto first = std::make_unique<ServerProcess>();
  ASSERT_TRUE(first->ready());
  ASSERT_EQ(client.GetAdminConfig(nullptr), S_OK);
  EXPECT_EQ(client.GetStatus(), first->pid());
  // Kill also reaps the child, so the first server is gone before the second starts under the same
  // application id, while the client has not been told.
  first.reset();
  ServerProcess second;
  ASSERT_TRUE(second.ready());
  // The second pid proves that the new process answered, not a remembered value.
  EXPECT_EQ(client.GetStatus(), second.pid());
  EXPECT_EQ(CountOf(LogText(), "Trying to obtain new service instance ..."), 1);
  EXPECT_EQ(CountOf(LogText(), "RM_CHECKSRV_NULL_error"), 0);
}

TEST_F(AdminOverLocalSocket, AServiceThatStaysGoneFailsTheCallAfterOneReconnect) {
  auto server = std::make_unique<ServerProcess>();
  ASSERT_TRUE(server->ready());
  ASSERT_EQ(client.GetAdminConfig(nullptr), S_OK);
  server.reset();
  // The failed call comes back as plain 1; the HRESULT is looked for in the log.
  EXPECT_EQ(client.GetStatus(), 1);
  const std::string log = LogText();
  EXPECT_EQ(CountOf(log, "Trying to obtain new service instance ..."), 1);
  EXPECT_EQ(CountOf(log, "RM_CHECKSRV_NULL_error: throw com_error hr=0x800706ba"), 1);
  EXPECT_EQ(CountOf(log, "error in CIDSAdminConfig::GetStatus, error 0x800706ba "), 1);
}

TEST_F(AdminOverLocalSocket, BlockedAddressesArriveIntactAcrossTheTransport) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(client.GetAdminConfig(nullptr), S_OK);
  std::vector<std::uint32_t> list = {0xC8010101u /* 200.1.1.1 */, 0x0A000001u, 0xFFFFFFFEu};
  EXPECT_EQ(client.AddToBlocked(list, 0, 1), S_OK);
  // The expected order is ascending as unsigned numbers, not list order: 0x0A000001 is second in
  // the list but comes first as 167772161. A signed sort would put 0xC8010101 first.
  EXPECT_EQ(client.GetAllPagingCarriers(), "167772161;3355508993;4294967294;");
}

}  // namespace
