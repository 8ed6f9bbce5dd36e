/*
 * Shows one training event, lets the user reclassify it, and looks up its client address through a
 * COM resolver object. Opening the dialog fills the description and starts the reverse-DNS lookup
 * in the background, which reports back by a window message; WHOIS and the clipboard copy run
 * directly from their buttons. Clicks alter the dialog's own record at once, but OK alone decides
 * whether that counts as a change and packs it. Handlers test for a missing record or lookup,
 * because the dialog also opens without an event.
 */
#include "console/EventDialog.h"

#include <utility>

#include "Common/admin/admin_activation.h"
#include "Common/foundation/ProLogger.h"
#include "Common/foundation/util.h"
#include "console/EventDetails.h"
#include "console/background_lookup.h"
#include "console/module.h"
#include "platform/com/bstr.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/apartment.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/variant.h"
#include "platform/mmc/mmc.h"
#include "platform/ui/controls.h"
#include "platform/ui/message_loop.h"

using qm::ui::ControlKind;

namespace {

// The rich edits' background: the button face of the classic desktop scheme.
constexpr COLORREF kButtonFace = RGB(240, 240, 240);
// One tab stop for the "Name:<tab>value" lines, past the longest name
// ("Parameter Length:") in the desktop's font, so every value starts at the
// same place (an inch, the classic setting, is narrower than that name
// there, which pushed its value to a later stop).
constexpr LONG kTabStopTwips = 2160;
// The DNS line starts with this text and keeps it when the resolver object cannot be created.
constexpr const char* kResolving = "Resolving...";

}  // namespace

// WS_GROUP on "Trusted" starts the radio group and "Untrusted" follows directly, so that the
// automatic radio buttons clear each other.
const qm::ui::DialogTemplate kEventDialogTemplate{
    151,
    "Event Details",
    281,
    341,
    {
        {IDC_STATIC, ControlKind::Group, "&Classification", 0, 7, 7, 267, 36},
        {IDC_STATIC, ControlKind::Static, "This event is:", 0, 15, 22, 55, 8},
        {IDC_EVENT_TRUSTED, ControlKind::RadioButton, "&Trusted", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP,
         80, 20, 70, 12},
        {IDC_EVENT_UNTRUSTED, ControlKind::RadioButton, "&Untrusted", BS_AUTORADIOBUTTON, 160, 20, 70, 12},
        {IDC_STATIC, ControlKind::Static, "&Description:", 0, 7, 50, 80, 8},
        {IDC_EVENT_DESCRIPTION, ControlKind::RichEdit, "",
         ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_TABSTOP, 7, 60, 267, 150},
        {IDC_STATIC, ControlKind::Static, "DNS Lookup:", 0, 7, 217, 50, 8},
        {IDC_EVENT_DNS, ControlKind::Static, kResolving, 0, 60, 217, 214, 8},
        {IDC_STATIC, ControlKind::Static, "WHOIS Lookup:", 0, 7, 231, 60, 8},
        {IDC_EVENT_WHOIS, ControlKind::RichEdit, "", ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_TABSTOP, 7,
         241, 267, 72},
        {IDC_EVENT_START_LOOKUP, ControlKind::PushButton, "Start Lookup", WS_TABSTOP, 7, 320, 60, 14},
        {IDC_EVENT_COPY, ControlKind::PushButton, "Copy to Clipboard", WS_TABSTOP, 72, 320, 70, 14},
        {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 170, 320, 50, 14},
        {IDCANCEL, ControlKind::PushButton, "Cancel", WS_TABSTOP, 224, 320, 50, 14},
    },
    qm::ui::kDefaultDialogStyle,
    qm::ui::DialogFont{8, "MS Sans Serif"}};

