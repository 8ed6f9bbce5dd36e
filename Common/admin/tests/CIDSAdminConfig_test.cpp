/*
 * Drives a CIDSAdminConfig against a fake service and checks what the client answers and logs as
 * well as what reached the service. The fixture shares one FakeServerState with the activation
 * hook: a test scripts answers into it, runs client methods, then reads back the recorded
 * activations and calls. Answers scripted for one name are used up in the order given. Recorded
 * calls carry the number of the object that took them, 1 for the first connection and 2 for the
 * one after a reconnect. The cases go from connecting and the reconnect rule through typed values
 * to operations made of several calls.
 */
#include "Common/admin/CIDSAdminConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "Common/foundation/util.h"

namespace {

using admin_test::CountOf;
using admin_test::FakeServerState;
using admin_test::LogText;

// The first octet is widened before the shift because 200 << 24 does not fit a signed int; the
// other octets stay below 2^24. Ip(10, 0, 0, 1) is 0x0A000001.
constexpr std::uint32_t Ip(int a, int b, int c, int d) {
  return (static_cast<std::uint32_t>(a) << 24) | (b << 16) | (c << 8) | d;
}

class AdminClient : public admin_test::LoggedTest {
 protected:
  // Drops the calls recorded so far, so Call(0) is the first call the test itself causes. The
  // activation list is kept, so a later reconnect is its second entry.
  void Connect() {
    CONNECTINFO info;
    info.machine = "localhost";
    ASSERT_EQ(client.GetAdminConfig(&info), S_OK);
    state->calls.clear();
  }
  // at() throws for a call that was not made, so the test fails instead of reading past the end.
  const admin_test::RecordedCall& Call(std::size_t i) { return state->calls.at(i); }

