// Statement time limits and the stop that ends limited statements, on every
// test backend, with a recursive query that never ends on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/com/com_error.h"
#include "platform/db/connection.h"
#include "platform/db/db_errors.h"
#include "platform/db/recordset.h"
#include "platform/db/statement_limit.h"
#include "platform/db/tests/db_fixture.h"

namespace qm::db::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kRunaway =
    "select count(*) as n from intrusion_log where EntryID IN (WITH RECURSIVE r(x) AS "
    "(SELECT 1 UNION ALL SELECT x+1 FROM r) SELECT x FROM r)";

struct Outcome {
  HRESULT hr = S_OK;
  std::string description;
  Clock::duration took{};
};

Outcome RunQuery(Connection& conn, const char* sql) {
  Outcome outcome;
  const auto start = Clock::now();
  try {
    Query(conn, sql);
  } catch (const _com_error& e) {
    outcome.hr = e.Error();
    outcome.description = qm::ComErrorText(e);
  }
  outcome.took = Clock::now() - start;
  return outcome;
}

class StatementLimitTest : public BackendTest {};

TEST_P(StatementLimitTest, ARunawayQueryEndsAtItsLimitWithAClearErrorAndTheConnectionGoesOn) {
  Connection conn;
  conn.PutMode(adModeRead);
  conn.PutStatementLimit(300ms);
  conn.Open(m_connectionString);
  const Outcome runaway = RunQuery(conn, kRunaway);
  EXPECT_EQ(runaway.hr, DB_E_ABORTLIMITREACHED) << runaway.description;
  EXPECT_NE(runaway.description.find("time limit of 300 ms"), std::string::npos)
      << runaway.description;
  EXPECT_LT(runaway.took, 10s);
  // The same connection answers the next statement, which the limit leaves alone.
  EXPECT_EQ(Query(conn, "select count(*) as n from intrusion_log"), (Rows{{"5"}}));
  const Outcome again = RunQuery(conn, kRunaway);
  EXPECT_EQ(again.hr, DB_E_ABORTLIMITREACHED) << again.description;
}

TEST_P(StatementLimitTest, AStopEndsARunningLimitedStatementAtOnce) {
  Connection conn;
  conn.PutMode(adModeRead);
  conn.PutStatementLimit(120s);
  conn.Open(m_connectionString);
  auto running = std::async(std::launch::async, [&] { return RunQuery(conn, kRunaway); });
  // Stop until the statement has been told (it may not have started yet).
  const auto start = Clock::now();
  while (running.wait_for(50ms) != std::future_status::ready && Clock::now() - start < 20s) {
    StopLimitedStatements();
  }
  ASSERT_EQ(running.wait_for(0s), std::future_status::ready) << "the stop did not end it";
  const Outcome stopped = running.get();
  EXPECT_EQ(stopped.hr, E_ABORT) << stopped.description;
  EXPECT_LT(stopped.took, 10s);
  // The connection is usable afterwards.
  EXPECT_EQ(Query(conn, "select count(*) as n from intrusion_log"), (Rows{{"5"}}));
}

QM_DB_BACKEND_SUITE(StatementLimitTest);

}  // namespace
}  // namespace qm::db::testing
