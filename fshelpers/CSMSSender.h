// CSMSSender: the class SMSSender, one HTTP POST to a pager or SMS gateway
// for the service's pager alerts (Init, NavigateURL for each address of the
// carrier, Close). NavigateURL answers S_OK when the gateway took the post
// (a response with a final status below 400), otherwise S_FALSE.
//
// The gateway's CA bundle, when it has its own, is the setting
// `SmsGatewayCAFile` under SOFTWARE\Helvik\Quillmarch NX\Configuration.
// Apartment-threaded: one object per alert thread.
#pragma once

#include "Include/QVXFSHelpers/QVXFSHelpers.h"
#include "Include/QVXFSHelpers/contracts.h"
#include "fshelpers/CHttpPostClient.h"
#include "fshelpers/CQVXFSHelpersModule.h"
#include "platform/com/dispatch.h"

class CSMSSender final : public qm::DispatchObject<CSMSSender, ISMSSender> {
 public:
  CSMSSender() = default;
  ~CSMSSender() override { m_client.Close(); }

  // ISMSSender
  HRESULT NavigateURL(BSTR a_url, BSTR a_post, BSTR a_refer) override;
  HRESULT Init() override;
  HRESULT Close() override;

  CHttpPostClient& ClientForTest() { return m_client; }

  static constexpr auto kDispatchTable = qm::BindContract<CSMSSender>(
      fshelpers::kISMSSenderContract, QM_DISPATCH_METHOD(CSMSSender, NavigateURL),
      QM_DISPATCH_METHOD(CSMSSender, Init), QM_DISPATCH_METHOD(CSMSSender, Close));

 private:
  CHttpPostClient m_client;
  fshelpers::ModuleLock m_moduleLock;
};
