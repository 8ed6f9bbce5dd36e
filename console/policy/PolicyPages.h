// The property pages of the Policy folder's rows: Training Duration (row 1),
// Training Data (row 2), and Notification and Action (row 0, sharing one
// settings record). Accepting the sheet posts a PolicyChange through the
// sheet's notify handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "console/PolicyManager.h"
#include "platform/mmc/property_page.h"

namespace Policy {

class CIDSItemPolicyLVPage : public CSnapInPropertyPage {
 public:
  static constexpr std::uint32_t kLimit = 10000;  // refused from here on, and 0
  CIDSItemPolicyLVPage(LONG_PTR handle, bool ownsHandle, const std::string& title, std::int32_t value);

 protected:
  BOOL OnInitDialog() override;
  BOOL OnApply() override;

 private:
  std::int32_t m_value;
  bool m_initialising = false;
};

class CIDSItemPolicyChoicePage : public CSnapInPropertyPage {
 public:
  CIDSItemPolicyChoicePage(LONG_PTR handle, bool ownsHandle, const std::string& title, std::int32_t value);

 protected:
  BOOL OnInitDialog() override;
  BOOL OnApply() override;

 private:
  std::int32_t m_value;
};

// Notification: owns the notify handle and the shared settings record, and
// sends the record on apply.
class CIDSItemPolicyAttemptPage1 : public CSnapInPropertyPage {
 public:
  CIDSItemPolicyAttemptPage1(LONG_PTR handle, std::unique_ptr<ThreatManagementSettings> settings);
  ThreatManagementSettings& Settings() { return *m_settings; }

 protected:
  BOOL OnInitDialog() override;
  BOOL OnKillActive() override;
  BOOL OnApply() override;

 private:
  void UpdateButtons();
  void OnEmail();
  void OnPager();
  void OnNetSend();
  void OnFilter();

  std::unique_ptr<ThreatManagementSettings> m_settings;
};

// Action: works on the Notification page's record and owns nothing.
class CIDSItemPolicyAttemptPage2 : public CSnapInPropertyPage {
 public:
  CIDSItemPolicyAttemptPage2(LONG_PTR handle, ThreatManagementSettings* settings);

 protected:
  BOOL OnInitDialog() override;
  BOOL OnKillActive() override;

 private:
  void UpdateButtons();
  void OnBlocking();

  ThreatManagementSettings* m_settings;
};

}  // namespace Policy
