/*
 * Checks that the role a member carries in its dispatch contract decides who may call it. First
 * the role is derived from a caller's uid, groups and origin, then the gate is tried with made-up
 * callers set by CallScope, and last with real users calling a server in another process. The
 * guarded members only count their runs, so a refusal is proved twice: by E_ACCESSDENIED and by a
 * count that did not rise. Refusals are also looked for in the runtime log.
 */
#include "platform/com/rpc/authorization.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/rpc/call_context.h"
#include "platform/com/rpc/local.h"
#include "platform/com/rpc/runtime_log.h"
#include "platform/com/rpc/tests/rpc_test_support.h"
#include "platform/testing/other_user.h"
#include "platform/testing/test_env.h"

namespace {

using qm::DispatchKind;
using qm::Role;
using qm::test::CallByName;

constexpr char kAppId[] = "QmAuthorizationTest";

// Adds no methods of its own: callers reach the members by name through IDispatch, the path on
// which the role is checked.
struct IGuarded : IDispatch {
  static constexpr IID iid = {
      0x5B0E2C71, 0x4A3D, 0x4F18, {0x9C, 0x62, 0x0D, 0x7A, 0x31, 0xE4, 0x58, 0xB2}};
  using BaseInterface = IDispatch;
};

// The last column is the least role a caller needs. Role::None does not open a member to everyone:
// the tests expect such a member to refuse a Member and to admit an Admin.
inline constexpr qm::DispatchContract kGuardedContract[] = {
    {"AdminWork", 1, DispatchKind::Method, "*L", false, Role::Admin},
    {"MemberWork", 2, DispatchKind::Method, "*L", false, Role::Member},
    {"Unmarked", 3, DispatchKind::Method, "*L", false, Role::None},
    {"Runs", 4, DispatchKind::Method, "L*L", false, Role::Member},
};

// How often each of the three guarded members ran in this process.
std::atomic<int> g_runs[4];

// The members make no check themselves, so a count in g_runs rises exactly when the gate has let a
// call through. The numbers 1 to 3 are both the dispatch ids and the places in g_runs.
class Guarded final : public qm::DispatchObject<Guarded, IGuarded> {
 public:
  HRESULT AdminWork(int32_t* out) { return Ran(1, out); }
  HRESULT MemberWork(int32_t* out) { return Ran(2, out); }
  HRESULT Unmarked(int32_t* out) { return Ran(3, out); }
  // Lets a client read the counts of the server's process, which it cannot see in its own g_runs.
  HRESULT Runs(int32_t which, int32_t* out) {
    *out = which >= 1 && which <= 3 ? g_runs[which].load() : -1;
    return S_OK;
  }
  static constexpr auto kDispatchTable = qm::BindContract<Guarded>(
      kGuardedContract, QM_DISPATCH_METHOD(Guarded, AdminWork),
      QM_DISPATCH_METHOD(Guarded, MemberWork), QM_DISPATCH_METHOD(Guarded, Unmarked),
      QM_DISPATCH_METHOD(Guarded, Runs));

