// Where and as whom a client connects to the service: four 8-bit texts with
// value semantics (default construction gives four empty texts; copying
// copies all four).
#pragma once

#include <string>

struct CONNECTINFO {
  std::string machine;   // computer that runs the service (this computer when empty)
  std::string user;      // account to connect as; empty: the calling process's account
  std::string password;  // that account's password; never logged
  std::string extra;     // a fourth text nothing fills or reads; copied with the record

  friend bool operator==(const CONNECTINFO&, const CONNECTINFO&) = default;
};
