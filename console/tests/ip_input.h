// Types a dotted address into an IP-address control field by field, as a
// user would.
#pragma once

#include <string>

#include "platform/ui/controls.h"

namespace console_test {

inline void TypeAddress(qm::ui::Dialog& d, int id, const std::string& dotted) {
  auto* ip = d.Item<qm::ui::IpAddress>(id);
  std::size_t at = 0;
  for (int field = 0; field < 4; ++field) {
    const std::size_t dot = dotted.find('.', at);
    ip->UserSetField(field, dotted.substr(at, dot == std::string::npos ? dot : dot - at));
    at = dot == std::string::npos ? dotted.size() : dot + 1;
  }
}

}  // namespace console_test
