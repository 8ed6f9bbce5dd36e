// Before root's first start: what a member of the system's group (uid 65534
// with that group as its only supplementary group) may have made in the
// runtime root while an earlier layout let the group write there (mode
// 3770), and what root's first start then does with it. Root's install
// step (deploy/runtime-folders.sh) and root's programs (RMsvc RegServer,
// qmregsvr, qmsvc, qmapache) each refuse what the member made, saying what
// and why, and nothing outside the runtime root changes; the member's
// program never runs. In the runtime root as root makes it now (2751),
// neither a member nor a user in no group can make anything at all.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/paths.h"
#include "platform/base/system_group.h"
#include "platform/registry/registry.h"
#include "platform/service/service_manager.h"
#include "platform/testing/fingerprint.h"
#include "platform/testing/other_user.h"
#include "platform/testing/test_env.h"
#include "tools/qmadmin/tests/service_fixture.h"

namespace {

namespace fs = std::filesystem;

// A settings store at `file` whose web service W3SVC runs `program`, made by
// this process's own store code in a scratch runtime root and copied there.
void MakeStore(const std::string& scratch, const std::string& file, const std::string& program) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("QUILLMARCH_ROOT", scratch.c_str(), 1);
    qm::registry::RegKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, qm::service::ServiceKeyPath("W3SVC"), KEY_ALL_ACCESS) !=
            ERROR_SUCCESS ||
        key.SetString("ImagePath", program) != ERROR_SUCCESS) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(status, 0);
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  ASSERT_EQ(sqlite3_open((scratch + "/settings/registry.sqlite").c_str(), &from), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(file.c_str(), &to), SQLITE_OK);
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
  sqlite3_backup_finish(b);
  sqlite3_close(to);
  sqlite3_close(from);
  ::chmod(file.c_str(), 0640);
}

class FirstStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member of the group";
    ::setenv("QUILLMARCH_SERVICE_BACKEND", "supervisor", 1);
    ::chmod(qm::testing::TestRoot().c_str(), 0711);
    const std::string base = qm::testing::TestRoot() + "/" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(base);
    ::chmod(base.c_str(), 0711);
    // The member's own place: its program, which root must never run.
    own_ = base + "/member";
    fs::create_directories(own_);
    ::chown(own_.c_str(), qm::testing::kNobody, qm::testing::kNoGroup);
    marker_ = own_ + "/ran-as-root";
    script_ = own_ + "/payload.sh";
    std::ofstream(script_) << "#!/bin/sh\nid -u > '" << marker_ << "'\n";
    ::chmod(script_.c_str(), 0755);
    ::chown(script_.c_str(), qm::testing::kNobody, qm::testing::kNoGroup);
    // Root's own things outside the runtime root that a member's link may
    // name: a folder with a store whose web service runs the member's
    // program (root's file, so it would pass a check that only looks at the
    // file), and a settings store of root's.
    decoy_ = base + "/decoy";
    fs::create_directories(decoy_ + "/settings");
    MakeStore(base + "/scratch", decoy_ + "/registry.sqlite", script_);
    fs::copy_file(decoy_ + "/registry.sqlite", decoy_ + "/settings/registry.sqlite");
    ::chmod(decoy_.c_str(), 0755);
    ::chmod((decoy_ + "/settings").c_str(), 02750);
    before_ = qm::testing::Fingerprint(decoy_);
    base_ = base;
  }

  // A fresh runtime root as the earlier layout made it.
  std::string EarlierRoot(int n) {
    const std::string root = base_ + "/root" + std::to_string(n);
    fs::create_directories(root);
    ::chown(root.c_str(), 0, qm::SystemGroupId());
    ::chmod(root.c_str(), 03770);
    return root;
  }

  std::string base_, own_, marker_, script_, decoy_, before_;
};

