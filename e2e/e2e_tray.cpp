// e2e_tray: the tray's side of the service's alert channel, as rmapp takes
// it, for the end-to-end tests. Every alert pop-up (kind 6) is printed on one
// line with what the security-alert dialog shows of it:
//
//   alert|<the Target box>|<the HTTP Status line>|<the URL Query String line>
//
// It runs until SIGTERM or SIGINT, or for at most the seconds given
// (default 300). Prints "ready" once the channel is open.
//
//   e2e_tray [SECONDS]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/base/machine_names.h"
#include "tray/core/CTrayIconManager.h"
#include "tray/core/NoticeChannel.h"

namespace {

// The line of the details that starts with prefix.
std::string Line(const std::string& details, const std::string& prefix) {
  const std::size_t at = details.find(prefix);
  if (at == std::string::npos) return std::string();
  const std::size_t end = details.find("\r\n", at);
  return details.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 300;
  // The signals are taken by this thread only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  NoticeChannel channel(qm::ComputerName());
  const bool started = channel.Start([](const TrayNotice& notice) {
    if (notice.kind != 6) return;
    const std::string details = tray::FormatAlertText(notice.text, "", "");
    std::printf("alert|%s|%s|%s\n", tray::FormatAlertTarget(notice.text).c_str(),
                Line(details, "HTTP Status:").c_str(), Line(details, "URL Query String:").c_str());
    std::fflush(stdout);
  });
  if (!started) {
    std::fprintf(stderr, "e2e_tray: the channel's events could not be made\n");
    channel.Stop();
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const timespec limit{seconds > 0 ? seconds : 300, 0};
  sigtimedwait(&stop, nullptr, &limit);
  return channel.Stop() ? 0 : 1;
}
