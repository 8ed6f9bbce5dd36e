// The product's version and release date, one source for every program that
// shows them (the console's and the tray's About boxes, the snap-in's
// version, the logs' file version): the build's project version and the
// release date set beside it (top-level CMakeLists.txt).
#pragma once

#include <string>

namespace qm {

// "major.minor.patch.tweak", e.g. "2.0.1.0".
const std::string& productVersion();
// The release date as "MM/dd/yyyy", e.g. "03/25/2011".
const std::string& productReleaseDate();

}  // namespace qm