TEST_F(FirstStart, WhatAMemberMadeBeforeRootsFirstStartIsRefused) {
  const gid_t group = qm::SystemGroupId();
  const auto mine = [](const std::string& path) {
    return ::lchown(path.c_str(), qm::testing::kNobody, qm::SystemGroupId()) == 0;
  };
  // A store of the member's own under `file`, naming its program as W3SVC's.
  const auto membersStore = [&](const std::string& file) {
    MakeStore(base_ + "/scratch", file, script_);
    return mine(file);
  };
  struct Case {
    const char* entry;                                   // below the runtime root
    std::function<bool(const std::string& root)> plant;  // made as the member would
    const char* install;                                 // the install step's refusal
    const char* program;  // what the programs say ("" when they need not see it)
  } cases[] = {
      {"registry.sqlite",
       [&](const std::string& r) { return membersStore(r + "/registry.sqlite"); },
       "others than root could have written it (user 65534",
       "the store of an older version is not moved: %ROOT%/registry.sqlite belongs to user 65534"},
      {"registry.sqlite",
       [&](const std::string& r) {
         return ::symlink((decoy_ + "/registry.sqlite").c_str(),
                          (r + "/registry.sqlite").c_str()) == 0 &&
                mine(r + "/registry.sqlite");
       },
       "it is not a plain file", "%ROOT%/registry.sqlite is a link"},
      {"registry.sqlite-wal",
       [&](const std::string& r) {
         MakeStore(base_ + "/scratch", r + "/registry.sqlite", "/bin/true");
         std::ofstream(r + "/registry.sqlite-wal") << "frames of its own";
         return mine(r + "/registry.sqlite-wal");
       },
       "others than root could have written it (user 65534",
       "%ROOT%/registry.sqlite-wal belongs to user 65534"},
      {"registry.sqlite-shm",
       [&](const std::string& r) {
         MakeStore(base_ + "/scratch", r + "/registry.sqlite", "/bin/true");
         return ::symlink("/etc/shadow", (r + "/registry.sqlite-shm").c_str()) == 0 &&
                mine(r + "/registry.sqlite-shm");
       },
       "it is not a plain file", "%ROOT%/registry.sqlite-shm is a link"},
      {"registry.sqlite-seq",
       [&](const std::string& r) {
         MakeStore(base_ + "/scratch", r + "/registry.sqlite", "/bin/true");
         std::ofstream(r + "/registry.sqlite-seq") << "12345678";
         return mine(r + "/registry.sqlite-seq");
       },
       "others than root could have written it (user 65534",
       "%ROOT%/registry.sqlite-seq belongs to user 65534"},
      {"settings",
       [&](const std::string& r) {
         fs::create_directories(r + "/settings");
         return mine(r + "/settings") && membersStore(r + "/settings/registry.sqlite");
       },
       "belongs to user 65534", "the folder %ROOT%/settings belongs to user 65534"},
      {"settings",
       [&](const std::string& r) {
         return ::symlink((decoy_ + "/settings").c_str(), (r + "/settings").c_str()) == 0 &&
                mine(r + "/settings");
       },
       "it is a link", "the folder %ROOT%/settings is a link"},
      {"run",
       [&](const std::string& r) {
         return ::mkdir((r + "/run").c_str(), 0770) == 0 && mine(r + "/run");
       },
       "belongs to user 65534", "the folder %ROOT%/run belongs to user 65534"},
      {"run",
       [&](const std::string& r) {
         return ::symlink(decoy_.c_str(), (r + "/run").c_str()) == 0 && mine(r + "/run");
       },
       "it is a link", "the folder %ROOT%/run is a link"},
      {"apache",
       [&](const std::string& r) {
         return ::symlink(decoy_.c_str(), (r + "/apache").c_str()) == 0 && mine(r + "/apache");
       },
       "it is a link", "%ROOT%/apache is a link"},
      {"apache",
       [&](const std::string& r) {
         return ::mkdir((r + "/apache").c_str(), 0770) == 0 && mine(r + "/apache");
       },
       "belongs to user 65534", "%ROOT%/apache belongs to user 65534"},
      {"rules",
       [&](const std::string& r) {
         return ::symlink(decoy_.c_str(), (r + "/rules").c_str()) == 0 && mine(r + "/rules");
       },
       "it is a link", ""},
      {"dumps",
       [&](const std::string& r) {
         return ::mkdir((r + "/dumps").c_str(), 0770) == 0 && mine(r + "/dumps");
       },
       "belongs to user 65534", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " (case " + std::to_string(n) + ")");
    const std::string root = EarlierRoot(n++);
    qm::testing::ScopedEnv env("QUILLMARCH_ROOT", root);
    ASSERT_TRUE(c.plant(root));
    const auto said = [&](const std::string& text) {
      std::string wanted = text;
      if (wanted.find("%ROOT%") != std::string::npos) {
        wanted.replace(wanted.find("%ROOT%"), 6, root);
      }
      return wanted;
    };

    // Root's install step refuses it by name and changes nothing.
    const Outcome install =
        RunProgram("/bin/bash", {"-c", ". \"$0\" && qm_runtime_folders \"$1\" \"$2\"",
                                 QM_RUNTIME_FOLDERS_SCRIPT, root, std::to_string(group)});
    EXPECT_EQ(install.status, 1) << install.err;
    EXPECT_NE(install.err.find("refusing " + root + "/" + c.entry), std::string::npos)
        << install.err;
    EXPECT_NE(install.err.find(c.install), std::string::npos) << install.err;

    // Root's programs, as if they ran first, refuse it too.
    if (*c.program != '\0') {
      ::chmod(root.c_str(), 03770);  // as the install step left it: refused before any change
      std::string err;
      const Outcome registered = RunProgram(QM_RMSVC_PATH, {"RegServer"});
      err += registered.err;
      err += RunProgram(QM_QMREGSVR_PATH, {QM_FSHELPERS_PATH}).err;
      const Outcome web = RunProgram(QM_QMSVC_PATH, {"start", "W3SVC"});
      err += web.err;
      EXPECT_NE(web.status, 0) << "the member's web service was started";
      const Outcome service = RunProgram(QM_QMSVC_PATH, {"start", kServiceName});
      err += service.err;
      RunProgram(QM_QMSVC_PATH, {"stop", kServiceName});
      if (std::string(c.entry) == "apache") {
        const Outcome apache = RunProgram(
            QM_QMAPACHE_PATH, {"prepare", QM_BUILD_FOLDER, root + "/apache", QM_SITE_FOLDER});
        EXPECT_EQ(apache.status, 1);
        err += apache.err;
      }
      EXPECT_NE(err.find(said(c.program)), std::string::npos) << err;
    }
    ::usleep(100 * 1000);
    EXPECT_FALSE(fs::exists(marker_)) << "the member's program ran as root";
    EXPECT_EQ(qm::testing::Fingerprint(decoy_), before_)
        << "root changed a folder outside the runtime root";
  }
}

