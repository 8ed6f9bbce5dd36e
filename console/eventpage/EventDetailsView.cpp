/*
 * Shows an event in one native dialog and the retrain question in another, each over a presenter
 * that holds the data. Opening the event page loads the event, fills the controls and, if there is
 * a client address, starts a DNS lookup whose answer returns as a window message. Each button
 * click wraps a new helper object in a small adapter and passes it to the presenter. Registration
 * binds the retrain window and the adder's class factory for the process under one lock, and
 * unregistration restores the earlier binding.
 */
#include "console/eventpage/EventDetailsView.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "Common/admin/admin_activation.h"
#include "Common/foundation/ProLogger.h"
#include "Include/QVXFSHelpers/QVXFSHelpers.h"
#include "console/EventDetails.h"
#include "console/background_lookup.h"
#include "console/helpers.h"
#include "console/module.h"
#include "console/resource.h"
#include "console/resources.h"
#include "platform/ui/resources.h"
#include "fshelpers/CQVXFSHelpersModule.h"
#include "platform/base/text.h"
#include "platform/com/bstr.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/apartment.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/variant.h"
#include "platform/ui/controls.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/pickers.h"

using qm::ui::ControlKind;

namespace console {
namespace {

// The result of registering the training-data adder class, until logged.
std::atomic<HRESULT> g_adderRegistration{S_OK};

// Values are read-only edits, not statics: a static takes "&" as a mnemonic
// mark, and the request data shown here is full of them.
constexpr DWORD kValue = ES_READONLY | ES_AUTOHSCROLL;
// Without ES_AUTOHSCROLL a multiline edit wraps at its width, so long parameters and WHOIS texts
// need only the vertical scroll bar.
constexpr DWORD kTextArea = ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_TABSTOP;

// A label at x 14 and its value at x 90 on the row y.
void Row(std::vector<qm::ui::ControlTemplate>& c, const char* label, int id, int y) {
  c.push_back({IDC_STATIC, ControlKind::Static, label, 0, 14, y, 74, 8});
  // The edit starts one unit above the label and is two units higher, which keeps the texts level:
  // for y 44 the label spans 44 to 52 and the edit 43 to 53.
  c.push_back({id, ControlKind::Edit, "", kValue, 90, y - 1, 200, 10});
}

// Single-line rows are 12 units apart. The two multiline areas are added by hand because Row makes
// only one-line edits, and the row after each must clear its height: Parameters spans 202 to 238,
// so the next row is at 244.
qm::ui::DialogTemplate MakeEventDetailsTemplate() {
  std::vector<qm::ui::ControlTemplate> c;
  c.push_back({kEventIcon, ControlKind::Icon, "warnImg.gif", 0, 7, 7, 21, 20});
  c.push_back({kEventHeader, ControlKind::Static, "Untrusted Event", 0, 34, 13, 200, 10});
  c.push_back({IDC_STATIC, ControlKind::Group, "General", 0, 7, 32, 290, 118});
  Row(c, "Time:", kEventTime, 44);
  Row(c, "Bytes Sent:", kEventBytesSent, 56);
  Row(c, "Bytes Received:", kEventBytesReceived, 68);
  Row(c, "Processing Time:", kEventProcessingTime, 80);
  Row(c, "HTTP Status:", kEventHttpStatus, 92);
  Row(c, "Win32 Status:", kEventWin32Status, 104);
  Row(c, "Type:", kEventType, 116);
  Row(c, "Security Mode:", kEventSecurityMode, 128);
  Row(c, "Event Source:", kEventSource, 140);
  c.push_back({IDC_STATIC, ControlKind::Group, "Target", 0, 7, 154, 290, 104});
  Row(c, "Server:", kEventServer, 166);
  Row(c, "HTTP Method:", kEventMethod, 178);
  Row(c, "URL:", kEventUrl, 190);
  c.push_back({IDC_STATIC, ControlKind::Static, "Parameters:", 0, 14, 202, 74, 8});
  c.push_back({kEventParameters, ControlKind::Edit, "", kTextArea, 90, 202, 200, 36});
  Row(c, "Parameters Length:", kEventParametersLength, 244);
  c.push_back({IDC_STATIC, ControlKind::Group, "Source", 0, 7, 262, 290, 104});
  Row(c, "IP Address:", kEventAddress, 274);
  Row(c, "User:", kEventUser, 286);
  Row(c, "DNS Lookup:", kEventDns, 298);
  c.push_back({IDC_STATIC, ControlKind::Static, "WHOIS Lookup:", 0, 14, 310, 74, 8});
  c.push_back({kEventWhois, ControlKind::Edit, "", kTextArea, 90, 310, 200, 30});
  c.push_back({kEventStartLookup, ControlKind::PushButton, "Start Lookup", WS_TABSTOP, 90, 346, 60, 14});
  c.push_back({kEventClassify, ControlKind::PushButton, "Classify", WS_TABSTOP, 7, 372, 70, 14});
  c.push_back({kEventCopy, ControlKind::PushButton, "Copy to Clipboard", WS_TABSTOP, 82, 372, 70, 14});
  // Close carries IDCANCEL, so it takes the dialog's ordinary cancel path and needs no command
  // mapping in the constructor.
  c.push_back({IDCANCEL, ControlKind::PushButton, "Close", BS_DEFPUSHBUTTON | WS_TABSTOP, 247, 372, 50, 14});
  return qm::ui::DialogTemplate(2101, "Event Details and Management", 304, 393, std::move(c),
                                qm::ui::kDefaultDialogStyle, qm::ui::DialogFont{8, "MS Sans Serif"});
}

// A fresh object of the helper server's class with this ProgID, or null
// (logged).
CComPtr<IDispatch> CreateByProgId(std::string_view progId) {
  const std::string name(progId);
  CLSID clsid{};
  HRESULT hr = qm::com::ClsidFromProgId(name, &clsid);
  CComPtr<IDispatch> object;
  // Skipped when the ProgID is unknown, so hr still holds the lookup's error for the log.
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, reinterpret_cast<void**>(&object));
  // A success code with a null object also counts as a failure and is logged as E_NOINTERFACE.
  if (FAILED(hr) || !object) {
    g_Logger.logEvent(ProLogger::eError, "Event details: %s cannot be created: 0x%x", name.c_str(),
                      static_cast<unsigned>(FAILED(hr) ? hr : E_NOINTERFACE));
    return nullptr;
  }
  return object;
}

// Calls a method by name and returns its HRESULT unchanged, logging a failure. A null object is
// not logged here, because CreateByProgId has already logged why it is missing. The result may be
// null when no answer is wanted.
HRESULT Call(IDispatch* object, const char* method, std::vector<_variant_t> args, VARIANT* result) {
  if (!object) return E_NOINTERFACE;
  const HRESULT hr = admin_link::InvokeByName(object, method, args, result);
  if (FAILED(hr))
    g_Logger.logEvent(ProLogger::eError, "Event details: %s failed: 0x%x", method, static_cast<unsigned>(hr));
  return hr;
}

// A text answer as a new BSTR; DISP_E_TYPEMISMATCH for anything but a text.
HRESULT TextAnswer(HRESULT hr, const _variant_t& answer, BSTR* out) {
  *out = nullptr;
  if (FAILED(hr)) return hr;
  // An empty answer is a success with a null string, so callers must accept S_OK together with
  // null.
  if (answer.vt == VT_EMPTY) return S_OK;
  if (answer.vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
  *out = SysAllocString(answer.bstrVal ? answer.bstrVal : u"");
  // The string now belongs to the caller, who frees it with SysFreeString.
  return S_OK;
}

// The presenter's interfaces over a late-bound object; the dispatch part
// of the adapters themselves is never used.
template <class I>
class LateBound : public qm::ComObject<I> {
 public:
  // The target may be null: the adapter still exists, and the methods that go through Call then
  // return E_NOINTERFACE.
  explicit LateBound(CComPtr<IDispatch> target) : m_target(std::move(target)) {}
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

 protected:
  CComPtr<IDispatch> m_target;
};

class LateBoundResolver final : public LateBound<IResolver> {
 public:
  using LateBound::LateBound;
  HRESULT ResolveDNS(BSTR address, BSTR* name) override {
    _variant_t answer;
    // TextAnswer takes the answer by reference, so it sees what Call has just written there. Taken
    // by value, the copy could be made before the call ran.
    return TextAnswer(Call(m_target, "ResolveDNS", {_variant_t(address)}, &answer), answer, name);
  }
  HRESULT ResolveWhoIs(BSTR address, BSTR* text) override {
    _variant_t answer;
    return TextAnswer(Call(m_target, "ResolveWhoIs", {_variant_t(address)}, &answer), answer, text);
  }
  HRESULT Put2Clipboard(BSTR text) override { return Call(m_target, "Put2Clipboard", {_variant_t(text)}, nullptr); }
};

class LateBoundAdder final : public LateBound<IAdd2TrainDb> {
 public:
  using LateBound::LateBound;
  HRESULT Add2TrainDb(BSTR computer, BSTR event, VARIANT* added) override {
    // The caller's VARIANT is handed straight to the helper, so unlike the text answers its type
    // is not checked here.
    return Call(m_target, "Add2TrainDb", {_variant_t(computer), _variant_t(event)}, added);
  }
  HRESULT ConfirmAdd(VARIANT* confirmed) override { return Call(m_target, "ConfirmAdd", {}, confirmed); }
  HRESULT SuccessAdded() override { return Call(m_target, "SuccessAdded", {}, nullptr); }
};

// A resolver that answers the DNS lookup a worker has made.
class AnsweredResolver final : public LateBound<IResolver> {
 public:
  // Lets the presenter take in a finished lookup through its usual interface without a second,
  // blocking one. The target is null because no method here calls through it.
  AnsweredResolver(HRESULT result, std::string name) : LateBound(nullptr), m_result(result), m_name(std::move(name)) {}
  // Hands out a new string on each call, owned by the caller; a failed lookup gives null and the
  // stored error.
  HRESULT ResolveDNS(BSTR, BSTR* name) override {
    *name = SUCCEEDED(m_result) ? SysAllocString(qm::Utf8ToUtf16(m_name).c_str()) : nullptr;
    return m_result;
  }
  HRESULT ResolveWhoIs(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT Put2Clipboard(BSTR) override { return E_NOTIMPL; }

 private:
  HRESULT m_result;
  std::string m_name;
};

// A failed creation still yields an adapter, over a null target, whose calls return E_NOINTERFACE.
// That is why callers dereference the result without a check.
CComPtr<IResolver> NewResolver() {
  return qm::MakeComObject<LateBoundResolver>(CreateByProgId(fshelpers::kResolverProgId));
}

}  // namespace

const qm::ui::DialogTemplate kEventDetailsTemplate = MakeEventDetailsTemplate();

// What the DNS worker and the page share: the worker fills it and posts;
// the page reads it when the post arrives.
CEventDetailsView::CEventDetailsView() : HtmlPageDialog(kEventDetailsTemplate) {
  console::RegisterPictures();  // the trusted and untrusted pictures
  MapCommand(kEventStartLookup, BN_CLICKED, [this] { OnStartLookup(); });
  MapCommand(kEventCopy, BN_CLICKED, [this] { OnCopy(); });
  MapCommand(kEventClassify, BN_CLICKED, [this] { OnClassify(); });
  MapMessage(kDnsResolved, [this](WPARAM, LPARAM) { return OnDnsResolved(); });
}

CEventDetailsView::~CEventDetailsView() = default;

int CEventDetailsView::LookupsRunning() { return BackgroundLookup::Running(); }

BOOL CEventDetailsView::OnInitDialog() {
  // The exchange reads the result and puts S_OK back in one step, so a failed registration is
  // logged by the first page to open and not again by later ones.
  if (const HRESULT hr = g_adderRegistration.exchange(S_OK); FAILED(hr))
    g_Logger.logEvent(ProLogger::eWarning, "Event details: the training-data adder is not registered: 0x%x",
                      static_cast<unsigned>(hr));
  // The order matters: ShowFields reads what Load has put into the presenter, and the lookup takes
  // its address from there too.
  m_page.Load(Argument());
  ShowFields();
  if (!m_page.Field("ClientHost").empty()) StartDnsLookup();
  return TRUE;
}

void CEventDetailsView::ShowFields() {
  // Pairs each control that shows a plain field with that field's name in the event. Values that
  // the presenter works out, such as the URL and the parameters' length, are set separately below.
  static constexpr std::pair<int, const char*> kShown[] = {
      {kEventTime, "Time"},           {kEventBytesSent, "BytesSent"},       {kEventBytesReceived, "BytesRecvd"},
      {kEventProcessingTime, "ProcessingTime"}, {kEventHttpStatus, "ServiceStatus"},
      {kEventWin32Status, "Win32Status"},       {kEventType, "BlockingTypeD"},
      {kEventSecurityMode, "SecurityModeD"},    {kEventSource, "EventFromD"},
      {kEventServer, "ServerIP"},     {kEventMethod, "Operation"},
      {kEventParameters, "Parameters"},         {kEventAddress, "ClientHost"},
      {kEventUser, "Username"}};
  const HWND h = hwnd();
  for (const auto& [id, element] : kShown) SetDlgItemText(h, id, m_page.ShownField(element).c_str());
  SetDlgItemText(h, kEventUrl, qm::ReadableUtf8(m_page.UrlText()).c_str());
  SetDlgItemText(h, kEventParametersLength, std::to_string(m_page.ParametersLength()).c_str());
  SetDlgItemText(h, kEventHeader, m_page.HeaderText().c_str());
  SetDlgItemText(h, kEventIcon, m_page.IconImage().c_str());
  if (auto* classify = Item<qm::ui::Button>(kEventClassify)) {
    classify->SetToolTip("Add to training base as trusted event");
    classify->SetBitmap(qm::ui::LoadBitmap(console::kPictureModule, m_page.ButtonImage()));
  }
  // These two show the presenter's text from before any lookup; OnDnsResolved and OnStartLookup
  // write them again later.
  SetDlgItemText(h, kEventDns, m_page.DnsText().c_str());
  SetDlgItemText(h, kEventWhois, m_page.WhoisText().c_str());
}

void CEventDetailsView::StartDnsLookup() {
  // Cleared before the worker starts. OnDnsResolved sets it again, or the last line here does when
  // no worker could be started, so the flag does not wait for an answer that cannot come.
  m_dnsFinished = false;
  m_lookup = BackgroundLookup::Start(
      m_page.Field("ClientHost"), hwnd(), kDnsResolved,
      [](const std::string& address) {
        // Runs on the worker. It captures nothing from the page and gets only the address, so it
        // does not depend on the page still being open. The resolver is created here, on the
        // thread that uses it.
        BackgroundLookup::Answer answer;
        CComPtr<IResolver> resolver = NewResolver();
        BSTR name = nullptr;
        answer.result = resolver->ResolveDNS(_bstr_t(address.c_str()), &name);
        answer.created = true;
        // The name is null after a failure or an empty answer; both give an empty string here, and
        // SysFreeString accepts null.
        answer.name = name ? qm::BstrToUtf8(name) : std::string();
        SysFreeString(name);
        return answer;
      },
      "Event details");
  if (!m_lookup) m_dnsFinished = true;
}

LRESULT CEventDetailsView::OnDnsResolved() {
  // The pointer is cleared once an answer has been taken, so a repeated message ends here.
  if (!m_lookup) return 0;
  std::optional<BackgroundLookup::Answer> answer = m_lookup->Result();
  if (!answer) return 0;
  m_lookup.reset();
  m_dnsFinished = true;
  // The stored answer is replayed through the presenter, which leaves the wording for a name or an
  // error to m_page alone.
  CComPtr<IResolver> answered =
      qm::MakeComObject<AnsweredResolver>(answer->result, std::move(answer->name));
  m_page.ResolveDns(*answered);
  SetDlgItemText(hwnd(), kEventDns, m_page.DnsText().c_str());
  return 0;
}

void CEventDetailsView::OnStartLookup() {
  // Unlike the DNS lookup this runs on the window's own thread, so the handler returns only when
  // the helper has answered.
  const HRESULT hr = m_page.LookupWhois(*NewResolver());
  // Both texts are temporaries that live until the end of the statement, so the pointers stay
  // valid during the call.
  SetDlgItemText(hwnd(), kEventWhois,
                 FAILED(hr) ? WhoisFailureText(hr).c_str() : m_page.WhoisText().c_str());
}

void CEventDetailsView::OnCopy() { m_page.CopyToClipboard(*NewResolver()); }

void CEventDetailsView::OnClassify() {
  CComPtr<IAdd2TrainDb> adder =
      qm::MakeComObject<LateBoundAdder>(CreateByProgId(fshelpers::kAdd2TrainDbProgId));
  bool notAdded = false;
  // Only "SuccessAdded" is passed on as the page's return value; any other outcome leaves that
  // value as it was.
  if (m_page.Classify(*adder, &notAdded) == "SuccessAdded") SetReturnValue("SuccessAdded");
  // Said so: the event stays in the log, and the operator knows it is not
  // in the training data (the service logged why).
  if (notAdded) ShowErrorBox(hwnd(), IDS_EVENTS_NOT_ADDED);
}

// The retrain window.

qm::ui::DialogTemplate RetrainViewTemplate() {
  // Translates the helper server's control table into a platform template: kinds become platform
  // kinds with matching styles, while positions and sizes are copied unchanged.
  const fshelpers::DialogTemplate& t = fshelpers::kRetrainDialogTemplate;
  std::vector<qm::ui::ControlTemplate> controls;
  for (const fshelpers::DialogControl& c : t.controls) {
    // A control starts as an unstyled static, which is why the Static case below has nothing to
    // set.
    ControlKind kind = ControlKind::Static;
    DWORD style = 0;
    switch (c.kind) {
      case fshelpers::ControlKind::DefaultButton:
        kind = ControlKind::PushButton;
        style = BS_DEFPUSHBUTTON | WS_TABSTOP;
        break;
      case fshelpers::ControlKind::Button:
        kind = ControlKind::PushButton;
        style = WS_TABSTOP;
        break;
      case fshelpers::ControlKind::CheckBox:
        kind = ControlKind::CheckBox;
        style = BS_AUTOCHECKBOX | WS_TABSTOP;
        break;
      case fshelpers::ControlKind::Static: break;
      case fshelpers::ControlKind::Bitmap: kind = ControlKind::Icon; break;
    }
    // Negative ids all become IDC_STATIC. Other ids pass through unchanged, because RetrainWindow
    // finds the check box by the presenter's own id.
    controls.push_back({c.id < 0 ? IDC_STATIC : c.id, kind, std::string(c.text), style, c.x, c.y, c.width,
                        c.height});
  }
  return qm::ui::DialogTemplate(t.id, std::string(t.caption), t.width, t.height, std::move(controls),
                                qm::ui::kDefaultDialogStyle,
                                qm::ui::DialogFont{t.pointSize, std::string(t.font)});
}

namespace {

// Shows the presenter's control model and hands it the operator's commands.
class RetrainWindow final : public qm::ui::Dialog {
 public:
  // Holds the presenter by reference only, so it must outlive the window; in RunModal it belongs
  // to the caller.
  RetrainWindow(fshelpers::CRetrainDialog& presenter, HWND owner)
      : Dialog(Template(), owner), m_presenter(presenter) {}

 protected:
  BOOL OnInitDialog() override {
    SetWindowText(hwnd(), m_presenter.Caption().c_str());
    CheckDlgButton(hwnd(), fshelpers::kRetrainCheckBox,
                   m_presenter.IsChecked(fshelpers::kRetrainCheckBox) ? BST_CHECKED : BST_UNCHECKED);
    return TRUE;
  }
  void OnOK() override { End(fshelpers::kIdOk); }
  void OnCancel() override { End(fshelpers::kIdCancel); }

 private:
  // Built on first use and kept for the life of the process, so the reference given to the base
  // stays valid for each window.
  static const qm::ui::DialogTemplate& Template() {
    static const qm::ui::DialogTemplate t = RetrainViewTemplate();
    return t;
  }
  void End(int command) {
    // The box's state goes to the presenter first, so it is in place when the command is handled.
    // The end code is read last because the command may change it.
    m_presenter.SetChecked(fshelpers::kRetrainCheckBox,
                           IsDlgButtonChecked(hwnd(), fshelpers::kRetrainCheckBox) == BST_CHECKED);
    m_presenter.OnCommand(command);
    EndDialog(m_presenter.EndCode());
  }
  fshelpers::CRetrainDialog& m_presenter;
};

}  // namespace

int CRetrainView::RunModal(fshelpers::CRetrainDialog& dialog) {
  // An empty caption is taken to mean that the presenter has not been initialised yet; one already
  // set up is left as it is.
  if (dialog.Caption().empty()) dialog.OnInitDialog();
  // Owned by the window that asks: the event page running modally.
  RetrainWindow window(dialog, DefaultOwner());
  const INT_PTR shown = window.DoModal();
  // A window that could not be shown, or closed without an answer, is "No".
  if (!dialog.Answered() && dialog.EndCode() == 0) dialog.OnCancel();
  // A negative result from DoModal goes back as it is. Otherwise the presenter's code counts, not
  // the window's, since the OnCancel above may have just changed it.
  return shown < 0 ? static_cast<int>(shown) : dialog.EndCode();
}

void CRetrainView::MessageBox(const std::string& text, const std::string& title, UINT icon) {
  // MB_OK fixes the buttons, so the caller supplies only the icon bits.
  ShowMessageBox(DefaultOwner(), text, title, MB_OK | icon);
}

// Registration.

namespace {

// Held for the whole of registering and unregistering, so the flag, the cookie and the earlier
// binding change together.
std::mutex g_registrationLock;
// Bound by address for as long as the page is registered, hence its static lifetime.
CRetrainView g_retrainView;
// Zero means that no class object is registered and there is nothing to revoke.
DWORD g_adderCookie = 0;
// The window bound before this one, kept only to be put back.
fshelpers::RetrainUi* g_previousUi = nullptr;
bool g_registered = false;

}  // namespace

void RegisterEventDetailsPage() {
  std::lock_guard<std::mutex> lock(g_registrationLock);
  // Without this check a second call would store g_retrainView as its own predecessor, and the
  // earlier binding would be lost.
  if (g_registered) return;
  // Set even if the class registration below fails, because the page and the retrain binding still
  // have to be undone.
  g_registered = true;
  qm::ui::RegisterHtmlPage(kEventDetailsPageAddress, [] { return std::make_unique<CEventDetailsView>(); });
  g_previousUi = fshelpers::BindRetrainUi(&g_retrainView);
  // The adder's question is asked through the retrain window bound in this
  // module; the helper server's own copy of the class, loaded as a library,
  // has none bound. So this process creates the class from this module.
  CComPtr<IClassFactory> factory;
  HRESULT hr = fshelpers::GetClassObject(CLSID_Add2TrainDb, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (SUCCEEDED(hr))
    hr = CoRegisterClassObject(CLSID_Add2TrainDb, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &g_adderCookie);
  // Logged when the page is first opened: this runs while the module is
  // being loaded, before the log exists.
  if (FAILED(hr)) g_adderCookie = 0;
  // Success is stored too, so it replaces an earlier failure that no page has logged yet.
  g_adderRegistration.store(hr);
}

void UnregisterEventDetailsPage() {
  std::lock_guard<std::mutex> lock(g_registrationLock);
  // A repeated call must stop here: g_previousUi is null by then, and binding it would remove
  // whatever window is bound.
  if (!g_registered) return;
  g_registered = false;
  qm::ui::UnregisterHtmlPage(kEventDetailsPageAddress);
  fshelpers::BindRetrainUi(g_previousUi);
  g_previousUi = nullptr;
  if (g_adderCookie) CoRevokeClassObject(g_adderCookie);
  g_adderCookie = 0;
}

}  // namespace console
