// The column widths of the signature list (Signature, Appears, Weight,
// Except, Notify, Enable, AutoBlockIP) for a list client width. A width of
// 0 hides the column.
#pragma once

#include <array>

namespace RequestElemMap {

std::array<int, 7> SignatureColumnWidths(bool adminMode, bool allowMap, int clientWidth);

}  // namespace RequestElemMap
