// The database schema (deploy/schema/*.sql, compiled in) and the text
// that row 0 of Rules starts with in a new database.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/db/export.h"

namespace qm::db {

// The version a database holds once the layer has run its script: SQLite's
// user_version, PostgreSQL's qm_schema_version. 1: the first edition's
// schema; 2: the indexes of the training writer's duplicate lookup. A
// database of a lower version gets the script again (it only adds what is
// missing).
inline constexpr int kSchemaVersion = 2;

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
