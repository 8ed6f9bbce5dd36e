// e2e_setting: writes one text value of this computer's settings, as an
// administrator does on the machine itself (run as root).
//
//   e2e_setting SUBKEY NAME VALUE
//
// SUBKEY is below SOFTWARE\Helvik\Quillmarch NX ("Configuration", "Policy",
// ...). Exit status: 0 written, 1 refused, 2 bad usage.
#include <cstdio>
#include <string>

#include "platform/registry/registry.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SUBKEY NAME VALUE\n", argv[0]);
    return 2;
  }
  const std::string path = std::string("SOFTWARE\\Helvik\\Quillmarch NX\\") + argv[1];
  qm::registry::RegKey key;
  LONG rc = key.Create(HKEY_LOCAL_MACHINE, path, KEY_SET_VALUE);
  if (rc == ERROR_SUCCESS) rc = key.SetString(argv[2], argv[3]);
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "e2e_setting: %s\\%s not written (error %ld)\n", path.c_str(), argv[2],
                 static_cast<long>(rc));
    return 1;
  }
  return 0;
}
