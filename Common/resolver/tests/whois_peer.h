// A loopback WHOIS server for the resolver tests: one thread that takes one
// connection, keeps the bytes of the query (up to its LF) and answers with a
// fixed reply, or stays silent until it is destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace resolver_test {

class WhoisPeer {
 public:
  // silent: read the query, answer nothing, close only at destruction.
  WhoisPeer(std::string reply, bool silent) : m_reply(std::move(reply)), m_silent(silent) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
    m_port = ntohs(address.sin_port);
    ::listen(m_listener, 1);
    m_thread = std::thread([this] { Serve(); });
  }
  ~WhoisPeer() {
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
  }

  int Port() const { return m_port; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }
  // The query as received (valid once a lookup has ended).
  std::string Query() const { return m_query; }

 private:
  bool WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!m_stop)
      if (::poll(&p, 1, 50) > 0) return true;
    return false;
  }
  void Serve() {
    if (!WaitReadable(m_listener)) return;
    const int peer = ::accept(m_listener, nullptr, nullptr);
    if (peer < 0) return;
    char c;
    while (m_query.find('\n') == std::string::npos && WaitReadable(peer) &&
           ::recv(peer, &c, 1, 0) == 1)
      m_query.push_back(c);
    if (!m_silent) {
      ::send(peer, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
    } else {
      while (!m_stop) ::usleep(20000);
    }
    ::close(peer);
  }

  std::string m_reply;
  bool m_silent;
  int m_listener = -1;
  int m_port = 0;
  std::string m_query;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace resolver_test
