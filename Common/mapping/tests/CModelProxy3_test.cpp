// The service's storing worker of the model proxy against a SQLite database.
#include "Common/mapping/CModelProxy3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "Common/foundation/SharedMemory.h"
#include "Common/rules/builtin_rules.h"
#include "platform/base/paths.h"
#include "platform/base/system_group.h"
#include "platform/base/text.h"
#include "platform/db/schema.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "platform/com/com_error.h"
#include "platform/db/command.h"
#include "platform/db/connection.h"
#include "platform/db/db_errors.h"
#include "platform/db/recordset.h"
#include "platform/db/tests/pg_cluster.h"

namespace {

using namespace std::chrono_literals;

std::string StoredRules(qm::db::Connection& connection) {
  qm::db::RecordsetPtr rows;
  try {
    rows = connection.Execute("SELECT [Rules] FROM [Rules] WHERE [id] = 0");
  } catch (const _com_error&) {
    return "<no table>";
  }
  if (!rows || rows->GetEndOfFile()) return "<no row 0>";
  const qm::db::DbValue value = rows->GetDbValue(0);
  return value.IsNull() ? "<null>" : value.AsText();
}

std::string Query1(qm::db::Connection& connection, const char* sql) {
  return connection.Execute(sql)->GetDbValue(0).ToDisplayText();
}

template <typename Condition>
bool WaitFor(Condition condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class ModelProxyWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    unlock_ = CreateEvent(nullptr, FALSE, TRUE, CModelProxy3::kUnlockEvent);
    save_ = CreateEvent(nullptr, FALSE, FALSE, CModelProxy3::kSaveEvent);
    ASSERT_TRUE(unlock_ && save_);
    connection_ = std::make_shared<qm::db::Connection>();
    // A database of its own for each test.
    database_ = std::string("Database=Rules_") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    connection_->Open("Provider=SQLNCLI;Server=.;" + database_ + ";");
    check_ = std::make_unique<qm::db::Connection>();
    check_->Open(database_);
    worker_ = std::make_unique<CModelProxy3>();
    worker_->SetEvents(OpenEvent(EVENT_ALL_ACCESS, FALSE, CModelProxy3::kUnlockEvent),
                       OpenEvent(EVENT_ALL_ACCESS, FALSE, CModelProxy3::kSaveEvent));
    worker_->SetConnection(connection_);
    worker_->SetRetryPauseForTest([this](DWORD ms) {
      pauses_.push_back(ms);
      if (onPause_) onPause_(pauses_.size());
      return true;
    });
  }
  void TearDown() override {
    worker_.reset();
    CloseHandle(unlock_);
    CloseHandle(save_);
  }

  // Publishes a text as a client does: under the lock, then the save request.
  void PutModel(const std::string& text) {
    ASSERT_EQ(WaitForSingleObject(unlock_, 5000), WAIT_OBJECT_0);
    ASSERT_TRUE(SharedMemory::Instance().Put(CModelProxy3::kModelBlock, text));
    SetEvent(save_);
    SetEvent(unlock_);
  }

  // Publishes texts a statement must never be built from, one by one, and
  // expects each in row 0.
  void PublishAndExpectEachStored() {
    for (const std::string& text :
         {std::string("<FSMappingRules name=\"O'Brien\"/>"),
          std::string("x'); DROP TABLE Rules; --"), std::string(300000, 'r')}) {
      PutModel(text);
      EXPECT_TRUE(WaitFor([&] { return StoredRules(*check_) == text; })) << text.substr(0, 40);
    }
  }

  std::string database_;
  HANDLE unlock_ = nullptr;
  HANDLE save_ = nullptr;
  std::shared_ptr<qm::db::Connection> connection_;
  std::unique_ptr<qm::db::Connection> check_;
  std::unique_ptr<CModelProxy3> worker_;
  std::vector<DWORD> pauses_;
  std::function<void(std::size_t)> onPause_;
};

TEST_F(ModelProxyWorker, StoresEachPublishedTextInRowZero) {
  ASSERT_EQ(worker_->start(), S_OK);
  PublishAndExpectEachStored();
  // The lock is given back after every read.
  EXPECT_EQ(WaitForSingleObject(unlock_, 5000), WAIT_OBJECT_0);
  SetEvent(unlock_);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(worker_->stop(5000), S_OK);
  EXPECT_EQ(worker_->getExitCode(), 0u);
}

