// The service's tray sender as a program of its own, for the channel tests:
//   tray_notice_writer <computer> <kind> <text> <value> <text2> [wait-ms]
// sends one notice with the service's notifier and prints
// "<result> <milliseconds>" (result 1: no tray, or nothing written).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vettor/CAlertNotifier.h"

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  CAlertNotifier notifier(argv[1]);
  if (argc > 6) notifier.SetTrayWait(static_cast<DWORD>(std::atoi(argv[6])));
  const auto start = std::chrono::steady_clock::now();
  const int result = notifier.SendTrayNotice(std::atoi(argv[2]), argv[3], 0, std::atoi(argv[4]), argv[5]);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d %lld\n", result, static_cast<long long>(ms));
  std::fflush(stdout);
  notifier.Term(1000);
  return 0;
}
