/*
 * Plays the service's part in tests: it creates the named shared memory and events, publishes a
 * built-in rules document there, and reads back what the block holds at the time of the call. The
 * names are global, so other processes can open the same objects while a handle to them is open.
 */
#include "console/requests/tests/published_rules.h"

#include <cstring>

#include "Common/rules/CMappingModel.h"
#include "Common/rules/builtin_rules.h"
#include "platform/base/text.h"
#include "platform/kernel/kernel.h"

struct PublishedRules::Handles {
  qm::kernel::UniqueHandle block, unlockEvent, saveEvent;
};

PublishedRules::PublishedRules() : PublishedRules(builtin_rules::kInternalTenAndBlocked) {}

PublishedRules::PublishedRules(std::string_view excludeSets) : handles_(std::make_unique<Handles>()) {
  // As the service makes it: its own to write, the group's to read.
  handles_->block.reset(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr,
                                          PAGE_READWRITE | qm::kernel::kMapGroupReadOnly, 0,
                                          0x100000, "Global\\RMMODELPROXYMEM"));
  // Both events reset themselves after releasing one waiter and start unsignalled.
  handles_->unlockEvent.reset(CreateEvent(nullptr, FALSE, FALSE, "Global\\RMMPMEM_UNLOCK"));
  handles_->saveEvent.reset(CreateEvent(nullptr, FALSE, FALSE, "Global\\RMMPMEM_SAVE"));
  const std::string text = qm::Utf16ToUtf8(builtin_rules::Document(excludeSets));
  qm::kernel::MappedView view(MapViewOfFile(handles_->block.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  // The extra byte is the terminating null; readers find the end of the text by it, as no length
  // is stored. Text and null must fit the block's 0x100000 bytes.
  std::memcpy(view.as<char>(), text.c_str(), text.size() + 1);
  // Signalled after the copy, so a waiter that wakes finds the whole text.
  SetEvent(handles_->unlockEvent.get());
}

// Defined here, where Handles is complete, as unique_ptr needs to delete it.
PublishedRules::~PublishedRules() = default;

std::map<std::string, std::string> PublishedRules::MethodWeights() const {
  qm::kernel::MappedView view(MapViewOfFile(handles_->block.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  // The model gets a pointer to this string, so the string is declared first and outlives it.
  std::u16string holder = qm::Utf8ToUtf16(view.as<const char>());
  CMappingModel model(&holder);
  std::map<std::string, std::string> out;
  auto methods = model.GetEventNode(u"Operation", false).selectNodes("*");
  for (int i = 0; i < methods.length(); ++i) {
    auto method = methods.item(i);
    const std::string name = method.getAttribute("name").value_or("");
    // Names are lower-cased, so "GET" is found as "get". A missing weight gives an empty string,
    // and a repeated name keeps its last weight.
    if (!name.empty()) out[qm::AsciiToLower(name)] = method.getAttribute("weight").value_or("");
  }
  return out;
}

std::string PublishedRules::Text() const {
  qm::kernel::MappedView view(MapViewOfFile(handles_->block.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  // The returned string is a copy, made before the view is unmapped.
  return view.as<const char>();
}
