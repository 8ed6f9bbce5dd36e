// A growable NUL-terminated byte string, grown in steps of 8192 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

class text_buffer {
 public:
  static constexpr std::uint32_t kGrowStep = 8192;

  // Makes room for n bytes (terminator included): the capacity becomes n
  // raised to the next multiple of 8192. Contents are kept.
  void reserve(std::size_t n);
  void append_bytes(const char* bytes, std::size_t n);
  void append(const char* text);
  void append(std::string_view text) { append_bytes(text.data(), text.size()); }
  void clear();

  // The text; "" when nothing was ever written.
  const char* c_str() const { return m_data ? m_data.get() : ""; }
  std::string_view view() const { return {c_str(), m_length}; }
  std::size_t length() const { return m_length; }
  std::size_t capacity() const { return m_capacity; }
  bool empty() const { return m_length == 0; }

 private:
  std::unique_ptr<char[]> m_data;
  std::size_t m_length = 0;
  std::size_t m_capacity = 0;
};
