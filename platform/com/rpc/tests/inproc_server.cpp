// An in-process server library for the activation tests, built as a
// deliverable server is: a shared library exporting DllGetClassObject,
// DllRegisterServer and DllUnregisterServer.

#include "platform/base/guid.h"
#include "platform/base/module_path.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/rpc/tests/answer_object.h"
#include "platform/com/unknown.h"

#define QM_SERVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// {3F0C6A51-7E2D-4C89-B0A4-1D5E9F2C7B60}
constexpr CLSID kClsid = {0x3F0C6A51, 0x7E2D, 0x4C89, {0xB0, 0xA4, 0x1D, 0x5E, 0x9F, 0x2C, 0x7B, 0x60}};

qm::com::RegistrationScript Script() {
  qm::com::ClassScriptInfo info;
  info.clsid = kClsid;
  info.progId = "QmTest.InprocServer.1";
  info.versionIndependentProgId = "QmTest.InprocServer";
  info.description = "InprocServer Class";
  info.inprocServer32 = "%MODULE%";
  return qm::com::ClassScript(info);
}

qm::com::ScriptReplacements Module() {
  // The library's real path, whatever name it was loaded by.
  return {{"%MODULE%", qm::ModulePathOf(reinterpret_cast<const void*>(&Script))}};
}

}  // namespace

QM_SERVER_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (clsid != kClsid) return CLASS_E_CLASSNOTAVAILABLE;
  static CComPtr<IClassFactory> factory = qm::MakeComObject<qm::test::AnswerFactory>(42);
  return factory->QueryInterface(riid, ppv);
}

QM_SERVER_EXPORT HRESULT DllRegisterServer() { return qm::com::RegisterScript(Script(), Module()); }

QM_SERVER_EXPORT HRESULT DllUnregisterServer() {
  return qm::com::UnregisterScript(Script(), Module());
}
