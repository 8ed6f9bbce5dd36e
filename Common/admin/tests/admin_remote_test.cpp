// The client against a service object on another computer: the recording
// fake served by a forked process behind the TLS transport, reached by
// address with an account and its password (checked with PAM).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "platform/com/rpc/call_context.h"
#include "platform/com/rpc/local.h"
#include "platform/com/rpc/remote.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "platform/testing/test_pki.h"

#ifdef QM_TEST_PAM_CONFDIR

namespace {

using admin_test::Answer;
using admin_test::FakeServerState;
using admin_test::RecordedCall;
using qm::com::rpc::RemoteSettings;

// The server's certificate names this address; 127.0.0.1 would be this
// computer and go the local way.
constexpr char kServerAddress[] = "127.0.0.2";
constexpr char kPassword[] = "admin-pw-4711-remote";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The fake in a child process behind a remote listener. GetStatus answers
// the child's pid, GetHostName who called ("user|origin").
class RemoteServerProcess {
 public:
  explicit RemoteServerProcess(const RemoteSettings& settings) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(ready[0]);
      auto state = std::make_shared<FakeServerState>();
      state->handlers["GetStatus"] = [](const RecordedCall&) {
        return Answer{S_OK, _variant_t(static_cast<std::int32_t>(::getpid()))};
      };
      state->handlers["GetHostName"] = [](const RecordedCall&) {
        const qm::com::Caller* c = qm::com::CurrentCaller();
        return Answer{S_OK, _variant_t(c ? c->user + "|" + c->origin : std::string("?"))};
      };
      std::unique_ptr<qm::com::rpc::LocalServer> local;
      std::unique_ptr<qm::com::rpc::RemoteServer> remote;
      std::uint16_t port = 0;
      if (SUCCEEDED(qm::com::rpc::LocalServer::Start(
              admin_test::kAdminAppId,
              [state](const std::string&, IDispatch** object) {
                auto* fake = new admin_test::FakeAdmin(state, ++state->objects);
                fake->AddRef();
                *object = fake;
                return S_OK;
              },
              &local)) &&
          qm::com::rpc::RemoteServer::Start(*local, settings, &remote) == S_OK)
        port = remote->Port();
      (void)!::write(ready[1], &port, sizeof port);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    if (::read(ready[0], &m_port, sizeof m_port) != sizeof m_port) m_port = 0;
    ::close(ready[0]);
  }
  ~RemoteServerProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  std::uint16_t port() const { return m_port; }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  std::uint16_t m_port = 0;
};

class AdminOverTls : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(m_pki.MakeAuthority("ca"));
    ASSERT_NO_FATAL_FAILURE(m_pki.MakeCertificate("server", "/O=Test/CN=server",
                                                  std::string("IP:") + kServerAddress, "ca"));
    // The PAM service file in a folder of the test's own, closed to others;
    // the one account, root, with kPassword.
    const std::string service = ReadAll(std::string(QM_TEST_PAM_CONFDIR) + "/quillmarch");
    ASSERT_FALSE(service.empty());
    const std::string pam = qm::testing::TestRoot() + "/pam.d";
    ::mkdir(pam.c_str(), 0700);
    std::ofstream(pam + "/quillmarch", std::ios::trunc) << service;
    ::chmod((pam + "/quillmarch").c_str(), 0600);
    const std::string passdb = m_pki.Path("passdb");
    std::ofstream(passdb, std::ios::trunc) << "root:" << kPassword << ":quillmarch\n";
    ::chmod(passdb.c_str(), 0600);
    ::setenv("PAM_MATRIX_PASSWD", passdb.c_str(), 1);

    RemoteSettings settings;
    settings.port = 0;
    settings.certificate = m_pki.Path("server.pem");
    settings.privateKey = m_pki.Path("server.key");
    settings.caFile = m_pki.Path("ca.pem");
    settings.pamConfDir = pam;
    m_server = std::make_unique<RemoteServerProcess>(settings);
    ASSERT_NE(m_server->port(), 0) << "the server did not start";
    // The client trusts the authority and has no machine certificate.
    qm::registry::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, qm::com::rpc::kRemoteSettingsKey, KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword("Port", m_server->port()), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("CAFile", m_pki.Path("ca.pem")), ERROR_SUCCESS);
  }

  // Every file under the test's folder except the password file itself.
  void ExpectPasswordInNoFile(const std::string& password) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(qm::testing::TestRoot())) {
      if (!entry.is_regular_file() || entry.path() == m_pki.Path("passdb")) continue;
      EXPECT_EQ(ReadAll(entry.path()).find(password), std::string::npos) << entry.path();
    }
  }

  qm::testing::TestPki m_pki;
  std::unique_ptr<RemoteServerProcess> m_server;
};

TEST_F(AdminOverTls, AnAccountWithItsPasswordCallsTheServiceOnAnotherComputer) {
  CIDSAdminConfig client;
  CONNECTINFO info;
  info.machine = kServerAddress;
  info.user = "root";
  info.password = kPassword;
  ASSERT_EQ(client.GetAdminConfig(&info), S_OK);
  EXPECT_EQ(client.GetStatus(), m_server->pid());
  const std::string caller = client.GetHostName();
  EXPECT_EQ(caller.rfind("root|", 0), 0u) << caller;
  EXPECT_NE(caller, "root|local");

  // A wrong password is refused at activation.
  CIDSAdminConfig stranger;
  CONNECTINFO wrong = info;
  wrong.password = "not-the-password-0042";
  EXPECT_EQ(stranger.GetAdminConfig(&wrong), E_ACCESSDENIED);

  ExpectPasswordInNoFile(kPassword);
  ExpectPasswordInNoFile("not-the-password-0042");
}

}  // namespace

#endif  // QM_TEST_PAM_CONFDIR
