#include "Common/foundation/text_buffer.h"

#include <cstring>

void text_buffer::reserve(std::size_t n) {
  if (m_capacity >= n) {
    return;
  }
  const std::size_t capacity = (n + kGrowStep - 1) / kGrowStep * kGrowStep;
  std::unique_ptr<char[]> grown(new char[capacity]);
  if (m_data) {
    std::memcpy(grown.get(), m_data.get(), m_length + 1);
  } else {
    grown[0] = '\0';
  }
  m_data = std::move(grown);
  m_capacity = capacity;
}

void text_buffer::append_bytes(const char* bytes, std::size_t n) {
  reserve(m_length + n + 1);
  if (n > 0) {
    std::memcpy(m_data.get() + m_length, bytes, n);
  }
  m_length += n;
  m_data[m_length] = '\0';
}

void text_buffer::append(const char* text) {
  if (text != nullptr) {
    append_bytes(text, std::strlen(text));
  }
}

void text_buffer::clear() {
  m_length = 0;
  if (m_data) {
    m_data[0] = '\0';
  }
}
