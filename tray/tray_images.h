// The tray's own pictures, drawn for this project: the icon (103, also the
// listener's class icon 201), the alert picture (207), the picture of the
// "Classify Event as Trusted" button (213) and the About picture (10002).
#pragma once

class QFont;
class QIcon;
class QPixmap;

namespace rmapp {

QIcon TrayIconImage();
QPixmap AlertPicture();
// Its caption, drawn whole: the picture is as wide as the caption needs.
inline constexpr const char* kTrustedCaption = "Classify Event as Trusted";
QFont TrustedCaptionFont();
QPixmap TrustedPicture();
QPixmap AboutPicture();
// Registers them with the window layer under the module "rmapp".
void RegisterTrayImages();

}  // namespace rmapp
