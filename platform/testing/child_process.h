// Test support: a helper program started by a test (a loopback server), with
// its standard output read line by line. The program's standard input is a
// pipe that closes when the object goes, and it is sent SIGTERM by its own
// process id; the object waits for it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace qm_test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  bool Start(const std::vector<std::string>& argv) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    m_out = out[0];
    m_in = in[1];
    if (rc != 0) {
      m_pid = -1;
      return false;
    }
    return true;
  }

  // The next line of the program's output (without the line feed); false
  // when none arrives within the wait or the output ends.
  bool ReadLine(std::string* line, std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const std::size_t nl = m_pending.find('\n');
      if (nl != std::string::npos) {
        *line = m_pending.substr(0, nl);
        m_pending.erase(0, nl + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[512];
      const ssize_t n = read(m_out, buf, sizeof buf);
      if (n <= 0) return false;
      m_pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  void Stop() {
    if (m_in >= 0) {
      close(m_in);
      m_in = -1;
    }
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int status = 0;
      waitpid(m_pid, &status, 0);
      m_pid = -1;
    }
    if (m_out >= 0) {
      close(m_out);
      m_out = -1;
    }
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  int m_in = -1;
  std::string m_pending;
};

}  // namespace qm_test
