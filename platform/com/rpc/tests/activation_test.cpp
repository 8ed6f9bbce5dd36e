/*
 * Checks where an activation finds its object: in a server library loaded into the process,
 * through a class object the process registered itself, or in a server process reached through its
 * socket. Tests that need a registered class write it to the registry first with RegisterClass,
 * then activate it and read the object's numbers through Call. Two CLSIDs are shared, one for the
 * library and one for the local server, so a later registration takes the place of an earlier one.
 * The answers show which maker was used, and the refusals are checked by their exact codes.
 */
#include "platform/com/rpc/activation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/guid.h"
#include "platform/base/system_group.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/rpc/local.h"
#include "platform/com/rpc/runtime_log.h"
#include "platform/com/rpc/tests/answer_object.h"
#include "platform/com/variant.h"
#include "platform/testing/other_user.h"
#include "platform/testing/racer.h"

namespace {

using namespace qm::com;

// The class the test server library serves (tests/inproc_server.cpp).
constexpr CLSID kInprocClsid = {
    0x3F0C6A51, 0x7E2D, 0x4C89, {0xB0, 0xA4, 0x1D, 0x5E, 0x9F, 0x2C, 0x7B, 0x60}};
// A class of a local server, and its AppID.
constexpr CLSID kLocalClsid = {
    0x3F0C6A51, 0x7E2D, 0x4C89, {0xB0, 0xA4, 0x1D, 0x5E, 0x9F, 0x2C, 0x7B, 0x61}};
// The local server's child listens under this AppID, and the class registration carries the same
// text, which is how an activation reaches the child.
constexpr char kLocalAppId[] = "{3F0C6A51-7E2D-4C89-B0A4-1D5E9F2C7B62}";

// Calls a method without arguments by name; its VT_I4 result or -1.
long Call(IDispatch* object, const char16_t* name, HRESULT* result = nullptr) {
  // GetIDsOfNames takes writable strings, so the constant name is copied into a buffer that lives
  // until the call has returned.
  std::u16string text(name);
  LPOLESTR names[] = {text.data()};
  DISPID id = 0;
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  VARIANT out;
  VariantInit(&out);
  DISPPARAMS none{};
  if (SUCCEEDED(hr))
    hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &out, nullptr,
                        nullptr);
  if (result) *result = hr;
  // A failed call and a result of another type both give -1; a test that must know the reason
  // reads the HRESULT from result.
  const long value = SUCCEEDED(hr) && out.vt == VT_I4 ? out.lVal : -1;
  VariantClear(&out);
  return value;
}

void RegisterClass(const ClassScriptInfo& info, const std::string& module = {}) {
  // The script's %MODULE% becomes module. A class whose path is written out, or that has no
  // library, leaves module empty because there is nothing to replace.
  ASSERT_EQ(RegisterScript(ClassScript(info), {{"%MODULE%", module}}), S_OK);
}

TEST(Activation, AnInprocServerLibraryIsActivatedByProgId) {
  ClassScriptInfo info;
  info.clsid = kInprocClsid;
  info.progId = "QmTest.InprocServer.1";
  info.inprocServer32 = "%MODULE%";
  RegisterClass(info, QM_TEST_INPROC_SERVER);

  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"QmTest.InprocServer.1", &clsid), S_OK);
  CComPtr<IDispatch> first, second;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&first)),
            S_OK);
  EXPECT_EQ(Call(first, u"Answer"), 42);
  // Each activation makes a new object; the library counts its own.
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch,
                             reinterpret_cast<void**>(&second)),
            S_OK);
  // The first object is still held here, so a different address proves a second object and not a
  // reused one.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(Call(second, u"Alive"), 2);
  // Dropping the only reference destroys the object inside the library, so its own count falls
  // from 2 to 1.
  second = nullptr;
  EXPECT_EQ(Call(first, u"Alive"), 1);
  EXPECT_EQ(qm::test::g_answerObjects.load(), 0);  // not this program's objects

  // The class object itself, and interfaces it does not answer.
  CComPtr<IClassFactory> factory;
  EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // Holds its own address, which is not null, so the null checked below can only come from the
  // failing call.
  void* none = &none;
  // The interface is asked of the object that is made, not of its class object, so IClassFactory
  // is refused here although CoGetClassObject just returned it.
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory, &none),
            E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  // Asked only for a local server, the in-process class is not there.
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &none),
            REGDB_E_CLASSNOTREG);
}

