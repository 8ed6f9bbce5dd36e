// Where a connection string leads.
//
// The system keeps SQL Server connection strings ("Provider=SQLNCLI;Server=.;
// Trusted_Connection=yes;Database=RMDB;"). With the embedded default each
// database is one SQLite file: Database=NAME (or Initial Catalog=NAME) is
// $QUILLMARCH_ROOT/db/NAME.sqlite. The server must be this machine (".",
// "(local)", "localhost", a loopback address or this computer's name, with or
// without an "\INSTANCE"); an absolute path as the server ("Data Source=
// /path/file.sqlite") names the file itself. Keys compare without case;
// values may be quoted with " or '. Provider, credentials and the other keys
// of the SQL Server providers are accepted and not used.
#pragma once

#include <string>
#include <string_view>

#include "platform/db/export.h"

namespace qm::db {

struct QM_DB_API DbLocation {
  std::string file;      // the SQLite file
  std::string database;  // the database name (empty for a file given by path)
};

// Throws _com_error (adErrInvalidConnection / E_FAIL) with a description
// when the string names no database, a remote server, another database
// system or a database name that is not a plain name.
QM_DB_API DbLocation ResolveConnectionString(std::string_view connectionString);

}  // namespace qm::db
