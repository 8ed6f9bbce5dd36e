/*
 * Divides the list's client width among seven columns, in one of three layouts chosen by mode and
 * map kind.
 */
#include "console/requests/SignatureColumns.h"

namespace RequestElemMap {

std::array<int, 7> SignatureColumnWidths(bool adminMode, bool allowMap, int clientWidth) {
  // Tested first, so an allow map in admin mode still gets all seven columns.
  if (adminMode) {
    int w = (clientWidth - 13) / 7;
    return {3 * w / 2, w, 3 * w / 4, 3 * w / 2, w, w, w};
  }
  if (allowMap) {
    // A width of 413 gives w = 100: columns of 200, 100 and 100.
    int w = (clientWidth - 13) / 4;
    return {2 * w, w, 0, 0, 0, w, 0};
  }
  int w = (clientWidth + 20) / 6;
  return {w, w, 0, w, w, w, w};
}

}  // namespace RequestElemMap
