// The service's storing worker of the model proxy against a SQLite database.
#include "Common/mapping/CModelProxy3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/foundation/SharedMemory.h"
#include "platform/com/com_error.h"
#include "platform/db/connection.h"
#include "platform/db/db_errors.h"
#include "platform/db/recordset.h"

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
  for (const std::string& text :
       {std::string("<FSMappingRules name=\"O'Brien\"/>"), std::string("x'); DROP TABLE Rules; --"),
        std::string(300000, 'r')}) {
    PutModel(text);
    EXPECT_TRUE(WaitFor([&] { return StoredRules(*check_) == text; })) << text.substr(0, 40);
  }
  // The lock is given back after every read.
  EXPECT_EQ(WaitForSingleObject(unlock_, 5000), WAIT_OBJECT_0);
  SetEvent(unlock_);
  EXPECT_TRUE(pauses_.empty());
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

}  // namespace
