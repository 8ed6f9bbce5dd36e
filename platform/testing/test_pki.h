// A test authority and certificates made with the openssl command in the
// test's own folder, for tests of the TLS transport (fatal test failures
// when openssl fails), and a runner for such commands.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/test_env.h"

namespace qm::testing {

// Runs a program with its arguments, output discarded; its exit status (-1
// when it did not run).
inline int RunQuietly(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class TestPki {
 public:
  TestPki() : dir_(TestRoot() + "/pki") { ::mkdir(dir_.c_str(), 0700); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // name.key and name.pem: a self-signed authority.
  void MakeAuthority(const std::string& name) {
    ASSERT_EQ(RunQuietly({"openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", Path(name + ".key"),
                          "-out", Path(name + ".pem"), "-subj", "/CN=" + name, "-days", "2"}),
              0);
  }
  // name.key and name.pem: a certificate for subject ("/O=../CN=..") with
  // the given subjectAltName (may be empty), signed by authority.
  void MakeCertificate(const std::string& name, const std::string& subject,
                       const std::string& altName, const std::string& authority) {
    std::ofstream(Path(name + ".ext"), std::ios::trunc)
        << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n"
        << (altName.empty() ? std::string() : "subjectAltName=" + altName + "\n");
    ASSERT_EQ(RunQuietly({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", Path(name + ".key"),
                          "-out", Path(name + ".csr"), "-subj", subject}),
              0);
    ASSERT_EQ(RunQuietly({"openssl", "x509", "-req", "-in", Path(name + ".csr"), "-CA",
                          Path(authority + ".pem"), "-CAkey", Path(authority + ".key"),
                          "-CAcreateserial", "-out", Path(name + ".pem"), "-days", "2",
                          "-extfile", Path(name + ".ext")}),
              0);
  }

 private:
  std::string dir_;
};

}  // namespace qm::testing
