// The alert log window's rows from the service: the intrusion log of this
// computer, kept by the management machine's service, a page at a time.
#pragma once

#include <memory>
#include <string>

#include "tray/core/TrayDialogs.h"

namespace tray {

// A new page cache over the intrusion log of `listedComputer` held by the
// service of `managingComputer`.
std::unique_ptr<LogPageCache> MakeIntrusionLogPages(const std::string& managingComputer,
                                                    const std::string& listedComputer);

}  // namespace tray
