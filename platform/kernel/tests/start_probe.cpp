// qm_start_probe [FILE]: says how it was started, on FILE or its standard
// output: its blocked and ignored signals (as /proc gives them) and its open
// descriptors, e.g.
//   SigBlk: 0000000000000000
//   SigIgn: 0000000000000000
//   fds: 0 1 2
// With FILE it then waits for SIGTERM (so a test can stop it as a service).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string report;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) report += line + "\n";
  status.close();
  report += "fds:";
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == ::dirfd(dir)) continue;
    report += std::string(" ") + entry->d_name;
  }
  if (dir) ::closedir(dir);
  report += "\n";
  if (argc < 2) {
    std::fputs(report.c_str(), stdout);
    return 0;
  }
  const std::string temporary = std::string(argv[1]) + ".tmp";
  std::ofstream(temporary) << report;
  std::rename(temporary.c_str(), argv[1]);
  for (;;) ::pause();
}
