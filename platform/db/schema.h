// The database schema (deploy/schema/sqlite.sql, compiled in) and the text
// that row 0 of Rules starts with in a new database.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qm::db {

// The schema script as deployed.
std::string_view SqliteSchemaScript();

// Sets what a newly created database stores in Rules row 0 (the built-in
// mapping-rules document; the rules library provides it at start-up). Until
// one is set, row 0 holds an empty text. Thread-safe; an empty function
// restores the empty text.
void SetRulesSeed(std::function<std::string()> provider);

// The seed text for a new database now.
std::string RulesSeedText();

}  // namespace qm::db
