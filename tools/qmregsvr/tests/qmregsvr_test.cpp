/*
 * Runs the qmregsvr program as a child process and judges it by its exit status. The first test
 * also looks the class up and creates an object in this process, so it passes only if what the
 * child registered outlives the child. It registers before it unregisters, and the second test
 * provokes the failing statuses 1, 3, 4 and 5.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/unknown.h"

namespace {

// Runs qmregsvr with args; its exit status (-1 when it did not exit).
int RunQmregsvr(std::vector<std::string> args) {
  args.insert(args.begin(), QMREGSVR);
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A failed fork, a failed wait or death by a signal gives -1, which no test expects; 127 means
  // that execv itself failed.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Qmregsvr, RegistersAServerLibraryThatThenActivatesAndUnregistersIt) {
  ASSERT_EQ(RunQmregsvr({QM_TEST_INPROC_SERVER}), 0);
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"QmTest.InprocServer", &clsid), S_OK);
  qm::com::ClassRegistration reg;
  ASSERT_EQ(qm::com::LookupClass(clsid, &reg), S_OK);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(QM_TEST_INPROC_SERVER, real), nullptr);
  EXPECT_EQ(reg.inprocServer32, real);  // the library's own path, absolute
  CComPtr<IDispatch> object;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&object)),
            S_OK);

  ASSERT_EQ(RunQmregsvr({"-u", QM_TEST_INPROC_SERVER}), 0);
  EXPECT_EQ(CLSIDFromProgID(u"QmTest.InprocServer", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(qm::com::LookupClass(clsid, &reg), REGDB_E_CLASSNOTREG);
}

TEST(Qmregsvr, RefusesWhatItCannotRegister) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 1},
      {{"-x", QM_TEST_INPROC_SERVER}, 1},
      {{QM_TEST_INPROC_SERVER, QM_TEST_INPROC_SERVER}, 1},
      {{"/nonexistent/server.so"}, 3},
      {{"/etc/hostname"}, 3},
      {{QM_TEST_LIBRARY_WITHOUT_ENTRY}, 4},
  };
  for (const Case& c : cases) {
    // back() on an empty vector is undefined, so the case without arguments is traced as an empty
    // text.
    SCOPED_TRACE(c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(RunQmregsvr(c.args), c.status);
  }
  // A reader without write rights: the server's registration fails.
  ::setenv("QUILLMARCH_REGISTRY_READONLY", "1", 1);
  // The child inherits the variable through execv; EXPECT, unlike ASSERT, goes on after a
  // mismatch, so the variable is still removed.
  EXPECT_EQ(RunQmregsvr({QM_TEST_INPROC_SERVER}), 5);
  ::unsetenv("QUILLMARCH_REGISTRY_READONLY");
}

}  // namespace
