// A kernel-object namespace of a test's own, for tests that make, damage
// or size a table.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/paths.h"
#include "platform/testing/test_env.h"

namespace qm::kernel::testing {

// A namespace of its own, with settings for the table it makes; both are
// put back, and its folders removed, at the end.
class ScopedNamespace {
 public:
  explicit ScopedNamespace(const std::string& suffix,
                           std::vector<std::pair<std::string, std::string>> settings = {})
      : name_(qm::testing::TestNamespace() + suffix), settings_(std::move(settings)) {
    Remove();
    ::setenv("QUILLMARCH_NAMESPACE", name_.c_str(), 1);
    for (const auto& [key, value] : settings_) ::setenv(key.c_str(), value.c_str(), 1);
  }
  ~ScopedNamespace() {
    ::setenv("QUILLMARCH_NAMESPACE", qm::testing::TestNamespace().c_str(), 1);
    for (const auto& [key, value] : settings_) ::unsetenv(key.c_str());
    Remove();
  }
  ScopedNamespace(const ScopedNamespace&) = delete;
  ScopedNamespace& operator=(const ScopedNamespace&) = delete;

  const std::string& name() const { return name_; }
  qm::ObjectFolderChoice folders() const { return qm::ObjectFolders(name_); }
  void Remove() const {
    std::error_code ec;
    std::filesystem::remove_all(folders().preferred, ec);
    std::filesystem::remove_all(folders().fallback, ec);
  }

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::string>> settings_;
};

}  // namespace qm::kernel::testing
