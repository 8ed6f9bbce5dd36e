/*
 * Lays out the policy console's property pages and settings dialogs as constant data. Each
 * template gives an id, a title and a size, then its controls as id, kind, text, style and
 * rectangle. The four pages share one size, 252 by 218, and a common style; the five dialogs leave
 * that last value at its default. Code behind a page or dialog reaches a control through its id,
 * so these entries and the constants in the header have to stay paired.
 */
#include "console/policy/PolicyTemplates.h"

#include "platform/ui/ui_types.h"

namespace Policy {

using qm::ui::ControlKind;
using qm::ui::DialogTemplate;

namespace {
// A property page lives inside the sheet's frame, hence WS_CHILD. The free-standing dialogs do not
// take this style.
constexpr DWORD kPageStyle = WS_CHILD | WS_CAPTION;
// BS_AUTOCHECKBOX flips the mark on a click by itself, so page code reads the state and has no
// need to toggle it.
constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;
// A plain push button is the zero value of the BS_ styles, so none is named; the OK buttons spell
// out BS_DEFPUSHBUTTON instead.
constexpr DWORD kButton = WS_TABSTOP;
// Without ES_AUTOHSCROLL an edit stops taking characters at its right border, which would cut off
// long mail addresses.
constexpr DWORD kEdit = ES_AUTOHSCROLL | WS_TABSTOP;
}  // namespace

// The bound in the label mirrors kLimit of the page class, where 10000 is the first value refused,
// so the two change together. The edit has no ES_NUMBER and takes any character, which leaves the
// check to the code behind the page.
const DialogTemplate kDurationPageTemplate{
    IDD_POLICY_DURATION, "", 252, 218,
    {
        {IDC_STATIC, ControlKind::Group, "Training Duration", 0, 7, 7, 238, 50},
        {IDC_STATIC, ControlKind::Static, "Stop training after:", 0, 16, 28, 70, 8},
        {IDC_DURATION, ControlKind::Edit, "", kEdit, 90, 26, 40, 14},
        {IDC_STATIC, ControlKind::Static, "events (<10000)", 0, 136, 28, 80, 8},
    },
    kPageStyle};

// The boxes stand 16 apart, at 22, 38 and 54, and the last ends at 64 inside a frame that runs
// from 7 to 77. A fourth at 70 would end at 80 and need a taller frame. T, U and D are the access
// keys and have to stay distinct.
const DialogTemplate kCollectPageTemplate{
    IDD_POLICY_COLLECT, "", 252, 218,
    {
        {IDC_STATIC, ControlKind::Group, "Training Database", 0, 7, 7, 238, 70},
        {IDC_COLLECT_TRUSTED, ControlKind::CheckBox, "Collect &Trusted Events", kCheck, 16, 22, 200, 10},
        {IDC_COLLECT_UNTRUSTED, ControlKind::CheckBox, "Collect &Untrusted Events", kCheck, 16, 38, 200,
         10},
        {IDC_COLLECT_DUPLICATES, ControlKind::CheckBox, "Collect &Duplicates", kCheck, 16, 54, 200, 10},
    },
    kPageStyle};

// A box with a Settings button ends at 180, short of the button at 190. The button starts 2 higher
// because it is 14 high against 10, so both centre on one line: 44 + 5 and 42 + 7 give 49. The Qt
// test finds this page under a tab named Notification, so the title here is not the tab's text.
const DialogTemplate kNotifyPageTemplate{
    IDD_ATTEMPT_NOTIFY, "On Untrusted Event Properties", 252, 218,
    {
        {IDC_NOTIFY_ALERT, ControlKind::CheckBox, "Visual and Audio &Alert", kCheck, 10, 10, 230, 10},
        {IDC_NOTIFY_RECENT, ControlKind::CheckBox, "&Display 20 Most Recent Security Alerts", kCheck, 10,
         26, 230, 10},
        {IDC_NOTIFY_EMAIL, ControlKind::CheckBox, "Send Security Alerts to E-mail", kCheck, 10, 44, 170,
         10},
        {IDC_NOTIFY_EMAIL_SETTINGS, ControlKind::PushButton, "Settings", kButton, 190, 42, 50, 14},
        {IDC_NOTIFY_SMS, ControlKind::CheckBox, "Send Security Alerts via SMS Text/Pager", kCheck, 10,
         62, 170, 10},
        {IDC_NOTIFY_SMS_SETTINGS, ControlKind::PushButton, "Settings", kButton, 190, 60, 50, 14},
        {IDC_NOTIFY_APPLOG, ControlKind::CheckBox, "Write to Application Log", kCheck, 10, 80, 170, 10},
        {IDC_NOTIFY_NETSEND, ControlKind::CheckBox, "Visual Alert via MS Messenger Service", kCheck, 10,
         98, 170, 10},
        {IDC_NOTIFY_NETSEND_SETTINGS, ControlKind::PushButton, "Settings", kButton, 190, 96, 50, 14},
        {IDC_NOTIFY_FILTER, ControlKind::PushButton, "Global Notification Filter", kButton, 10, 120, 110,
         14},
    },
    kPageStyle};

// The multipart limit reads as one sentence over three controls: the label ends at 150, the edit
// spans 152 to 202 and the unit starts at 206. ES_NUMBER keeps typing to digits, but the field can
// still be left empty.
const DialogTemplate kActionPageTemplate{
    IDD_ATTEMPT_ACTION, "", 252, 218,
    {
        {IDC_ACTION_404, ControlKind::CheckBox, "Post 404 Status Code for Blocked IPs", kCheck, 10, 10,
         230, 10},
        {IDC_ACTION_BLOCK, ControlKind::CheckBox, "Add Untrusted IPs to the Blocked List", kCheck, 10, 28,
         170, 10},
        {IDC_ACTION_BLOCK_SETTINGS, ControlKind::PushButton, "Settings", kButton, 190, 26, 50, 14},
        {IDC_ACTION_FIREWALL, ControlKind::CheckBox, "Firewall - Close All Ports to Blocked IPs", kCheck,
         10, 46, 230, 10},
        {IDC_ACTION_STOPWEB, ControlKind::CheckBox, "&Stop Web Services", kCheck, 10, 64, 230, 10},
        {IDC_ACTION_HTTPS, ControlKind::CheckBox, "&Hide HTTPS request data", kCheck, 10, 82, 230, 10},
        {IDC_STATIC, ControlKind::Static, "Filter multipart requests not larger than", 0, 10, 102, 140, 8},
        {IDC_ACTION_MULTIPART, ControlKind::Edit, "", kEdit | ES_NUMBER, 152, 100, 50, 14},
        {IDC_STATIC, ControlKind::Static, "Kb", 0, 206, 102, 20, 8},
        {IDC_STATIC, ControlKind::Static,
         " Note: All Untrusted Requests are Blocked in Monitoring - Active  Mode", 0, 10, 190, 232, 16},
    },
    kPageStyle};

// Labels sit 2 lower than their edits (9 against 7) so that the text lines up inside the taller
// box. The edits and the Cancel button end at 229, leaving a margin of 7 in the width of 236.
const DialogTemplate kEmailTemplate{
    IDD_EMAIL_SETTINGS, "E-mail Settings", 236, 80,
    {
        {IDC_STATIC, ControlKind::Static, "SMTP Server:", 0, 7, 9, 80, 8},
        {IDC_MAIL_SMTP, ControlKind::Edit, "", kEdit, 90, 7, 139, 14},
        {IDC_STATIC, ControlKind::Static, "Notification Address(es):", 0, 7, 27, 80, 8},
        {IDC_MAIL_TO, ControlKind::Edit, "", kEdit, 90, 25, 139, 14},
        {IDC_STATIC, ControlKind::Static, "From Address:", 0, 7, 45, 80, 8},
        {IDC_MAIL_FROM, ControlKind::Edit, "", kEdit, 90, 43, 139, 14},
        {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 125, 62, 50, 14},
        {IDCANCEL, ControlKind::PushButton, "Cancel", kButton, 179, 62, 50, 14},
    }};

// CBS_DROPDOWN lets a carrier be typed as well as picked. CBS_SORT orders the list by text, so a
// row's position is not its order of insertion. The height of 100 covers the dropped list rather
// than the closed field, which is why it can exceed the dialog's own 98.
const DialogTemplate kPagerTemplate{
    IDD_PAGER_SETTINGS, "Notification Server Settings", 236, 98,
    {
        {IDC_STATIC, ControlKind::Static, "Carrier:", 0, 7, 9, 80, 8},
        {IDC_PAGER_CARRIER, ControlKind::ComboBox, "", CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP,
         90, 7, 139, 100},
        {IDC_STATIC, ControlKind::Static, "Number:", 0, 7, 27, 80, 8},
        {IDC_PAGER_NUMBER, ControlKind::Edit, "", kEdit, 90, 25, 139, 14},
        {IDC_STATIC, ControlKind::Static, "SMTP Server:", 0, 7, 45, 80, 8},
        {IDC_MAIL_SMTP, ControlKind::Edit, "", kEdit, 90, 43, 139, 14},
        {IDC_STATIC, ControlKind::Static, "From Address:", 0, 7, 63, 80, 8},
        {IDC_MAIL_FROM, ControlKind::Edit, "", kEdit, 90, 61, 139, 14},
        {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 125, 80, 50, 14},
        {IDCANCEL, ControlKind::PushButton, "Cancel", kButton, 179, 80, 50, 14},
    }};

// The rows step by 14, but the ids do not follow the rows: Behavioral is 318 in second place and
// Blocked is 317 in third. Code has to go by id, not by adding a row number to the first one.
const DialogTemplate kNotifyFilterTemplate{
    IDD_NOTIFY_FILTER, "Global Notification Filter", 180, 84,
    {
        {IDC_FILTER_RULES, ControlKind::CheckBox, "Rules Engine", kCheck, 10, 10, 100, 10},
        {IDC_FILTER_BEHAVIORAL, ControlKind::CheckBox, "Behavioral Engine", kCheck, 10, 24, 100, 10},
        {IDC_FILTER_BLOCKED, ControlKind::CheckBox, "Blocked IPs", kCheck, 10, 38, 100, 10},
        {IDC_FILTER_FREQUENCY, ControlKind::CheckBox, "Request Frequency", kCheck, 10, 52, 100, 10},
        {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 123, 8, 50, 14},
        {IDCANCEL, ControlKind::PushButton, "Cancel", kButton, 123, 26, 50, 14},
    }};

// LVS_SINGLESEL allows one selected row at most, and LVS_SHOWSELALWAYS keeps it marked when the
// focus moves to a button such as Remove. The order of entries is the tab order in a Win32
// template, so Add and Remove come before OK although OK is drawn on top.
const DialogTemplate kNetSendTemplate{
    IDD_NETSEND, "Notify via MS Messenger Service", 236, 140,
    {
        {IDC_NETSEND_LIST, ControlKind::ListView, "",
         LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 7, 7, 166, 126},
        {IDC_NETSEND_ADD, ControlKind::PushButton, "Add", kButton, 179, 44, 50, 14},
        {IDC_NETSEND_REMOVE, ControlKind::PushButton, "Remove", kButton, 179, 62, 50, 14},
        {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 179, 7, 50, 14},
        {IDCANCEL, ControlKind::PushButton, "Cancel", kButton, 179, 24, 50, 14},
    }};

// The controls read as two sentences: a number of alerts within a number of seconds, and an
// optional release time with its unit. CBS_DROPDOWNLIST limits both combos to listed values,
// unlike the carrier field of the pager dialog.
const DialogTemplate kBASTemplate{
    IDD_AUTO_BLOCKING, "Add IP Addresses to Blocked IP List", 236, 90,
    {
        {IDC_STATIC, ControlKind::Static, "If IP generates", 0, 7, 9, 56, 8},
        {IDC_BAS_COUNT, ControlKind::Edit, "", kEdit, 64, 7, 30, 14},
        {IDC_STATIC, ControlKind::Static, "security alerts", 0, 98, 9, 56, 8},
        {IDC_STATIC, ControlKind::Static, "within", 0, 7, 27, 56, 8},
        {IDC_BAS_TIME, ControlKind::Edit, "", kEdit, 64, 25, 30, 14},
        {IDC_STATIC, ControlKind::Static, "seconds", 0, 98, 27, 56, 8},
        {IDC_BAS_UNBLOCK, ControlKind::CheckBox, "Unblock after", kCheck, 7, 45, 56, 10},
        {IDC_BAS_RELEASE, ControlKind::Edit, "", kEdit, 64, 43, 30, 14},
        {IDC_BAS_UNIT, ControlKind::ComboBox, "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 98, 43, 56,
         60},
        {IDC_STATIC, ControlKind::Static, "Notify:", 0, 7, 63, 56, 8, 0, true},
        {IDC_BAS_NOTIFY, ControlKind::ComboBox, "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 64, 61, 56,
         60, 0, true},
        {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 179, 7, 50, 14},
        {IDCANCEL, ControlKind::PushButton, "Cancel", kButton, 179, 24, 50, 14},
    }};

}  // namespace Policy
