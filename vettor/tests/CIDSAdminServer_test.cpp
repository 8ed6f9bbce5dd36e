// The administration class as clients reach it: its registration keys, and
// calls by name over the local RPC socket to a service process (a forked
// child running the class-object host).
#include "vettor/CIDSAdminServer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Common/foundation/util.h"
#include "Include/Vettor/Vettor.h"
#include "platform/base/guid.h"
#include "platform/com/bstr.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/rpc/call_context.h"
#include "platform/com/rpc/local.h"
#include "platform/com/variant.h"
#include "platform/db/recordset_dispatch.h"
#include "platform/registry/registry.h"
#include "vettor/CVettorState.h"

namespace {

constexpr char kTestAppId[] = "{5A0C1E22-7D3B-4F19-A6E8-0B9C2D4E6F71}";

// Calls a member by name with the arguments (first argument first).
HRESULT CallByName(IDispatch* object, const char16_t* name, std::vector<_variant_t> args,
                   _variant_t* result, WORD flags = DISPATCH_METHOD) {
  // The name is copied because LPOLESTR points to writable text.
  std::u16string text(name);
  LPOLESTR names[] = {text.data()};
  DISPID id = 0;
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  if (FAILED(hr)) return hr;
  // DISPPARAMS takes the arguments last first: {"WEB01", event} is passed as event, "WEB01". The
  // elements are plain VARIANTs, so args has to stay alive until Invoke returns.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS dp{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  return object->Invoke(id, IID_NULL, 0, flags, &dp, result, nullptr, nullptr);
}

// The two markers keep a missing key apart from a key that exists without a default value.
std::string DefaultValue(const std::string& key) {
  qm::registry::RegKey k;
  if (k.Open(HKEY_CLASSES_ROOT, key, KEY_QUERY_VALUE) != ERROR_SUCCESS) return "<missing>";
  DWORD type = 0;
  std::vector<BYTE> data;
  if (k.QueryValue("", &type, &data) != ERROR_SUCCESS) return "<no value>";
  // The length is bounded by the data size and ends at the first NUL, so text stored with or
  // without its terminator reads the same.
  return std::string(reinterpret_cast<const char*>(data.data()),
                     strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
}

TEST(IDSAdminRegistration, TheScriptWritesTheClassKeysAndRemovesThem) {
  const auto script = IDSAdminRegistrationScript("/usr/sbin/RMsvc", CVettor::kAppId);
  ASSERT_EQ(qm::com::RegisterScript(script), S_OK);
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"Vettor.IDSAdmin", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_CIDSAdmin);
  // The versioned ProgID is given in lower case, which the lookup has to accept.
  ASSERT_EQ(CLSIDFromProgID(u"vettor.idsadmin.1", &clsid), S_OK);
  qm::com::ClassRegistration reg;
  ASSERT_EQ(qm::com::LookupClass(CLSID_CIDSAdmin, &reg), S_OK);
  EXPECT_EQ(reg.progId, "Vettor.IDSAdmin.1");
  EXPECT_EQ(reg.localServer32, "/usr/sbin/RMsvc");
  EXPECT_EQ(reg.appId, CVettor::kAppId);
  const std::string key = "CLSID\\" + qm::GuidToString(CLSID_CIDSAdmin);
  EXPECT_EQ(DefaultValue(key), "IDSAdmin Class");
  EXPECT_EQ(DefaultValue(key + "\\TypeLib"), "{616F3FB4-50E9-47DC-95A8-3AB09FB995B2}");
  // "<no value>" and not "<missing>": the key exists and has no default value.
  EXPECT_EQ(DefaultValue(key + "\\Programmable"), "<no value>");
  EXPECT_EQ(DefaultValue("Vettor.IDSAdmin\\CurVer"), "Vettor.IDSAdmin.1");
  // The same script drives the removal, after which the class must be unknown again.
  ASSERT_EQ(qm::com::UnregisterScript(script), S_OK);
  EXPECT_EQ(qm::com::LookupClass(CLSID_CIDSAdmin, &reg), REGDB_E_CLASSNOTREG);
}

TEST(IDSAdminServer, ClientsCallTheServiceByNameOverTheLocalSocket) {
  // The child reports through this pipe once its class host is registered. Without that wait the
  // parent could try to activate the class before anyone serves it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    CVettorState state;
    CIDSAdminClassHost host(kTestAppId);
    const char ok = SUCCEEDED(host.Register(state)) ? 1 : 0;
    // The child leaves with _exit, so it never runs the rest of the tests or the exit handlers it
    // inherited from the parent.
    if (::write(ready[1], &ok, 1) != 1 || !ok) ::_exit(1);
    // state and host live on this stack frame, so the child must stay in it to serve calls until
    // the parent kills it.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // The parent has closed its own write end, so a child that dies before writing makes this read
  // return 0 and fail the test instead of hanging.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 1);

  // Recordsets arrive by value: this process rebuilds them.
  qm::db::RegisterRecordsetValueClass();
  CComPtr<IDispatch> admin;
  ASSERT_EQ(qm::com::rpc::ActivateLocal(kTestAppId, qm::GuidToString(CLSID_CIDSAdmin), &admin),
            S_OK);
  _variant_t host;
  ASSERT_EQ(CallByName(admin, u"GetHostName", {}, &host), S_OK);
  EXPECT_EQ(host.str(), _bstr_t(getHostName()).str());

  // An intrusion written and read back as a recordset, a copy of the rows.
  const std::string event =
      "<Time>12/13/2026 9:14:51</Time><Target>/a.asp</Target><ServiceStatus>404</ServiceStatus>"
      "<Win32Status>0</Win32Status><BytesSent>1</BytesSent><BytesRecvd>1</BytesRecvd>"
      "<ProcessingTime>1</ProcessingTime><SecurityMode>4</SecurityMode><EventFrom>2</EventFrom>";
  _variant_t none;
  ASSERT_EQ(CallByName(admin, u"LogIntrusion", {_variant_t("WEB01"), _variant_t(event)}, &none),
            S_OK);
  _variant_t rs;
  // Only the row logged under WEB01 fits the condition, which gives the count of 1 below.
  ASSERT_EQ(CallByName(admin, u"GetIntrusionRS", {_variant_t("CompName = 'WEB01'")}, &rs), S_OK);
  ASSERT_EQ(rs.vt, VT_DISPATCH);
  _variant_t count;
  // The rebuilt recordset is asked through the same helper, this time as a property and not as a
  // method.
  ASSERT_EQ(CallByName(rs.pdispVal, u"RecordCount", {}, &count, DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(static_cast<std::int32_t>(count), 1);
  // A query that writes is refused over the wire as well.
  _variant_t refused;
  // The refusal has to reach the client as the member's own result code, not as a transport error.
  EXPECT_EQ(CallByName(admin, u"GetSQLIntrusionRSet", {_variant_t("DELETE FROM intrusion_log")},
                       &refused),
            E_INVALIDARG);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A member that acts for its caller asks the runtime to impersonate: when the
// runtime refuses, the member answers that code and does nothing; members
// that do not impersonate still run.
TEST(IDSAdminServer, ARefusedImpersonationFailsTheImpersonatingMembersOnly) {
  // 1346 is 0x542, so the code is 0x80070542.
  constexpr HRESULT kRefused = HRESULT_FROM_WIN32(1346);  // ERROR_BAD_IMPERSONATION_LEVEL
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The refusal is set in the child, because that process runs the members. It is in place
    // before the host registers, so no call can come in ahead of it.
    qm::com::SetImpersonationFailure(kRefused);
    CVettorState state;
    CIDSAdminClassHost host(kTestAppId);
    const char ok = SUCCEEDED(host.Register(state)) ? 1 : 0;
    if (::write(ready[1], &ok, 1) != 1 || !ok) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 1);
  CComPtr<IDispatch> admin;
  ASSERT_EQ(qm::com::rpc::ActivateLocal(kTestAppId, qm::GuidToString(CLSID_CIDSAdmin), &admin),
            S_OK);
  _variant_t status;
  // The refused member returns exactly the runtime's code, while the next call on the same object,
  // to a member that does not impersonate, succeeds.
  EXPECT_EQ(CallByName(admin, u"GetStatus", {}, &status), kRefused);
  _variant_t host;
  EXPECT_EQ(CallByName(admin, u"GetHostName", {}, &host), S_OK);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
