// Test support for the Apache host's tests: raw HTTP exchanges with a
// loopback server, and small file helpers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qm_apache_test {

struct Response {
  int status = 0;
  std::string head;
  std::string body;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline int Connect(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  timeval tv{20, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Sends raw bytes on a fresh connection and reads until the server closes
// (requests carry "Connection: close").
inline Response Exchange(int port, const std::string& request) {
  Response r;
  const int s = Connect(port);
  if (s < 0) return r;
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string all;
  char buf[16384];
  for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  close(s);
  const size_t end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos) return r;
  r.status = std::atoi(all.c_str() + 9);
  r.head = all.substr(0, end + 2);
  r.body = all.substr(end + 4);
  return r;
}

// Starts Apache with the sanitizer runtime preloaded when the modules are
// instrumented (QM_APACHE_PRELOAD names it); leak checks stay off in Apache,
// whose own pools live until exit.
template <class Process>
bool StartApache(Process& process, const std::vector<std::string>& argv, const char* preload) {
  if (preload == nullptr || *preload == '\0') return process.Start(argv);
  const char* old = std::getenv("ASAN_OPTIONS");
  const std::string saved = old != nullptr ? old : "";
  setenv("LD_PRELOAD", preload, 1);
  setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
  const bool started = process.Start(argv);
  unsetenv("LD_PRELOAD");
  if (old != nullptr)
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  return started;
}

// A LoadModule line for a module of Debian's Apache, unless it is built in.
inline std::string Load(const std::string& name, const std::string& dir) {
  return "<IfModule !" + name + "_module>\nLoadModule " + name + "_module " + dir + "/mod_" + name +
         ".so\n</IfModule>\n";
}

}  // namespace qm_apache_test
