// CAdd2TrainDb: the class Add2TrainDb, with which the event-details page
// adds a shown event to the training data of the defended computer that
// logged it: ConfirmAdd asks the operator (the retrain dialog), Add2TrainDb
// calls "Add2TrainDb" of the service's Vettor.EFSDataAccessor on that
// computer with the event text and the retrain flag, SuccessAdded confirms.
//
// The boolean results are VT_BOOL holding 1 for true (script tests them as
// true), 0 otherwise. Not marked safe for script from untrusted pages: only
// the console's own page creates it, and the call runs with the operator's
// rights on the service.
//
// Activation: this computer (an empty name, "localhost", "127.0.0.1", its
// own computer or host name) through CoCreateInstance; another computer
// through CoCreateInstanceEx over the authenticated transport, as this
// machine (tests may bind a remote activator of their own instead).
#pragma once

#include <string>

#include "Include/QVXFSHelpers/QVXFSHelpers.h"
#include "Include/QVXFSHelpers/contracts.h"
#include "fshelpers/CQVXFSHelpersModule.h"
#include "platform/com/dispatch.h"

class CAdd2TrainDb final : public qm::DispatchObject<CAdd2TrainDb, IAdd2TrainDb> {
 public:
  // IAdd2TrainDb
  HRESULT Add2TrainDb(BSTR bstrServerIP, BSTR bstrEvent, VARIANT* pvar) override;
  HRESULT ConfirmAdd(VARIANT* pvar) override;
  HRESULT SuccessAdded() override;

  bool RetrainFlag() const { return m_retrain; }

  static constexpr auto kDispatchTable = qm::BindContract<CAdd2TrainDb>(
      fshelpers::kIAdd2TrainDbContract, QM_DISPATCH_METHOD(CAdd2TrainDb, Add2TrainDb),
      QM_DISPATCH_METHOD(CAdd2TrainDb, ConfirmAdd), QM_DISPATCH_METHOD(CAdd2TrainDb, SuccessAdded));

 private:
  bool m_retrain = false;
  fshelpers::ModuleLock m_moduleLock;
};

namespace fshelpers {

// Creates clsid on another computer, answering riid, in place of
// CoCreateInstanceEx (null: CoCreateInstanceEx). For tests.
using RemoteActivator = HRESULT (*)(REFCLSID clsid, const std::string& computer, REFIID riid,
                                    void** ppv);
RemoteActivator BindRemoteActivator(RemoteActivator activator);
RemoteActivator BoundRemoteActivator();

// True for the names that mean this computer.
bool IsThisComputer(const std::string& computer);

}  // namespace fshelpers
