// The templates of the service page, the firewall page and the advanced
// behavioural-engine dialog, and their control ids (ids are per template).
#pragma once

#include "platform/ui/dialog_template.h"

namespace Services {

inline constexpr int IDD_SERVICE_PAGE = 106;
inline constexpr int IDD_FIREWALL_PAGE = 240;
inline constexpr int IDD_ENGINE_SETTINGS = 246;

// Icons of the status lines.
inline constexpr int IDI_STATUS_PAGE = 201;
inline constexpr int IDI_STATUS_ON = 204;
inline constexpr int IDI_STATUS_OFF = 205;

// Service page.
inline constexpr int IDC_SERVICE_ICON = 208;
inline constexpr int IDC_SERVICE_NAME = 338;
inline constexpr int IDC_SERVICE_STATUS = 207;
inline constexpr int IDC_PF_ICON = 212;
inline constexpr int IDC_PF_NAME = 339;
inline constexpr int IDC_PF_STATUS = 211;
inline constexpr int IDC_MODE_TRAINING = 205;
inline constexpr int IDC_MODE_INACTIVE = 284;
inline constexpr int IDC_MODE_ACTIVE = 206;
inline constexpr int IDC_USE_ENGINE = 296;
inline constexpr int IDC_ENGINE_ADVANCED = 337;
inline constexpr int IDC_USE_OWA = 297;
inline constexpr int IDC_LOG_MACHINE = 242;
inline constexpr int IDC_LOG_BROWSE = 243;
inline constexpr int IDC_NOTIFY_MACHINE = 244;
inline constexpr int IDC_NOTIFY_BROWSE = 245;

// Firewall page.
inline constexpr int IDC_FIREWALL_ICON = 208;
inline constexpr int IDC_FIREWALL_STATUS = 207;
inline constexpr int IDC_FIREWALL_LOG = 297;

// Advanced behavioural-engine dialog.
inline constexpr int IDC_ENGINE_PERCENTAGE = 250;
inline constexpr int IDC_ENGINE_UNTRUSTED = 263;
inline constexpr int IDC_ENGINE_UNTRUSTED_VALUE = 336;
inline constexpr int IDC_ENGINE_TRUSTED = 335;
inline constexpr int IDC_ENGINE_TRUSTED_VALUE = 337;
inline constexpr int IDC_ENGINE_PARAMETERS = 296;

extern const qm::ui::DialogTemplate kServicePageTemplate;
extern const qm::ui::DialogTemplate kFirewallPageTemplate;
extern const qm::ui::DialogTemplate kEngineSettingsTemplate;

}  // namespace Services
