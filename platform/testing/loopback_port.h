// Test support: a loopback port that was free a moment ago and has no
// listener now, so a connection to it is refused.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace qm_test {

// Call through ASSERT_NO_FATAL_FAILURE: a failed bind stops the test.
inline void ClosedLoopbackPort(std::string* port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int bound = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (bound == 0) {
    socklen_t size = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    *port = std::to_string(ntohs(address.sin_port));
  }
  close(s);
  ASSERT_EQ(bound, 0);
}

}  // namespace qm_test
