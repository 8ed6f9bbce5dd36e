/*
 * Shows a page modally through ShowHtmlPage: SetDlgArgument stores the text as a variant, DoModal
 * hands it over as UTF-8 and keeps the answer for GetReturnString, which stays empty until DoModal
 * has succeeded.
 */
#include "console/HtmlDialog.h"

#include "platform/com/bstr.h"
#include "platform/ui/html_pages.h"

CHtmlDialog::CHtmlDialog(const std::string& url, HWND owner) : m_owner(owner), m_url(url) {}

CHtmlDialog::~CHtmlDialog() = default;

void CHtmlDialog::SetDlgArgument(const std::string& text) { m_argument = _variant_t(text.c_str()); }

int CHtmlDialog::DoModal() {
  const std::string argument =
      m_argument.vt == VT_BSTR && m_argument.bstrVal ? qm::BstrToUtf8(m_argument.bstrVal) : std::string();
  std::string answer;
  // A failed call leaves m_result as it was.
  if (FAILED(qm::ui::ShowHtmlPage(m_owner, m_url, argument, m_options, &answer))) return -1;
  m_result = _variant_t(answer.c_str());
  return 0;
}

std::string CHtmlDialog::GetReturnString() const {
  if (m_result.vt != VT_BSTR || !m_result.bstrVal) return {};
  return qm::BstrToUtf8(m_result.bstrVal);
}
