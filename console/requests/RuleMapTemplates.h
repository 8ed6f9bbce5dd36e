// The templates of the general page, the HTTP-method page and the rule
// dialogs of signatures and methods, and their control ids.
#pragma once

#include "platform/ui/dialog_template.h"

namespace RequestElemMap {

// Templates.
inline constexpr int IDD_GENERAL_MAP_PAGE = 216;
inline constexpr int IDD_REQUEST_MAP_PAGE = 217;
inline constexpr int IDD_METHOD_ADMIN = 218;
inline constexpr int IDD_SIGNATURE_ADMIN = 221;
inline constexpr int IDD_SIGNATURE_DENY = 242;
inline constexpr int IDD_SIGNATURE_ALLOW = 243;
inline constexpr int IDD_METHOD_NORMAL = 1161;

// General page.
inline constexpr int IDC_MAP_NAME = 213;
inline constexpr int IDC_MAP_DESCRIPTION = 214;
inline constexpr int IDC_MAP_ATTRIBUTE = 215;

// HTTP-method page.
inline constexpr int IDC_METHOD_HINT = 2030;
inline constexpr int IDC_METHOD_LIST = 215;
inline constexpr int IDC_METHOD_CHANGE = 217;
inline constexpr int IDC_METHOD_OWA = 296;

// HTTP-method rule dialog (and the blocking field group, BlockingFields.h).
inline constexpr int IDC_METHOD_LABEL = 340;
inline constexpr int IDC_METHOD_NAME = 213;
inline constexpr int IDC_METHOD_STATUS = 314;
inline constexpr int IDC_RULE_WEIGHT = 224;

// Signature rule dialog.
inline constexpr int IDC_SIGNATURE_TEXT = 227;
inline constexpr int IDC_SIGNATURE_APPEARS = 228;
inline constexpr int IDC_SIGNATURE_EXCEPT = 299;

extern const qm::ui::DialogTemplate kGeneralMapPageTemplate;
extern const qm::ui::DialogTemplate kRequestMapPageTemplate;
extern const qm::ui::DialogTemplate kMethodAdminTemplate;
extern const qm::ui::DialogTemplate kMethodNormalTemplate;
extern const qm::ui::DialogTemplate kSignatureAdminTemplate;
extern const qm::ui::DialogTemplate kSignatureDenyTemplate;
extern const qm::ui::DialogTemplate kSignatureAllowTemplate;

// The signature rule dialog's template for 221, 242 or 243 (others: 221).
const qm::ui::DialogTemplate& SignatureTemplate(int id);

}  // namespace RequestElemMap
