/*
 * Exercises remote activation and calls end to end: a server runs in a forked child, and the test
 * process reaches it over loopback with TLS, logging in by password or by machine certificate. The
 * fixture makes the certificates and the PAM folder, starts the server, and then writes the
 * client's registry settings, because the port is known only once the child has reported it. From
 * there a test goes through ActivateOn to get a proxy and through Call to use it, and the server's
 * object answers with what the server saw. Client settings are shared by the whole process and
 * read at each activation, so a test that needs others writes them first. Server-side refusals,
 * connection limits and cleanup after a killed peer are checked the same way, partly with raw
 * sockets.
 */
#include "platform/com/rpc/remote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/machine_names.h"
#include "platform/base/text.h"
#include "platform/com/rpc/activation_ex.h"
#include "platform/com/rpc/call_context.h"
#include "platform/com/rpc/local.h"
#include "platform/com/rpc/tests/answer_object.h"
#include "platform/com/rpc/tests/rpc_test_support.h"
#include "platform/com/rpc/wire.h"
#include "platform/registry/registry.h"
#include "platform/testing/loopback_port.h"
#include "platform/testing/test_env.h"
#include "platform/testing/test_pki.h"

namespace {

// Gives the role the spelling that the expected caller texts use. A role other than admin or
// member reads as "none".
const char* RoleText(qm::Role role) {
  switch (role) {
    case qm::Role::Admin: return "admin";
    case qm::Role::Member: return "member";
    default: return "none";
  }
}

using namespace qm::com::rpc;
using Clock = std::chrono::steady_clock;

// The default app id of the child server; the plaintext test also puts it in its hand-made Hello.
constexpr char kAppId[] = "QmRemoteTest";
constexpr CLSID kClsid = {
    0x5B1E4C70, 0x2A9D, 0x4E63, {0x8F, 0x11, 0x6C, 0x3A, 0xD2, 0x90, 0x4B, 0x17}};
// The server's certificate names this address; other 127/8 addresses reach
// the same server under a name the certificate does not hold. (127.0.0.1
// would be this computer and go the local way.)
constexpr char kServerAddress[] = "127.0.0.2";
constexpr char kOtherAddress[] = "127.0.0.3";
constexpr char kPassword[] = "pw-for-the-tests-0815";

// Each process has its own copy after a fork. The server creates its objects in the child, so only
// the child's count moves, and a test can read it only by calling "Alive".
std::atomic<int> g_alive{0};

// The server's object: "Sub"(a, b) = a - b, "Caller" describes the caller
// of the call, "Alive" counts the objects of the server.
class RemoteObject final : public qm::ComObject<IDispatch> {
 public:
  RemoteObject() { ++g_alive; }
  ~RemoteObject() override { --g_alive; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // A name's id is its place in kNames plus one, so "Sub" is 1, "Caller" 2 and "Alive" 3, the
  // numbers Invoke tests for. Case does not matter. An unknown name gets -1 and the loop goes on,
  // so the remaining names are still resolved although the call as a whole fails.
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    static const char* const kNames[] = {"Sub", "Caller", "Alive"};
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
      ids[i] = -1;
      for (int k = 0; k < 3; ++k)
        if (qm::EqualsNoCase(qm::Utf16ToUtf8(names[i]), kNames[k])) ids[i] = k + 1;
      if (ids[i] == -1) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* dp, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    _variant_t out;
    if (id == 1) {
      // Automation passes arguments last first: for Sub(10, "3") rgvarg[0] holds "3" and rgvarg[1]
      // holds 10. Taking a from index 1 and b from index 0 gives 10 - 3 = 7; swapped indexes would
      // give -7. The conversion to VT_I4 lets a number sent as text take part too.
      if (dp->cArgs != 2) return DISP_E_BADPARAMCOUNT;
      _variant_t a, b;
      if (FAILED(VariantChangeType(&a, &dp->rgvarg[1], 0, VT_I4)) ||
          FAILED(VariantChangeType(&b, &dp->rgvarg[0], 0, VT_I4)))
        return DISP_E_TYPEMISMATCH;
      out = _variant_t(static_cast<std::int32_t>(a.lVal - b.lVal));
    } else if (id == 2) {
      // The caller belongs to the call being served, so it must be asked for here, inside Invoke.
      // Without one there is nothing to describe and the call fails.
      const qm::com::Caller* c = qm::com::CurrentCaller();
      if (!c) return E_UNEXPECTED;
      // Tells whether the caller's own group is in its group list, which shows that the groups of
      // a real account were looked up.
      const bool inOwnGroup = std::find(c->groups.begin(), c->groups.end(), c->gid) != c->groups.end();
      // The fields are joined with "|" in the order user, uid, origin, role, groups; the regular
      // expressions in the tests depend on that order. The uid is made signed so that a caller
      // without an account shows as -1 and not as a huge number.
      out = _variant_t(c->user + "|" + std::to_string(static_cast<std::int32_t>(c->uid)) + "|" +
                       c->origin + "|" + RoleText(c->role) + "|" + (inOwnGroup ? "grouped" : "nogroups"));
    } else if (id == 3) {
      out = _variant_t(static_cast<std::int32_t>(g_alive.load()));
    } else {
      return DISP_E_MEMBERNOTFOUND;
    }
    // Detach hands the value to the caller's VARIANT. Without it the destructor of out would clear
    // a string that the caller still points to.
    if (result) *result = out.Detach();
    return S_OK;
  }
};

using qm::testing::TestPki;

// The stream is a temporary, so the file is flushed and closed before the function returns. A
// chmod or a server start right after it finds the whole text.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// The server, in a child process: a local server with its remote listener
// on a port of its own choice.
class RemoteServerProcess {
 public:
  // Starts the child and waits until it reports its port through a pipe. The port stays 0 when the
  // pipe, the fork or either server start fails, so tests check port() before they go on.
  explicit RemoteServerProcess(const RemoteSettings& settings, const char* appId = kAppId) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // Both servers live in this block, which the child never leaves, so they keep serving until
      // the process is killed.
      std::unique_ptr<LocalServer> local;
      std::unique_ptr<RemoteServer> remote;
      std::uint16_t port = 0;
      // The remote server attaches to the local one, so the local one starts first. Its own start
      // is compared with S_OK and not tested with SUCCEEDED, because S_FALSE also counts as
      // success but means that nothing listens.
      if (SUCCEEDED(LocalServer::Start(
              appId,
              [](const std::string&, IDispatch** object) {
                *object = new RemoteObject;
                (*object)->AddRef();
                return S_OK;
              },
              &local)) &&
          RemoteServer::Start(*local, settings, &remote) == S_OK)
        port = remote->Port();
      // Written on failure as well, then with port 0, so that the parent does not wait in vain.
      [[maybe_unused]] ssize_t n = ::write(ready[1], &port, sizeof port);
      // Since pause returns after a handled signal, it is called in a loop. Leaving it would let
      // the child run on into the parent's test code.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // Blocks until the child has its port. The parent has closed its own writing end by now, so a
    // child that dies early ends the read with too few bytes, which counts as port 0.
    if (::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ready[0]);
  }
  ~RemoteServerProcess() { Kill(); }
  // SIGKILL gives the server no chance to say goodbye, so clients see their connections break. The
  // wait makes sure the process is gone on return.
  void Kill() {
    // The guard matters after a failed fork too: kill with a pid of -1 would signal every process
    // this one may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // Makes a second call do nothing, as when the destructor runs after a test has already
      // killed the server.
      pid_ = -1;
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The client's side of the settings (this process reads them at each
// activation). Empty texts remove the value.
void SetClientSettings(std::uint16_t port, const std::string& caFile,
                       const std::string& certificate, const std::string& privateKey,
                       DWORD connectTimeout = 5000) {
  // A failed ASSERT only leaves this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop their own test as well.
  qm::registry::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kRemoteSettingsKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("Port", port), ERROR_SUCCESS);
  // In milliseconds; tests that measure the wait pass a shorter bound than the default of 5000.
  ASSERT_EQ(key.SetDword("ConnectTimeout", connectTimeout), ERROR_SUCCESS);
  const std::pair<const char*, const std::string*> texts[] = {
      {"CAFile", &caFile}, {"Certificate", &certificate}, {"PrivateKey", &privateKey}};
  for (const auto& [name, value] : texts) {
    // Deleting matters because the key outlives a single activation: a machine certificate set for
    // one case would otherwise still be presented in the next. The result is not checked, as the
    // value may not have been there.
    if (value->empty())
      key.DeleteValue(name);
    else
      ASSERT_EQ(key.SetString(name, *value), ERROR_SUCCESS);
  }
}

// Activates the test class on machine as user (null: no identity).
HRESULT ActivateOn(const std::string& machine, const char* user, const char* password,
                   CComPtr<IDispatch>& object, DWORD context = CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER) {
  // The COM structures below only point into these strings, so the strings must stay alive until
  // CoCreateInstanceEx has returned. Lengths are counted in UTF-16 units, not bytes.
  std::u16string name = qm::Utf8ToUtf16(machine);
  std::u16string userText = qm::Utf8ToUtf16(user ? user : "");
  std::u16string passwordText = qm::Utf8ToUtf16(password ? password : "");
  // A domain is sent along, yet the tests expect the login to succeed and the caller to be the
  // plain account.
  std::u16string domain = u"IGNORED";
  COAUTHIDENTITY identity{userText.data(), static_cast<ULONG>(userText.size()), domain.data(),
                          static_cast<ULONG>(domain.size()), passwordText.data(),
                          static_cast<ULONG>(passwordText.size()),
                          SEC_WINNT_AUTH_IDENTITY_UNICODE};
  // A null user leaves the identity pointer null, while an empty user still sends an identity with
  // a user of length 0. The refusal table uses both forms.
  COAUTHINFO auth{RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                  RPC_C_IMP_LEVEL_IMPERSONATE, user ? &identity : nullptr, EOAC_NONE};
  COSERVERINFO server{0, name.data(), &auth, 0};
  MULTI_QI qi{&IID_IDispatch, nullptr, S_OK};
  const HRESULT hr = CoCreateInstanceEx(kClsid, nullptr, context, &server, 1, &qi);
  // With one interface asked for, its own result must agree with that of the whole call. Attach
  // takes over the reference that came back in qi without adding another; on failure object is
  // left as it was passed in.
  if (SUCCEEDED(hr)) {
    EXPECT_EQ(qi.hr, S_OK);
    object.Attach(static_cast<IDispatch*>(qi.pItf));
  } else {
    EXPECT_EQ(qi.pItf, nullptr);
    EXPECT_EQ(qi.hr, hr);
  }
  return hr;
}

// Calls a method by name the way a script client would: it looks up the id first and then invokes
// it. Arguments are given in reading order; a name that cannot be resolved returns its error
// without an Invoke.
HRESULT Call(IDispatch* object, const char* name, std::vector<_variant_t> args, _variant_t* result) {
  std::u16string wide = qm::Utf8ToUtf16(name);
  LPOLESTR names[] = {wide.data()};
  DISPID id = 0;
  HRESULT hr = object->GetIDsOfNames(GUID_NULL, names, 1, 0, &id);
  if (FAILED(hr)) return hr;
  // Reversed because DISPPARAMS wants the last argument first. These are flat copies: args still
  // owns any strings in them and lives until the call is over, so the copies must not be cleared.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS dp{reversed.empty() ? nullptr : reversed.data(), nullptr,
                static_cast<UINT>(reversed.size()), 0};
  return object->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &dp, result, nullptr, nullptr);
}

