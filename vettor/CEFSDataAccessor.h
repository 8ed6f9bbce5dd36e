// CEFSDataAccessor: the class Vettor.EFSDataAccessor, a thin door to the
// engine state for clients on this or another machine: where the
// feature-space matrix is published and how large it is, the training
// updater's start and stop, the engine mode, adding an event to the
// training data, and notices to the tray application.
//
// The caller's rights are checked by the runtime's gate from the contract
// (Include/Vettor/EFSDataAccessor.h). Each object caches the count and
// dimension of its own last GetRawMatrixMapName (0 before the first).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Include/Vettor/EFSDataAccessor.h"
#include "Include/Vettor/Vettor.h"
#include "platform/com/dispatch.h"
#include "vettor/CVettorState.h"

class CEFSDataAccessor final : public qm::DispatchObject<CEFSDataAccessor, IEFSDataAccessor> {
 public:
  // Tray notice kinds.
  static constexpr std::int32_t kManagementMachineChanged = 2;
  static constexpr std::int32_t kRemoteIntrusion = 3;
  static constexpr std::int32_t kRemoteIISImport = 7;
  static constexpr std::int32_t kIISToolIntrusion = 9;

  using StateSource = std::function<std::shared_ptr<CVettorState>()>;
  // Adds one alert text to the training data (CAdd2TrainDb by default).
  using Adder = std::function<long(const std::u16string& alert)>;

  explicit CEFSDataAccessor(StateSource state, Adder adder = {});

  HRESULT GetRawMatrixMapName(BSTR* pbstrMM);
  HRESULT StartDbUpdateMode(VARIANT_BOOL bCreateAlways);
  HRESULT StopDbUpdateMode();
  HRESULT get_SysMode(std::int32_t* pVal);
  HRESULT IsRunning(std::int32_t* pbRes);
  HRESULT OpenRemoteInt(BSTR sCompName, BSTR sIntrusion);
  HRESULT OpenRemoteIISTool(BSTR sCompName, BSTR sIntrusion);
  HRESULT Add2TrainDb(BSTR bstrEvent, std::int32_t bRetrain);
  HRESULT Add2TrainDbQuiet(BSTR bstrEvent);
  HRESULT GetVectorCount(std::int32_t* plNumVectors);
  HRESULT GetDimension(std::int32_t* plDim);
  HRESULT NotifyManagMachineChanged(BSTR sCompName);
  HRESULT NotifyRemoteIISImport(BSTR sCompName, BSTR sStatus);

  static constexpr auto kDispatchTable = qm::BindContract<CEFSDataAccessor>(
      vettor::kIEFSDataAccessorContract, QM_DISPATCH_METHOD(CEFSDataAccessor, GetRawMatrixMapName),
      QM_DISPATCH_METHOD(CEFSDataAccessor, StartDbUpdateMode),
      QM_DISPATCH_METHOD(CEFSDataAccessor, StopDbUpdateMode),
      QM_DISPATCH_GET(CEFSDataAccessor, SysMode), QM_DISPATCH_METHOD(CEFSDataAccessor, IsRunning),
      QM_DISPATCH_METHOD(CEFSDataAccessor, OpenRemoteInt),
      QM_DISPATCH_METHOD(CEFSDataAccessor, OpenRemoteIISTool),
      QM_DISPATCH_METHOD(CEFSDataAccessor, Add2TrainDb),
      QM_DISPATCH_METHOD(CEFSDataAccessor, Add2TrainDbQuiet),
      QM_DISPATCH_METHOD(CEFSDataAccessor, GetVectorCount),
      QM_DISPATCH_METHOD(CEFSDataAccessor, GetDimension),
      QM_DISPATCH_METHOD(CEFSDataAccessor, NotifyManagMachineChanged),
      QM_DISPATCH_METHOD(CEFSDataAccessor, NotifyRemoteIISImport));

 private:
  HRESULT AddEvent(BSTR alert, bool retrain);
  HRESULT Notice(const char* method, std::int32_t kind, BSTR text1, BSTR text2);

  StateSource m_state;
  Adder m_adder;
  std::int32_t m_count = 0;
  std::int32_t m_dimension = 0;
};

// The class object of Vettor.EFSDataAccessor for the service's class host.
CComPtr<IClassFactory> MakeEFSDataAccessorFactory(CEFSDataAccessor::StateSource state);
