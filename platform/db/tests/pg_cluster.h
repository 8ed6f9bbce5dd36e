// The private PostgreSQL server of a test process.
//
// Started on first use, once per process: the installed server's programs
// (/usr/lib/postgresql/<version>/bin), a fresh folder owned by the account
// that runs them (under root the postgres account, through runuser), a Unix
// socket in that folder and a free 127.0.0.1 port, fsync off. The data
// folder is copied from one made by initdb once per machine and user. A
// guardian process stops the server (a kill of its process group) and
// removes the folder when the test process ends, also when it crashes.
// Debian's own cluster is never used.
#pragma once

#include <string>

namespace qm::db::testing {

class PgCluster {
 public:
  // The running server; throws std::runtime_error with the reason when it
  // cannot start.
  static PgCluster& Get();

  const std::string& folder() const { return m_folder; }
  int port() const { return m_port; }
  // The cluster's superuser, who connects over the socket without a password.
  static constexpr const char* kSuperuser = "qmtest";

  // A fresh, empty database (its schema is made on first open); returns its name.
  std::string CreateDatabase();
  // A connection string for a database over the socket as the superuser.
  std::string ConnectionString(const std::string& database) const;
  // Runs SQL as the superuser on the maintenance database; throws with the
  // server's message on error.
  void Admin(const std::string& sql) const;
  // Writes a file into the data folder (readable by the server's account
  // only) and returns its path.
  std::string WriteDataFile(const std::string& name, const std::string& content) const;
  // Appends lines to pg_hba.conf and reloads the configuration.
  void AddHbaLines(const std::string& lines) const;

 private:
  PgCluster() = default;
  void Start();
  // Stops the server (if it still runs) and removes its folder; waits.
  void StopGuardian();

  std::string m_folder;
  std::string m_data;
  int m_port = 0;
  int m_guardianPipe = -1;
  int m_guardian = -1;
  int m_databases = 0;
  friend struct PgClusterOwner;
};

}  // namespace qm::db::testing
