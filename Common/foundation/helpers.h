// Small helpers shared by the hand-over code of the service and the
// event processor: channel names, the header of shared-memory blocks, and
// pointer and handle disposal.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/base/win_types.h"
#include "platform/kernel/kernel.h"

// The kernel-object name of one channel: base, "_" and the channel number
// ("%s_%d"), e.g. makeInstanceName("Global\\__QVX_IDS_Post__", 0) ->
// "Global\\__QVX_IDS_Post___0". A null base counts as empty.
std::string makeInstanceName(const char* baseName, int channel);

// A hand-over block starts with two 32-bit words (the second is the data's
// length); the data follows at offset 8.
inline constexpr std::size_t kBlockHeaderSize = 8;

// The address of the block's data (8 bytes after its start); null for a
// null block.
void* getBlockData(void* block);
const void* getBlockData(const void* block);

// Stores length in the block's second header word; false, and nothing
// written, for a null block.
bool setBlockLength(void* block, DWORD length);

// Deletes the held object (when not null) and nulls the holder.
template <typename T>
void safeDelete(T*& holder) {
  if (holder != nullptr) {
    delete holder;
    holder = nullptr;
  }
}

// Frees a malloc'ed block (when not null) and nulls the pointer; nothing for
// a null address.
template <typename T>
void safeFree(T** pointer) {
  if (pointer != nullptr && *pointer != nullptr) {
    std::free(const_cast<void*>(static_cast<const void*>(*pointer)));
    *pointer = nullptr;
  }
}

// Closes the held handle (when not null) and nulls the holder.
void safeCloseHandle(HANDLE& holder);

// Copies text into the MAX_PATH (260-byte) buffer and answers the buffer, or
// null (buffer untouched) when the text with its NUL does not fit or either
// argument is null.
char* copyPath(char* buffer, const char* text);
