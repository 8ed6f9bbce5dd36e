// The pages of the Services row: the service page (status, security mode,
// behavioural engine, alert computers) and, on an administrator's console,
// the firewall page; and the advanced behavioural-engine dialog. The pages
// read the Services node's members when they open and write them back on
// apply; the node then writes them to the server.
#pragma once

#include <cstdint>
#include <string>

#include "platform/mmc/property_page.h"
#include "platform/ui/dialog.h"

class CIDSItemConfigServices;

// Bits of the engine filter.
enum EngineFilterFlags : std::int32_t {
  kEngineUntrusted = 1,   // untrusted threshold in use
  kEngineTrusted = 2,     // trusted threshold in use
  kEngineParameters = 4,  // include parameters
};

class CEngineSettingsDialog : public qm::ui::Dialog {
 public:
  explicit CEngineSettingsDialog(HWND owner = nullptr);

  std::int32_t m_percentage = 100;
  std::int32_t m_untrustedThreshold = 90;
  std::int32_t m_trustedThreshold = 100;
  std::int32_t m_filter = kEngineUntrusted | kEngineParameters;

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  void UpdateThresholdEdits();
};

class CIDSItemServicePage : public CSnapInPropertyPage {
 public:
  CIDSItemServicePage(LONG_PTR handle, CIDSItemConfigServices* node, bool ownsHandle,
                      const std::string& title);

  // The page's copies of the engine settings the advanced dialog edits.
  std::int32_t m_enginePercentage = 0;
  std::int32_t m_untrustedThreshold = 0;
  std::int32_t m_trustedThreshold = 0;
  std::int32_t m_engineFilter = 0;

 protected:
  BOOL OnInitDialog() override;
  BOOL OnApply() override;

 private:
  void UpdateAdvancedButton();
  void OnAdvanced();
  void ChooseComputer(int editId);

  CIDSItemConfigServices* m_node;
};

class CIDSItemServicePFPage : public CSnapInPropertyPage {
 public:
  CIDSItemServicePFPage(LONG_PTR handle, CIDSItemConfigServices* node, bool ownsHandle,
                        const std::string& title);

  // The packet filter's status text as the log box shows it: no carriage
  // returns of its own, every line feed made a carriage return and a line
  // feed.
  static std::string LogText(const std::string& text);

 protected:
  BOOL OnInitDialog() override;

 private:
  CIDSItemConfigServices* m_node;
};