// The runtime root as root makes it now: nobody but its owner adds an
// entry, neither a member of the group nor a user in no group.
TEST_F(FirstStart, NobodyButRootMakesAnEntryInTheRuntimeRoot) {
  const std::string root = base_ + "/now";
  qm::testing::ScopedEnv env("QUILLMARCH_ROOT", root);
  const Outcome install = RunProgram(
      "/bin/bash", {"-c", ". \"$0\" && qm_runtime_folders \"$1\" \"$2\"", QM_RUNTIME_FOLDERS_SCRIPT,
                    root, std::to_string(qm::SystemGroupId())});
  ASSERT_EQ(install.status, 0) << install.err;
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02751u);
  for (const char* entry : {"registry.sqlite", "settings/registry.sqlite", "run/x.sock",
                            "apache/modules", "rules/x", "dumps/x", "x"}) {
    SCOPED_TRACE(entry);
    const std::string path = root + "/" + std::string(entry);
    for (const bool inGroup : {true, false}) {
      EXPECT_EQ(qm::testing::RunAsNobody(
                    [&] {
                      const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
                      return fd < 0 && errno == EACCES ? 0 : 1;
                    },
                    inGroup ? qm::SystemGroupId() : static_cast<gid_t>(-1)),
                0);
    }
  }
}

}  // namespace
