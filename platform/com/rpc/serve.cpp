#include "platform/com/rpc/serve.h"

#include "platform/base/guid.h"
#include "platform/com/rpc/activation.h"

namespace qm::com::rpc {

LocalServer::Factory RegisteredClassFactory() {
  return [](const std::string& clsidText, IDispatch** object) -> HRESULT {
    CLSID clsid{};
    if (!ParseGuid(clsidText, clsid)) return REGDB_E_CLASSNOTREG;
    CComPtr<IClassFactory> factory;
    // Only the process's own class objects: never a library or another server.
    HRESULT hr = CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(object));
  };
}

}  // namespace qm::com::rpc
