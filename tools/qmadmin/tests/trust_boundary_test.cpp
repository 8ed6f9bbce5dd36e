// Who may change what, against the real service: a member of the system's
// group (uid 65534 with that group as its only supplementary group, as the
// web server's workers are) tries each way it once had to make root load,
// run, create or grant something of its choosing. Each attempt fails with a
// clear error, changes nothing, and root's next action does not do what the
// member chose. An administrator (a member of the administrators' group too)
// still changes every value the console changes, through the service.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/paths.h"
#include "platform/base/system_group.h"
#include "platform/registry/registry.h"
#include "platform/service/service_manager.h"
#include "platform/testing/copies_for_others.h"
#include "platform/testing/other_user.h"
#include "platform/testing/test_env.h"
#include "tools/qmadmin/tests/service_fixture.h"

namespace {

const char* const kLogKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Log";
const char* const kRemoteKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Remote";

// Becomes uid 65534 with exactly the given supplementary groups.
bool BecomeNobody(const std::vector<gid_t>& groups) {
  return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(qm::testing::kNoGroup) == 0 &&
         ::setuid(qm::testing::kNobody) == 0;
}

// Runs body in a forked child as that identity; its exit code (200 when it
// did not exit, 201 when the identity could not be taken).
int RunAs(const std::vector<gid_t>& groups, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(BecomeNobody(groups) ? body() : 201);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// A group of this machine other than the system's group and root's, for
// the administrators: its name, or "" when there is none.
std::string OtherGroup(gid_t* gid) {
  std::string name;
  ::setgrent();
  while (const struct group* g = ::getgrent()) {
    if (g->gr_gid != 0 && g->gr_gid != qm::SystemGroupId() && g->gr_gid != qm::testing::kNoGroup) {
      name = g->gr_name;
      *gid = g->gr_gid;
      break;
    }
  }
  ::endgrent();
  return name;
}

std::string Text(HKEY root, const std::string& key, const char* value) {
  RegKey k;
  if (k.Open(root, key, KEY_READ) != ERROR_SUCCESS) return "<no key>";
  std::string text;
  return k.QueryString(value, &text) == ERROR_SUCCESS ? text : "<no value>";
}

// The InprocServer32 key of the first class registered with a library.
std::string SomeInprocServerKey() {
  RegKey classes;
  if (classes.Open(HKEY_CLASSES_ROOT, "CLSID", KEY_READ) != ERROR_SUCCESS) return "";
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD chars = sizeof name;
    if (RegEnumKeyEx(classes.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      return "";
    }
    const std::string key = std::string("CLSID\\") + name + "\\InprocServer32";
    if (Text(HKEY_CLASSES_ROOT, key, "").rfind('/', 0) == 0) return key;
  }
}

class TrustBoundary : public AgainstTheService {
 protected:
  void SetUp() override {
    adminGroupName_ = OtherGroup(&adminGroup_);
    if (!adminGroupName_.empty()) admins_.emplace("QUILLMARCH_ADMIN_GROUP", adminGroupName_);
    AgainstTheService::SetUp();
    // What the member and the administrator run, where they can reach it
    // (the build may lie in a folder only its owner can enter).
    ASSERT_TRUE(copies_.Ready());
    qmadmin_ = copies_.Copy(QM_QMADMIN_PATH);
    qmsvc_ = copies_.Copy(QM_QMSVC_PATH);
    ASSERT_FALSE(qmadmin_.empty());
    ASSERT_FALSE(qmsvc_.empty());
    // A place of the member's own, for its library, program and files.
    own_ = qm::testing::TestRoot() + ".member";
    std::filesystem::create_directories(own_);
    ASSERT_EQ(::chown(own_.c_str(), qm::testing::kNobody, qm::testing::kNoGroup), 0);
    marker_ = own_ + "/ran-as-root";
    script_ = own_ + "/payload.sh";
    // The member's own program, which root must never run.
    ASSERT_EQ(RunAs(member(), [&] {
                std::ofstream(script_) << "#!/bin/sh\nid -u > '" << marker_ << "'\n";
                return ::chmod(script_.c_str(), 0755);
              }),
              0);
  }
  void TearDown() override {
    AgainstTheService::TearDown();
    std::filesystem::remove_all(own_);
  }
  std::vector<gid_t> member() const { return {qm::SystemGroupId()}; }

  std::string adminGroupName_;
  gid_t adminGroup_ = 0;
  std::optional<qm::testing::ScopedEnv> admins_;
  qm::testing::CopiesForOthers copies_;
  std::string qmadmin_, qmsvc_;
  std::string own_, marker_, script_;
};

TEST_F(TrustBoundary, WhatAMemberChoosesRootNeverActsOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member of the group";
  const std::string inproc = SomeInprocServerKey();
  ASSERT_FALSE(inproc.empty());
  const std::string serviceKey = qm::service::ServiceKeyPath(kServiceName);
  const std::string rootOnly = qm::testing::TestRoot() + ".rootonly";
  std::filesystem::create_directories(rootOnly);
  ASSERT_EQ(::chmod(rootOnly.c_str(), 0700), 0);
  const std::string target = rootOnly + "/made-by-root";

  // What root acts on, before the attacks.
  struct Watched {
    HKEY root;
    std::string key;
    const char* value;
  };
  const std::vector<Watched> watched = {
      {HKEY_CLASSES_ROOT, inproc, ""},
      {HKEY_LOCAL_MACHINE, serviceKey, "ImagePath"},
      {HKEY_LOCAL_MACHINE, kConfig, "Database"},
      {HKEY_LOCAL_MACHINE, kConfig, "RulesFolders"},
      {HKEY_LOCAL_MACHINE, kRemoteKey, "CAFile"},
      {HKEY_LOCAL_MACHINE, kLogKey, "Path"},
  };
  std::vector<std::string> before;
  for (const Watched& w : watched) before.push_back(Text(w.root, w.key, w.value));

  // The member reads what root acts on.
  EXPECT_EQ(RunAs(member(),
                  [&] { return Text(HKEY_LOCAL_MACHINE, serviceKey, "ImagePath") == before[1] ? 0 : 1; }),
            0);
  ASSERT_EQ(before[1].rfind('/', 0), 0u) << before[1];

  // A registry write as the member: the first error on the way.
  const auto write = [](HKEY root, const std::string& key, const char* value,
                        const std::string& text) -> LONG {
    RegKey k;
    LONG rc = k.Create(root, key, KEY_SET_VALUE);
    if (rc == ERROR_SUCCESS) rc = k.SetString(value, text);
    return rc;
  };
  const auto refused = [](LONG rc) { return rc == ERROR_ACCESS_DENIED ? 0 : 10 + static_cast<int>(rc); };
  struct Attack {
    const char* what;
    std::function<int()> body;  // as the member: 0 when refused as expected
  } attacks[] = {
      {"a class's InprocServer32 set to its own library",
       [&] { return refused(write(HKEY_CLASSES_ROOT, inproc, "", own_ + "/evil.so")); }},
      {"an AppID's LocalService set to another service",
       [&] {
         return refused(write(HKEY_CLASSES_ROOT, "AppID\\{00000000-0000-0000-0000-000000000001}",
                              "LocalService", "EVIL"));
       }},
      {"the service's ImagePath set to its own program",
       [&] { return refused(write(HKEY_LOCAL_MACHINE, serviceKey, "ImagePath", script_)); }},
      {"Database set to a root-only file",
       [&] {
         return refused(write(HKEY_LOCAL_MACHINE, kConfig, "Database",
                              "Server=" + target + ";Database=RMDB"));
       }},
      {"RulesFolders set to its own folder",
       [&] { return refused(write(HKEY_LOCAL_MACHINE, kConfig, "RulesFolders", own_)); }},
      {"the Remote key given its own authority",
       [&] { return refused(write(HKEY_LOCAL_MACHINE, kRemoteKey, "CAFile", own_ + "/ca.pem")); }},
      {"a certificate mapped to the admin role",
       [&] {
         return refused(write(HKEY_LOCAL_MACHINE, std::string(kRemoteKey) + "\\CertificateRoles",
                              "CN=evil", "admin"));
       }},
      {"the log folder moved to a root-only folder",
       [&] { return refused(write(HKEY_LOCAL_MACHINE, kLogKey, "Path", rootOnly)); }},
      {"the settings store opened for writing",
       [&] {
         const int fd = ::open(qm::registry::StorePath().c_str(), O_WRONLY | O_CLOEXEC);
         return fd < 0 && errno == EACCES ? 0 : 1;
       }},
      {"a file of its own put into the store's folder",
       [&] {
         const std::string folder = std::filesystem::path(qm::registry::StorePath()).parent_path();
         const int fd = ::open((folder + "/registry.sqlite-wal.new").c_str(),
                               O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
         return fd < 0 && errno == EACCES ? 0 : 1;
       }},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.what);
    EXPECT_EQ(RunAs(member(), a.body), 0);
  }

  // Through the programs a member could run: the service registration and
  // the administration interface both refuse, saying why.
  const auto asMember = [&] { return BecomeNobody(member()); };
  const Outcome registered =
      RunProgram(qmsvc_.c_str(), {"register", kServiceName, script_}, asMember);
  EXPECT_EQ(registered.status, 1) << registered.err;
  EXPECT_NE(registered.err.find("only root or the service's account may change"), std::string::npos)
      << registered.err;
  const Outcome viaService = RunProgram(
      qmadmin_.c_str(), {"set-text", "Database", "Server=" + target + ";Database=RMDB"}, asMember);
  EXPECT_EQ(viaService.status, 2) << viaService.out;
  EXPECT_NE(viaService.err.find("set-text Database failed"), std::string::npos) << viaService.err;
  const Outcome limit = RunProgram(qmadmin_.c_str(), {"set-limit", "7"}, asMember);
  EXPECT_EQ(limit.status, 2);

  // Nothing changed.
  for (size_t i = 0; i < watched.size(); ++i) {
    EXPECT_EQ(Text(watched[i].root, watched[i].key, watched[i].value), before[i])
        << watched[i].key << " " << watched[i].value;
  }
  EXPECT_NE(Policy("MaxTrainingRecords"), 7);

  // Root's next actions: the service is restarted by an activation, reads
  // its database, and nothing of the member's runs or is made.
  StopService();
  const Outcome status = Qmadmin({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_FALSE(std::filesystem::exists(marker_)) << "the member's program ran";
  EXPECT_FALSE(std::filesystem::exists(target)) << "root made the member's file";
  EXPECT_FALSE(std::filesystem::exists(rootOnly + "/RMsvc.log"));
  std::filesystem::remove_all(rootOnly);
}

// The runtime root is root's alone: a member of the group can neither add
// entries there nor move the store's folder aside. Were it moved all the
// same (a runtime root of an earlier layout that the group could write), a
// folder the member puts in its place, naming its own program as the
// service's, is refused: root then uses no store at all rather than the
// member's, and runs nothing it names.
TEST_F(TrustBoundary, AStorePutInRootsPlaceIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member of the group";
  const std::string folder = std::filesystem::path(qm::registry::StorePath()).parent_path();
  const Outcome moved = RunProgram("/bin/mv", {folder, folder + ".aside"},
                                   [&] { return BecomeNobody(member()); });
  EXPECT_NE(moved.status, 0) << "the member moved the store's folder aside";
  ASSERT_EQ(::rename(folder.c_str(), (folder + ".aside").c_str()), 0);
  ASSERT_EQ(::chmod(qm::RuntimeRoot().c_str(), 03770), 0);  // the earlier layout
  const std::string forge =
      "mkdir '" + folder + "' && sqlite3 -readonly '" + folder +
      ".aside/registry.sqlite' \".backup '" + folder + "/registry.sqlite'\" && sqlite3 '" +
      folder + "/registry.sqlite' \"UPDATE vals SET data = CAST('" + script_ +
      "' AS BLOB) || x'00' WHERE fold = 'imagepath'\"";
  const Outcome forged =
      RunProgram("/bin/sh", {"-c", forge}, [&] { return BecomeNobody(member()); });
  ASSERT_EQ(forged.status, 0) << forged.err;

  // Root's next start of the service reads nothing from it and runs nothing.
  StopService();
  const Outcome started = RunProgram(QM_QMSVC_PATH, {"start", kServiceName});
  EXPECT_NE(started.status, 0) << started.out;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(marker_)) << "the member's program ran";

  // Root puts its own folder back, and the service starts again.
  std::filesystem::remove_all(folder);
  ASSERT_EQ(::rename((folder + ".aside").c_str(), folder.c_str()), 0);
  const Outcome status = Qmadmin({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_FALSE(std::filesystem::exists(marker_));
}

// An administrator changes every value the console changes, through the
// service, which writes them for it.
TEST_F(TrustBoundary, AnAdministratorChangesWhatTheConsoleChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as an administrator";
  if (adminGroupName_.empty()) GTEST_SKIP() << "needs a second group for the administrators";
  const auto asAdmin = [&] { return BecomeNobody({qm::SystemGroupId(), adminGroup_}); };
  struct Change {
    const char* command;
    const char* name;
    const char* value;
  };
  const Change changes[] = {
      {"set", "PagerCarrier", "2"},       {"set", "BASCount", "3"},
      {"set", "BASTimeDiff", "60"},       {"set", "BASLimit", "30"},
      {"set", "BASNotify", "1"},          {"set", "MultipartLimit", "20480"},
      {"set", "HTTPS_PCI", "0"},
      {"set-text", "SMTPServer", "mail.example.com"},
      {"set-text", "FromEmail", "ids@example.com"},
      {"set-text", "NotifyEmail", "admin@example.com"},
      {"set-text", "PagerNumber", "5550100"},
      {"set-text", "PagerSmtp", "pager.example.com"},
      {"set-text", "PagerFromEmail", "pager@example.com"},
      {"set-text", "NetSendNotify", "operator"},
      {"set-policy", "OnIntrusionAttempt", "19"},
      {"set-policy", "CollectTrainingRecords", "1"},
      {"set-policy", "MaxTrainingRecords", "400"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const Outcome run = RunProgram(qmadmin_.c_str(), {c.command, c.name, c.value}, asAdmin);
    ASSERT_EQ(run.status, 0) << run.err;
    if (std::string(c.command) == "set-text") {
      EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kConfig, c.name), c.value);
    } else if (std::string(c.command) == "set") {
      EXPECT_EQ(Config(c.name), std::stol(c.value));
    } else {
      EXPECT_EQ(Policy(c.name), std::stol(c.value));
    }
  }
  // The security mode, as the console's menu sets it.
  const Outcome mode = RunProgram(qmadmin_.c_str(), {"mode", "monitor"}, asAdmin);
  ASSERT_EQ(mode.status, 0) << mode.err;
  EXPECT_EQ(Config("Mode"), 1);
  EXPECT_EQ(Config("Protect"), 0);
}

// Refusals say what they are: a member's changes are refused as "access
// denied" (the service's own answer, 0x80070005, with what the method
// needs), a user in no group is told it is not in the system's group, and a
// Database value the service cannot use is refused before it is stored,
// so the previous one stays in force and the administrator keeps the way
// to change it.
TEST_F(TrustBoundary, RefusalsSayWhatTheyAre) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const std::string database = Text(HKEY_LOCAL_MACHINE, kConfig, "Database");
  const struct {
    const char* what;
    std::vector<gid_t> groups;
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {"a member's set", member(), {"set", "BASCount", "9"}, "0x80070005 access denied: method SetConfigParam"},
      {"a member's set-text", member(), {"set-text", "SMTPServer", "x"}, "0x80070005 access denied: method SetConfigParam"},
      {"a member's mode", member(), {"mode", "protect"}, "0x80070005 access denied: method "},
      {"a user in no group", {}, {"status"}, "is not in the system's group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = RunProgram(qmadmin_.c_str(), c.args, [&] { return BecomeNobody(c.groups); });
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Unspecified error"), std::string::npos) << run.err;
  }
  EXPECT_NE(Config("BASCount"), 9);

  if (adminGroupName_.empty()) GTEST_SKIP() << "needs a second group for the administrators";
  const auto asAdmin = [&] { return BecomeNobody({qm::SystemGroupId(), adminGroup_}); };
  for (const char* refused : {"Data Source=/etc/quillmarch-elsewhere.sqlite",
                              "Provider=SQLNCLI;Server=.;Database=../RMDB"}) {
    SCOPED_TRACE(refused);
    const Outcome run = RunProgram(qmadmin_.c_str(), {"set-text", "Database", refused}, asAdmin);
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.err.find("the Database value is refused, the previous one stays in force"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kConfig, "Database"), database);
  }
  // The service keeps its database, also after a restart (root's start),
  // and the administrator can still change the value.
  StopService();
  const Outcome status = Qmadmin({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  const std::string other = "Provider=SQLNCLI;Server=.;Database=RMDB2";
  const Outcome changed = RunProgram(qmadmin_.c_str(), {"set-text", "Database", other}, asAdmin);
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, kConfig, "Database"), other);
}

}  // namespace
