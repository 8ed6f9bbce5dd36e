// The deployed site configurations (deploy/apache): Apache started from the
// plain variant and from the protected site, as ./quillmarch run starts it,
// with the sample site in a runtime folder of root's, group quillmarch,
// mode 0750 (the workers read, only root writes). The protected site loads the recording module in place of
// Brackwater.so, so the module's child request reaches the site's CGI
// login with the form re-injected.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/isapi/apache/tests/apache_test_support.h"
#include "platform/testing/child_process.h"
#include "platform/testing/loopback_port.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm_apache_test::Connect;
using qm_apache_test::Exchange;
using qm_apache_test::ReadFile;
using qm_apache_test::Response;

// As deploy/apache/prepare-runtime.sh leaves it: dirs 0750, files 0640
// (0750 when executable), owner root, group quillmarch.
void ShareWithGroup(const fs::path& root, gid_t group) {
  // Works on one path and skips it quietly when it can't be examined or chowned, leaving its mode
  // as it was. A directory gets 0750; a file's owner execute bit decides the rest, so a 0755
  // script becomes 0750 and a 0644 page 0640.
  auto fix = [&](const fs::path& p) {
    struct stat st{};
    if (lstat(p.c_str(), &st) != 0) return;
    if (chown(p.c_str(), 0, group) != 0) return;
    const mode_t mode = S_ISDIR(st.st_mode) ? 0750 : (st.st_mode & S_IXUSR) ? 0750 : 0640;
    chmod(p.c_str(), mode);
  };
  // The recursive iterator yields what lies below root but not root itself, so root needs its own
  // call.
  fix(root);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) fix(e.path());
}

class DeploySiteTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion returns from here at once and the test body does not run, but
  // TearDown still does, so it has to cope with a half-built fixture.
  void SetUp() override {
    if (access(QM_APACHE_BINARY, X_OK) != 0) GTEST_SKIP() << "no Apache binary";
    if (geteuid() != 0) GTEST_SKIP() << "the site runs its workers as www-data: needs root";
    if (getgrnam("quillmarch") == nullptr &&
        std::system("groupadd --system quillmarch >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "no group quillmarch";
    const group* g = getgrnam("quillmarch");
    ASSERT_NE(g, nullptr);

    // mkdtemp overwrites the X's in place, so this must be a writable array. m_runtime is set only
    // after it succeeds, which keeps it empty until there is a directory to delete.
    char name[] = "/tmp/qm-apache-site-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    m_runtime = name;
    fs::create_directories(m_runtime / "modules");
    fs::create_directories(m_runtime / "lib");
    fs::create_directories(m_runtime / "run");
    fs::create_directories(m_runtime / "log");
    fs::create_directories(m_runtime / "root/log");
    fs::copy(QM_APACHE_SITE_SOURCE "/site", m_runtime / "site", fs::copy_options::recursive);
    fs::copy_file(QM_APACHE_HOST_MODULE, m_runtime / "modules/mod_isapihost.so");
    fs::copy_file(QM_APACHE_RECORDER, m_runtime / "modules/Brackwater.so");
    // Only names whose last extension is .so are copied; a name ending in .so.1 has the extension
    // .1 and is passed over.
    for (const fs::directory_entry& e : fs::directory_iterator(QM_APACHE_PLATFORM_LIBS))
      if (e.path().extension() == ".so") fs::copy_file(e.path(), m_runtime / "lib" / e.path().filename());
    // The log is created up front because the group gets no write permission on modules/ and so
    // could not create it there. The chmod to 0660 has to follow ShareWithGroup, which would
    // otherwise put the file back to 0640, and the recorder drops its lines silently when it can't
    // open the log.
    std::ofstream(m_runtime / "modules/records.log").close();
    ShareWithGroup(m_runtime, g->gr_gid);
    chmod((m_runtime / "modules/records.log").c_str(), 0660);

    std::string port;
    ASSERT_NO_FATAL_FAILURE(qm_test::ClosedLoopbackPort(&port));
    m_port = std::atoi(port.c_str());
    // These go into the test process's own environment, so they must be set before Start launches
    // Apache. The final 1 replaces values left by an earlier test.
    setenv("QUILLMARCH_ROOT", (m_runtime / "root").c_str(), 1);
    setenv("QM_APACHE_PORT", port.c_str(), 1);
    setenv("QM_APACHE_RUNTIME", m_runtime.c_str(), 1);
    setenv("QM_APACHE_USER", "www-data", 1);
    setenv("QM_APACHE_MODULES", QM_APACHE_MODULES_DIR, 1);
    setenv("QM_APACHE_CONF", QM_APACHE_SITE_SOURCE, 1);
  }

  void TearDown() override {
    // Apache is stopped before its runtime folder is removed. The error_code overload keeps a
    // failed removal from throwing.
    m_apache.reset();
    std::error_code ignored;
    if (!m_runtime.empty()) fs::remove_all(m_runtime, ignored);
  }

  // The assertions here only return from Start itself, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test too.
  void Start(const std::string& conf) {
    m_apache = std::make_unique<qm_test::ChildProcess>();
    ASSERT_TRUE(qm_apache_test::StartApache(
        *m_apache,
        {QM_APACHE_BINARY, "-f", std::string(QM_APACHE_SITE_SOURCE) + "/" + conf, "-DFOREGROUND"},
        QM_APACHE_PRELOAD));
    // Polls until the port accepts a connection: 100 tries with 100 ms pauses give about ten
    // seconds when connections are refused at once.
    for (int i = 0; i < 100; ++i) {
      const int s = Connect(m_port);
      if (s >= 0) {
        close(s);
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "Apache did not start: " << ReadFile(m_runtime / "log/error.log");
  }

  // Exchange reads until the server closes, so without "Connection: close" it could sit until its
  // 20-second receive timeout. The target is inserted as is and must already be percent-encoded.
  Response Get(const std::string& target) {
    return Exchange(m_port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }

  // Content-Length counts the form's bytes as given: "user=ann&password=secret" gives 24.
  Response Post(const std::string& target, const std::string& form) {
    return Exchange(m_port, "POST " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
  }

  fs::path m_runtime;
  int m_port = 0;
  std::unique_ptr<qm_test::ChildProcess> m_apache;
};

TEST_F(DeploySiteTest, PlainVariantServesTheSampleSite) {
  ASSERT_NO_FATAL_FAILURE(Start("plain.conf"));
  // Each page is matched by a fragment of its body. The search query decodes to ' or 1=1 and must
  // still return a product in this variant.
  struct Case {
    std::string target, expected;
  } pages[] = {{"/", "Harbour Supplies"},
               {"/search.html", "name=\"q\""},
               {"/login.html", "name=\"password\""},
               {"/app/search?q=%27%20or%201%3D1&category=paint", "Antifouling red"}};
  for (const Case& c : pages) {
    // A failed connection leaves the status at 0, so the check for 200 catches that as well.
    const Response r = Get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_NE(r.body.find(c.expected), std::string::npos) << c.target << ": " << r.body;
  }
  const Response login = Post("/app/login", "user=ann&password=secret");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find("Unknown user"), std::string::npos) << login.body;
  EXPECT_NE(ReadFile(m_runtime / "log/access.log").find("\"POST /app/login HTTP/1.1\" 200"),
            std::string::npos);
}

TEST_F(DeploySiteTest, ProtectedSiteRunsTheModulesChildOnTheCgiLogin) {
  ASSERT_NO_FATAL_FAILURE(Start("quillmarch-site.conf"));
  // With no "give" or "method" in the query, the recorder passes neither an entity nor a method to
  // the child request, although it has already read the form. The form therefore has to reach the
  // login through the host.
  const Response login = Post("/exec?url=/app/login", "user=ann&password=secret");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find("Unknown user"), std::string::npos) << login.body;
  const Response plain = Get("/about.html");
  EXPECT_EQ(plain.body, "hello");  // the extension answers every request
  // The recorder would answer this path with 200 and "hello", so a 404 shows that the response
  // came from elsewhere in the server.
  EXPECT_EQ(Get("/404_Object_Not_Found").status, 404);

  // Stopping Apache ends the child process: the module is told to unload.
  m_apache.reset();
  // Read only after the reset, since the terminate line is written during shutdown, and before
  // TearDown deletes the folder.
  const std::string records = ReadFile(m_runtime / "modules/records.log");
  EXPECT_NE(records.find("start pid="), std::string::npos) << records;
  EXPECT_NE(records.find("terminate flags=2"), std::string::npos) << records;
}

}  // namespace
