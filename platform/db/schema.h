// The database schema (deploy/schema/*.sql, compiled in) and the text
// that row 0 of Rules starts with in a new database.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/db/export.h"

namespace qm::db {

// The version of the schema the layer makes and upgrades to: 1 the first
// one, 2 with intrusion_log.QueryString, 3 with the indexes of the training
// writer's duplicate lookup. SQLite keeps it as user_version, PostgreSQL in
// qm_schema_version. An older database gets what it lacks: the column by
// ALTER TABLE, the indexes by the script again (it only adds what is
// missing).
inline constexpr int kSchemaVersion = 3;

// The schema scripts as deployed.
QM_DB_API std::string_view SqliteSchemaScript();
QM_DB_API std::string_view PostgresSchemaScript();

// Sets what a newly created database stores in Rules row 0 (the built-in
// mapping-rules document; the rules library provides it at start-up). Until
// one is set, row 0 holds an empty text. Thread-safe; an empty function
// restores the empty text.
QM_DB_API void SetRulesSeed(std::function<std::string()> provider);

// The seed text for a new database now.
QM_DB_API std::string RulesSeedText();

}  // namespace qm::db
