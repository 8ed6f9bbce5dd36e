/*
 * Holds the fixed layouts that the page and dialog constructors pass to their base classes. Each
 * entry gives a control's id, kind, text, style, position and size; the OnInitDialog methods then
 * find controls by id and replace many of the texts. The order of entries matters, since radio
 * groups and the tab order follow it. The header must stay included: its extern declarations give
 * these const objects external linkage.
 */
#include "console/services/ServiceTemplates.h"

#include "platform/ui/ui_types.h"

namespace Services {

using qm::ui::ControlKind;
using qm::ui::DialogTemplate;

namespace {
// Pages are child windows placed inside a property sheet. The engine dialog does not use this
// style, as it opens by itself.
constexpr DWORD kPageStyle = WS_CHILD | WS_CAPTION;
// The automatic styles change the check mark without help from the code, so click handlers need
// only read it.
constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;
// Checking one radio button clears the others of its group, which runs from one WS_GROUP control
// to the next.
constexpr DWORD kRadio = BS_AUTORADIOBUTTON | WS_TABSTOP;
constexpr DWORD kButton = WS_TABSTOP;
// Horizontal scrolling lets a computer name be longer than the visible box.
constexpr DWORD kEdit = ES_AUTOHSCROLL | WS_TABSTOP;
constexpr DWORD kIcon = SS_ICON;
}  // namespace

// The radio group starts at Training and ends before the engine box, which carries the next
// WS_GROUP; a control moved between them would change the group. Both status icons start as 205
// until OnInitDialog sets them. "&&" shows as one ampersand, a single "&" marks the access key.
// The OWA box is hidden and has three states so that it can carry a mode of 2.
const DialogTemplate kServicePageTemplate{
    IDD_SERVICE_PAGE, "Property Page", 259, 223,
    {
        {IDC_STATIC, ControlKind::Group, "Status", 0, 7, 7, 245, 48},
        {IDC_SERVICE_ICON, ControlKind::Icon, "205", kIcon, 14, 18, 10, 10},
        {IDC_SERVICE_NAME, ControlKind::Static, "", 0, 30, 19, 110, 8},
        {IDC_SERVICE_STATUS, ControlKind::Static, "Service status", 0, 150, 19, 95, 8},
        {IDC_PF_ICON, ControlKind::Icon, "205", kIcon, 14, 36, 10, 10},
        {IDC_PF_NAME, ControlKind::Static, "Firewall", 0, 30, 37, 110, 8},
        {IDC_PF_STATUS, ControlKind::Static, "", 0, 150, 37, 95, 8},
        {IDC_STATIC, ControlKind::Group, "Security &Mode", 0, 7, 60, 245, 74},
        {IDC_MODE_TRAINING, ControlKind::RadioButton, "&Training", kRadio | WS_GROUP, 14, 72, 200, 10},
        {IDC_MODE_INACTIVE, ControlKind::RadioButton, "M&onitoring - Inactive (Detect && Alert)", kRadio, 14,
         86, 200, 10},
        {IDC_MODE_ACTIVE, ControlKind::RadioButton, "&Monitoring - Active (Detect, Alert && Block)", kRadio,
         14, 100, 200, 10},
        {IDC_USE_ENGINE, ControlKind::CheckBox, "Use Behavioral Engine", kCheck | WS_GROUP, 14, 116, 96,
         10},
        {IDC_ENGINE_ADVANCED, ControlKind::PushButton, "Advanced Settings", kButton, 170, 114, 75, 14},
        {IDC_USE_OWA, ControlKind::CheckBox, "Use OWA", BS_AUTO3STATE | WS_TABSTOP, 114, 116, 50, 10, 0,
         true},
        {IDC_STATIC, ControlKind::Group, "Security Alert Log Location", 0, 7, 139, 245, 34},
        {IDC_LOG_MACHINE, ControlKind::Edit, "", kEdit, 14, 152, 170, 14},
        {IDC_LOG_BROWSE, ControlKind::PushButton, "Browse", kButton, 192, 152, 50, 14},
        {IDC_STATIC, ControlKind::Group, "Security Alert Notification Destination", 0, 7, 180, 245, 34},
        {IDC_NOTIFY_MACHINE, ControlKind::Edit, "", kEdit, 14, 193, 170, 14},
        {IDC_NOTIFY_BROWSE, ControlKind::PushButton, "Browse", kButton, 192, 193, 50, 14},
    },
    kPageStyle};

// Ids 207, 208 and 297 also occur in the service page for other controls, so look them up only on
// their own page. The log box has no horizontal scrolling, so long lines wrap, and its line breaks
// need the pairs that LogText makes.
const DialogTemplate kFirewallPageTemplate{
    IDD_FIREWALL_PAGE, "Property Page", 259, 210,
    {
        {IDC_STATIC, ControlKind::Group, "Status", 0, 7, 7, 245, 30},
        {IDC_FIREWALL_ICON, ControlKind::Icon, "201", kIcon, 14, 18, 10, 10},
        {IDC_FIREWALL_STATUS, ControlKind::Static, "", 0, 30, 19, 200, 8},
        {IDC_STATIC, ControlKind::Static, "Firewall log", 0, 7, 44, 100, 8},
        {IDC_FIREWALL_LOG, ControlKind::Edit, "",
         ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_TABSTOP, 7, 55, 245, 148},
    },
    kPageStyle};

// The percentage box is read-only, so OK reads back the value OnInitDialog put there, already
// brought into range. The two thresholds can be typed and are what the check in OnOK mainly
// guards. Cancel ends with a result other than IDOK, and the page keeps its settings.
const DialogTemplate kEngineSettingsTemplate{
    IDD_ENGINE_SETTINGS, "Advanced Behavioral Engine Settings", 230, 119,
    {
        {IDC_STATIC, ControlKind::Static, "Apply Request String Analysis to:", 0, 7, 9, 120, 8},
        {IDC_ENGINE_PERCENTAGE, ControlKind::Edit, "", kEdit | ES_READONLY, 130, 7, 24, 14},
        {IDC_STATIC, ControlKind::Static, "% of Events", 0, 158, 9, 60, 8},
        {IDC_ENGINE_UNTRUSTED, ControlKind::CheckBox, "Untrusted Events", kCheck, 7, 30, 110, 10},
        {IDC_ENGINE_UNTRUSTED_VALUE, ControlKind::Edit, "", kEdit, 130, 28, 24, 14},
        {IDC_STATIC, ControlKind::Static, "% Sensitivity", 0, 158, 30, 60, 8},
        {IDC_ENGINE_TRUSTED, ControlKind::CheckBox, "Trusted Events", kCheck, 7, 50, 110, 10},
        {IDC_ENGINE_TRUSTED_VALUE, ControlKind::Edit, "", kEdit, 130, 48, 24, 14},
        {IDC_STATIC, ControlKind::Static, "% Sensitivity", 0, 158, 50, 60, 8},
        {IDC_ENGINE_PARAMETERS, ControlKind::CheckBox, "Include Parameter Request Element", kCheck, 7, 70,
         200, 10},
        {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 118, 98, 50, 14},
        {IDCANCEL, ControlKind::PushButton, "Cancel", kButton, 173, 98, 50, 14},
    }};

}  // namespace Services