  // The order of these members matters: activation is built from state, and client is destroyed
  // first, while the fake behind its interface still exists.
  std::shared_ptr<FakeServerState> state = std::make_shared<FakeServerState>();
  admin_test::FakeActivation activation{state};
  CIDSAdminConfig client;
};

// ---- connection --------------------------------------------------------------

TEST_F(AdminClient, NullRecordConnectsToThisComputerWithoutIdentity) {
  // Fills every field first, so the empty fields after the null connect show that the whole record
  // was replaced and nothing of the old account stayed.
  CONNECTINFO stale{"other", "someone", "pw", "x"};
  ASSERT_EQ(client.GetAdminConfig(&stale), S_OK);
  ASSERT_EQ(client.GetAdminConfig(nullptr), S_OK);
  const CONNECTINFO& kept = client.GetConnectInfo();
  EXPECT_EQ(kept.machine, getComputerName().str());
  EXPECT_EQ(kept.user, "");
  EXPECT_EQ(kept.password, "");
  EXPECT_EQ(kept.extra, "");
  ASSERT_EQ(state->activations.size(), 2u);
  EXPECT_EQ(state->activations[1].machine, getComputerName().str());
  EXPECT_FALSE(state->activations[1].identity);
}

TEST_F(AdminClient, IdentityOnlyForANamedUserWithTheMachineAsDomain) {
  CONNECTINFO named{"srv1", "ops", "s3cret-pw", ""};
  ASSERT_EQ(client.GetAdminConfig(&named), S_OK);
  // A password without a user name does not make an identity, so this connection is made as the
  // caller's own account.
  CONNECTINFO passwordOnly{"srv2", "", "lonely-pw", ""};
  ASSERT_EQ(client.GetAdminConfig(&passwordOnly), S_OK);
  ASSERT_EQ(state->activations.size(), 2u);
  EXPECT_TRUE(state->activations[0].identity);
  EXPECT_EQ(state->activations[0].user, "ops");
  EXPECT_EQ(state->activations[0].domain, "srv1");
  EXPECT_EQ(state->activations[0].password, "s3cret-pw");
  EXPECT_FALSE(state->activations[1].identity);
}

TEST_F(AdminClient, FailedReconnectKeepsOldInterfaceButTheRecordNamesTheNewMachine) {
  CONNECTINFO first{"srv1", "ops", "s3cret-pw", ""};
  ASSERT_EQ(client.GetAdminConfig(&first), S_OK);
  // The record is changed before the activation, the interface only after it succeeds. A refusal
  // therefore leaves the two apart: srv2 in the record, the object from srv1 behind the interface.
  state->activationResult = E_ACCESSDENIED;
  CONNECTINFO second{"srv2", "ops", "s3cret-pw", ""};
  EXPECT_EQ(client.GetAdminConfig(&second), E_ACCESSDENIED);
  EXPECT_EQ(client.GetConnectInfo().machine, "srv2");
  EXPECT_EQ(client.GetStatus(), 0);  // the old object still answers
  EXPECT_EQ(state->calls.back().object, 1);
  EXPECT_NE(LogText().find("error in CIDSAdminConfig::GetAdminConfig, error 0x80070005 "),
            std::string::npos);

  // The next reconnect goes to the machine the record names.
  state->activationResult = S_OK;
  // One scripted failure is enough: it sends GetStatus into the reconnect, and the retry meets no
  // scripted answer.
  state->Script("GetStatus", RPC_S_SERVER_UNAVAILABLE_HR);
  client.GetStatus();
  EXPECT_EQ(state->activations.back().machine, "srv2");
  // The password was sent to the activation only, never written to the log.
  EXPECT_EQ(LogText().find("s3cret"), std::string::npos);
}

TEST_F(AdminClient, UnknownProgIdFailsTheConnectWithTheCheckLine) {
  // Without its registration the class name cannot be turned into a CLSID, so the connect ends
  // with CO_E_CLASSSTRING before an activation is tried.
  ASSERT_EQ(qm::com::UnregisterScript(qm::com::ClassScript({CLSID_CIDSAdmin, "Vettor.IDSAdmin.1",
                                                            "Vettor.IDSAdmin", "", "", "", "RMsvc",
                                                            admin_test::kAdminAppId})),
            S_OK);
  EXPECT_EQ(client.GetAdminConfig(nullptr), CO_E_CLASSSTRING);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_NE(LogText().find("checkHR_error: throw com_error hr=0x800401f3"), std::string::npos);
  EXPECT_TRUE(state->activations.empty());
}

// ---- the reconnect rule ----------------------------------------------------------

TEST_F(AdminClient, ServerGoneReconnectsOnceAndRetriesOnTheNewObject) {
  Connect();
  // The first answer starts the reconnect, the second meets the retry. 4 differs from the default
  // 1, so the result shows that the retry's answer is the one returned.
  state->Script("GetStatus", RPC_S_SERVER_UNAVAILABLE_HR);
  state->Script("GetStatus", S_OK, _variant_t(std::int32_t{4}));
  EXPECT_EQ(client.GetStatus(), 4);
  ASSERT_EQ(state->calls.size(), 2u);
  EXPECT_EQ(Call(0).object, 1);
  EXPECT_EQ(Call(1).object, 2);
  EXPECT_EQ(state->activations.size(), 2u);
  EXPECT_EQ(CountOf(LogText(), "Trying to obtain new service instance ..."), 1);
}

TEST_F(AdminClient, AFailingLookUpCountsAsAFailingCall) {
  Connect();
  // The object now fails when the member's name is looked up, before a call is recorded. The
  // single recorded call is therefore the retry on object 2.
  state->made.back()->gone = true;
  EXPECT_EQ(client.GetHostName(), "");
  ASSERT_EQ(state->calls.size(), 1u);
  EXPECT_EQ(Call(0).object, 2);
  EXPECT_EQ(CountOf(LogText(), "Trying to obtain new service instance ..."), 1);
}

TEST_F(AdminClient, FailingReconnectRetriesOnTheOldInterfaceOnce) {
  Connect();
  state->activationResult = E_ACCESSDENIED;
  // One failure for the first try and one for the retry. With the activation refused the retry
  // goes to object 1 again, and its failure is answered instead of starting another reconnect.
  state->Script("Save", RPC_S_SERVER_UNAVAILABLE_HR);
  state->Script("Save", RPC_S_SERVER_UNAVAILABLE_HR);
  EXPECT_EQ(client.Save(), RPC_S_SERVER_UNAVAILABLE_HR);
  ASSERT_EQ(state->calls.size(), 2u);
  EXPECT_EQ(Call(1).object, 1);
  const std::string log = LogText();
  EXPECT_EQ(CountOf(log, "Trying to obtain new service instance ..."), 1);
  EXPECT_EQ(CountOf(log, "RM_CHECKSRV_NULL_error: throw com_error hr=0x800706ba"), 1);
  EXPECT_EQ(CountOf(log, "error in CIDSAdminConfig::Save, error 0x800706ba "), 1);
}

TEST_F(AdminClient, OtherFailuresDoNotReconnect) {
  Connect();
  // E_FAIL does not mean that the server is gone, so it is answered at once: one call, and only
  // the activation made by Connect.
  state->Script("Reclassify", E_FAIL);
  EXPECT_EQ(client.Reclassify(5, 0), E_FAIL);
  EXPECT_EQ(state->calls.size(), 1u);
  EXPECT_EQ(state->activations.size(), 1u);
  EXPECT_EQ(CountOf(LogText(), "Trying to obtain"), 0);
}

TEST_F(AdminClient, UnconnectedOperationsAnswerEPointerAndTheirDefaultsWithoutConnecting) {
  // There is no Connect here, so these are the fallbacks a caller gets without an interface. They
  // are not all 0: a 2 from GetMode or 10240 from GetMultipartLimit does not prove that a server
  // answered.
  EXPECT_EQ(client.GetStatus(), 1);
  EXPECT_EQ(client.GetPFStatus(), 1);
  EXPECT_EQ(client.GetMode(), 2);
  EXPECT_EQ(client.GetMultipartLimit(), 10240);
  EXPECT_EQ(client.GetStrValue("SMTPServer"), "");
  EXPECT_EQ(client.GetHostName(), "");
  EXPECT_EQ(client.GetVectorRS(), nullptr);
  EXPECT_FALSE(client.SetValue("Mode", 1));
  EXPECT_EQ(client.SetPolicyVal("NotifyFilter", 3), E_POINTER);
  std::vector<std::uint32_t> none;
  EXPECT_EQ(client.AddToBlocked(none, 0, 0), E_POINTER);
  // Preset so that a failing call can be seen to leave the caller's text alone.
  std::string text = "kept";
  EXPECT_FALSE(client.GetPFStatus(text));
  EXPECT_EQ(text, "kept");
  const std::string log = LogText();
  EXPECT_NE(log.find("RM_CHECKSRV_NULL_error: throw com_error hr=0x80004003"), std::string::npos);
  EXPECT_NE(log.find("error in CIDSAdminConfig::GetStatus, error 0x80004003 "), std::string::npos);
  EXPECT_NE(log.find("error in CIDSAdminConfig::GetPFStatus(CString), error 0x80004003 "),
            std::string::npos);
  EXPECT_EQ(CountOf(log, "Trying to obtain"), 0);
  EXPECT_TRUE(state->activations.empty());

  // a2str and get_text answer E_POINTER without a log entry.
  const std::size_t before = LogText().size();
  _bstr_t value(u"kept");
  EXPECT_EQ(client.a2str(_variant_t(std::int32_t{1}), _bstr_t("name"), value), E_POINTER);
  EXPECT_EQ(client.get_text(_variant_t(std::int32_t{1}), value), E_POINTER);
  EXPECT_EQ(value.str(), "kept");
  EXPECT_EQ(LogText().size(), before);
}

TEST_F(AdminClient, InitUnconnectedCachesTheDefaults) {
  // Init answers true although none of its reads can succeed; the getters below return what it
  // cached, here the five defaults.
  EXPECT_TRUE(client.Init());
  EXPECT_EQ(client.GetMaxTrainingRecords(), 200);
  EXPECT_EQ(client.GetCollectTrainingRecords(), 3);
  EXPECT_EQ(client.GetOnIntrusionAttempt(), 17);
  EXPECT_EQ(client.GetSecurityLogPolicy(), 5);
  EXPECT_EQ(client.GetNotifyFilter(), 15);
}

TEST_F(AdminClient, InitReadsFivePoliciesInOrderAndSettersLeaveTheCache) {
  Connect();
  // Each value differs from the default of its policy, so a mixed-up order or a fallback would
  // show in the getters below.
  for (std::int32_t v : {500, 4, 18, 6, 16}) state->Script("GetPolicyValue", S_OK, _variant_t(v));
  EXPECT_TRUE(client.Init());
  const std::vector<std::string> names = {"MaxTrainingRecords", "CollectTrainingRecords",
                                          "OnIntrusionAttempt", "SecurityLogPolicy", "NotifyFilter"};
  const std::vector<std::int32_t> defaults = {200, 3, 17, 5, 15};
  ASSERT_EQ(state->calls.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(Call(i).name, "GetPolicyValue");
    EXPECT_EQ(Call(i).sent[0].str(), names[i]);
    EXPECT_EQ(Call(i).sent[1].vt, VT_I4);
    EXPECT_EQ(Call(i).sent[1].lVal, defaults[i]);
  }
  EXPECT_EQ(client.GetMaxTrainingRecords(), 500);
  EXPECT_EQ(client.GetCollectTrainingRecords(), 4);
  EXPECT_EQ(client.GetOnIntrusionAttempt(), 18);
  EXPECT_EQ(client.GetSecurityLogPolicy(), 6);
  EXPECT_EQ(client.GetNotifyFilter(), 16);
  // The setter writes to the server and does not touch the cached copy: the getter still gives 500
  // from Init, not 7.
  EXPECT_EQ(client.SetMaxTrainingRecords(7), S_OK);
  EXPECT_EQ(client.GetMaxTrainingRecords(), 500);
}

// ---- values ---------------------------------------------------------------------

TEST_F(AdminClient, NamedAccessorsSendTheirNameNamespaceAndDefault) {
  struct Row {
    const char* name;
    std::function<std::string(CIDSAdminConfig&)> get;  // the value read, as text
    std::function<bool(CIDSAdminConfig&)> set;
    VARTYPE vt;      // of the default and of the value set
    int fallback;    // integer default (texts: empty)
  };
// The name is pasted into the accessor names and also becomes the string expected in the call, so
// a row proves that the accessor and the stored name agree. 7 is only a value to write.
#define INT_ROW(N, D)                                                     \
  {#N, [](CIDSAdminConfig& c) { return std::to_string(c.Get##N()); },     \
   [](CIDSAdminConfig& c) { return c.Set##N(7); }, VT_I4, D}
#define STR_ROW(N)                                                        \
  {#N, [](CIDSAdminConfig& c) { return c.Get##N(); },                     \
   [](CIDSAdminConfig& c) { return c.Set##N("v"); }, VT_BSTR, 0}
  // HTTPS_PCI is written out because its accessors use a bool while the stored value is an
  // integer; its default 1 reads as true.
  const Row rows[] = {
      STR_ROW(NotifyEmail), STR_ROW(FromEmail), STR_ROW(SMTPServer), STR_ROW(PagerNumber),
      INT_ROW(PagerCarrier, 0), STR_ROW(PagerSmtp), STR_ROW(PagerFromEmail), STR_ROW(NetSendNotify),
      INT_ROW(BASCount, 1), INT_ROW(BASTimeDiff, 0), INT_ROW(BASLimit, 0), INT_ROW(BASNotify, 0),
      INT_ROW(AttemptOld, 0), INT_ROW(Mode, 2), INT_ROW(Protect, 0), INT_ROW(RMEngineMode, 0),
      INT_ROW(MultipartLimit, 10240), INT_ROW(EngineThresholdUntrusted, 90),
      INT_ROW(EngineThresholdTrusted, 100), INT_ROW(EnginePercentage, 100),
#undef STR_ROW
      {"HTTPS_PCI", [](CIDSAdminConfig& c) { return std::to_string(c.GetHTTPS_PCI() ? 1 : 0); },
       [](CIDSAdminConfig& c) { return c.SetHTTPS_PCI(true); }, VT_I4, 1},
  };
#undef INT_ROW
  // Unconnected: every getter gives its default, every setter fails, and
  // nothing connects.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.get(client), row.vt == VT_BSTR ? "" : std::to_string(row.fallback));
    EXPECT_FALSE(row.set(client));
  }
  EXPECT_TRUE(state->activations.empty());

  Connect();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, so that Call(0) is its read and Call(1) its write.
    state->calls.clear();
    row.get(client);
    row.set(client);
    ASSERT_EQ(state->calls.size(), 2u);
    EXPECT_EQ(Call(0).name, "GetConfigParam");
    EXPECT_EQ(Call(0).sent[0].str(), "Configuration");
    EXPECT_EQ(Call(0).sent[1].str(), row.name);
    EXPECT_EQ(Call(0).sent[2].vt, row.vt);
    // Only the member that vt names is valid in a VARIANT, so the default is compared as a number
    // or as a text according to the row's type.
    if (row.vt == VT_I4) {
      EXPECT_EQ(Call(0).sent[2].lVal, row.fallback);
    }
    if (row.vt == VT_BSTR) {
      EXPECT_EQ(Call(0).sent[2].str(), "");
    }
    EXPECT_EQ(Call(1).name, "SetConfigParam");
    EXPECT_EQ(Call(1).sent[1].str(), row.name);
    EXPECT_EQ(Call(1).sent[2].vt, row.vt);
  }

  // Policy values: name and 32-bit default.
  struct PolicyRow {
    const char* name;
    std::function<HRESULT(CIDSAdminConfig&)> set;
  };
  // These setters answer the HRESULT itself instead of a bool and send no namespace, so the name
  // is argument 0 here and not 1.
  const PolicyRow policies[] = {
      {"MaxTrainingRecords", [](CIDSAdminConfig& c) { return c.SetMaxTrainingRecords(9); }},
      {"CollectTrainingRecords", [](CIDSAdminConfig& c) { return c.SetCollectTrainingRecords(9); }},
      {"SecurityLogPolicy", [](CIDSAdminConfig& c) { return c.SetSecurityLogPolicy(9); }},
      {"OnIntrusionAttempt", [](CIDSAdminConfig& c) { return c.SetOnIntrusionAttempt(9); }},
      {"NotifyFilter", [](CIDSAdminConfig& c) { return c.SetNotifyFilter(9); }},
      {"EngineFilter", [](CIDSAdminConfig& c) { return c.SetEngineFilter(9); }},
  };
  for (const PolicyRow& row : policies) {
    SCOPED_TRACE(row.name);
    state->calls.clear();
    EXPECT_EQ(row.set(client), S_OK);
    ASSERT_EQ(state->calls.size(), 1u);
    EXPECT_EQ(Call(0).name, "SetPolicyValue");
    EXPECT_EQ(Call(0).sent[0].str(), row.name);
    EXPECT_EQ(Call(0).sent[1].vt, VT_I4);
    EXPECT_EQ(Call(0).sent[1].lVal, 9);
  }
  state->calls.clear();
  // The answer does not matter here, only the default 5 that is sent with the read.
  client.GetEngineFilter();
  EXPECT_EQ(Call(0).sent[1].lVal, 5);
}

TEST_F(AdminClient, IntegerReadsTakeIntegersOnly) {
  Connect();
  // 10240 is the default of MultipartLimit, so a refused answer gives 10240 and one log entry. The
  // text 4x is not read as 4, 4294967296 is 2^32 and would turn into 0 if it were cut to 32 bits,
  // and 2.5 is not rounded.
  const struct {
    const char* name;
    _variant_t answer;
    int expected;
    bool logged;
  } cases[] = {
      {"an integer", _variant_t(std::int32_t{42}), 42, false},
      {"a whole decimal text", _variant_t("-17"), -17, false},
      {"a text with more after the number", _variant_t("4x"), 10240, true},
      {"an empty text", _variant_t(""), 10240, true},
      {"a number past 32 bits", _variant_t("4294967296"), 10240, true},
      {"a double", _variant_t(2.5), 10240, true},
      {"an object", _variant_t(static_cast<IDispatch*>(nullptr)), 10240, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over all cases, so each case compares the count before and after its own read.
    const std::size_t before = CountOf(LogText(), "GetIntValue ('MultipartLimit')");
    state->Script("GetConfigParam", S_OK, c.answer);
    EXPECT_EQ(client.GetMultipartLimit(), c.expected);
    EXPECT_EQ(CountOf(LogText(), "GetIntValue ('MultipartLimit')") - before, c.logged ? 1u : 0u);
  }
  // Policy reads follow the same rule: this text is not read as 5 but counts as a type mismatch
  // (DISP_E_TYPEMISMATCH, 0x80020005), and the caller's default 15 comes back.
  state->Script("GetPolicyValue", S_OK, _variant_t("5 apples"));
  EXPECT_EQ(client.GetPolicyVal("NotifyFilter", 15), 15);
  EXPECT_NE(LogText().find("error in CIDSAdminConfig::GetPolicyVal, error 0x80020005 "),
            std::string::npos);
}

TEST_F(AdminClient, HttpsPciIsTrueForPositiveValuesOnly) {
  Connect();
  // The -1 separates this rule from a plain test for non-zero, which would read it as true.
  for (const auto& [stored, expected] : {std::pair{1, true}, {7, true}, {0, false}, {-1, false}}) {
    state->Script("GetConfigParam", S_OK, _variant_t(std::int32_t{stored}));
    EXPECT_EQ(client.GetHTTPS_PCI(), expected) << stored;
  }
}

// ---- operations ------------------------------------------------------------------

TEST_F(AdminClient, AddToBlockedCleansTheListAndSendsUnsignedAddresses) {
  Connect();
  std::vector<std::uint32_t> list = {Ip(10, 0, 0, 2), 0, Ip(200, 1, 1, 1), Ip(10, 0, 0, 1),
                                     Ip(10, 0, 0, 2)};
  EXPECT_EQ(client.AddToBlocked(list, 24, 1), S_OK);
  EXPECT_EQ(list, (std::vector<std::uint32_t>{Ip(10, 0, 0, 1), Ip(10, 0, 0, 2), Ip(200, 1, 1, 1)}));
  EXPECT_EQ(state->Names(), (std::vector<std::string>{"CreateIPs", "AddToIPs", "AddToIPs",
                                                      "AddToIPs", "AddToBlocked"}));
  EXPECT_EQ(Call(1).sent[0].vt, VT_UI4);
  EXPECT_EQ(Call(1).sent[0].ulVal, Ip(10, 0, 0, 1));
  // An address from 128.0.0.0 up reaches the long parameter with its bits.
  EXPECT_EQ(static_cast<std::uint32_t>(Call(3).received[0].lVal), Ip(200, 1, 1, 1));
  EXPECT_EQ(Call(4).received[0].lVal, 24);
  EXPECT_EQ(Call(4).received[1].lVal, 1);
}

TEST_F(AdminClient, AddToBlockedWithNothingLeftStillCreatesAndBlocks) {
  Connect();
  // Each list is a copy because AddToBlocked edits it. The second one holds two zeros, which are
  // dropped, so both runs block with an empty list object.
  for (std::vector<std::uint32_t> list : {std::vector<std::uint32_t>{}, {0, 0}}) {
    state->calls.clear();
    EXPECT_EQ(client.AddToBlocked(list, 0, 0), S_OK);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(state->Names(), (std::vector<std::string>{"CreateIPs", "AddToBlocked"}));
  }
}

TEST_F(AdminClient, AddToBlockedCleansTheListEvenWhenACallFails) {
  Connect();
  // The very first call fails and the list still comes back clean, so the cleaning does not depend
  // on the server's answers. Nothing is sent after the failure.
  state->Script("CreateIPs", E_ACCESSDENIED);
  std::vector<std::uint32_t> list = {3, 1, 3};
  EXPECT_EQ(client.AddToBlocked(list, 0, 0), E_ACCESSDENIED);
  EXPECT_EQ(list, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(state->Names(), (std::vector<std::string>{"CreateIPs"}));
}

TEST_F(AdminClient, AReconnectMidSequenceRestartsItOnTheNewObject) {
  Connect();
  // The server goes away at the second address. The list begun so far belongs to object 1, so the
  // client starts again at CreateIPs and sends address 1 once more; going on at address 2 would
  // leave object 2 without it.
  state->Script("AddToIPs", S_OK);
  state->Script("AddToIPs", RPC_S_SERVER_UNAVAILABLE_HR);
  std::vector<std::uint32_t> list = {1, 2, 3};
  EXPECT_EQ(client.AddToBlocked(list, 0, 0), S_OK);
  std::vector<std::string> onNew;
  for (const auto& c : state->calls)
    if (c.object == 2) onNew.push_back(c.name);
  EXPECT_EQ(onNew, (std::vector<std::string>{"CreateIPs", "AddToIPs", "AddToIPs", "AddToIPs",
                                             "AddToBlocked"}));
  EXPECT_EQ(CountOf(LogText(), "Trying to obtain new service instance ..."), 1);
}

TEST_F(AdminClient, AddToBlockedRangeSendsTheLow32BitsOfTheTime) {
  Connect();
  ASRange::CRange range;
  range.Start = Ip(192, 168, 0, 1);
  range.End = Ip(192, 168, 0, 9);
  // The call carries the time as an unsigned 32-bit number: of 2^32 + 1234 only 1234 is left.
  range.put_time = (std::time_t{1} << 32) + 1234;
  range.release_hours = 48;
  range.notify = 1;
  EXPECT_EQ(client.AddToBlockedRange({range}), S_OK);
  EXPECT_EQ(state->Names(),
            (std::vector<std::string>{"CreateRange", "AddToRange", "AddToBlockedRange"}));
  const auto& sent = Call(1).sent;
  EXPECT_EQ(sent[0].vt, VT_UI4);
  EXPECT_EQ(sent[0].ulVal, Ip(192, 168, 0, 1));
  EXPECT_EQ(sent[2].vt, VT_UI4);
  EXPECT_EQ(sent[2].ulVal, 1234u);
  EXPECT_EQ(sent[3].vt, VT_I4);
  EXPECT_EQ(sent[4].lVal, 1);
}

TEST_F(AdminClient, AddExcludeSetSequences) {
  Connect();
  ASRange::CRange r;
  r.Start = 1;
  r.End = 2;
  // The last argument chooses the call. Empty gives AddExcludeSetRange with the name first; an
  // identifier, as in the next case, gives AddExcludeSetRangeWithID, where it takes the first
  // place and the name the second.
  EXPECT_EQ(client.AddExcludeSet("set", "descr", {r, r}, ""), S_OK);
  EXPECT_EQ(state->Names(), (std::vector<std::string>{"CreateRange", "AddToRange", "AddToRange",
                                                      "AddExcludeSetRange"}));
  EXPECT_EQ(state->calls.back().sent[0].str(), "set");

  state->calls.clear();
  EXPECT_EQ(client.AddExcludeSet("set", "descr", {}, "0xabc"), S_OK);
  EXPECT_EQ(state->Names(), (std::vector<std::string>{"CreateRange", "AddExcludeSetRangeWithID"}));
  EXPECT_EQ(state->calls.back().sent[0].str(), "0xabc");
  EXPECT_EQ(state->calls.back().sent[1].str(), "set");

  state->calls.clear();
  // The second of three ranges is refused, so the third is not sent and the set itself is not
  // added.
  state->Script("AddToRange", S_OK);
  state->Script("AddToRange", E_INVALIDARG);
  EXPECT_EQ(client.AddExcludeSet("set", "descr", {r, r, r}, ""), E_INVALIDARG);
  EXPECT_EQ(state->Names(), (std::vector<std::string>{"CreateRange", "AddToRange", "AddToRange"}));
  EXPECT_NE(LogText().find("error in CIDSAdminConfig::AddExcludeSet, error 0x80070057 "),
            std::string::npos);

  state->calls.clear();
  EXPECT_EQ(client.SetExcludeSet("0x1", "n", "d", {r}), S_OK);
  EXPECT_EQ(state->Names(),
            (std::vector<std::string>{"CreateRange", "AddToRange", "SetExcludeSetRange"}));
  EXPECT_EQ(state->calls.back().sent[0].str(), "0x1");
}

TEST_F(AdminClient, AddClassifierChoosesTheCallByIdentifierAndSendsFlagsAsBool) {
  Connect();
  // The fifth argument decides: empty gives AddClassifier, 0x77 gives AddClassifierWithID with
  // 0x77 moved to the front. The flag is therefore argument 4 in the first call and argument 5 in
  // the second.
  EXPECT_EQ(client.AddClassifier("3", "1-5", "0.5", "", "", true), S_OK);
  EXPECT_EQ(client.AddClassifier("3", "", "0.5", "0x9", "0x77", false), S_OK);
  ASSERT_EQ(state->calls.size(), 2u);
  EXPECT_EQ(Call(0).name, "AddClassifier");
  EXPECT_EQ(Call(0).sent.size(), 5u);
  EXPECT_EQ(Call(0).sent[4].vt, VT_BOOL);
  // A true VARIANT_BOOL is -1, and it is still -1, not 1, after the conversion to a long.
  EXPECT_EQ(Call(0).received[4].lVal, -1);
  EXPECT_EQ(Call(1).name, "AddClassifierWithID");
  EXPECT_EQ(Call(1).sent[0].str(), "0x77");
  EXPECT_EQ(Call(1).sent[1].str(), "3");
  EXPECT_EQ(Call(1).received[5].lVal, 0);
}

TEST_F(AdminClient, NodeWalkPassesHandlesBackUnchanged) {
  Connect();
  // The client must not look into these handles or change them: what one call returned is compared
  // with what the next one sends.
  _variant_t list, node;
  ASSERT_EQ(client.GetEventNodes(list, true), S_OK);
  EXPECT_EQ(Call(0).received[0].lVal, -1);
  ASSERT_EQ(client.nextNode(list, node), S_OK);
  EXPECT_TRUE(Call(1).sent[0] == list);
  state->Script("a2str", S_OK, _variant_t("URL"));
  _bstr_t value;
  EXPECT_EQ(client.a2str(node, _bstr_t("rawname"), value), S_OK);
  EXPECT_EQ(value.str(), "URL");
  EXPECT_TRUE(Call(2).sent[0] == node);
  // A failing a2str leaves the text of the earlier call in value and writes nothing to the log.
  state->Script("a2str", E_FAIL);
  EXPECT_EQ(client.a2str(node, _bstr_t("missing"), value), E_FAIL);
  EXPECT_EQ(value.str(), "URL");
  EXPECT_EQ(CountOf(LogText(), "CIDSAdminConfig::a2str"), 0);

  // A start value that would stay visible if length did not write its result.
  std::int32_t count = -5;
  state->Script("length", S_OK, _variant_t(std::int32_t{12}));
  EXPECT_EQ(client.length(list, count), S_OK);
  EXPECT_EQ(count, 12);

  EXPECT_EQ(client.AddRequestTargetElement(node, "tok", "sig", "1", "2", "", "yes", "no", "0", "7"),
            S_OK);
  EXPECT_EQ(state->calls.back().sent.size(), 10u);
  EXPECT_EQ(state->calls.back().sent[9].str(), "7");
}

TEST_F(AdminClient, SpecialErrorEntriesKeepTheirForms) {
  Connect();
  state->Script("put_text", E_FAIL);
  EXPECT_EQ(client.put_text(_variant_t(std::int32_t{5}), _bstr_t("new text")), E_FAIL);
  // The entries of DeleteVectorID and PurgeSALDB go on after the number with a comma and a quoted
  // part; those of put_text and ImportExportRules have a blank there.
  state->Script("DeleteVectorID", E_FAIL);
  EXPECT_EQ(client.DeleteVectorID(3), E_FAIL);
  state->Script("PurgeSALDB", E_FAIL);
  EXPECT_EQ(client.PurgeSALDB(100), E_FAIL);
  state->Script("ImportExportRules", E_FAIL);
  EXPECT_EQ(client.ImportExportRules("/tmp/x.xml", 1), E_FAIL);
  state->Script("AddRequestTargetElement", E_FAIL);
  // The details line shows varRdr as 3, which is the type tag VT_I4 of the node variant and not
  // its value 5. The last argument, s, is not part of the line.
  client.AddRequestTargetElement(_variant_t(std::int32_t{5}), "tok", "sig", "a", "w", "e", "n",
                                 "b", "r", "s");
  const std::string log = LogText();
  const std::size_t debugAt = log.find("CIDSAdminConfig::put_text('new text')");
  const std::size_t errorAt = log.find("error in CIDSAdminConfig::put_text(), error 0x80004005 ");
  ASSERT_NE(debugAt, std::string::npos);
  ASSERT_NE(errorAt, std::string::npos);
  EXPECT_LT(debugAt, errorAt);
  EXPECT_NE(log.find("error in CIDSAdminConfig::DeleteVectorID, error 0x80004005, '"),
            std::string::npos);
  EXPECT_NE(log.find("error in CIDSAdminConfig::PurgeSALDB, error 0x80004005, '"),
            std::string::npos);
  EXPECT_NE(log.find("error in CIDSAdminConfig::ImportExportRules, error 0x80004005 "),
            std::string::npos);
  EXPECT_NE(log.find("*** AddRequestTargetElement error details: (varRdr=3, bstrToken='tok', "
                     "bstrSignature='sig', bstrAppears='a', bstrWeight='w', bstrExeptions='e',"
                     "bstrNotify='n', bstrAutoBlockIP='b',bstrReleaseHours='r')"),
            std::string::npos);
}

TEST_F(AdminClient, ValueTypesOfTheOtherCalls) {
  Connect();
  // The identifier goes out as a 64-bit integer and is converted to the parameter's type on
  // arrival.
  EXPECT_EQ(client.DeleteVectorIDLog(77), S_OK);
  EXPECT_EQ(Call(0).sent[0].vt, VT_I8);
  EXPECT_EQ(Call(0).received[0].lVal, 77);
  // The stored Mode becomes the first argument of ChangeEAMode, the value given to ResetEA the
  // second. 1 is scripted because Mode falls back to 2, so a read that failed would show.
  state->Script("GetConfigParam", S_OK, _variant_t(std::int32_t{1}));
  EXPECT_EQ(client.ResetEA(1), S_OK);  // reads Mode, then ChangeEAMode(mode, 1)
  EXPECT_EQ(Call(1).name, "GetConfigParam");
  EXPECT_EQ(Call(2).name, "ChangeEAMode");
  EXPECT_EQ(Call(2).sent[0].vt, VT_I4);
  EXPECT_EQ(Call(2).sent[0].lVal, 1);
  EXPECT_EQ(Call(2).sent[1].lVal, 1);
  EXPECT_EQ(client.NewModel("", true), S_OK);
  EXPECT_EQ(Call(3).received[1].lVal, -1);
  state->Script("GetOWAMode", S_OK, _variant_t(std::int32_t{1}));
  EXPECT_EQ(client.GetOWAMode(), 1);
  const std::string log = LogText();
  EXPECT_LT(log.find("CIDSAdminConfig::ResetEA"), log.find("CIDSAdminConfig::ChangeEAMode(1, 1)"));
  EXPECT_NE(log.find("CIDSAdminConfig::ChangeEAMode(1, 1)"), std::string::npos);
}

TEST_F(AdminClient, PagingCarrierListFromTheCarriersText) {
  Connect();
  // Names and mail servers alternate between semicolons. A name with a semicolon after it counts
  // even if no server follows, while a name alone gives no carrier.
  const struct {
    const char* text;
    std::vector<std::pair<std::string, std::string>> carriers;
  } cases[] = {
      {"A;mx1;B;mx2", {{"A", "mx1"}, {"B", "mx2"}}},
      {"A;", {{"A", ""}}},
      {"", {}},
      {"A", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    state->Script("GetAllPagingCarriers", S_OK, _variant_t(c.text));
    // Starts with three entries, so the sizes below show that the call replaces the list and does
    // not add to it.
    std::vector<PagingCarrier> list(3);
    client.GetPagingCarrierList(list);
    ASSERT_EQ(list.size(), c.carriers.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].name, c.carriers[i].first);
      EXPECT_EQ(list[i].mail_server, c.carriers[i].second);
      EXPECT_EQ(list[i].url, "");
    }
  }
}

}  // namespace
