// Test environment: every test process gets its own runtime folders.
//
// The common test main creates a fresh temporary folder before any test runs
// and points QUILLMARCH_ROOT, QUILLMARCH_PREFIX and QUILLMARCH_NAMESPACE at
// it, so tests that run in parallel never share a registry, a database, a log
// folder or a named kernel object. The folder, and the namespace's folder of
// named objects, are removed when the process ends normally (set
// QUILLMARCH_KEEP_TEST_ROOT=1 to keep them); a forked child that ends with
// exit() removes nothing.
#pragma once

#include <string>

namespace qm::testing {

// The fresh folder of this test process (QUILLMARCH_ROOT).
const std::string& TestRoot();

// The module folder of this test process (QUILLMARCH_PREFIX), inside TestRoot().
const std::string& TestPrefix();

// The kernel-object namespace prefix of this test process.
const std::string& TestNamespace();

// Sets up the folders and variables; called by the common main. Idempotent.
void InitTestEnvironment();

}  // namespace qm::testing
