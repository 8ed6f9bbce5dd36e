// Where a connection string leads.
//
// The system keeps SQL Server connection strings ("Provider=SQLNCLI;Server=.;
// Trusted_Connection=yes;Database=RMDB;"). With the embedded default each
// database is one SQLite file: Database=NAME (or Initial Catalog=NAME) is
// $QUILLMARCH_ROOT/db/NAME.sqlite. The server must be this machine (".",
// "(local)", "localhost", a loopback address or this computer's name, with or
// without an "\INSTANCE"); an absolute path as the server ("Data Source=
// /path/file.sqlite") names the file itself, which must lie in that db/
// folder or a folder below it, named without "." or ".." and reached without
// a link (else E_ACCESSDENIED: the service writes the file with its rights). Keys compare without case;
// values may be quoted with " or '. Provider, credentials and the other keys
// of the SQL Server providers are accepted and not used.
//
// A string whose Provider names PostgreSQL ("PostgreSQL", "pgsql") opens a
// server database instead. Its keys, each mapped onto one libpq keyword:
//   Server           host name or address, "host,port", or a socket folder
//   Port, Database (a plain name), User ID, Passfile (a libpq password file,
//   mode 0600), SSL Mode, SSL Root Cert, SSL Cert, SSL Key, Connect Timeout.
// Any other key is refused with its name. A password never belongs in the
// string (the settings that hold it are readable by the web server's
// account): the Password key is refused. A TCP host that is not loopback
// gets sslmode=verify-full (the server's certificate and name checked
// against SSL Root Cert); a weaker SSL Mode for it is refused. Error texts
// name the key at fault, never a value beyond host, port, database and user.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/export.h"

namespace qm::db {

struct QM_DB_API DbLocation {
  std::string file;      // the SQLite file (empty for a server database)
  std::string database;  // the database name (empty for a file given by path)
  // A server database: libpq keywords and values, in the order given to
  // PQconnectdbParams, and "host:port/database as user" for messages.
  bool server = false;
  std::vector<std::pair<std::string, std::string>> serverParameters;
  std::string serverDescription;
};

// Throws _com_error (adErrInvalidConnection / E_FAIL) with a description
// when the string names no database, a remote server for the embedded
// database, another database system, a database name that is not a plain
// name, or a server string with a key or value refused above.
QM_DB_API DbLocation ResolveConnectionString(std::string_view connectionString);

}  // namespace qm::db