// Returns "?" when the answer is not text, so that the comparison in the test fails with a
// readable value.
std::string CallerOf(IDispatch* object) {
  _variant_t text;
  EXPECT_EQ(Call(object, "Caller", {}, &text), S_OK);
  return text.vt == VT_BSTR ? text.str() : std::string("?");
}

// Authority "ca" with the server's certificate (for kServerAddress), two
// machine certificates, and a second authority "other" nobody trusts with a
// certificate of its own. Passwords: root with kPassword, via pam_matrix.
class RemoteRpc : public ::testing::Test {
 protected:
  // The order counts: certificates, PAM folder and environment must be in place before the fork,
  // since the child inherits its environment at that moment, and the client settings come last
  // because they need the server's port.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(pki_.MakeAuthority("ca"));
    ASSERT_NO_FATAL_FAILURE(pki_.MakeAuthority("other"));
    ASSERT_NO_FATAL_FAILURE(
        pki_.MakeCertificate("server", "/O=Test/CN=server", std::string("IP:") + kServerAddress, "ca"));
    ASSERT_NO_FATAL_FAILURE(pki_.MakeCertificate("tray", "/O=Test/CN=tray1", "", "ca"));
    ASSERT_NO_FATAL_FAILURE(pki_.MakeCertificate("console", "/O=Test/CN=console1", "", "ca"));
    ASSERT_NO_FATAL_FAILURE(pki_.MakeCertificate("kiosk", "/O=Test/CN=kiosk", "", "ca"));
    // Has the same subject as "tray" but another issuer, so a refusal of it can only come from the
    // authority and not from the name.
    ASSERT_NO_FATAL_FAILURE(pki_.MakeCertificate("stranger", "/O=Test/CN=tray1", "", "other"));
    // Likewise a twin of the real server certificate in subject and address; only the authority
    // differs.
    ASSERT_NO_FATAL_FAILURE(pki_.MakeCertificate("fake-server", "/O=Test/CN=server",
                                                 std::string("IP:") + kServerAddress, "other"));
    // The PAM service file, in a folder of this test's own closed to others.
    std::ifstream source(std::string(QM_TEST_PAM_CONFDIR) + "/quillmarch");
    const std::string service((std::istreambuf_iterator<char>(source)), {});
    // A source file that cannot be opened reads as empty text, and the setup stops here instead of
    // failing later as a puzzling login error.
    ASSERT_FALSE(service.empty());
    ::mkdir(PamFolder().c_str(), 0700);
    ::chmod(PamFolder().c_str(), 0700);
    // The folder may exist already, and mkdir filters its mode through the umask, so the chmod
    // before this line sets the exact mode before the service file goes in.
    WriteFile(PamFolder() + "/quillmarch", service);
    ::chmod((PamFolder() + "/quillmarch").c_str(), 0600);
    // One line per login, as user:password:service; the service must match the name of the file in
    // the PAM folder. The variable that points pam_matrix here is set before the server is forked.
    const std::string passdb = pki_.Path("passdb");
    WriteFile(passdb, std::string("root:") + kPassword + ":quillmarch\n");
    ::chmod(passdb.c_str(), 0600);
    ::setenv("PAM_MATRIX_PASSWD", passdb.c_str(), 1);

