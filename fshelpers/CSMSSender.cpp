#include "fshelpers/CSMSSender.h"

#include <string>

#include "Common/foundation/ProLogger.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "platform/base/trusted_files.h"
#include "platform/com/bstr.h"

namespace {

// The gateway's own CA bundle (setting `SmsGatewayCAFile`), or "".
std::string GatewayCAFile() {
  _variant_t value;
  CIDSConfigHelper config;
  if (config.GetConfigParam(_bstr_t("Configuration"), _bstr_t("SmsGatewayCAFile"), _variant_t(),
                            &value) != S_OK ||
      value.vt != VT_BSTR)
    return {};
  return value.str();
}

}  // namespace

HRESULT CSMSSender::Init() {
  // The gateway's authorities decide whom the service's messages go to: only
  // a file that root or the service's account alone can change, read from
  // the descriptor its check opened. A file named but refused (or missing)
  // leaves no HTTPS gateway trusted.
  const std::string file = GatewayCAFile();
  std::string bundle, why;
  if (file.empty()) {
    m_client.SetCABundle({});
  } else if (qm::ReadTrustedFile(file, &bundle, &why)) {
    m_client.SetCABundle(std::move(bundle));
  } else {
    g_Logger.logEvent(ProLogger::eError, "SmsGatewayCAFile is not used: %s", why.c_str());
    m_client.RefuseCABundle();
  }
  m_client.Init();
  return S_OK;
}

HRESULT CSMSSender::NavigateURL(BSTR a_url, BSTR a_post, BSTR a_refer) {
  const std::string url = qm::BstrToUtf8(a_url);
  const std::string post = qm::BstrToUtf8(a_post);
  const std::string refer = qm::BstrToUtf8(a_refer);
  return m_client.Post(url.c_str(), post.c_str(), refer.c_str()) ? S_OK : S_FALSE;
}

HRESULT CSMSSender::Close() {
  m_client.Close();
  return S_OK;
}
