// The glue as a host sees it: a module built with qm_isapi_module, loaded
// with dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "platform/isapi/isapi.h"
#include "platform/kernel/process.h"

namespace {

// The probe keeps its copies in an unnamed namespace, so nothing ties the two pairs together at
// build time. Change them in both files.
constexpr DWORD kThrowStd = 0xE0000001u;  // see glue_probe.cpp
constexpr DWORD kThrowOther = 0xE0000002u;

// Loads the module anew for each test, looks up its entry points by name and plays the host with
// one control block.
class ModuleGlue : public ::testing::Test {
 public:  // the case table below calls in through plain lambdas
  void SetUp() override {
    // RTLD_NOW resolves every function reference at load time, so a missing one fails here and not
    // at a later call. RTLD_LOCAL keeps the module's names out of global lookup, so they are
    // reached through this handle.
    m_module = ::dlopen(QM_ISAPI_GLUE_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_module, nullptr) << ::dlerror();
    getFilterVersion = Symbol<PFN_GETFILTERVERSION>(QM_ISAPI_SYMBOL_GETFILTERVERSION);
    httpFilterProc = Symbol<PFN_HTTPFILTERPROC>(QM_ISAPI_SYMBOL_HTTPFILTERPROC);
    getExtensionVersion = Symbol<PFN_GETEXTENSIONVERSION>(QM_ISAPI_SYMBOL_GETEXTENSIONVERSION);
    httpExtensionProc = Symbol<PFN_HTTPEXTENSIONPROC>(QM_ISAPI_SYMBOL_HTTPEXTENSIONPROC);
    terminateExtension = Symbol<PFN_TERMINATEEXTENSION>(QM_ISAPI_SYMBOL_TERMINATEEXTENSION);
    m_ecb.cbSize = sizeof m_ecb;
    // Plays a client with no data left: success with zero bytes. A lambda without captures
    // converts to the plain function pointer the field needs.
    m_ecb.ReadClient = [](HCONN, LPVOID, LPDWORD size) -> DWORD {
      *size = 0;
      return ERROR_SUCCESS;
    };
    // The probe stores the block's address at the start of this call and drops reports until then,
    // so this must come before any test that reads a report.
    ASSERT_EQ(httpExtensionProc(&m_ecb), HSE_STATUS_SUCCESS);  // reports now go to m_ecb
  }

  // TearDown also runs after a failed assertion in SetUp, when the handle may still be null.
  void TearDown() override {
    if (m_module != nullptr) ::dlclose(m_module);
  }

