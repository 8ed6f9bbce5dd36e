// qmregsvr: registers or unregisters an in-process server library by
// calling its exported DllRegisterServer or DllUnregisterServer.
//
//   qmregsvr [-u] <server.so>
//
// Exit status: 0 done, 1 usage, 3 the library could not be loaded (also one
// that others than root or the service's account could change), 4 it lacks
// the entry point, 5 the entry point failed.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/base/error_text.h"
#include "platform/base/hresult.h"
#include "platform/base/trusted_files.h"

namespace {

using EntryPoint = HRESULT (*)();

int Usage() {
  std::fprintf(stderr, "usage: qmregsvr [-u] <server.so>\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-u" || arg == "/u")
      unregister = true;
    else if (!file && !arg.empty() && arg[0] != '-')
      file = argv[i];
    else
      return Usage();
  }
  if (!file) return Usage();

  // The named file itself, never one found on the library search path, and
  // only one that root or the service's account alone can change: its
  // registration runs with this process's rights.
  std::string path = file;
  if (path.front() != '/') {
    char here[PATH_MAX];
    if (!::getcwd(here, sizeof here)) {
      std::perror("qmregsvr");
      return 3;
    }
    path = std::string(here) + "/" + path;
  }
  std::string why;
  void* library = qm::LoadTrustedLibrary(path, RTLD_NOW | RTLD_LOCAL, &why);
  if (!library) {
    std::fprintf(stderr, "qmregsvr: cannot load %s: %s\n", path.c_str(), why.c_str());
    return 3;
  }
  const char* entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto entry = reinterpret_cast<EntryPoint>(::dlsym(library, entryName));
  if (!entry) {
    std::fprintf(stderr, "qmregsvr: %s was loaded, but the %s entry point was not found.\n",
                 path.c_str(), entryName);
    return 4;
  }
  const HRESULT hr = entry();
  if (FAILED(hr)) {
    std::fprintf(stderr, "qmregsvr: %s in %s failed with 0x%08X: %s\n", entryName, path.c_str(),
                 static_cast<unsigned>(hr),
                 qm::SystemMessageText(static_cast<std::uint32_t>(hr)).c_str());
    return 5;
  }
  std::printf("%s in %s succeeded.\n", entryName, path.c_str());
  return 0;
}
