// Who may use the named kernel objects: the system's group (see
// platform/base/system_group.h).
#pragma once

#include "platform/base/system_group.h"

namespace qm::kernel {

using qm::ApplyGroupAccess;
using qm::SystemGroupId;

}  // namespace qm::kernel
