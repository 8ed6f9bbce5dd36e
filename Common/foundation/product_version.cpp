#include "Common/foundation/product_version.h"

#include <string>

// Set by version.cmake from the project's version and release date.
#ifndef QM_VERSION_MAJOR
#define QM_VERSION_MAJOR 0
#define QM_VERSION_MINOR 0
#define QM_VERSION_PATCH 0
#define QM_VERSION_TWEAK 0
#endif
#ifndef QM_RELEASE_DATE
#define QM_RELEASE_DATE ""
#endif

namespace qm {

const std::string& productVersion() {
  static const std::string text = std::to_string(QM_VERSION_MAJOR) + "." + std::to_string(QM_VERSION_MINOR) + "." +
                                  std::to_string(QM_VERSION_PATCH) + "." + std::to_string(QM_VERSION_TWEAK);
  return text;
}

const std::string& productReleaseDate() {
  static const std::string text = QM_RELEASE_DATE;
  return text;
}

}  // namespace qm
