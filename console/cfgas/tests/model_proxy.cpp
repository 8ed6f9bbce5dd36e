#include "console/cfgas/tests/model_proxy.h"

#include <cstring>
#include <string>

#include "Common/rules/builtin_rules.h"
#include "platform/base/text.h"
#include "platform/kernel/kernel.h"

struct ModelProxyStandIn::Handles {
  qm::kernel::UniqueHandle block, unlockEvent, saveEvent;
};

ModelProxyStandIn::ModelProxyStandIn() : m_handles(std::make_unique<Handles>()) {
  Handles& h = *m_handles;
  h.block.reset(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x100000,
                                  "Global\\RMMODELPROXYMEM"));
  // Both events are auto-reset and start unsignalled, so one signal releases one waiter.
  h.unlockEvent.reset(CreateEvent(nullptr, FALSE, FALSE, "Global\\RMMPMEM_UNLOCK"));
  h.saveEvent.reset(CreateEvent(nullptr, FALSE, FALSE, "Global\\RMMPMEM_SAVE"));
  const std::string text = qm::Utf16ToUtf8(builtin_rules::Document());
  qm::kernel::MappedView v(MapViewOfFile(h.block.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  // The extra byte carries the terminating null that marks where the text ends.
  std::memcpy(v.as<char>(), text.c_str(), text.size() + 1);
  SetEvent(h.unlockEvent.get());
}

ModelProxyStandIn::~ModelProxyStandIn() = default;
