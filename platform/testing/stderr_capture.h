// Test support: everything written to stderr (fd 2) while the object lives,
// kept in an unlinked file under the test's root.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/testing/test_env.h"

namespace qm::testing {

class StderrCapture {
 public:
  StderrCapture() {
    std::string name = TestRoot() + "/stderr.XXXXXX";
    file_ = ::mkstemp(name.data());
    ::unlink(name.c_str());
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(file_, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace qm::testing
