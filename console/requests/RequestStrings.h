// The string ids of the rule-map pages and rule dialogs; their texts are in
// the console's string table.
#pragma once

#include <string>

#include "platform/ui/ui_types.h"

namespace RequestElemMap {

inline constexpr int IDS_OUT_OF_MEMORY = 130;
inline constexpr int IDS_COL_WEIGHT = 137;
inline constexpr int IDS_COL_SIGNATURE = 141;
inline constexpr int IDS_COL_APPEARS = 142;
inline constexpr int IDS_APPEARS_ANYWHERE = 143;
inline constexpr int IDS_APPEARS_RIGHT = 144;
inline constexpr int IDS_COL_EXCEPT = 148;
inline constexpr int IDS_TITLE_ALLOW = 149;
inline constexpr int IDS_TITLE_DENY = 150;
inline constexpr int IDS_COL_STATUS = 152;
inline constexpr int IDS_COL_NOTIFY = 194;
inline constexpr int IDS_COL_URL_SIGNATURE = 195;
inline constexpr int IDS_COL_REQUESTS = 196;
inline constexpr int IDS_COL_SECONDS = 197;
inline constexpr int IDS_COL_ENABLE = 198;
inline constexpr int IDS_COL_AUTOBLOCK = 199;
inline constexpr int IDS_RULES_PROPERTIES = 205;
inline constexpr int IDS_COL_GET = 209;
inline constexpr int IDS_COL_POST = 210;
inline constexpr int IDS_COL_COOKIE = 211;
inline constexpr int IDS_TITLE_GENERAL = 212;
inline constexpr int IDS_NO_BRACES = 213;
inline constexpr int IDS_COL_PARAMETER = 352;

// The text of a string id ("" for an id the table does not hold).
std::string RequestText(int id);
// The text of a string id as an error box ("Quillmarch NX", task-modal,
// error icon, OK); the box's answer.
int RequestErrorBox(HWND owner, int id);

}  // namespace RequestElemMap
