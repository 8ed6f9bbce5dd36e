// A page shown as a modal dialog: the page registered at the URL in the
// window layer's page registry receives one text argument and the feature
// string and may answer a text.
#pragma once

#include <string>

#include "platform/com/variant.h"
#include "platform/ui/ui_types.h"

class CHtmlDialog {
 public:
  CHtmlDialog(const std::string& url, HWND owner);
  virtual ~CHtmlDialog();
  CHtmlDialog(const CHtmlDialog&) = delete;
  CHtmlDialog& operator=(const CHtmlDialog&) = delete;

  void SetDlgArgument(const std::string& text);
  // "status:no;help=no;dialogWidth:400px;dialogHeight:630px" and the like.
  void SetDlgOptions(const std::string& text) { m_options = text; }
  // 0 after the page was shown and closed; -1 when no page is registered at
  // the URL or it could not be shown.
  virtual int DoModal();
  // The page's answer; empty when it answered anything but a text.
  std::string GetReturnString() const;

  const std::string& Url() const { return m_url; }

 private:
  HWND m_owner;
  std::string m_options;
  _variant_t m_argument;
  _variant_t m_result;
  std::string m_url;
};
