// Where and as whom a client connects to the service: four 8-bit texts with
// value semantics (default construction gives four empty texts; copying
// copies all four).
//
// The password lives only in memory: its characters are wiped when the
// record is destroyed or overwritten, and nothing logs it.
#pragma once

#include <string.h>

#include <string>
#include <utility>

struct CONNECTINFO {
  std::string machine;   // computer that runs the service (this computer when empty)
  std::string user;      // account to connect as; empty: the calling process's account
  std::string password;  // that account's password; never logged
  std::string extra;     // a fourth text nothing fills or reads; copied with the record

  CONNECTINFO() = default;
  CONNECTINFO(std::string machine_, std::string user_, std::string password_, std::string extra_)
      : machine(std::move(machine_)),
        user(std::move(user_)),
        password(std::move(password_)),
        extra(std::move(extra_)) {}
  CONNECTINFO(const CONNECTINFO&) = default;
  CONNECTINFO(CONNECTINFO&&) = default;
  CONNECTINFO& operator=(const CONNECTINFO& other) {
    if (this != &other) {
      WipePassword();
      machine = other.machine;
      user = other.user;
      password = other.password;
      extra = other.extra;
    }
    return *this;
  }
  CONNECTINFO& operator=(CONNECTINFO&& other) noexcept {
    if (this != &other) {
      WipePassword();
      machine = std::move(other.machine);
      user = std::move(other.user);
      password = std::move(other.password);
      extra = std::move(other.extra);
    }
    return *this;
  }
  ~CONNECTINFO() { WipePassword(); }

  // Overwrites the password's characters and empties it.
  void WipePassword() noexcept {
    if (!password.empty()) ::explicit_bzero(password.data(), password.size());
    password.clear();
  }

  friend bool operator==(const CONNECTINFO&, const CONNECTINFO&) = default;
};
