// bodysieve: reads a multipart/form-data request from standard input (the
// raw header lines, an empty line, the entity) and writes its form fields as
// a parameter text to standard output (see form_text.h). Exit code 0 when
// the output was written (it may be empty), 1 when reading or writing failed
// or memory ran out; a failed run writes nothing more.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "tools/bodysieve/form_text.h"

namespace {

bool ReadAll(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main() {
  // A reader that went away ends the run with code 1, not with a signal.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    std::string input;
    if (!ReadAll(STDIN_FILENO, input)) return 1;
    bool ok = true;
    qm::bodysieve::Sieve(input, [&](std::string_view piece) {
      if (ok) ok = WriteAll(STDOUT_FILENO, piece);
    });
    return ok ? 0 : 1;
  } catch (...) {  // memory ran out: nothing may escape as a crash
    return 1;
  }
}
