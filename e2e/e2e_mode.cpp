// e2e_mode: switches this computer's service between training, monitoring
// and protection through the administration client, with the calls the
// console's computer menu makes, in its order: the protect value, the mode,
// then the engine switch with a re-read.
//
//   e2e_mode training|monitor|protect
//
// Exit status: 0 switched, 1 a call failed, 2 bad usage.
#include <cstdio>
#include <cstring>

#include "Common/admin/CIDSAdminConfig.h"

int main(int argc, char** argv) {
  struct Switch {
    const char* name;
    int protect, mode;
  } const switches[] = {{"training", 1, 2}, {"monitor", 0, 1}, {"protect", 1, 1}};
  const Switch* chosen = nullptr;
  for (const Switch& s : switches)
    if (argc == 2 && std::strcmp(argv[1], s.name) == 0) chosen = &s;
  if (chosen == nullptr) {
    std::fprintf(stderr, "usage: %s training|monitor|protect\n", argv[0]);
    return 2;
  }
  CIDSAdminConfig admin;
  HRESULT hr = admin.GetAdminConfig(nullptr);
  if (FAILED(hr)) {
    std::fprintf(stderr, "e2e_mode: no connection to the service (0x%08x)\n", static_cast<unsigned>(hr));
    return 1;
  }
  if (!admin.SetProtect(chosen->protect) || !admin.SetMode(chosen->mode)) {
    std::fprintf(stderr, "e2e_mode: the service refused the values\n");
    return 1;
  }
  hr = admin.ChangeEAMode(chosen->mode, 1);
  if (FAILED(hr)) {
    std::fprintf(stderr, "e2e_mode: the engine switch failed (0x%08x)\n", static_cast<unsigned>(hr));
    return 1;
  }
  return 0;
}
