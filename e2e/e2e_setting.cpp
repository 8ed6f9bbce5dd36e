// e2e_setting: writes one text value of this computer's settings, as an
// administrator does on the machine itself (run as root).
//
//   e2e_setting SUBKEY NAME VALUE
//
// A VALUE of the form "dword:N" is written as a number, any other as text.
// SUBKEY is below SOFTWARE\Helvik\Quillmarch NX ("Configuration", "Policy",
// ...). Exit status: 0 written, 1 refused, 2 bad usage.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SUBKEY NAME VALUE\n", argv[0]);
    return 2;
  }
  const std::string path = std::string("SOFTWARE\\Helvik\\Quillmarch NX\\") + argv[1];
  qm::registry::RegKey key;
  LONG rc = key.Create(HKEY_LOCAL_MACHINE, path, KEY_SET_VALUE);
  const std::string_view value = argv[3];
  if (rc == ERROR_SUCCESS && value.starts_with("dword:")) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(argv[3] + 6, &end, 10);
    if (end == argv[3] + 6 || *end != '\0' || number > 0xFFFFFFFFul) {
      std::fprintf(stderr, "e2e_setting: '%s' is not a number\n", argv[3] + 6);
      return 2;
    }
    rc = key.SetDword(argv[2], static_cast<DWORD>(number));
  } else if (rc == ERROR_SUCCESS) {
    rc = key.SetString(argv[2], value);
  }
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "e2e_setting: %s\\%s not written (error %ld)\n", path.c_str(), argv[2],
                 static_cast<long>(rc));
    return 1;
  }
  return 0;
}
