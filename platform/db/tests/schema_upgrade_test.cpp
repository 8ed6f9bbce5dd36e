// A database made by an earlier schema is brought up to the current one when
// a connection opens it: its rows stay, the new column reads NULL in them.
#include <gtest/gtest.h>

#include <string>

#include "platform/db/connection.h"
#include "platform/db/schema.h"
#include "platform/db/tests/db_fixture.h"

namespace qm::db::testing {
namespace {

class SchemaUpgradeTest : public BackendTest {};
QM_DB_BACKEND_SUITE(SchemaUpgradeTest);

TEST_P(SchemaUpgradeTest, AVersionOneIntrusionLogGainsItsQueryColumn) {
  // The fixture's database as version 1 left it: no QueryString column.
  m_conn.Execute("ALTER TABLE [intrusion_log] DROP COLUMN [QueryString]");
  if (GetParam() == "sqlite") {
    m_conn.Execute("PRAGMA user_version = 1");
  } else {
    m_conn.Execute("DELETE FROM [qm_schema_version] WHERE 1 = 1");
    m_conn.Execute("INSERT INTO [qm_schema_version] ([version]) VALUES (1)");
  }
  m_conn.Close();

  Connection upgraded;
  upgraded.Open(m_connectionString);
  EXPECT_EQ(Query(upgraded, "select count(*) from intrusion_log"), (Rows{{"5"}}));
  EXPECT_EQ(Query(upgraded, "select count(*) from intrusion_log where QueryString is null"), (Rows{{"5"}}));
  upgraded.Execute("update intrusion_log set QueryString = 'x=1&y=two' where EntryID = 1");
  EXPECT_EQ(Query(upgraded, "select QueryString from intrusion_log where EntryID = 1"), (Rows{{"x=1&y=two"}}));
  const std::string version = GetParam() == "sqlite" ? "PRAGMA user_version"
                                                     : "select max(version) from qm_schema_version";
  EXPECT_EQ(Query(upgraded, version), (Rows{{std::to_string(kSchemaVersion)}}));

  // Opening it again changes nothing.
  Connection again;
  again.Open(m_connectionString);
  EXPECT_EQ(Query(again, "select QueryString from intrusion_log where EntryID = 1"), (Rows{{"x=1&y=two"}}));
}

}  // namespace
}  // namespace qm::db::testing