// Creates a new resolver object for each call and invokes one method with one string. `created`
// tells a missing resolver from a method that failed. On failure `answer` is left untouched.
HRESULT ResolverCall(const char* method, const std::string& argument, std::string* answer, bool* created) {
  if (created) *created = false;
  CLSID clsid{};
  HRESULT hr = qm::com::ClsidFromProgId(kResolverProgId, &clsid);
  CComPtr<IDispatch> resolver;
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, reinterpret_cast<void**>(&resolver));
  // A successful result without an object is turned into E_NOINTERFACE, so callers can rely on the
  // HRESULT alone.
  if (FAILED(hr) || !resolver) {
    g_Logger.logEvent(ProLogger::eError, "CEventDialog: %s cannot be created: 0x%x", kResolverProgId,
                      static_cast<unsigned>(FAILED(hr) ? hr : E_NOINTERFACE));
    return FAILED(hr) ? hr : E_NOINTERFACE;
  }
  if (created) *created = true;
  _variant_t result;
  hr = admin_link::InvokeByName(resolver, method, {_variant_t(argument.c_str())}, &result);
  // An empty result is accepted as an empty answer, as a method may return nothing; any type other
  // than a string is an error.
  if (SUCCEEDED(hr) && result.vt != VT_BSTR && result.vt != VT_EMPTY) hr = DISP_E_TYPEMISMATCH;
  if (FAILED(hr)) {
    g_Logger.logEvent(ProLogger::eError, "CEventDialog: %s failed: 0x%x", method, static_cast<unsigned>(hr));
    return hr;
  }
  if (answer) *answer = result.vt == VT_BSTR && result.bstrVal ? qm::BstrToUtf8(result.bstrVal) : std::string();
  return S_OK;
}

// Takes over the record. The notify handle is freed in the destructor only if `freeHandle` is set;
// otherwise it stays the caller's to free.
CEventDialog::CEventDialog(CIDSAdminConfig* admin, LONG_PTR notifyHandle,
                           std::unique_ptr<TrainingEvent::POST_EVENT_M> record, bool freeHandle, HWND owner)
    : Dialog(kEventDialogTemplate, owner),
      m_admin(admin),
      m_notifyHandle(notifyHandle),
      m_bFreeHandle(freeHandle),
      m_record(std::move(record)) {
  // Both radios share one handler, which reads the checked state instead of being told which was
  // clicked. This works because BS_AUTORADIOBUTTON updates the checks before the click is
  // reported.
  MapCommand(IDC_EVENT_TRUSTED, BN_CLICKED, [this] { OnClassClicked(); });
  MapCommand(IDC_EVENT_UNTRUSTED, BN_CLICKED, [this] { OnClassClicked(); });
  MapCommand(IDC_EVENT_START_LOOKUP, BN_CLICKED, [this] { OnStartLookup(); });
  MapCommand(IDC_EVENT_COPY, BN_CLICKED, [this] { OnCopyToClipboard(); });
  MapMessage(kDnsLookupDone, [this](WPARAM, LPARAM) { return OnDnsLookupDone(); });
}

CEventDialog::~CEventDialog() {
  if (m_bFreeHandle && m_notifyHandle) MMCFreeNotifyHandle(m_notifyHandle);
}

int CEventDialog::LookupsRunning() { return console::BackgroundLookup::Running(); }

std::string CEventDialog::ClientAddress() const {
  return m_record ? trainingColumnText(*m_record, 5) : std::string();
}

