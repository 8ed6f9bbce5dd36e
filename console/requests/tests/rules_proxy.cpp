/*
 * Puts the built-in rules into a named shared memory block as UTF-8 text and signals that they are
 * ready; the text can later be read back from the same block. The handles live as long as the
 * object, and each access maps the block only for its own scope.
 */
#include "console/requests/tests/rules_proxy.h"

#include <cstring>

#include "Common/rules/builtin_rules.h"
#include "platform/base/text.h"
#include "platform/kernel/kernel.h"

using qm::kernel::MappedView;
using qm::kernel::UniqueHandle;

struct RulesProxyStandIn::Handles {
  UniqueHandle block, unlockEvent, saveEvent;
};

RulesProxyStandIn::RulesProxyStandIn() : handles_(std::make_unique<Handles>()) {
  handles_->block.reset(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          0x100000, "Global\\RMMODELPROXYMEM"));
  handles_->unlockEvent.reset(CreateEvent(nullptr, FALSE, FALSE, "Global\\RMMPMEM_UNLOCK"));
  handles_->saveEvent.reset(CreateEvent(nullptr, FALSE, FALSE, "Global\\RMMPMEM_SAVE"));
  const std::string text = qm::Utf16ToUtf8(builtin_rules::Document());
  MappedView v(MapViewOfFile(handles_->block.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  // The extra byte copies the terminating zero, which Text() needs to find the end.
  std::memcpy(v.as<char>(), text.c_str(), text.size() + 1);
  // Signalled only after the copy, so a waiter never wakes to a half-written document.
  SetEvent(handles_->unlockEvent.get());
}

RulesProxyStandIn::~RulesProxyStandIn() = default;

std::string RulesProxyStandIn::Text() const {
  MappedView v(MapViewOfFile(handles_->block.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  return v.as<const char>();
}
