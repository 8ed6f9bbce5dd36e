/*
 * Keeps a process-wide, mutex-guarded table from class id to the factory that rebuilds its values,
 * filled by registration and searched linearly.
 */
#include "platform/com/rpc/by_value.h"

#include <mutex>
#include <utility>
#include <vector>

namespace qm::com::rpc {

namespace {

struct ValueClasses {
  std::mutex lock;
  std::vector<std::pair<CLSID, ValueFactory>> factories;
};

ValueClasses& Classes() {
  // Built on first use, so registering from another file's static initializer works.
  static ValueClasses classes;
  return classes;
}

}  // namespace

void RegisterValueClass(REFCLSID clsid, ValueFactory factory) {
  ValueClasses& classes = Classes();
  std::lock_guard lock(classes.lock);
  for (auto& [id, f] : classes.factories) {
    if (id == clsid) {
      // Replacing in place keeps one entry per class id.
      f = factory;
      return;
    }
  }
  classes.factories.emplace_back(clsid, factory);
}

// The lock is released before the caller can run the factory, so a factory may itself register
// classes.
ValueFactory FindValueClass(REFCLSID clsid) {
  ValueClasses& classes = Classes();
  std::lock_guard lock(classes.lock);
  for (const auto& [id, f] : classes.factories)
    if (id == clsid) return f;
  return nullptr;
}

}  // namespace qm::com::rpc