BOOL CEventDialog::OnInitDialog() {
  m_bChanged = false;
  if (!m_record) {
    g_Logger.logEvent(ProLogger::eError, "CEventDialog: no event to show");
    SetDlgItemText(hwnd(), IDC_EVENT_DNS, "");
    // With no event no lookup is started, so it is marked as finished here.
    m_bLookupFinished = true;
    return TRUE;
  }
  // Kept for OnOK, which compares the final class with it.
  m_classAtOpen = m_record->event.lClass;
  // A class outside 0..3 leaves both radios unchecked.
  const bool untrusted = m_classAtOpen == 1 || m_classAtOpen == 3;
  const bool trusted = m_classAtOpen == 0 || m_classAtOpen == 2;
  CheckDlgButton(hwnd(), IDC_EVENT_UNTRUSTED, untrusted ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(hwnd(), IDC_EVENT_TRUSTED, trusted ? BST_CHECKED : BST_UNCHECKED);
  for (int id : {IDC_EVENT_DESCRIPTION, IDC_EVENT_WHOIS}) {
    auto* edit = Item<qm::ui::RichEdit>(id);
    edit->SetTabStops({kTabStopTwips});
    edit->SetBackgroundColor(false, kButtonFace);
  }
  Item<qm::ui::RichEdit>(IDC_EVENT_DESCRIPTION)->SetText(eventDescription(*m_record, !isNotAdminMode()));
  StartDnsLookup();
  return TRUE;
}

// The function passed to Start captures nothing and gets the address as its argument, so it
// touches no dialog member while it runs. If no lookup could be started, it counts as finished at
// once, since no message will come.
void CEventDialog::StartDnsLookup() {
  m_bLookupFinished = false;
  m_lookup = console::BackgroundLookup::Start(
      ClientAddress(), hwnd(), kDnsLookupDone,
      [](const std::string& address) {
        console::BackgroundLookup::Answer answer;
        answer.result = ResolverCall("ResolveDNS", address, &answer.name, &answer.created);
        return answer;
      },
      "CEventDialog");
  if (!m_lookup) m_bLookupFinished = true;
}

LRESULT CEventDialog::OnDnsLookupDone() {
  // OK and Cancel drop the lookup, so a message arriving after that is ignored.
  if (!m_lookup) return 0;
  const std::optional<console::BackgroundLookup::Answer> answer = m_lookup->Result();
  if (!answer) return 0;
  m_bLookupFinished = true;
  if (!answer->created) return 0;  // keeps "Resolving..."
  // A failed lookup clears the line and leaves the name empty in the summary too.
  m_resolvedDns = SUCCEEDED(answer->result) ? answer->name : std::string();
  SetDlgItemText(hwnd(), IDC_EVENT_DNS, m_resolvedDns.c_str());
  return 0;
}

void CEventDialog::OnClassClicked() {
  if (!m_record) return;
  const bool untrusted = IsDlgButtonChecked(hwnd(), IDC_EVENT_UNTRUSTED) == BST_CHECKED;
  const std::int32_t now = eventClassAfterClick(m_record->event.lClass, untrusted);
  if (now == m_record->event.lClass) return;
  m_record->event.lClass = now;
  // Clicking there and back leaves this true: 0 to 1 to 0 sets it twice. OnOK settles the matter
  // by comparing with the class at opening.
  m_bChanged = true;
}

void CEventDialog::OnStartLookup() {
  if (!m_record) return;
  std::string text;
  // Runs on the calling thread, unlike the DNS lookup, so the dialog does not respond until the
  // resolver answers.
  const HRESULT hr = ResolverCall("ResolveWhoIs", ClientAddress(), &text);
  // A lookup that finds nothing says so (no network, no answer), rather than
  // leaving the box as it was.
  Item<qm::ui::RichEdit>(IDC_EVENT_WHOIS)->SetText(SUCCEEDED(hr) ? std::move(text) : WhoisFailureText(hr));
}

void CEventDialog::OnCopyToClipboard() {
  if (!m_record) return;
  // Takes whatever the box shows, so a failure text from an earlier lookup ends up in the summary
  // as well.
  const std::string whois = qm::ui::WindowText(GetDlgItem(hwnd(), IDC_EVENT_WHOIS));
  ResolverCall("Put2Clipboard", eventSummary(*m_record, m_resolvedDns, whois), nullptr);
}

// If the ID cannot be packed, the dialog still closes with IDOK but reports no change, and
// m_change keeps its former value.
void CEventDialog::OnOK() {
  m_bChanged = false;
  if (m_record) {
    std::uint32_t packed = 0;
    if (packEventChange(*m_record, &packed)) {
      m_change = packed;
      m_bChanged = m_record->event.lClass != m_classAtOpen;
    }
  }
  m_lookup.reset();
  EndDialog(IDOK);
}

// The record keeps the class that the clicks gave it; m_bChanged being false is what marks the
// edit as dropped.
void CEventDialog::OnCancel() {
  m_bChanged = false;
  m_lookup.reset();
  EndDialog(IDCANCEL);
}