    server_ = std::make_unique<RemoteServerProcess>(ServerSettings());
    ASSERT_NE(server_->port(), 0) << "the server did not start";
    port_ = server_->port();
    // The client trusts the authority and has no machine certificate.
    ASSERT_NO_FATAL_FAILURE(SetClientSettings(port_, pki_.Path("ca.pem"), "", ""));
  }

  // Used both for writing the service file and for the server's settings, so the two cannot drift
  // apart.
  std::string PamFolder() const { return qm::testing::TestRoot() + "/pam.d"; }

  // The settings of a server that starts and accepts logins. Tests of a refusal change one field
  // of a fresh copy, so that only this field can explain the result.
  RemoteSettings ServerSettings() const {
    RemoteSettings s;
    s.port = 0;
    s.certificate = pki_.Path("server.pem");
    s.privateKey = pki_.Path("server.key");
    s.caFile = pki_.Path("ca.pem");
    s.pamConfDir = PamFolder();
    // Role keys name the last part of the subject first: a certificate made with
    // "/O=Test/CN=console1" is listed as "CN=console1,O=Test". "tray1" is left out on purpose to
    // show the role of an unlisted certificate.
    s.certificateRoles = {{"CN=console1,O=Test", "admin"}, {"CN=kiosk,O=Test", "none"}};
    return s;
  }

  // Changes only the client's certificate and key; the port and the trusted authority stay those
  // of the fixture's server.
  void UseMachineCertificate(const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(SetClientSettings(port_, pki_.Path("ca.pem"), pki_.Path(name + ".pem"),
                                              pki_.Path(name + ".key")));
  }

  // Members are destroyed in reverse order, so the server process is killed before pki_ goes.
  TestPki pki_;
  std::unique_ptr<RemoteServerProcess> server_;
  std::uint16_t port_ = 0;
};

