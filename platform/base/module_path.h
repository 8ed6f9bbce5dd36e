// The file paths of the running program and of a loaded shared library.
#pragma once

#include <string>

#include "platform/base/export.h"

namespace qm {

// The running program's file (/proc/self/exe, symbolic links resolved), or
// an empty text when it cannot be read.
QM_BASE_API std::string ProgramPath();

// The file of the program or shared library that holds the address (a
// function or object inside it), as an absolute path; empty when the address
// lies in no loaded module.
QM_BASE_API std::string ModulePathOf(const void* address);

// The folder of a module path, without the trailing "/" ("" for a bare name).
QM_BASE_API std::string FolderOf(const std::string& path);

// The file of the module that calls it: each program or shared library that
// includes this header has its own anchor, so the answer names the caller's
// module.
namespace {
[[maybe_unused]] const char thisModuleAnchor = 0;
[[maybe_unused]] inline std::string ThisModulePath() { return ModulePathOf(&thisModuleAnchor); }
}  // namespace

}  // namespace qm
