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

// A connection string for a database no other test uses.
std::string FreshConnectionString();

// Seeds the fixture on an open connection:
//   Vectors 1..3 (3 lacks its Target element, so it has 13 elements),
//   intrusion_log entries 1..5 (5 has SecurityMode 9, which no lookup row
//   has), parser_log entries 1..2.
void SeedFixture(Connection& conn);

// The named columns (all when empty) of every row, as display texts.
Rows ReadRows(Recordset& rs, const std::vector<std::string>& columns = {});

// Runs a query and reads its rows.
Rows Query(Connection& conn, const std::string& sql, const std::vector<std::string>& columns = {});

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::string m_connectionString;
  Connection m_conn;
};

}  // namespace qm::db::testing