// Follows one client through its whole life: login, calls, a second object with several
// interfaces, the release of that object and the loss of the server.
TEST_F(RemoteRpc, RightPasswordCallsRoundTripAsThatAccount) {
  CComPtr<IDispatch> object;
  ASSERT_EQ(ActivateOn(kServerAddress, "root", kPassword, object), S_OK);
  _variant_t result;
  // The second argument is text on purpose: it must arrive as a string and be converted by the
  // server's object.
  ASSERT_EQ(Call(object, "Sub", {_variant_t(10), _variant_t("3")}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 7);
  // The account's uid and groups, the client's address, the role of root.
  EXPECT_THAT(CallerOf(object), ::testing::MatchesRegex("root\\|0\\|127\\.0\\.0\\.[0-9]+\\|admin\\|grouped"));
  EXPECT_EQ(CoSetProxyBlanket(object, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                              RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                              EOAC_NONE),
            S_OK);

  // Several interfaces at once: the ones the object answers, and the others.
  std::u16string name = qm::Utf8ToUtf16(kServerAddress);
  std::u16string user = u"root";
  std::u16string password = qm::Utf8ToUtf16(kPassword);
  // The 4 is the length of "root". This identity has no domain, unlike the one ActivateOn builds.
  COAUTHIDENTITY identity{user.data(), 4, nullptr, 0, password.data(),
                          static_cast<ULONG>(password.size()), SEC_WINNT_AUTH_IDENTITY_UNICODE};
  COAUTHINFO auth{RPC_C_AUTHN_WINNT, 0, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                  RPC_C_IMP_LEVEL_IMPERSONATE, &identity, EOAC_NONE};
  COSERVERINFO server{0, name.data(), &auth, 0};
  MULTI_QI qi[3] = {{&IID_IUnknown, nullptr, S_OK},
                    {&IID_IClassFactory, nullptr, S_OK},
                    {&IID_IDispatch, nullptr, S_OK}};
  // CO_S_NOTALLINTERFACES is a success code: the object exists and each entry of qi must be looked
  // at for itself. The entry that was refused holds no pointer, so only the other two are released
  // below.
  ASSERT_EQ(CoCreateInstanceEx(kClsid, nullptr, CLSCTX_REMOTE_SERVER, &server, 3, qi),
            CO_S_NOTALLINTERFACES);
  EXPECT_EQ(qi[0].hr, S_OK);
  EXPECT_EQ(qi[1].hr, E_NOINTERFACE);
  EXPECT_EQ(qi[1].pItf, nullptr);
  EXPECT_EQ(qi[2].hr, S_OK);
  _variant_t alive;
  // The cast holds because this entry was asked for as IID_IDispatch.
  ASSERT_EQ(Call(static_cast<IDispatch*>(qi[2].pItf), "Alive", {}, &alive), S_OK);
  // One object from ActivateOn and one from the call above; the two interfaces in qi belong to the
  // same object.
  EXPECT_EQ(alive.lVal, 2);
  qi[0].pItf->Release();
  qi[2].pItf->Release();  // the second object goes (its release needs no answer)
  // The server learns of the release some time after Release has returned, so the count is polled
  // for about 2 seconds (200 times 10 ms) and not read once.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(Call(object, "Alive", {}, &alive), S_OK);
    if (alive.lVal == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(alive.lVal, 1);

  // The server goes: the proxy answers "unavailable" from then on.
  server_->Kill();
  // Called twice because the first call may be the one that discovers the broken connection, while
  // the second meets a proxy that already knows.
  EXPECT_EQ(Call(object, "Sub", {_variant_t(1), _variant_t(1)}, &result), RPC_S_SERVER_UNAVAILABLE_HR);
  EXPECT_EQ(Call(object, "Sub", {_variant_t(1), _variant_t(1)}, &result), RPC_S_SERVER_UNAVAILABLE_HR);
}

TEST_F(RemoteRpc, RefusedCallersGetTheirCodes) {
  struct Case {
    const char* what;
    const char* machine;
    const char* user;  // null: no identity
    const char* password;
    const char* machineCertificate;  // "": none
    const char* trusted;             // the client's authority
    HRESULT expected;
  };
  // Each row departs from a working login in what its text names, and the expected code tells who
  // refused: E_ACCESSDENIED is the server's answer, the CERT_E codes come from the client's check
  // of the server's certificate.
  const Case cases[] = {
      {"wrong password", kServerAddress, "root", "not-the-password", "", "ca", E_ACCESSDENIED},
      {"empty password", kServerAddress, "root", "", "", "ca", E_ACCESSDENIED},
      {"unknown account", kServerAddress, "nobody-here-xyz", kPassword, "", "ca", E_ACCESSDENIED},
      {"no user, no machine certificate", kServerAddress, nullptr, nullptr, "", "ca",
       E_ACCESSDENIED},
      {"password without user", kServerAddress, "", kPassword, "", "ca", E_ACCESSDENIED},
      {"no user, untrusted machine certificate", kServerAddress, nullptr, nullptr, "stranger",
       "ca", E_ACCESSDENIED},
      {"no user, certificate mapped to no role", kServerAddress, nullptr, nullptr, "kiosk", "ca",
       E_ACCESSDENIED},
      {"server certificate from an untrusted authority", kServerAddress, "root", kPassword, "",
       "other", CERT_E_UNTRUSTEDROOT},
      {"server certificate for another name", kOtherAddress, "root", kPassword, "", "ca",
       CERT_E_CN_NO_MATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty name must give an empty path and not ".pem", because SetClientSettings removes the
    // value only for empty text.
    const std::string certificate = *c.machineCertificate ? pki_.Path(std::string(c.machineCertificate) + ".pem") : "";
    const std::string key = *c.machineCertificate ? pki_.Path(std::string(c.machineCertificate) + ".key") : "";
    ASSERT_NO_FATAL_FAILURE(
        SetClientSettings(port_, pki_.Path(std::string(c.trusted) + ".pem"), certificate, key));
    CComPtr<IDispatch> object;
    EXPECT_EQ(ActivateOn(c.machine, c.user, c.password, object), c.expected);
    EXPECT_FALSE(object);
  }
  // A server whose certificate another authority made, for a client
  // trusting only "ca".
  RemoteSettings fake;
  // No PAM folder or authorities are needed: the client turns away during the handshake, before
  // any login.
  fake.port = 0;
  fake.certificate = pki_.Path("fake-server.pem");
  fake.privateKey = pki_.Path("fake-server.key");
  // Has an app id of its own because the fixture's server is still running under the default one.
  RemoteServerProcess impostor(fake, "QmRemoteImpostor");
  ASSERT_NE(impostor.port(), 0);
  ASSERT_NO_FATAL_FAILURE(SetClientSettings(impostor.port(), pki_.Path("ca.pem"), "", ""));
  CComPtr<IDispatch> object;
  EXPECT_EQ(ActivateOn(kServerAddress, "root", kPassword, object), CERT_E_UNTRUSTEDROOT);
}

// The PAM folder setting decides who logs in: a folder others may write
// into is not used (and /etc/pam.d has no "quillmarch" service here, or a
// real one that does not know this password).
TEST_F(RemoteRpc, PamFolderOthersCanWriteIsIgnored) {
  // In each row just one of the two modes is too open, so each check is seen on its own.
  const struct {
    const char* what;
    mode_t folder;
    mode_t file;
  } cases[] = {{"folder writable by the group", 0770, 0600},
               {"folder writable by all", 0777, 0600},
               {"service file writable by all", 0700, 0666}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = qm::testing::TestRoot() + "/pam-open-" + std::to_string(n);
    // Created closed and opened by chmod, because mkdir applies the umask: with a umask of 022, a
    // mode of 0777 would become 0755 and the case would test nothing.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
    std::ifstream source(PamFolder() + "/quillmarch");
    WriteFile(folder + "/quillmarch", std::string((std::istreambuf_iterator<char>(source)), {}));
    ASSERT_EQ(::chmod((folder + "/quillmarch").c_str(), c.file), 0);
    // Apart from the folder these are the settings that work, and the copied service file has the
    // same content, so the modes alone decide.
    RemoteSettings settings = ServerSettings();
    settings.pamConfDir = folder;
    // The number goes up only here, after the folder has used it, so folder and app id of one case
    // share it.
    const std::string appId = "QmRemoteOpenPam" + std::to_string(n++);
    RemoteServerProcess open(settings, appId.c_str());
    // An unusable PAM folder does not keep the server from starting; it shows only when somebody
    // logs in. Certificate files that are too open stop the start itself.
    ASSERT_NE(open.port(), 0);
    ASSERT_NO_FATAL_FAILURE(SetClientSettings(open.port(), pki_.Path("ca.pem"), "", ""));
    CComPtr<IDispatch> object;
    EXPECT_EQ(ActivateOn(kServerAddress, "root", kPassword, object), E_ACCESSDENIED);
  }
  // The same file in the test's closed folder works.
  ASSERT_NO_FATAL_FAILURE(SetClientSettings(port_, pki_.Path("ca.pem"), "", ""));
  CComPtr<IDispatch> object;
  EXPECT_EQ(ActivateOn(kServerAddress, "root", kPassword, object), S_OK);
}

// The certificate, key and authorities decide who may administer the
// machine: files that anyone but root or the service's account could change
// are refused, and nothing listens.
TEST_F(RemoteRpc, CertificateFilesOthersCouldChangeAreRefused) {
  // The remote server needs a local one to attach to. Nothing is activated here, so it gets no
  // factory.
  std::unique_ptr<LocalServer> local;
  ASSERT_EQ(LocalServer::Start("QmRemoteOpenFiles", nullptr, &local), S_OK);
  const struct {
    const char* what;
    // A pointer to member picks which path of the settings a row replaces, so one loop serves the
    // certificate, the key and the authorities.
    std::string RemoteSettings::*file;
    mode_t mode;
    bool otherOwner;
  } cases[] = {
      {"certificate writable by the group", &RemoteSettings::certificate, 0664, false},
      {"key writable by all", &RemoteSettings::privateKey, 0602, false},
      {"authorities writable by the group", &RemoteSettings::caFile, 0620, false},
      {"authorities of another user", &RemoteSettings::caFile, 0644, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a file to another user takes root, so without it this row is skipped.
    if (c.otherOwner && ::geteuid() != 0) continue;
    RemoteSettings settings = ServerSettings();
    // Works on a copy, so the files of the fixture's running server keep their owner and mode.
    const std::string copy = pki_.Path("open" + std::to_string(n++));
    std::filesystem::copy_file(settings.*c.file, copy);
    ASSERT_EQ(::chmod(copy.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
    }
    settings.*c.file = copy;
    std::unique_ptr<RemoteServer> remote;
    // The refusal must come from Start itself, and the out pointer must stay empty.
    EXPECT_EQ(RemoteServer::Start(*local, settings, &remote), E_ACCESSDENIED);
    EXPECT_FALSE(remote);
  }
}

// The caller is then the certificate's subject with no account behind it: uid -1 and no groups.
// Only the role tells a listed certificate from an unlisted one, which gets "member".
TEST_F(RemoteRpc, MachineCertificateWithoutUserCallsWithItsMappedRole) {
  const struct {
    const char* certificate;
    const char* caller;
  } cases[] = {
      {"tray", "CN=tray1,O=Test\\|-1\\|127\\.0\\.0\\.[0-9]+\\|member\\|nogroups"},  // unlisted
      {"console", "CN=console1,O=Test\\|-1\\|127\\.0\\.0\\.[0-9]+\\|admin\\|nogroups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.certificate);
    ASSERT_NO_FATAL_FAILURE(UseMachineCertificate(c.certificate));
    CComPtr<IDispatch> object;
    ASSERT_EQ(ActivateOn(kServerAddress, nullptr, nullptr, object), S_OK);
    _variant_t result;
    ASSERT_EQ(Call(object, "Sub", {_variant_t(5), _variant_t(7)}, &result), S_OK);
    EXPECT_EQ(result.lVal, -2);
    EXPECT_THAT(CallerOf(object), ::testing::MatchesRegex(c.caller));
  }
  // With a user the certificate does not matter: the password does.
  CComPtr<IDispatch> object;
  // The client still presents "console" from the last round, a certificate that maps to admin. The
  // refusal shows that a wrong password does not fall back to it.
  EXPECT_EQ(ActivateOn(kServerAddress, "root", "wrong", object), E_ACCESSDENIED);
}

// Raw bytes to the server's port: what a client gets back that skips TLS.
TEST_F(RemoteRpc, PlaintextClientIsRefused) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  ::inet_pton(AF_INET, kServerAddress, &address.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A complete, well-formed Hello with the right password, so the missing TLS is the only reason
  // left for a refusal.
  wire::Frame hello;
  hello.set_call(1);
  hello.mutable_hello()->set_app_id(kAppId);
  hello.mutable_hello()->set_user("root");
  hello.mutable_hello()->set_password(kPassword);
  std::string bytes;
  ASSERT_EQ(EncodeFrame(hello, &bytes), S_OK);
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  std::string answer;
  char buffer[4096];
  // Reads until the server closes, so the test also depends on the server ending the connection
  // and not just answering.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));  // up to the server's close
  ::close(fd);
  wire::Frame reply;
  // Everything received must decode as one frame.
  ASSERT_EQ(DecodeFrame(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size(), &reply),
            S_OK);
  ASSERT_TRUE(reply.has_reply());
  // The Hello above was call 1; the reply carries call 0 and so belongs to no request.
  EXPECT_EQ(reply.reply().hresult(), E_ACCESSDENIED);
  EXPECT_EQ(reply.call(), 0u) << "a refusal of the connection, not an answer to the Hello";
}

// The user name alone is 102,400 bytes. The expected code is the one for a bad frame and not
// E_ACCESSDENIED, which shows that the login was never tried.
TEST_F(RemoteRpc, OversizedHelloIsAMalformedFrame) {
  // Before authentication the server reads no more than a small Hello.
  const std::string user(100 * 1024, 'u');
  CComPtr<IDispatch> object;
  EXPECT_EQ(ActivateOn(kServerAddress, user.c_str(), kPassword, object), RPC_E_INVALID_HEADER);
}

// The client is a second forked process, so that it can be killed while it holds objects. Its
// proxies are never destroyed and send no release: the server has to notice the lost connection by
// itself.
TEST_F(RemoteRpc, KilledClientReleasesItsRemoteObjects) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t client = ::fork();
  if (client == 0) {
    CComPtr<IDispatch> held[3];
    // A failed expectation in the child would not reach the parent's test result, so one byte
    // through the pipe reports whether all three activations worked.
    char ok = 1;
    for (auto& h : held)
      if (ActivateOn(kServerAddress, "root", kPassword, h) != S_OK) ok = 0;
    [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  char ok = 0;
  // Waits until the child holds its objects; counting earlier could see fewer than three.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  CComPtr<IDispatch> object;
  ASSERT_EQ(ActivateOn(kServerAddress, "root", kPassword, object), S_OK);
  _variant_t alive;
  ASSERT_EQ(Call(object, "Alive", {}, &alive), S_OK);
  // Three objects held by the child and the one of this process.
  EXPECT_EQ(alive.lVal, 4);
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  // The server cleans up some time after the kill, so the count is polled for about 2 seconds. The
  // object of this process keeps the count at 1, never 0.
  for (int i = 0; i < 200 && alive.lVal != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Call(object, "Alive", {}, &alive), S_OK);
  }
  EXPECT_EQ(alive.lVal, 1);
}

TEST_F(RemoteRpc, UnreachableServerAnswersUnavailableWithinTheBound) {
  // Nobody listens: refused at once.
  std::string closed;
  // The helper gives the port as text, hence the stoi below.
  ASSERT_NO_FATAL_FAILURE(qm_test::ClosedLoopbackPort(&closed));
  ASSERT_NO_FATAL_FAILURE(
      SetClientSettings(static_cast<std::uint16_t>(std::stoi(closed)), pki_.Path("ca.pem"), "", ""));
  CComPtr<IDispatch> object;
  EXPECT_EQ(ActivateOn(kServerAddress, "root", kPassword, object), RPC_S_SERVER_UNAVAILABLE_HR);

  // Something listens but never answers the handshake: the bound ends it.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0, so bind picks a free one and getsockname reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, kServerAddress, &address.sin_addr);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes TCP connections for a listening socket without an accept. The client
  // therefore connects at once and waits only for the handshake, the wait this part measures.
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t size = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);
  constexpr DWORD kBoundMs = 400;
  ASSERT_NO_FATAL_FAILURE(
      SetClientSettings(ntohs(address.sin_port), pki_.Path("ca.pem"), "", "", kBoundMs));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(ActivateOn(kServerAddress, "root", kPassword, object), RPC_S_SERVER_UNAVAILABLE_HR);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // The accepted span is 350 ms up to just under 3400 ms: the lower end proves that the client
  // waited and did not fail at once, the upper leaves room for a busy machine.
  EXPECT_GE(took.count(), kBoundMs - 50) << "it waited for the handshake";
  EXPECT_LT(took.count(), kBoundMs + 3000) << "and not much longer";
  ::close(silent);
}

// A TCP connection to the server's port from the loopback address source,
// silent; -1 when it could not be made.
int SilentConnection(const char* source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, kServerAddress, &to.sin_addr);
  // Binding to a chosen source address, with the port left to the system, makes the server see the
  // connection as coming from that address. The caller owns the descriptor it gets and must close
  // it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(RemoteRpc, OneSourceCannotTakeEveryPlace) {
  // More raw connections from one address than the server has places,
  // saying nothing.
  constexpr int kFlood = 200;
  // Taken before the first connection, so the time measured at the end covers the longest-held
  // one.
  const Clock::time_point flooded = Clock::now();
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    const int fd = SilentConnection("127.0.0.9", port_);
    // Each connection must succeed here even when the server drops it straight away; the drop is
    // counted further down.
    ASSERT_GE(fd, 0) << i;
    flood.push_back(fd);
  }
  // A legitimate client from another address still gets in.
  CComPtr<IDispatch> object;
  // Runs while the flood still holds its places, so it shows that the limit counts per address.
  ASSERT_EQ(ActivateOn(kServerAddress, "root", kPassword, object), S_OK);
  _variant_t result;
  EXPECT_EQ(Call(object, "Sub", {_variant_t(3), _variant_t(1)}, &result), S_OK);
  object.Release();

  // Only the address's few places were held; the rest were closed at once,
  // and the held ones once the handshake time (3 s) had passed.
  int closedAtOnce = 0;
  // A wait of 0 only looks at the state right now. At least 200 minus the per-address limit must
  // be closed already.
  for (int fd : flood) closedAtOnce += qm::test::ClosedWithin(fd, 0) ? 1 : 0;
  EXPECT_GE(closedAtOnce, kFlood - static_cast<int>(kDefaultMaxPendingPerAddress));
  for (int fd : flood) {
    // Up to 6 seconds are allowed per socket, but the places run out at about the same time, and
    // the total is checked below.
    EXPECT_TRUE(qm::test::ClosedWithin(fd, 6000));
    ::close(fd);
  }
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - flooded);
  EXPECT_LT(held.count(), 7000) << "the handshake time, not the 10 s for the Hello";
  // Below 2.5 seconds the held connections would have been dropped early and not by the 3 s
  // handshake time.
  EXPECT_GE(held.count(), 2500);
}

// Silent connections from many addresses, each reopened as soon as the
// server closes it (every address at its own cap), for as long as it lives.
class Churn {
 public:
  // Fills the list before the thread starts; after that only the thread touches it until the
  // destructor has joined it, so it needs no lock. With 50 addresses the last number runs from 10
  // to 59, clear of the server's own address.
  Churn(int addresses, int perAddress, std::uint16_t port) : port_(port) {
    for (int a = 0; a < addresses; ++a)
      for (int i = 0; i < perAddress; ++i)
        sockets_.push_back({"127.0.0." + std::to_string(10 + a), -1});
    thread_ = std::thread([this] { Run(); });
  }
  // Stop, join, close, in this order: closing while the thread still runs could hit descriptors it
  // is polling or has just reopened.
  ~Churn() {
    stop_ = true;
    thread_.join();
    for (auto& s : sockets_)
      if (s.fd >= 0) ::close(s.fd);
  }
  // Counts the calls of Open, the first one for each socket included.
  long Reopened() const { return reopened_; }

 private:
  struct Socket {
    std::string source;
    // -1 means not open; Run tries such an entry again on its next pass.
    int fd;
  };
  // Does not block, so one slow connection cannot hold up the others: connect may still be under
  // way (EINPROGRESS) when the descriptor is returned.
  int Open(const std::string& source) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    ::inet_pton(AF_INET, kServerAddress, &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void Run() {
    std::vector<pollfd> fds(sockets_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < sockets_.size(); ++i) {
        if (sockets_[i].fd < 0) {
          sockets_[i].fd = Open(sockets_[i].source);
          ++reopened_;
        }
        // A socket that could not be opened stays at -1, which poll ignores, so the indexes of fds
        // and sockets_ keep matching.
        fds[i] = {sockets_[i].fd, POLLIN, 0};
      }
      // The wait of 20 ms bounds how long the thread takes to see stop_ and to retry failed
      // sockets.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < sockets_.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char byte;
        // Tells a close from mere activity: a byte or "nothing yet" keeps the socket, while 0
        // (closed by the server) or another error, such as a reset or a failed connect, frees its
        // place.
        const ssize_t n = ::recv(fds[i].fd, &byte, 1, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
        ::close(sockets_[i].fd);  // closed by the server: at once again
        sockets_[i].fd = -1;
      }
    }
  }

  std::uint16_t port_;
  std::vector<Socket> sockets_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  // Started in the constructor's body, when port_, sockets_ and both atomics are ready for it.
  std::thread thread_;
};

// Churn from 50 addresses, each holding the per-address number of silent
// connections and reopening each one the server closes, cannot keep a
// legitimate client from its handshake: a newer connection takes the place
// of the oldest that said nothing, never of one under way.
TEST_F(RemoteRpc, ChurnFromManyAddressesCannotLockAClientOut) {
  Churn churn(50, static_cast<int>(kDefaultMaxPendingPerAddress), port_);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every place taken
  // Several attempts, each with a new connection, since a single one could get through by luck.
  // The object goes at the end of each round.
  for (int attempt = 0; attempt < 12; ++attempt) {
    SCOPED_TRACE(attempt);
    CComPtr<IDispatch> object;
    ASSERT_EQ(ActivateOn(kServerAddress, "root", kPassword, object), S_OK);
    _variant_t result;
    EXPECT_EQ(Call(object, "Sub", {_variant_t(3), _variant_t(1)}, &result), S_OK);
    EXPECT_EQ(result.lVal, 2);
  }
  EXPECT_GT(churn.Reopened(), 200) << "the churn never got going";
}

// An address counts as remote even when it is in the loopback range, unless it is the usual one
// for this computer; the other tests rely on this to reach their server through TLS.
TEST(RemoteActivation, NamesOfThisComputerGoTheLocalWay) {
  const std::string dns = qm::DnsHostName();
  const struct {
    std::string name;
    bool local;
  } names[] = {{"", true},
               {qm::ComputerName(), true},
               {qm::AsciiToLower(qm::ComputerName()), true},
               {dns, true},
               {"LocalHost", true},
               {"127.0.0.1", true},
               {"::1", true},
               {"127.0.0.2", false},
               {"management-host.example", false}};
  for (const auto& n : names) EXPECT_EQ(qm::com::IsLocalMachineName(n.name), n.local) << n.name;

  // A class of this process answers a local name directly; the identity is
  // not used (this password is checked nowhere).
  auto factory = qm::MakeComObject<qm::test::AnswerFactory>(42);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kClsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  CComPtr<IDispatch> object;
  EXPECT_EQ(ActivateOn("localhost", "root", "anything", object), S_OK);
  EXPECT_TRUE(object);
  object = nullptr;
  EXPECT_EQ(ActivateOn("", nullptr, nullptr, object), S_OK);
  object = nullptr;
  // Another machine needs the remote context.
  EXPECT_EQ(ActivateOn("127.0.0.2", nullptr, nullptr, object, CLSCTX_LOCAL_SERVER),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);

  MULTI_QI qi{&IID_IDispatch, nullptr, S_OK};
  // Asking for no interfaces is an error in the arguments, whether or not the class exists; a null
  // proxy is treated the same below.
  EXPECT_EQ(CoCreateInstanceEx(kClsid, nullptr, CLSCTX_ALL, nullptr, 0, &qi), E_INVALIDARG);
  EXPECT_EQ(CoSetProxyBlanket(nullptr, 0, 0, nullptr, 0, 0, nullptr, 0), E_INVALIDARG);
}

TEST(RemoteActivation, ServerWithoutCertificateDoesNotListen) {
  std::unique_ptr<LocalServer> local;
  ASSERT_EQ(LocalServer::Start("QmRemoteNoCert", nullptr, &local), S_OK);
  std::unique_ptr<RemoteServer> remote;
  RemoteSettings settings;
  settings.port = 0;
  // No certificate configured is not an error: S_FALSE says that remote access is simply off, and
  // remote stays empty.
  EXPECT_EQ(RemoteServer::Start(*local, settings, &remote), S_FALSE);
  EXPECT_FALSE(remote);
  // Files that are not there are refused like files others could change.
  settings.certificate = "/nonexistent/server.pem";
  settings.privateKey = "/nonexistent/server.key";
  // Once paths are given, a server that cannot use them must fail, not quietly stay off as in the
  // case above.
  EXPECT_EQ(RemoteServer::Start(*local, settings, &remote), E_ACCESSDENIED);
  EXPECT_FALSE(remote);
}

}  // namespace
