// Test support: a scripted SMTP server on a loopback port, run on a thread
// for one connection. It sends the first reply as the greeting, then answers
// each line it receives with the next reply of the script; after a reply
// beginning "354" it reads the message up to the end mark and answers it with
// the next reply. When the script is used up it answers QUIT with
// "221 bye" and closes. Every received line (without CR LF) and the raw
// message bytes (as one entry) are recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace qm_test {

class FakeSmtpServer {
 public:
  explicit FakeSmtpServer(std::vector<std::string> replies) : m_replies(std::move(replies)) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size);
    listen(m_listen, 1);
    m_port = std::to_string(ntohs(address.sin_port));
    m_thread = std::thread([this] { Run(); });
  }
  ~FakeSmtpServer() {
    Join();
    close(m_listen);
  }

  const std::string& port() const { return m_port; }

  // Waits for the conversation to end and gives what was received.
  const std::vector<std::string>& Received() {
    Join();
    return m_received;
  }

 private:
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }

  bool Fill() {
    pollfd p{m_conn, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char buf[4096];
    const ssize_t n = recv(m_conn, buf, sizeof buf, 0);
    if (n <= 0) return false;
    m_buffer.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  bool ReadUntil(const std::string& mark, std::string* out) {
    for (;;) {
      const std::size_t at = m_buffer.find(mark);
      if (at != std::string::npos) {
        *out = m_buffer.substr(0, at + mark.size());
        m_buffer.erase(0, at + mark.size());
        return true;
      }
      if (!Fill()) return false;
    }
  }

  void Reply(const std::string& text) {
    const std::string line = text + "\r\n";
    send(m_conn, line.data(), line.size(), MSG_NOSIGNAL);
  }

  void Run() {
    pollfd p{m_listen, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    m_conn = accept(m_listen, nullptr, nullptr);
    if (m_conn < 0) return;
    std::size_t next = 0;
    if (next < m_replies.size()) Reply(m_replies[next++]);
    std::string line;
    while (ReadUntil("\r\n", &line)) {
      line.resize(line.size() - 2);
      m_received.push_back(line);
      if (next >= m_replies.size()) {
        if (line == "QUIT") Reply("221 bye");
        break;
      }
      const std::string& reply = m_replies[next++];
      Reply(reply);
      if (reply.compare(0, 3, "354") == 0) {
        std::string data;
        if (!ReadUntil("\r\n.\r\n", &data)) break;
        m_received.push_back(data);
        if (next < m_replies.size()) Reply(m_replies[next++]);
      }
    }
    close(m_conn);
  }

  std::vector<std::string> m_replies;
  std::vector<std::string> m_received;
  std::string m_port;
  std::string m_buffer;
  int m_listen = -1;
  int m_conn = -1;
  std::thread m_thread;
};

}  // namespace qm_test
