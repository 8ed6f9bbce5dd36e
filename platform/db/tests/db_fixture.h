// A small training database, intrusion log and parser log, written with the
// system's own statement texts, for the database layer's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/db/connection.h"
#include "platform/db/recordset.h"

namespace qm::db::testing {

using Rows = std::vector<std::vector<std::string>>;

// The database backends the tests run on: QUILLMARCH_TEST_DB_BACKENDS, a
// comma-separated list of "sqlite" and "postgresql" (default both).
std::vector<std::string> TestBackends();

// A connection string for a database no other test uses, on the backend
// ("sqlite" or "postgresql": a fresh database on the process's private
// server, which starts on first use). Throws std::runtime_error when the
// server cannot start.
std::string FreshConnectionString(const std::string& backend = "sqlite");

// Seeds the fixture on an open connection:
//   Vectors 1..3 (3 lacks its Target element, so it has 13 elements),
//   intrusion_log entries 1..5 (5 has SecurityMode 9, which no lookup row
//   has), parser_log entries 1..2.
void SeedFixture(Connection& conn);

// The named columns (all when empty) of every row, as display texts.
Rows ReadRows(Recordset& rs, const std::vector<std::string>& columns = {});

// Runs a query and reads its rows.
Rows Query(Connection& conn, const std::string& sql, const std::vector<std::string>& columns = {});

// A fresh database seeded with the fixture, on SQLite.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  virtual std::string Backend() const { return "sqlite"; }
  std::string m_connectionString;
  Connection m_conn;
};

// The same, once per backend of TestBackends().
class BackendTest : public DbTest, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string Backend() const override { return GetParam(); }
};

// Instantiates the TEST_Ps of a BackendTest suite for every test backend.
#define QM_DB_BACKEND_SUITE(suite)                                                   \
  INSTANTIATE_TEST_SUITE_P(Backends, suite, ::testing::ValuesIn(TestBackends()),   \
                           [](const ::testing::TestParamInfo<std::string>& info) { \
                             return info.param;                                    \
                           })

}  // namespace qm::db::testing
