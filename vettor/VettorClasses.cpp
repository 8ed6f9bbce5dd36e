// The classes RMsvc serves: Vettor.IDSAdmin and Vettor.EFSDataAccessor.
#include <memory>

#include "Include/Vettor/Vettor.h"
#include "vettor/CEFSDataAccessor.h"
#include "vettor/CIDSAdminEngine.h"
#include "vettor/CIDSAdminServer.h"
#include "vettor/ComClassObjectHost.h"

namespace {

// The engine state outlives the registration (CVettor revokes the class
// objects before it frees the state): a non-owning shared pointer to it.
std::shared_ptr<CVettorState> Borrowed(CVettorState& state) {
  // The aliasing constructor with an empty owner gives a pointer that is not null but has no
  // control block, so dropping the last copy never deletes the state.
  return std::shared_ptr<CVettorState>(std::shared_ptr<CVettorState>(), &state);
}

}  // namespace

std::vector<VettorClass> VettorClasses() {
  std::vector<VettorClass> classes;
  classes.push_back(VettorClass{
      CLSID_CIDSAdmin,
      [](CVettorState&, IDispatch** object) {
        // The state argument is left unused: this class reaches the engine through the bind
        // function below, which takes the engine away again when called with null.
        return CreateIDSAdmin(nullptr, IID_IDispatch, reinterpret_cast<void**>(object));
      },
      [](CVettorState* state) {
        SetIDSAdminEngine(state ? MakeVettorStateAdminEngine(Borrowed(*state)) : nullptr);
      }});
  classes.push_back(VettorClass{
      CLSID_CEFSDataAccessor,
      [](CVettorState& state, IDispatch** object) {
        // A factory is made for each activation and released after its one object. The capture
        // refers to the state itself and not to the parameter, so it stays valid after this
        // function returns.
        CComPtr<IClassFactory> factory =
            MakeEFSDataAccessorFactory([&state] { return Borrowed(state); });
        return factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(object));
      },
      nullptr});
  // The second class has a null bind, which the host checks for before calling.
  return classes;
}

std::vector<qm::com::RegistrationScript> VettorClassScripts(const std::string& programPath) {
  return {IDSAdminRegistrationScript(programPath, CVettor::kAppId),
          VettorClassScript(CLSID_CEFSDataAccessor, vettor::kEFSDataAccessorProgId,
                            vettor::kEFSDataAccessorProgIdVersion,
                            vettor::kEFSDataAccessorDescription, programPath, CVettor::kAppId)};
}
