// The rule for SQL that carries a caller's text (a condition, a whole
// query): it runs only when the whole statement is one read-only SELECT, and
// only on a connection that refuses writes.
//
// These work on the embedded database's own statement check
// (sqlite3_stmt_readonly); they move into the database layer when it offers
// them.
#pragma once

#include <string_view>

#include "platform/db/connection.h"

namespace vettor {

// True when the T-SQL text, translated for the connection's database, is
// exactly one statement (trailing blanks and ";" aside) that begins with
// SELECT (or WITH), returns columns and writes nothing. Never raises.
bool IsOneReadOnlySelect(qm::db::Connection& connection, std::string_view tsql);

// Makes an open connection refuse every write from now on.
void MakeConnectionReadOnly(qm::db::Connection& connection);

}  // namespace vettor