  // Fn can't be deduced from the argument, so the caller names the function pointer type that
  // dlsym's untyped address is cast to.
  template <typename Fn>
  Fn Symbol(const char* name) {
    void* p = ::dlsym(m_module, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<Fn>(p);
  }

  // Empties the log after reading it, so each check sees only what was reported since the last
  // one. An empty result means no report.
  std::string TakeReport() {
    std::string report(m_ecb.lpszLogData);
    m_ecb.lpszLogData[0] = '\0';
    return report;
  }

  void* m_module = nullptr;
  // Zeroed at the start, so the log is empty and the status code triggers no throw. The module
  // holds this object's address until the library is closed.
  EXTENSION_CONTROL_BLOCK m_ecb{};
  PFN_GETFILTERVERSION getFilterVersion = nullptr;
  PFN_HTTPFILTERPROC httpFilterProc = nullptr;
  PFN_GETEXTENSIONVERSION getExtensionVersion = nullptr;
  PFN_HTTPEXTENSIONPROC httpExtensionProc = nullptr;
  PFN_TERMINATEEXTENSION terminateExtension = nullptr;
};

// The dynamic symbol table holds the five entry points and nothing else of
// the module, though the module links static libraries of its own.
TEST_F(ModuleGlue, ExportsOnlyTheFiveEntryPoints) {
  // The argument list includes argv[0], hence the second "nm". Defined symbols only: undefined
  // ones print without an address and would break the reading in threes below.
  const auto r = qm::kernel::RunWithPipes("/usr/bin/nm",
                                          {"nm", "-D", "--defined-only", QM_ISAPI_GLUE_PROBE}, "");
  if (!r.started) GTEST_SKIP() << "nm is not available";
  ASSERT_EQ(r.exitCode, 0);
  std::set<std::string> names;
  std::istringstream lines(r.output);
  std::string address, kind, name;
  while (lines >> address >> kind >> name) names.insert(name);
  const std::set<std::string> expected = {"GetFilterVersion", "HttpFilterProc",
                                          "GetExtensionVersion", "HttpExtensionProc",
                                          "TerminateExtension"};
  EXPECT_EQ(names, expected) << r.output;
}

TEST_F(ModuleGlue, AnswersPassThrough) {
  HTTP_FILTER_VERSION filterVersion{};
  EXPECT_EQ(getFilterVersion(&filterVersion), TRUE);
  EXPECT_EQ(filterVersion.dwFilterVersion, HTTP_FILTER_REVISION);
  // The probe answers "handled" because the glue's own answer after an exception is "next
  // notification". Seeing "handled" shows that the probe's value came through.
  EXPECT_EQ(httpFilterProc(nullptr, SF_NOTIFY_LOG, nullptr), SF_STATUS_REQ_HANDLED_NOTIFICATION);
  HSE_VERSION_INFO extensionVersion{};
  EXPECT_EQ(getExtensionVersion(&extensionVersion), TRUE);
  EXPECT_EQ(terminateExtension(HSE_TERM_ADVISORY_UNLOAD), FALSE);
  EXPECT_EQ(terminateExtension(HSE_TERM_MUST_UNLOAD), TRUE);
  EXPECT_EQ(TakeReport(), "");
}

// No exception reaches the host: each entry point gives its safe answer and
// the module hears which entry point failed and why.
TEST_F(ModuleGlue, ExceptionsStopAtTheBoundary) {
  struct Case {
    const char* entryPoint;
    // A plain function pointer can't capture the fixture, so it is passed in. The trigger goes
    // into whichever input that entry point inspects.
    DWORD (*call)(ModuleGlue& t, DWORD trigger);
    DWORD answer;
  };
  const Case cases[] = {
      {"GetFilterVersion",
       [](ModuleGlue& t, DWORD trigger) -> DWORD {
         HTTP_FILTER_VERSION v{};
         v.dwServerFilterVersion = trigger;
         return static_cast<DWORD>(t.getFilterVersion(&v));
       },
       FALSE},
      {"HttpFilterProc",
       [](ModuleGlue& t, DWORD trigger) { return t.httpFilterProc(nullptr, trigger, nullptr); },
       SF_STATUS_REQ_NEXT_NOTIFICATION},
      {"GetExtensionVersion",
       [](ModuleGlue& t, DWORD trigger) -> DWORD {
         HSE_VERSION_INFO v{};
         v.dwExtensionVersion = trigger;
         return static_cast<DWORD>(t.getExtensionVersion(&v));
       },
       FALSE},
      {"HttpExtensionProc",
       [](ModuleGlue& t, DWORD trigger) {
         t.m_ecb.dwHttpStatusCode = trigger;
         const DWORD answer = t.httpExtensionProc(&t.m_ecb);
         // The block is shared by the whole test, so the trigger is removed to keep later calls
         // from throwing again.
         t.m_ecb.dwHttpStatusCode = 0;
         return answer;
       },
       HSE_STATUS_ERROR},
      {"TerminateExtension",
       [](ModuleGlue& t, DWORD trigger) {
         return static_cast<DWORD>(t.terminateExtension(trigger));
       },
       TRUE},
  };
  // A std::exception passes on its what() text, giving "GetFilterVersion:probe failure". The
  // thrown int has no text, so the report ends at the colon: "GetFilterVersion:".
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(*this, kThrowStd), c.answer) << c.entryPoint;
    EXPECT_EQ(TakeReport(), std::string(c.entryPoint) + ":probe failure");
    EXPECT_EQ(c.call(*this, kThrowOther), c.answer) << c.entryPoint;
    EXPECT_EQ(TakeReport(), std::string(c.entryPoint) + ":");
  }
}

// A host callback's failure code reaches the module's GetLastError.
TEST_F(ModuleGlue, HostFailureCodeBecomesTheModulesLastError) {
  m_ecb.ReadClient = [](HCONN, LPVOID, LPDWORD) -> DWORD { return ERROR_BROKEN_PIPE; };
  EXPECT_EQ(httpExtensionProc(&m_ecb), ERROR_BROKEN_PIPE);
  // A second, different code shows that the last error is set afresh by each failing call and not
  // left over from the first.
  m_ecb.ReadClient = [](HCONN, LPVOID, LPDWORD) -> DWORD { return QM_ISAPI_WSAECONNRESET; };
  EXPECT_EQ(httpExtensionProc(&m_ecb), QM_ISAPI_WSAECONNRESET);
}

}  // namespace
