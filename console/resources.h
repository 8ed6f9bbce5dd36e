// The console's resources: its string table, menus and pictures.
#pragma once

#include <string>

#include "platform/mmc/mmc.h"
#include "platform/mmc/snapin.h"

namespace console {

// The text of a string id (empty when the table has none).
std::u16string LoadString16(int id);
std::string LoadString8(int id);

// The menu resource of an id (101, 103, 261, 262); null for another id.
const qm::mmc::MenuResource* LoadMenuResource(int id);

// Status-bar text of a command: the string whose id is the command id.
std::u16string MenuStatusText(LONG commandId);

// A bitmap resource (202, 203, 217, 218) or an icon (201, 204, 205 as a
// 32-pixel picture); null for another id.
const qm::mmc::Bitmap* LoadBitmapResource(int id);

// The pictures of the dialogs and pages (icons 201, 204, 205, 211, 215, 225,
// bitmap 10002, the event page's "warnImg.gif", "warnImg2.gif",
// "Classify_Button.gif" and "Classify_Button2.gif") and the download
// dialog's clip "busy",
// registered once for the window layer under the module "Pilotdeck".
inline constexpr const char* kPictureModule = "Pilotdeck";
void RegisterPictures();

}  // namespace console
