// The log-import dialog against the service's own administration class and
// log import in a second process, over the local socket, with a real web
// server log in a folder the service accepts: the counts and the status
// lines follow the run.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/admin/tests/admin_test_support.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "Common/service/CIISConfigReader.h"
#include "Common/service/import_folders.h"
#include "console/ImportIISLog.h"
#include "console/policy/tests/service_process.h"
#include "platform/registry/registry.h"
#include "platform/ui/controls.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using namespace std::chrono_literals;
using namespace IISLog;

constexpr const char* kConfigKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";

void SetMultiString(const char* name, const std::string& value) {
  const std::string data = value + '\0' + '\0';
  qm::registry::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kConfigKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(name, REG_MULTI_SZ, data.data(), data.size()), ERROR_SUCCESS);
}

class ImportService : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    const std::string root = std::getenv("QUILLMARCH_ROOT");
    m_folder = root + "/weblogs";
    ::mkdir(m_folder.c_str(), 0700);
    // Three requests in the combined format, one of them twice.
    std::ofstream(m_folder + "/access.log", std::ios::binary)
        << "198.51.100.9 - - [10/Oct/2026:13:55:36 +0000] \"GET /shop/item.asp?id=1 HTTP/1.1\" "
           "200 2326 \"-\" \"UA\"\n"
           "198.51.100.9 - - [10/Oct/2026:13:55:37 +0000] \"GET /shop/cart.asp?add=2 HTTP/1.1\" "
           "200 120 \"-\" \"UA\"\n"
           "198.51.100.8 - - [10/Oct/2026:13:55:38 +0000] \"GET /news/index.html HTTP/1.1\" 200 "
           "5 \"-\" \"UA\"\n"
           "198.51.100.8 - - [10/Oct/2026:13:55:38 +0000] \"GET /news/index.html HTTP/1.1\" 200 "
           "5 \"-\" \"UA\"\n";
    std::ofstream(root + "/ports.conf") << "Listen 80\n";
    SetMultiString(IISLog::kLogImportFoldersValue, m_folder);
    {
      // The training database, a file of the test's own.
      qm::registry::RegKey key;
      ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kConfigKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
      ASSERT_EQ(key.SetString("Database", "Database=ImportService"), ERROR_SUCCESS);
    }
    SetMultiString(IISLog::CIISConfigReader::kConfigFilesValue, root + "/ports.conf");
    CIDSConfigHelper helper;
    ASSERT_TRUE(SUCCEEDED(
        helper.SetConfigParam(_bstr_t("Configuration"), _bstr_t("Mode"), _variant_t(2))));
    // The helper server's training-database writer, registered as the
    // installation registers it.
    void* module = ::dlopen(QM_FSHELPERS_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    auto registerServer = reinterpret_cast<HRESULT (*)()>(::dlsym(module, "DllRegisterServer"));
    ASSERT_NE(registerServer, nullptr);
    ASSERT_EQ(registerServer(), S_OK);
    m_pid = StartAdminService(true);
    ASSERT_GT(m_pid, 0) << admin_test::LogText();
  }
  void TearDown() override {
    StopAdminService(m_pid);
    LoggedTest::TearDown();
  }

  static std::string Text(qm::ui::Dialog& d, int id) {
    return qm::ui::WindowText(::GetDlgItem(d.hwnd(), id));
  }
  // Ticks the poll timer until the button reads `caption` again.
  bool PollUntil(qm::ui::Dialog& d, int button, const std::string& caption) {
    for (int i = 0; i < 300; ++i) {
      if (Text(d, button) == caption) return true;
      std::this_thread::sleep_for(100ms);
      m_ui.loop.AdvanceTime(1000ms);
    }
    return false;
  }

  pid_t m_pid = -1;
  std::string m_folder;
  qm::ui::testing::UiTestEnvironment m_ui;
};

TEST_F(ImportService, CountsAndImportsALogFolder) {
  CIDSAdminConfig comp;
  CONNECTINFO local;
  ASSERT_EQ(comp.GetAdminConfig(&local), S_OK);
  const std::int64_t before = [&] {
    _RecordsetPtr rs = comp.GetVectorRS();
    return rs ? static_cast<std::int64_t>(rs->GetRecordCount()) : -1;
  }();
  ASSERT_GE(before, 0);

  m_ui.pickers.folderAnswers.push_back(m_folder);
  m_ui.host.Script(IDD_IMPORT_IIS_LOG, [&](qm::ui::Dialog& d) {
    EXPECT_EQ(Text(d, IDC_EVENTS_IN_DB), std::to_string(before));
    d.Item<qm::ui::Button>(IDC_BROWSE_FOLDER)->UserClick();
    EXPECT_EQ(Text(d, IDC_LOG_FOLDER), m_folder);

    // Counting: the button reads "Stop Calculate" while it runs.
    d.Item<qm::ui::Button>(IDC_CALCULATE)->UserClick();
    ASSERT_TRUE(PollUntil(d, IDC_CALCULATE, "Calculate")) << Text(d, IDC_IMPORT_STATUS);
    EXPECT_EQ(Text(d, IDC_EVENTS_IN_LOG), "4");
    EXPECT_NE(Text(d, IDC_IMPORT_STATUS).find("Events processed: 4\n"), std::string::npos)
        << Text(d, IDC_IMPORT_STATUS);
    EXPECT_EQ(Text(d, IDC_EVENTS_IN_DB), std::to_string(before));

    // The import itself.
    d.Item<qm::ui::Button>(IDOK)->UserClick();
    ASSERT_TRUE(PollUntil(d, IDOK, "Start import")) << Text(d, IDC_IMPORT_STATUS);
    const std::string status = Text(d, IDC_IMPORT_STATUS);
    // Four requests, one of them twice: three new training events.
    EXPECT_EQ(status, "Events processed: 4\nUnique events added: 3\nStatus: Ok");
    EXPECT_EQ(Text(d, IDC_CALCULATE), "Calculate");
    EXPECT_EQ(Text(d, IDCANCEL), "Close");
    // The counts were read again at the end of the run, and agree with the
    // service's training table.
    EXPECT_EQ(Text(d, IDC_EVENTS_IN_DB), std::to_string(before + 3));
    _RecordsetPtr rs = comp.GetVectorRS();
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->GetRecordCount(), before + 3);
    const std::int64_t size = std::stoll(Text(d, IDC_DB_SIZE));
    EXPECT_EQ(Text(d, IDC_EVENTS_TO_ADD), std::to_string(size - before - 3));
    // The count of the last calculation stays.
    EXPECT_EQ(Text(d, IDC_EVENTS_IN_LOG), "4");
    d.Item<qm::ui::Button>(IDCANCEL)->UserClick();
  });
  CImportIISLog dlg(&comp);
  dlg.DoModal();
  EXPECT_TRUE(m_ui.host.Unended().empty());
}

}  // namespace
