#include "platform/db/schema.h"

#include <mutex>

namespace qm::db {
namespace {

#include "platform/db/schema_sql.inc"

std::mutex& SeedLock() {
  static std::mutex lock;
  return lock;
}

std::function<std::string()>& SeedProvider() {
  static std::function<std::string()> provider;
  return provider;
}

}  // namespace

std::string_view SqliteSchemaScript() { return kSqliteSchema; }
std::string_view PostgresSchemaScript() { return kPostgresSchema; }

void SetRulesSeed(std::function<std::string()> provider) {
  std::lock_guard<std::mutex> lock(SeedLock());
  SeedProvider() = std::move(provider);
}

std::string RulesSeedText() {
  std::function<std::string()> provider;
  {
    std::lock_guard<std::mutex> lock(SeedLock());
    provider = SeedProvider();
  }
  return provider ? provider() : std::string();
}

}  // namespace qm::db