TEST(Activation, BrokenServerLibrariesAreRefusedWithTheirCodes) {
  // The first path leads to no file, the second to a library that is there but has no entry to ask
  // for class objects. The caller must be able to tell the two apart by the code.
  struct Case {
    const char* module;
    HRESULT expected;
  } cases[] = {
      {"/nonexistent/server.so", CO_E_DLLNOTFOUND},
      {QM_TEST_LIBRARY_WITHOUT_ENTRY, CO_E_ERRORINDLL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    ClassScriptInfo info;
    info.clsid = kInprocClsid;
    // Both rounds use the same CLSID, so the second registration has to replace the path of the
    // first; otherwise the second code would not change.
    info.inprocServer32 = c.module;
    RegisterClass(info);
    void* object = &object;
    EXPECT_EQ(CoCreateInstance(kInprocClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object),
              c.expected);
    EXPECT_EQ(object, nullptr);
  }
}

// A server library runs with the rights of the process that activates it:
// one that anyone but root or the service's account could have changed (or
// put in a folder they could change) is not loaded.
TEST(Activation, ServerLibrariesOthersCouldChangeAreNotLoaded) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmlib.XXXXXX").string();
  // mkdtemp fills in the name in place and creates the folder with mode 0700, so the modes that
  // decide a case are those of the folder and file planted below it.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string top = tmpl;
  // Each row spoils one thing and leaves the rest in order, so a failure points at one check. 0775
  // adds the group's write bit (020) to 0755, and 0757 adds that of all others (002).
  struct Case {
    const char* what;
    mode_t folderMode, fileMode;
    bool otherOwner;
  } cases[] = {
      {"library writable by the group", 0755, 0775, false},
      {"library writable by all", 0755, 0757, false},
      {"folder writable by the group", 0775, 0755, false},
      {"library of another user", 0755, 0755, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only root can give a file to another user; without root this row is left out and the other
    // three still run.
    if (c.otherOwner && ::geteuid() != 0) continue;
    // The counter gives each row a folder of its own, so the modes and owner set for one row do
    // not carry over to the next.
    const std::string library = qm::testing::PlantFile(
        top + "/" + std::to_string(n++), "server.so", c.folderMode, c.fileMode, c.otherOwner,
        [](const std::string& path) {
          return std::filesystem::copy_file(QM_TEST_INPROC_SERVER, path);
        });
    ASSERT_FALSE(library.empty());
    ClassScriptInfo info;
    info.clsid = kInprocClsid;
    info.inprocServer32 = "%MODULE%";
    RegisterClass(info, library);
    void* object = &object;
    EXPECT_EQ(CoCreateInstance(kInprocClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object),
              E_ACCESSDENIED);
    EXPECT_EQ(object, nullptr);
    // The code alone would not reveal a library that was mapped first and refused afterwards. The
    // process's map names the files mapped into it, so the path must not appear there.
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    EXPECT_EQ(text.str().find(library), std::string::npos) << "not loaded";
  }
  std::filesystem::remove_all(top);
}

// A member of the system's group registers nothing, but a library path can
// lead through a folder of its own (a configured path below its home, say):
// there it swaps a link between root's trusted library and its own copy,
// 10,000 times while root activates the class. Root checks what it loads,
// level by level, and loads what it checked: the member's link is refused
// every time, and its library never reaches the process.
TEST(Activation, ALibrarySwappedWhileItIsCheckedIsNeverLoaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member of the group";
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmlibrace.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string mine = tmpl;
  // The member must own the folder to create and rename links in it, which is also what makes the
  // path unfit to load from.
  ASSERT_EQ(::chown(mine.c_str(), qm::testing::kNobody, qm::testing::kNoGroup), 0);
  // A copy of the same working library, so it would load and answer normally; only its owner and
  // its path tell it from root's.
  const std::string evil = mine + "/evil.so";
  ASSERT_TRUE(std::filesystem::copy_file(QM_TEST_INPROC_SERVER, evil));
  ASSERT_EQ(::chown(evil.c_str(), qm::testing::kNobody, qm::testing::kNoGroup), 0);
  const std::string library = mine + "/server.so";
  ClassScriptInfo info;
  info.clsid = kInprocClsid;
  info.inprocServer32 = "%MODULE%";
  RegisterClass(info, library);
  int turn = 0;
  qm::testing::Racer racer(
      [&] {
        // Odd turns point the link at root's library and even turns at the member's copy, starting
        // with root's.
        const char* target = ++turn % 2 ? QM_TEST_INPROC_SERVER : evil.c_str();
        // The new link is made under another name and renamed over server.so. A rename replaces
        // its target in one step, so after the first swap the path always leads to one of the two
        // libraries and is never briefly missing.
        const std::string next = mine + "/next";
        ::unlink(next.c_str());
        return ::symlink(target, next.c_str()) == 0 && ::rename(next.c_str(), library.c_str()) == 0;
      },
      qm::SystemGroupId());
  // Each refusal is logged: not thousands of them to syslog.
  const auto previous = qm::com::rpc::SetRuntimeLog([](const std::string&) {});
  int tries = 0;
  int refused = 0;
  while (racer.Running()) {
    void* object = &object;
    const HRESULT hr =
        CoCreateInstance(kInprocClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object);
    // Until the first swap server.so does not exist, so a missing library counts as a refusal as
    // well.
    if (hr == E_ACCESSDENIED || hr == CO_E_DLLNOTFOUND) ++refused;
    ++tries;
  }
  // Without these lower bounds the test could pass when the swaps or the activations hardly ran
  // and never met.
  EXPECT_GT(racer.Wait(), 1000) << "the member did not race";
  EXPECT_GT(tries, 100);
  qm::com::rpc::SetRuntimeLog(previous);
  // Activations that met the link to root's library must be refused too, since the link itself is
  // the member's.
  EXPECT_EQ(refused, tries) << "an activation through the member's link was not refused";
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  EXPECT_EQ(text.str().find(evil), std::string::npos) << "the member's library was loaded";
  std::filesystem::remove_all(mine);
}

TEST(Activation, AClassRegisteredInThisProcessAnswersDirectly) {
  // Registered as a local server whose socket does not exist: only the
  // process's own class object can answer.
  ClassScriptInfo info;
  info.clsid = kLocalClsid;
  info.localServer32 = "/usr/lib/quillmarch/none";
  info.appId = kLocalAppId;
  RegisterClass(info);

  // The test keeps its own reference to read the factory's count, and 7 marks the objects as made
  // by this factory.
  CComPtr<qm::test::AnswerFactory> factory = qm::MakeComObject<qm::test::AnswerFactory>(7);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kLocalClsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie),
            S_OK);
  // A CLSID holds one class object at a time; even the same factory is refused until the first
  // cookie is revoked.
  DWORD again = 0;
  EXPECT_EQ(CoRegisterClassObject(kLocalClsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                  &again),
            CO_E_OBJISREG);
  {
    CComPtr<IDispatch> object;
    ASSERT_EQ(CoCreateInstance(kLocalClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&object)),
              S_OK);
    EXPECT_EQ(Call(object, u"Answer"), 7);
    EXPECT_EQ(factory->made.load(), 1);
    // Even a class unknown to the registry.
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    // The cookie variable now takes the new registration's value, so the revocations after this
    // block concern this class and not kLocalClsid.
    ASSERT_EQ(CoRegisterClassObject(GUID{1, 2, 3, {4}}, factory, CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    CComPtr<IDispatch> other;
    EXPECT_EQ(CoCreateInstance(GUID{1, 2, 3, {4}}, nullptr, CLSCTX_ALL, IID_IDispatch,
                               reinterpret_cast<void**>(&other)),
              S_OK);
    EXPECT_EQ(factory->made.load(), 2);
  }
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  // A cookie is spent by its first revocation.
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  void* object = &object;
  // Revoked, the class is looked for through its socket, which is not there.
  EXPECT_EQ(CoCreateInstance(kLocalClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &object),
            RPC_S_SERVER_UNAVAILABLE_HR);
  // This class has no registry entry to fall back on, so it is simply not registered, while
  // kLocalClsid above still had an AppID to try and failed as unreachable.
  EXPECT_EQ(CoCreateInstance(GUID{1, 2, 3, {4}}, nullptr, CLSCTX_ALL, IID_IDispatch, &object),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(CoRegisterClassObject(kLocalClsid, nullptr, 0, 0, &cookie), E_INVALIDARG);
}

TEST(Activation, ALocalServerClassIsMadeByItsServerProcess) {
  ClassScriptInfo info;
  info.clsid = kLocalClsid;
  info.progId = "QmTest.LocalServer.1";
  info.localServer32 = "/usr/lib/quillmarch/test-server";
  info.appId = kLocalAppId;
  RegisterClass(info);

  // The child reports through this pipe once it listens, so the parent does not activate the class
  // before the socket is there.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    const std::string expected = qm::GuidToString(kLocalClsid);
    std::unique_ptr<rpc::LocalServer> server;
    const HRESULT hr = rpc::LocalServer::Start(
        kLocalAppId,
        [expected](const std::string& clsid, IDispatch** object) -> HRESULT {
          // The CLSID arrives as text and is compared as text, so the client must spell it as
          // GuidToString does.
          if (clsid != expected) return REGDB_E_CLASSNOTREG;
          // The answer is the child's process id, by which the parent can tell that the object
          // lives in the other process.
          CComPtr<IDispatch> made = qm::MakeComObject<qm::test::AnswerObject>(::getpid());
          *object = made.Detach();
          return S_OK;
        },
        &server);
    const char byte = SUCCEEDED(hr) ? 1 : 0;
    // _exit ends the child without the exit handlers and the remaining tests it inherited from the
    // parent through fork.
    if (::write(ready[1], &byte, 1) != 1 || !byte) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent's write end is closed by now, so a child that dies early makes read return 0, and
  // the test fails instead of waiting forever.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 1);

  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"QmTest.LocalServer.1", &clsid), S_OK);
  CComPtr<IDispatch> object;
  // No library is registered for the class, so with both contexts allowed the activation must go
  // on to the local server. A failure here does not end the test, because the child still has to
  // be killed below.
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                             IID_IDispatch, reinterpret_cast<void**>(&object)),
            S_OK);
  if (object) {
    EXPECT_EQ(Call(object, u"Answer"), child);
  }
  void* none = &none;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &none),
            REGDB_E_CLASSNOTREG);
  // An outer object asks for aggregation, which is refused although the class itself could be
  // activated.
  EXPECT_EQ(CoCreateInstance(clsid, object, CLSCTX_LOCAL_SERVER, IID_IDispatch, &none),
            CLASS_E_NOAGGREGATION);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  HRESULT hr = S_OK;
  // The client still holds its object after the server was killed and reaped; a call on it must
  // report the lost server and not hang.
  if (object) Call(object, u"Answer", &hr);
  EXPECT_EQ(hr, RPC_S_SERVER_UNAVAILABLE_HR);
}

TEST(Activation, UnknownClassesAreRefused) {
  CLSID clsid{};
  // An unknown ProgID fails at the lookup of its CLSID, with another code than an unknown CLSID at
  // activation.
  EXPECT_EQ(CLSIDFromProgID(u"QmTest.NoSuchClass", &clsid), CO_E_CLASSSTRING);
  void* object = &object;
  EXPECT_EQ(CoCreateInstance(GUID{9, 9, 9, {9}}, nullptr, CLSCTX_ALL, IID_IDispatch, &object),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(CoGetClassObject(GUID{9, 9, 9, {9}}, CLSCTX_ALL, nullptr, IID_IClassFactory, &object),
            REGDB_E_CLASSNOTREG);
  // With nowhere to put the object, the missing pointer is reported ahead of the unknown class.
  EXPECT_EQ(CoCreateInstance(GUID{9, 9, 9, {9}}, nullptr, CLSCTX_ALL, IID_IDispatch, nullptr),
            E_POINTER);
}

}  // namespace