// The same worker on a server database (when the tests run on PostgreSQL,
// as they do unless QUILLMARCH_TEST_DB_BACKENDS leaves it out).
TEST_F(ModelProxyWorker, StoresRowZeroOnPostgreSQL) {
  const char* backends = std::getenv("QUILLMARCH_TEST_DB_BACKENDS");
  if (backends && *backends && std::string(backends).find("postgresql") == std::string::npos) {
    GTEST_SKIP() << "QUILLMARCH_TEST_DB_BACKENDS leaves PostgreSQL out";
  }
  std::string cs;
  try {
    auto& cluster = qm::db::testing::PgCluster::Get();
    cs = cluster.ConnectionString(cluster.CreateDatabase());
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  connection_ = std::make_shared<qm::db::Connection>();
  connection_->Open(cs);
  check_ = std::make_unique<qm::db::Connection>();
  check_->Open(cs);
  worker_->SetConnection(connection_);
  ASSERT_EQ(worker_->start(), S_OK);
  PublishAndExpectEachStored();
  EXPECT_EQ(Query1(*check_, "select count(*) as N from Rules"), "1");
  EXPECT_EQ(worker_->stop(5000), S_OK);
  EXPECT_EQ(worker_->getExitCode(), 0u);
}

TEST_F(ModelProxyWorker, RetriesAFailingDatabase) {
  // The table is gone for the first two attempts and back for the third.
  check_->Execute("ALTER TABLE [Rules] RENAME TO [RulesAway]");
  onPause_ = [this](std::size_t count) {
    if (count != 2) return;
    qm::db::Connection admin;  // the worker's thread: a connection of its own
    admin.Open(database_);
    admin.Execute("ALTER TABLE [RulesAway] RENAME TO [Rules]");
  };
  ASSERT_EQ(worker_->start(), S_OK);
  PutModel("second time lucky");
  EXPECT_TRUE(WaitFor([&] { return StoredRules(*check_) == "second time lucky"; }));
  EXPECT_EQ(pauses_, (std::vector<DWORD>{30000, 30000}));
  EXPECT_EQ(worker_->getExitCode(), static_cast<DWORD>(STILL_ACTIVE));
}

TEST_F(ModelProxyWorker, FifthFailureEndsTheWorker) {
  check_->Execute("ALTER TABLE [Rules] RENAME TO [RulesAway]");
  ASSERT_EQ(worker_->start(), S_OK);
  PutModel("never stored");
  ASSERT_TRUE(WaitFor([&] { return worker_->getExitCode() != STILL_ACTIVE; }));
  EXPECT_EQ(pauses_.size(), 4u);
  const DWORD code = worker_->getExitCode();
  EXPECT_TRUE(FAILED(static_cast<HRESULT>(code))) << std::hex << code;
  // The worker held no lock when it ended.
  EXPECT_EQ(WaitForSingleObject(unlock_, 0), WAIT_OBJECT_0);
}

TEST_F(ModelProxyWorker, ClosedConnectionIsNotRetried) {
  connection_->Close();
  ASSERT_EQ(worker_->start(), S_OK);
  PutModel("nowhere to go");
  PutModel("still nowhere");
  EXPECT_TRUE(WaitFor([&] { return WaitForSingleObject(save_, 0) == WAIT_TIMEOUT; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(worker_->getExitCode(), static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_NE(StoredRules(*check_), "still nowhere");
}

TEST_F(ModelProxyWorker, LockHeldTooLongEndsTheWorker) {
  worker_->SetLockTimeoutForTest(50);
  ASSERT_EQ(WaitForSingleObject(unlock_, 0), WAIT_OBJECT_0);  // another process holds it
  ASSERT_EQ(worker_->start(), S_OK);
  SetEvent(save_);
  ASSERT_TRUE(WaitFor([&] { return worker_->getExitCode() != STILL_ACTIVE; }));
  EXPECT_EQ(worker_->getExitCode(), static_cast<DWORD>(E_FAIL));
  EXPECT_EQ(WaitForSingleObject(unlock_, 0), WAIT_TIMEOUT);  // not given back by the worker
}

TEST_F(ModelProxyWorker, StopsPromptlyWhileWaiting) {
  ASSERT_EQ(worker_->start(), S_OK);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(worker_->stop(5000), S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(worker_->isTerminated());
  EXPECT_EQ(worker_->getExitCode(), 0u);
}

// Start-up: publication of row 0 from the database the registry names.
class ModelPublication : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = std::string("Database=Pub_") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    SetDatabase(database_);
    proxy_ = std::make_unique<CModelProxy3>();
    proxy_->SetRetryPauseForTest([this](DWORD ms) {
      pauses_.push_back(ms);
      if (onPause_) onPause_(pauses_.size());
      return true;
    });
  }
  void TearDown() override {
    proxy_->clear();
    proxy_.reset();
    qm::db::SetRulesSeed(nullptr);
  }

  static void SetDatabase(const std::string& value) {
    qm::registry::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, CModelProxy3::kConfigKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("Database", value), ERROR_SUCCESS);
  }

  // Makes the database before the proxy does, as an earlier version left it.
  std::unique_ptr<qm::db::Connection> MakeDatabase() {
    qm::db::SetRulesSeed(nullptr);
    auto connection = std::make_unique<qm::db::Connection>();
    connection->Open(database_);
    return connection;
  }

  static std::string Published() {
    std::string text;
    return SharedMemory::Instance().Get(CModelProxy3::kModelBlock, text) ? text : "<no block>";
  }

  static std::string Builtin() { return qm::Utf16ToUtf8(builtin_rules::Document()); }

  std::string database_;
  std::unique_ptr<CModelProxy3> proxy_;
  std::vector<DWORD> pauses_;
  std::function<void(std::size_t)> onPause_;
};

TEST_F(ModelPublication, RowZeroOfEveryKindOfDatabase) {
  // A new database is seeded with the built-in rules and published.
  ASSERT_EQ(proxy_->FinalConstruct(), S_OK);
  EXPECT_EQ(Published(), Builtin());
  qm::db::Connection check;
  check.Open(database_);
  EXPECT_EQ(StoredRules(check), Builtin());
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(ModelPublication, EmptyRowZeroIsFilledWithTheBuiltinRules) {
  auto check = MakeDatabase();
  ASSERT_EQ(StoredRules(*check), "");
  ASSERT_EQ(proxy_->FinalConstruct(), S_OK);
  EXPECT_EQ(Published(), Builtin());
  EXPECT_EQ(StoredRules(*check), Builtin());
}

TEST_F(ModelPublication, StoredTextIsPublishedAsItIs) {
  auto check = MakeDatabase();
  check->Execute("UPDATE [Rules] SET [Rules] = '<FSMappingRules mine=\"1\"/>' WHERE [id] = 0");
  ASSERT_EQ(proxy_->FinalConstruct(), S_OK);
  EXPECT_EQ(Published(), "<FSMappingRules mine=\"1\"/>");
}

TEST_F(ModelPublication, MissingRowZeroPublishesNothing) {
  auto check = MakeDatabase();
  check->Execute("DELETE FROM [Rules]");
  ASSERT_EQ(proxy_->FinalConstruct(), S_OK);
  EXPECT_EQ(Published(), "<no block>");
}

TEST_F(ModelPublication, MissingOrUnusableDatabaseValueFails) {
  qm::registry::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, CModelProxy3::kConfigKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(key.DeleteValue("Database"), ERROR_SUCCESS);
  EXPECT_TRUE(FAILED(proxy_->FinalConstruct()));
  SetDatabase("");
  EXPECT_TRUE(FAILED(proxy_->FinalConstruct()));
  ASSERT_EQ(key.SetDword("Database", 1), ERROR_SUCCESS);
  EXPECT_TRUE(FAILED(proxy_->FinalConstruct()));
  EXPECT_EQ(Published(), "<no block>");
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(ModelPublication, DatabaseReachableAtTheThirdAttempt) {
  // A file where the database's folder belongs makes the opens fail until
  // the second pause moves it away.
  ASSERT_TRUE(qm::EnsureRuntimeFolder("db", nullptr));
  const std::string folder = qm::RuntimePath("db") + "/late";
  { std::ofstream(folder) << "in the way"; }
  SetDatabase("Data Source=" + folder + "/RM.sqlite");
  onPause_ = [&](std::size_t count) {
    if (count != 2) return;
    ::unlink(folder.c_str());
    ::mkdir(folder.c_str(), 0700);
  };
  ASSERT_EQ(proxy_->FinalConstruct(), S_OK);
  EXPECT_EQ(pauses_, (std::vector<DWORD>{30000, 30000}));
  EXPECT_EQ(Published(), Builtin());
}

TEST_F(ModelPublication, FiveFailedConnectsFail) {
  ASSERT_TRUE(qm::EnsureRuntimeFolder("db", nullptr));
  const std::string folder = qm::RuntimePath("db") + "/never";
  { std::ofstream(folder) << "in the way"; }
  SetDatabase("Data Source=" + folder + "/RM.sqlite");
  EXPECT_TRUE(FAILED(proxy_->FinalConstruct()));
  EXPECT_EQ(pauses_.size(), 5u);
  EXPECT_EQ(Published(), "<no block>");
}

TEST_F(ModelPublication, AbortEndsTheWaitForTheDatabaseAtOnce) {
  ASSERT_TRUE(qm::EnsureRuntimeFolder("db", nullptr));
  const std::string folder = qm::RuntimePath("db") + "/down";
  { std::ofstream(folder) << "in the way"; }
  SetDatabase("Data Source=" + folder + "/RM.sqlite");
  proxy_->SetRetryPauseForTest(nullptr);  // the real 30-second pause
  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    proxy_->AbortStartUp();
  });
  EXPECT_EQ(proxy_->FinalConstruct(), E_ABORT);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ModelPublication, TextFillingTheBlockFitsOneMoreFails) {
  auto check = MakeDatabase();
  const std::string full(MMF::kMaxText, 'm');
  qm::db::Command update;
  update.PutActiveConnection(*check);
  update.PutCommandText("UPDATE [Rules] SET [Rules] = ? WHERE [id] = 0");
  update.AppendParameter(update.CreateParameter("Rules", qm::db::adLongVarWChar,
                                                qm::db::adParamInput, 0,
                                                qm::db::DbValue::Text(full + "x")));
  update.Execute(nullptr, qm::db::adExecuteNoRecords);
  EXPECT_EQ(proxy_->FinalConstruct(), E_FAIL);  // never cut
  proxy_->clear();

  check->Execute("UPDATE [Rules] SET [Rules] = substr([Rules], 1, length([Rules]) - 1) WHERE [id] = 0");
  ASSERT_EQ(StoredRules(*check).size(), full.size());
  proxy_ = std::make_unique<CModelProxy3>();
  ASSERT_EQ(proxy_->FinalConstruct(), S_OK);
  EXPECT_EQ(Published(), full);
}

TEST_F(ModelPublication, LockIsFreedExactlyOnce) {
  ASSERT_EQ(proxy_->FinalConstruct(), S_OK);
  HANDLE unlock = OpenEvent(EVENT_ALL_ACCESS, FALSE, CModelProxy3::kUnlockEvent);
  ASSERT_TRUE(unlock);
  EXPECT_EQ(WaitForSingleObject(unlock, 0), WAIT_OBJECT_0);   // the first waiter
  EXPECT_EQ(WaitForSingleObject(unlock, 50), WAIT_TIMEOUT);   // the second waits
  SetEvent(unlock);
  EXPECT_EQ(WaitForSingleObject(unlock, 0), WAIT_OBJECT_0);
  SetEvent(unlock);
  CloseHandle(unlock);
}

TEST_F(ModelPublication, PutModelFromAnotherProcessLandsInRowZero) {
  ASSERT_EQ(proxy_->FinalConstruct(), S_OK);
  const std::string text = "<FSMappingRules from=\"child\"/>";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE unlock = OpenEvent(EVENT_ALL_ACCESS, FALSE, CModelProxy3::kUnlockEvent);
    HANDLE save = OpenEvent(EVENT_ALL_ACCESS, FALSE, CModelProxy3::kSaveEvent);
    if (!unlock || !save || WaitForSingleObject(unlock, 10000) != WAIT_OBJECT_0) ::_exit(2);
    MMF block(CModelProxy3::kModelBlock);
    const bool written = block.Create() && block.WriteString(text.data(), text.size());
    SetEvent(save);
    SetEvent(unlock);
    ::_exit(written ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  qm::db::Connection check;
  check.Open(database_);
  EXPECT_TRUE(WaitFor([&] { return StoredRules(check) == text; }));
  EXPECT_EQ(Published(), text);
}

TEST_F(ModelPublication, ClearRemovesEventsAndBlockAndRepeats) {
  ASSERT_EQ(proxy_->FinalConstruct(), S_OK);
  proxy_->clear();
  EXPECT_FALSE(proxy_->hasThread());
  EXPECT_EQ(OpenEvent(EVENT_ALL_ACCESS, FALSE, CModelProxy3::kSaveEvent), nullptr);
  EXPECT_EQ(OpenEvent(EVENT_ALL_ACCESS, FALSE, CModelProxy3::kUnlockEvent), nullptr);
  EXPECT_EQ(Published(), "<no block>");
  proxy_->clear();
}

}  // namespace
