// The Event Details dialog (template 151): one event's column texts, its
// classification as trusted or untrusted (which the administrator may
// change), the reverse-DNS name of its source address and, on request, the
// WHOIS text, and "Copy to Clipboard" with the <SecurityAlert> summary.
//
// DNS, WHOIS and the clipboard copy go through the helper server's class
// "QVXFSHelpers.Resolver": each call on a fresh object created by its ProgID
// and called late-bound by name.
//
// The reverse-DNS lookup runs on a worker thread of its own. The worker never
// touches the dialog or its controls: it keeps only a shared lookup record
// alive, stores its answer there and posts kDnsLookupDone to the dialog's
// window. The dialog shows the answer when the message arrives; once the
// window has closed the message is dropped and the record goes with the
// worker. OK and Cancel act at once, also while the lookup runs.
//
// The record is any event in the training layout: a Training Data row, or
// an intrusion-log row converted into that layout. The dialog owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/admin/CIDSAdminConfig.h"
#include "console/TrainingDbCache.h"
#include "console/background_lookup.h"
#include "platform/ui/dialog.h"

// Controls of template 151.
inline constexpr int IDC_EVENT_TRUSTED = 201;
inline constexpr int IDC_EVENT_UNTRUSTED = 202;
inline constexpr int IDC_EVENT_DESCRIPTION = 203;
inline constexpr int IDC_EVENT_START_LOOKUP = 257;
inline constexpr int IDC_EVENT_WHOIS = 270;
inline constexpr int IDC_EVENT_COPY = 273;
inline constexpr int IDC_EVENT_DNS = 274;

extern const qm::ui::DialogTemplate kEventDialogTemplate;

// The resolver's class as the helper server registers it.
inline constexpr const char* kResolverProgId = "QVXFSHelpers.Resolver";

class CEventDialog : public qm::ui::Dialog {
 public:
  // The message the DNS worker posts when its answer is stored.
  static constexpr UINT kDnsLookupDone = WM_APP + 151;

  // `admin` is kept for the caller; `notifyHandle` is freed by the
  // destructor when `freeHandle` is set. The record may be null: the dialog
  // then shows nothing and looks nothing up.
  CEventDialog(CIDSAdminConfig* admin, LONG_PTR notifyHandle,
               std::unique_ptr<TrainingEvent::POST_EVENT_M> record, bool freeHandle, HWND owner = nullptr);
  ~CEventDialog() override;

  // After the modal loop: whether OK left the event with another class than
  // it had, and the packed change (bit 31 the class, bits 0..30 the vector ID).
  bool IsChanged() const { return m_bChanged; }
  std::uint32_t GetChange() const { return m_change; }

  const TrainingEvent::POST_EVENT_M* Record() const { return m_record.get(); }
  CIDSAdminConfig* AdminConfig() const { return m_admin; }
  // The reverse-DNS name once the lookup has answered one (else empty).
  const std::string& ResolvedDns() const { return m_resolvedDns; }
  bool IsLookupFinished() const { return m_bLookupFinished; }

  // DNS workers that have not yet ended, in the whole process.
  static int LookupsRunning();

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

 private:
  void OnClassClicked();
  void OnStartLookup();
  void OnCopyToClipboard();
  LRESULT OnDnsLookupDone();
  void StartDnsLookup();
  std::string ClientAddress() const;

  CIDSAdminConfig* m_admin;
  LONG_PTR m_notifyHandle;
  bool m_bFreeHandle;
  std::unique_ptr<TrainingEvent::POST_EVENT_M> m_record;
  std::int32_t m_classAtOpen = 0;
  bool m_bChanged = false;
  std::uint32_t m_change = 0;
  bool m_bLookupFinished = false;
  std::string m_resolvedDns;
  std::shared_ptr<console::BackgroundLookup> m_lookup;
};

// One resolver call on a fresh object: S_OK with the answer's text (when
// `answer` is given), or the failure, logged (the class cannot be created,
// the call fails or answers something other than a text). `created` tells
// whether the object was made. Any thread inside COM.
HRESULT ResolverCall(const char* method, const std::string& argument, std::string* answer,
                     bool* created = nullptr);
