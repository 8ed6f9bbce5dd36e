// The tray's own pictures, drawn for this project: the icon (103, also the
// listener's class icon 201), the alert picture (207), the picture of the
// "Classify Event as Trusted" button (213) and the About picture (10002).
#pragma once

class QIcon;
class QPixmap;

namespace rmapp {

QIcon TrayIconImage();
QPixmap AlertPicture();
QPixmap TrustedPicture();
QPixmap AboutPicture();
// Registers them with the window layer under the module "rmapp".
void RegisterTrayImages();

}  // namespace rmapp
