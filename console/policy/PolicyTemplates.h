// The templates of the policy pages and dialogs, and their control ids.
#pragma once

#include "platform/ui/dialog_template.h"

namespace Policy {

// Templates.
inline constexpr int IDD_POLICY_DURATION = 107;
inline constexpr int IDD_POLICY_COLLECT = 108;
inline constexpr int IDD_EMAIL_SETTINGS = 147;
inline constexpr int IDD_PAGER_SETTINGS = 148;
inline constexpr int IDD_AUTO_BLOCKING = 238;
inline constexpr int IDD_NETSEND = 239;
inline constexpr int IDD_NOTIFY_FILTER = 1162;
inline constexpr int IDD_ATTEMPT_NOTIFY = 1169;
inline constexpr int IDD_ATTEMPT_ACTION = 1170;

// Training Duration and Training Data pages.
inline constexpr int IDC_DURATION = 211;
inline constexpr int IDC_COLLECT_TRUSTED = 210;
// Same number as IDC_DURATION. Control ids have to be unique within one dialog, and these two
// belong to different pages.
inline constexpr int IDC_COLLECT_UNTRUSTED = 211;
inline constexpr int IDC_COLLECT_DUPLICATES = 212;

// Notification page.
inline constexpr int IDC_NOTIFY_ALERT = 230;
inline constexpr int IDC_NOTIFY_RECENT = 231;
inline constexpr int IDC_NOTIFY_EMAIL = 249;
inline constexpr int IDC_NOTIFY_EMAIL_SETTINGS = 250;
inline constexpr int IDC_NOTIFY_SMS = 254;
inline constexpr int IDC_NOTIFY_SMS_SETTINGS = 256;
// 255 lies between the SMS box and its Settings button, so a button's id cannot be computed from
// its box: the pairs are 249 and 250, 254 and 256, 236 and 257.
inline constexpr int IDC_NOTIFY_APPLOG = 255;
inline constexpr int IDC_NOTIFY_NETSEND = 236;
inline constexpr int IDC_NOTIFY_NETSEND_SETTINGS = 257;
inline constexpr int IDC_NOTIFY_FILTER = 315;

// Action page.
inline constexpr int IDC_ACTION_STOPWEB = 232;
// This page shares a sheet with the Notification page, and the Qt test looks controls up by id in
// the whole frame, so the two groups must have no number in common. Here 232 to 235 fit between
// 231 and 236 there.
inline constexpr int IDC_ACTION_BLOCK = 233;
inline constexpr int IDC_ACTION_404 = 234;
inline constexpr int IDC_ACTION_HTTPS = 235;
inline constexpr int IDC_ACTION_BLOCK_SETTINGS = 280;
inline constexpr int IDC_ACTION_FIREWALL = 296;
inline constexpr int IDC_ACTION_MULTIPART = 351;

// E-mail and pager dialogs.
inline constexpr int IDC_MAIL_SMTP = 250;
inline constexpr int IDC_MAIL_TO = 252;
// Used by both the e-mail and the pager template, as is IDC_MAIL_SMTP.
inline constexpr int IDC_MAIL_FROM = 253;
inline constexpr int IDC_PAGER_CARRIER = 257;
inline constexpr int IDC_PAGER_NUMBER = 258;

// Notification filter dialog.
inline constexpr int IDC_FILTER_RULES = 316;
inline constexpr int IDC_FILTER_BLOCKED = 317;
inline constexpr int IDC_FILTER_BEHAVIORAL = 318;
inline constexpr int IDC_FILTER_FREQUENCY = 319;

// Messenger-service dialog.
inline constexpr int IDC_NETSEND_LIST = 215;
inline constexpr int IDC_NETSEND_ADD = 322;
inline constexpr int IDC_NETSEND_REMOVE = 323;

// Automatic-blocking dialog.
inline constexpr int IDC_BAS_COUNT = 264;
inline constexpr int IDC_BAS_TIME = 250;
inline constexpr int IDC_BAS_UNBLOCK = 263;
inline constexpr int IDC_BAS_RELEASE = 232;
inline constexpr int IDC_BAS_UNIT = 321;
// 230, 232, 263 and 321 equal the IDC_BLOCK_ ids of the corresponding controls in
// console/requests/BlockingFields.h.
inline constexpr int IDC_BAS_NOTIFY = 230;

// A const object at namespace scope has internal linkage by default. Seeing these extern
// declarations before the definitions is what makes the templates linkable from other files.
extern const qm::ui::DialogTemplate kDurationPageTemplate;
extern const qm::ui::DialogTemplate kCollectPageTemplate;
extern const qm::ui::DialogTemplate kNotifyPageTemplate;
extern const qm::ui::DialogTemplate kActionPageTemplate;
extern const qm::ui::DialogTemplate kEmailTemplate;
extern const qm::ui::DialogTemplate kPagerTemplate;
extern const qm::ui::DialogTemplate kNotifyFilterTemplate;
extern const qm::ui::DialogTemplate kNetSendTemplate;
extern const qm::ui::DialogTemplate kBASTemplate;

}  // namespace Policy
