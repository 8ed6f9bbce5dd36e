#include "Common/foundation/network_functions.h"

#include <vector>

#include "platform/net/winsock.h"

std::string getHostAddresses(const char* hostName) {
  if (hostName == nullptr || *hostName == '\0') {
    return {};
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    return {};
  }
  std::string joined;
  std::vector<in_addr> addresses;
  if (qm::net::ResolveHostV4(hostName, &addresses) == 0) {
    for (const in_addr& address : addresses) {
      // A socket of the entry's kind must be possible before the address is
      // offered.
      const SOCKET probe = qm::net::OpenTcpSocket(AF_INET);
      if (probe == INVALID_SOCKET) {
        continue;
      }
      closesocket(probe);
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_addr = address;
      std::string text;
      if (qm::net::NumericHost(reinterpret_cast<const sockaddr*>(&in), sizeof in, &text) != 0) {
        continue;
      }
      if (!joined.empty()) {
        joined += ';';
      }
      joined += text;
    }
  }
  WSACleanup();
  return joined;
}

std::string getNextToken(const std::string& list, int& position) {
  if (position < 0) {
    return {};
  }
  std::size_t start = static_cast<std::size_t>(position);
  while (start < list.size() && list[start] == ';') {
    ++start;
  }
  if (start >= list.size()) {
    position = -1;
    return {};
  }
  const std::size_t found = list.find(';', start);
  if (found == std::string::npos) {
    position = -1;
    return list.substr(start);
  }
  position = static_cast<int>(found + 1);
  return list.substr(start, found - start);
}
