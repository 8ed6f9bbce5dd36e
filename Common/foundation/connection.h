// One TCP client connection with a 512-byte input buffer and a 512-byte
// output buffer (see gensock.h for the handle functions over it).
//
// Reads wait with poll(2) up to the connection's wait; sends go out in
// pieces of at most 512 bytes and give up when the peer takes nothing for
// the same wait. Results are the codes of gensock.h.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/net/winsock.h"

class connection {
 public:
  static constexpr std::size_t kBufferSize = 512;
  static constexpr std::chrono::milliseconds kDefaultWait{120000};
  // The longest a connect may take; past it the open fails.
  static constexpr std::chrono::milliseconds kConnectWait{10000};

  connection() = default;
  // Closes the socket when it is still open.
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Resolves the port and the host, connects (blocking) and switches the
  // socket to non-blocking mode.
  int open_socket(const char* host, const char* service);
  // Takes an already connected socket (for tests and socket pairs); switches
  // it to non-blocking mode.
  void adopt_socket(SOCKET s);

  int get_buffer(bool noWait);
  int get_char(bool noWait, char* character);
  int put_data(const char* data, std::size_t length);
  int put_data_buffered(const char* data, std::size_t length);
  int flush_output();
  int close_socket();

  void set_wait(std::chrono::milliseconds wait) { m_wait = wait; }
  std::chrono::milliseconds wait() const { return m_wait; }
  SOCKET socket_handle() const { return m_socket; }

  connection* m_next = nullptr;  // the process-wide connection list

 private:
  SOCKET m_socket = INVALID_SOCKET;
  std::array<char, kBufferSize> m_inBuffer{};
  std::array<char, kBufferSize> m_outBuffer{};
  std::uint32_t m_readPos = 0;
  std::uint32_t m_inCount = 0;
  std::uint32_t m_outCount = 0;
  std::chrono::milliseconds m_wait = kDefaultWait;
};
