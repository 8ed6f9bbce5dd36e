#include "Common/foundation/helpers.h"

#include <cstdint>
#include <cstring>

std::string makeInstanceName(const char* baseName, int channel) {
  std::string name = baseName != nullptr ? baseName : "";
  name += "_";
  name += std::to_string(channel);
  return name;
}

void* getBlockData(void* block) {
  return block != nullptr ? static_cast<std::uint8_t*>(block) + kBlockHeaderSize : nullptr;
}

const void* getBlockData(const void* block) {
  return block != nullptr ? static_cast<const std::uint8_t*>(block) + kBlockHeaderSize : nullptr;
}

bool setBlockLength(void* block, DWORD length) {
  if (block == nullptr) return false;
  std::memcpy(static_cast<std::uint8_t*>(block) + sizeof(DWORD), &length, sizeof length);
  return true;
}

void safeCloseHandle(HANDLE& holder) {
  if (holder != nullptr) {
    CloseHandle(holder);
    holder = nullptr;
  }
}

char* copyPath(char* buffer, const char* text) {
  if (buffer == nullptr || text == nullptr) return nullptr;
  const std::size_t length = std::strlen(text);
  if (length + 1 > MAX_PATH) return nullptr;
  std::memcpy(buffer, text, length + 1);
  return buffer;
}
