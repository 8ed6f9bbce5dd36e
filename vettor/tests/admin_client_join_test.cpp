// The administration client against the real administration class in a
// service process: recordsets travel by value from CIDSAdmin to
// CIDSAdminConfig, and the intrusion-log page cache works over them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/admin/CIntrusionLogDbCache.h"
#include "Common/foundation/util.h"
#include "platform/com/bstr.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/db/recordset.h"
#include "vettor/CIDSAdmin.h"
#include "vettor/CIDSAdminServer.h"
#include "vettor/CVettorState.h"

namespace {

constexpr char kTestAppId[] = "{3C8E5A71-2B94-4D06-9F1E-7A2C5D8B0E43}";

std::string Event(int minute, const std::string& target) {
  char time[32];
  std::snprintf(time, sizeof time, "12/13/2026 %d:%02d:00", 8 + minute / 60, minute % 60);
  return std::string("<Time>") + time + "</Time><Target>" + target +
         "</Target><ServiceStatus>404</ServiceStatus><Win32Status>0</Win32Status>"
         "<BytesSent>1</BytesSent><BytesRecvd>1</BytesRecvd><ProcessingTime>1</ProcessingTime>"
         "<SecurityMode>4</SecurityMode><EventFrom>2</EventFrom>";
}

// A service process serving the administration class on the test's AppID,
// its intrusion log seeded with `own` rows of this computer (targets
// /p0 ... oldest first) and 3 of another.
class AdminClientJoin : public ::testing::Test {
 protected:
  static constexpr int kOwn = 150;

  void SetUp() override {
    m_script = IDSAdminRegistrationScript("/usr/sbin/RMsvc", kTestAppId);
    ASSERT_EQ(qm::com::RegisterScript(m_script), S_OK);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    m_child = ::fork();
    ASSERT_GE(m_child, 0);
    if (m_child == 0) {
      ::close(ready[0]);
      CVettorState state;
      CIDSAdminClassHost host(kTestAppId);
      bool ok = SUCCEEDED(host.Register(state));
      {
        // An object's writer keeps the computer of its first event.
        CComPtr<CIDSAdmin> seed = qm::MakeComObject<CIDSAdmin>();
        const _bstr_t self(getHostName());
        for (int i = 0; ok && i < kOwn; ++i)
          ok = SUCCEEDED(seed->LogIntrusion(self, _bstr_t(Event(i, "/p" + std::to_string(i)).c_str())));
        CComPtr<CIDSAdmin> other = qm::MakeComObject<CIDSAdmin>();
        for (int i = 0; ok && i < 3; ++i)
          ok = SUCCEEDED(other->LogIntrusion(_bstr_t("OTHER"), _bstr_t(Event(i, "/o").c_str())));
      }
      const char answer = ok ? 1 : 0;
      if (::write(ready[1], &answer, 1) != 1 || !ok) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 1);
  }

  void TearDown() override {
    StopService();
    qm::com::UnregisterScript(m_script);
  }

  void StopService() {
    if (m_child > 0) {
      ::kill(m_child, SIGKILL);
      ::waitpid(m_child, nullptr, 0);
      m_child = -1;
    }
  }

  qm::com::RegistrationScript m_script;
  pid_t m_child = -1;
};

TEST_F(AdminClientJoin, RecordsetsArriveAsCopiesThatOutliveTheService) {
  CIDSAdminConfig admin;
  ASSERT_EQ(admin.GetAdminConfig(nullptr), S_OK);
  const std::string self = _bstr_t(getHostName()).str();
  _RecordsetPtr rs = admin.GetIntrusionRS(_bstr_t(("CompName = '" + self + "'").c_str()));
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->GetRecordCount(), kOwn);
  // Newest first, as the service ordered them.
  EXPECT_EQ(_bstr_t(rs->GetCollect(std::string_view("Target"))).str(), "/p" + std::to_string(kOwn - 1));

  _RecordsetPtr counted = admin.GetSQLIntrusionRSet(_bstr_t("select count(*) as n from intrusion_log"));
  ASSERT_NE(counted, nullptr);
  EXPECT_EQ(counted->GetDbValue("n").AsInteger(), kOwn + 3);
  // A statement that writes gives no recordset and deletes nothing.
  EXPECT_EQ(admin.GetSQLIntrusionRSet(_bstr_t("delete from intrusion_log")), nullptr);

  // The rows are the client's own: they stay readable, and sortable, when
  // the service is gone.
  StopService();
  rs->PutSort("Target ASC");
  rs->MoveFirst();
  EXPECT_EQ(_bstr_t(rs->GetCollect(std::string_view("Target"))).str(), "/p0");
  std::int64_t rows = 0;
  for (rs->MoveFirst(); !rs->GetEndOfFile(); rs->MoveNext()) ++rows;
  EXPECT_EQ(rows, kOwn);
}

TEST_F(AdminClientJoin, ThePageCacheReadsSortsAndDeletesOverTheServiceRecordset) {
  CIntrusionLogDbCache cache("", "", "");
  ASSERT_EQ(cache.GetTotalRecords(), kOwn);
  ASSERT_EQ(cache.MakeSureInCache(120), S_OK);
  EXPECT_EQ(cache.WindowFirst(), 70);
  EXPECT_EQ(cache.WindowLast(), kOwn - 1);
  const std::int32_t newest = cache.GetItemIDFromIndex(0);
  const std::int32_t oldest = cache.GetItemIDFromIndex(kOwn - 1);
  const std::int32_t secondOldest = cache.GetItemIDFromIndex(kOwn - 2);
  EXPECT_GT(newest, oldest);
  EXPECT_NE(cache.GetItemXMLFromIndex(0).find("/p" + std::to_string(kOwn - 1)), std::string::npos);

  // Column 0 is the time: ascending puts the oldest first.
  EXPECT_EQ(cache.SortItems(0, 1, 0), 0);
  EXPECT_EQ(cache.GetItemIDFromIndex(0), oldest);

  // A deletion goes to the service, and the rows are read again, newest first.
  EXPECT_EQ(cache.DeleteItem(0), S_OK);
  EXPECT_EQ(cache.GetTotalRecords(), kOwn - 1);
  EXPECT_EQ(cache.GetItemIDFromIndex(0), newest);

  // Without the service the cache keeps its rows; a reopen fails cleanly.
  StopService();
  EXPECT_EQ(cache.GetItemIDFromIndex(kOwn - 2), secondOldest);
  EXPECT_NE(cache.DeleteItem(0), S_OK);
  EXPECT_EQ(cache.GetTotalRecords(), 0);
}

}  // namespace