 private:
  HRESULT Ran(int which, int32_t* out) {
    *out = ++g_runs[which];
    return S_OK;
  }
};

std::vector<std::string> g_logged;

// Points the system's group and the administrators' group setting at two
// groups of the machine for the test's lifetime.
struct TestGroups {
  // With fewer than two groups nothing is set and found stays false, on which the tests skip.
  TestGroups() : found(qm::test::PickTwoGroups(&systemName, &adminName)) {
    if (!found) return;
    system.emplace("QUILLMARCH_GROUP", systemName);
    admins.emplace("QUILLMARCH_ADMIN_GROUP", adminName);
    sys = qm::test::GroupIdOf(systemName);
    adm = qm::test::GroupIdOf(adminName);
  }
  // The names must be declared before found: members are initialized in this order, and the call
  // that sets found writes into both strings.
  std::string systemName, adminName;
  bool found;
  // Optional because the variables are set only once two groups are found; they last as long as
  // this struct.
  std::optional<qm::testing::ScopedEnv> system, admins;
  gid_t sys = 0, adm = 0;
};

TEST(Authorization, RolesFromUidGroupsAndOrigin) {
  TestGroups groups;
  if (!groups.found) GTEST_SKIP() << "needs two groups";
  const gid_t sys = groups.sys, adm = groups.adm;
  // The rows with uid 65534 leave the decision to groups and origin. For example, {sys, adm} gives
  // Admin because the higher role wins, {sys} alone gives Member, and no group gives None unless
  // the origin is inproc.
  struct Case {
    uid_t uid;
    std::vector<gid_t> groups;
    const char* origin;
    Role expected;
  } cases[] = {
      {0, {}, "local", Role::Admin},
      {::geteuid(), {}, "local", Role::Admin},
      {65534, {}, "inproc", Role::Admin},
      {65534, {adm}, "local", Role::Admin},
      {65534, {sys}, "local", Role::Member},
      {65534, {sys, adm}, "tls", Role::Admin},
      {65534, {}, "local", Role::None},
  };
  // The process's own uid counts as Admin, so under uid 65534 the Member and None rows could not
  // hold.
  if (::geteuid() == 65534) GTEST_SKIP() << "runs as the test's other user";
  for (const Case& c : cases) {
    const qm::com::Caller caller = qm::com::CallerFromProcess(c.uid, 65534, 0, c.groups, c.origin);
    EXPECT_EQ(caller.role, c.expected) << "uid " << c.uid << " origin " << c.origin;
  }
  EXPECT_EQ(qm::com::InProcessCaller().role, Role::Admin);
  EXPECT_EQ(qm::com::InProcessCaller().origin, "inproc");
}

TEST(Authorization, TheGateRefusesBeforeTheMemberRunsAndLogs) {
  auto previous = qm::com::rpc::SetRuntimeLog([](const std::string& line) { g_logged.push_back(line); });
  CComPtr<Guarded> object = qm::MakeComObject<Guarded>();
  _variant_t result;
  // No call running: the process itself.
  EXPECT_EQ(CallByName(object, "AdminWork", {}, &result), S_OK);
  // The role is set by hand here, so this test depends on the gate alone and needs neither groups
  // nor another user.
  qm::com::Caller outsider;
  outsider.user = "mallory";
  outsider.uid = 4242;
  outsider.origin = "local";
  outsider.role = Role::None;
  qm::com::Caller member = outsider;
  member.role = Role::Member;
  {
    // Makes outsider the current caller until the block ends, as if its call were being served.
    qm::com::CallScope scope(&outsider);
    for (const char* name : {"AdminWork", "MemberWork", "Unmarked"})
      EXPECT_EQ(CallByName(object, name, {}, &result), E_ACCESSDENIED) << name;
  }
  {
    qm::com::CallScope scope(&member);
    EXPECT_EQ(CallByName(object, "MemberWork", {}, &result), S_OK);
    EXPECT_EQ(CallByName(object, "Unmarked", {}, &result), E_ACCESSDENIED) << "no role: admin";
  }
  {
    qm::com::CallScope scope(&qm::com::InProcessCaller());
    EXPECT_EQ(CallByName(object, "Unmarked", {}, &result), S_OK);
  }
  // One run each: AdminWork by the process itself, MemberWork by the member, Unmarked by the
  // in-process caller. The refused calls left no trace.
  EXPECT_EQ(g_runs[1].load(), 1);
  EXPECT_EQ(g_runs[2].load(), 1);
  EXPECT_EQ(g_runs[3].load(), 1);
  // Three refusals of the outsider and one of the member make four lines; the calls that were let
  // through log nothing.
  ASSERT_EQ(g_logged.size(), 4u);
  EXPECT_NE(g_logged[0].find("access denied: user mallory (uid 4242), origin local, method AdminWork"),
            std::string::npos)
      << g_logged[0];
  qm::com::rpc::SetRuntimeLog(previous);
}

// The caller table against a server in another process: every caller runs
// in a child of its own; the server counts what ran.
TEST(Authorization, CallerTableAgainstALocalServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become other users";
  TestGroups groups;
  if (!groups.found) GTEST_SKIP() << "needs two groups";
  const gid_t sys = groups.sys, adm = groups.adm;
  // The refusals happen in the server's process, whose memory the test cannot read, so they are
  // passed on through a file.
  const std::string logPath = qm::testing::TestRoot() + "/authorization.log";

  qm::test::ChildServer server([&](const std::function<void()>& ready) {
    qm::com::rpc::SetRuntimeLog([logPath](const std::string& line) {
      // The stream is closed after each line, so what was logged is in the file when the test
      // reads it.
      std::ofstream(logPath, std::ios::app) << line << "\n";
    });
    std::unique_ptr<qm::com::rpc::LocalServer> listening;
    const HRESULT hr = qm::com::rpc::LocalServer::Start(
        kAppId,
        [](const std::string&, IDispatch** object) {
          *object = qm::MakeComObject<Guarded>().Detach();
          return S_OK;
        },
        &listening);
    if (FAILED(hr)) ::_exit(4);
    ready();
    for (;;) ::pause();
  });
  ASSERT_TRUE(server.Ready());

  // Gives four codes: the activation and the three calls. Without an object each call is noted as
  // E_POINTER, so a refused activation still fills its row.
  const auto calls = [] {
    std::vector<std::int32_t> results;
    CComPtr<IDispatch> object;
    results.push_back(qm::com::rpc::ActivateLocal(kAppId, "Guarded", &object));
    for (const char* name : {"AdminWork", "MemberWork", "Unmarked"}) {
      _variant_t result;
      results.push_back(object ? CallByName(object, name, {}, &result) : E_POINTER);
    }
    return results;
  };
  constexpr HRESULT ok = S_OK, no = E_ACCESSDENIED, none = E_POINTER;
  struct Row {
    // The flag marks the rows that run as another user instead of root; the list holds the groups
    // the child gets.
    qm::test::Identity who;
    std::vector<std::int32_t> expected;  // activation, admin, member, no role
  } table[] = {
      {{"root", false, {}}, {ok, ok, ok, ok}},
      {{"administrators' group", true, {sys, adm}}, {ok, ok, ok, ok}},
      {{"system group", true, {sys}}, {ok, no, ok, no}},
      {{"other", true, {}}, {no, none, none, none}},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.who.name);
    EXPECT_EQ(qm::test::RunAs(row.who, calls), row.expected);
  }

  // What was refused did not run.
  CComPtr<IDispatch> object;
  // The test itself runs as root and may therefore activate the object and read the counts.
  ASSERT_EQ(qm::com::rpc::ActivateLocal(kAppId, "Guarded", &object), S_OK);
  // Index 0 only fills the place, as the members count from 1. Root and the administrators' group
  // ran each member once, which gives 2, and the system group added one run of MemberWork, which
  // gives 3.
  const int expectedRuns[] = {0, 2, 3, 2};
  for (int which = 1; which <= 3; ++which) {
    _variant_t runs;
    ASSERT_EQ(CallByName(object, "Runs", {_variant_t(which)}, &runs), S_OK);
    EXPECT_EQ(runs.lVal, expectedRuns[which]) << "member " << which;
  }
  std::ifstream log(logPath);
  std::stringstream text;
  text << log.rdbuf();
  // This line can only come from the system group's row: the caller without groups is refused at
  // activation and never gets to a method.
  EXPECT_NE(text.str().find("access denied: user nobody (uid 65534), origin local, method AdminWork"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("method Unmarked"), std::string::npos) << text.str();
}

}  // namespace
