// The event-details page's window: the helper server's page presenter
// (fshelpers::CEventDetailsPage) shown as a native page at the address
// "res://QVXFSHelpers.dll/EVENTDETAILS.HTM", so that CHtmlDialog opens it
// for the alert log and the training data alike; and the window of the
// helper server's retrain question (fshelpers::CRetrainDialog), through
// which adding an event to the training data asks the operator.
//
// The page's actions go through the helper server's classes, each a fresh
// object created by ProgID and called late-bound by name: the resolver for
// DNS, WHOIS and the clipboard, the training-data adder for the classify
// button. The reverse-DNS lookup runs on a worker (it can take tens of
// seconds) and posts its answer to the page, which drops it when it has
// closed; Close acts at once.
#pragma once

#include <memory>
#include <string>

#include "console/background_lookup.h"
#include "fshelpers/CEventDetailsPage.h"
#include "fshelpers/CRetrainDialog.h"
#include "platform/ui/dialog.h"
#include "platform/ui/html_pages.h"

namespace console {

inline constexpr const char* kEventDetailsPageAddress = "res://QVXFSHelpers.dll/EVENTDETAILS.HTM";

// The page's controls.
enum EventDetailsControl : int {
  kEventIcon = 2001,
  kEventHeader,
  kEventTime,
  kEventBytesSent,
  kEventBytesReceived,
  kEventProcessingTime,
  kEventHttpStatus,
  kEventWin32Status,
  kEventType,
  kEventSecurityMode,
  kEventSource,
  kEventServer,
  kEventMethod,
  kEventUrl,
  kEventParameters,
  kEventParametersLength,
  kEventAddress,
  kEventUser,
  kEventDns,
  kEventWhois,
  kEventStartLookup,
  kEventClassify,
  kEventCopy,
};

extern const qm::ui::DialogTemplate kEventDetailsTemplate;  // id 2101

class CEventDetailsView : public qm::ui::HtmlPageDialog {
 public:
  static constexpr UINT kDnsResolved = WM_APP + 2101;
  CEventDetailsView();
  ~CEventDetailsView() override;

  const fshelpers::CEventDetailsPage& Page() const { return m_page; }
  bool IsDnsFinished() const { return m_dnsFinished; }
  // DNS workers still running in the process.
  static int LookupsRunning();

 protected:
  BOOL OnInitDialog() override;

 private:
  void ShowFields();
  void StartDnsLookup();
  LRESULT OnDnsResolved();
  void OnStartLookup();
  void OnCopy();
  void OnClassify();

  fshelpers::CEventDetailsPage m_page;
  std::shared_ptr<BackgroundLookup> m_lookup;
  bool m_dnsFinished = true;
};

// The retrain question's window: template 108 of the helper server as a
// platform dialog.
qm::ui::DialogTemplate RetrainViewTemplate();

class CRetrainView : public fshelpers::RetrainUi {
 public:
  int RunModal(fshelpers::CRetrainDialog& dialog) override;
  void MessageBox(const std::string& text, const std::string& title, UINT icon) override;
};

// Registers the page and, in this process, the training-data adder class
// over the bound retrain window; Unregister undoes both. Called when the
// snap-in module is loaded and unloaded (tests call them themselves).
void RegisterEventDetailsPage();
void UnregisterEventDetailsPage();

}  // namespace console
