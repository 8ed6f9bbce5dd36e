// The log-import worker over fixture folders, handing its events to a
// stand-in service in a second process.
#include "Common/service/CClassificationLogProcessing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common/mapping/tests/service_double.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "Common/rules/builtin_rules.h"
#include "Common/service/CIISConfigReader.h"
#include "Common/service/import_folders.h"
#include "Common/service/web_site_config.h"
#include "platform/base/machine_names.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/registry/registry.h"
#include "platform/service/service_manager.h"
#include "platform/testing/other_user.h"

namespace {

using processor_test::ServiceDouble;
using processor_test::ServiceOptions;

constexpr const char* kConfigKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";

// A failed ASSERT in this helper and the ones below only returns from the helper; the calling test
// is marked as failed but runs on.
void SetConfig(const char* name, std::int32_t value) {
  CIDSConfigHelper helper;
  ASSERT_TRUE(SUCCEEDED(helper.SetConfigParam(_bstr_t("Configuration"), _bstr_t(name), _variant_t(value))));
}

void SetPolicy(const char* name, std::int32_t value) {
  CIDSConfigHelper helper;
  ASSERT_TRUE(SUCCEEDED(helper.SetPolicyValue(_bstr_t(name), _variant_t(value))));
}

// Builds the registry's list layout: each string ends with a NUL and one more NUL ends the list,
// so {"a", "b"} takes five bytes. An empty vector still writes a value, which the folder tests
// tell apart from a value that does not exist.
void SetMultiString(const char* name, const std::vector<std::string>& values) {
  std::string data;
  for (const std::string& v : values) data += v + '\0';
  data += '\0';
  qm::registry::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kConfigKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(name, REG_MULTI_SZ, data.data(), data.size()), ERROR_SUCCESS);
}

// The major version decides what ReadIISKind returns; the tests expect 5, 6 and 10 to give 0, 1
// and 2.
void SetIISVersion(DWORD major) {
  qm::registry::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\InetStp", KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("MajorVersion", major), ERROR_SUCCESS);
}

// Stands in for the parts of the service that the import asks: the collection policy, the block
// list and the tray notice. Only notices is guarded by the mutex, so tests set collect and blocked
// before they request a run.
class Engine : public IISLog::ImportEngine {
 public:
  std::int32_t CollectTrainingRecords() override { return collect; }
  bool IsNotBlocked(const std::string& address) override { return blocked.count(address) == 0; }
  void NotifyTrayIISImport(const std::string& text) override {
    std::lock_guard<std::mutex> lock(m);
    notices.push_back(text);
  }
  // Returns a copy made under the lock, so the caller can examine it while a run may still add
  // notices.
  std::vector<std::string> Notices() {
    std::lock_guard<std::mutex> lock(m);
    return notices;
  }

  std::int32_t collect = 3;
  std::set<std::string> blocked;
  std::mutex m;
  std::vector<std::string> notices;
};

class TestImport : public IISLog::CClassificationLogProcessing {
 public:
  using CClassificationLogProcessing::CClassificationLogProcessing;
  // The thread must stop in this destructor and not in the base's: once it has finished, a virtual
  // call from the thread would no longer reach the CreateProcessor below. An object that was never
  // started has no thread to stop.
  ~TestImport() override {
    if (hasThread()) stop();
  }

 protected:
  std::unique_ptr<CEventProcessor> CreateProcessor() override {
    class Processor : public CEventProcessor {
     public:
      Processor() { SetWaitLimits(3000, 3000, 3000); }

     protected:
      std::unique_ptr<EventMapper::CEventMapper> CreateMapper(bool allow) override {
        std::u16string text = builtin_rules::Document();
        return std::make_unique<EventMapper::CEventMapper>(allow, "", &text);
      }
    };
    return std::make_unique<Processor>();
  }
};

// Binary mode keeps the \r\n line ends as given. An existing file is replaced, and the temporary
// stream is closed by the end of its statement, so the text can be read once the path is returned.
std::string WriteFile(const std::string& folder, const std::string& name, const std::string& text) {
  const std::string path = folder + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The element texts of a received record.
struct Row {
  std::string client, serverIP, method, target, params;
  std::int32_t eventFrom = 0;
  std::int32_t lClass = 0;
};

// Works only on a message of kind 'P' whose bytes hold a whole POST_EVENT; WaitIdle checks the
// kind first. Elements 0, 4, 10, 11 and 12 are the client, server address, method, target and
// parameters.
Row RowOf(const processor_test::Received& r) {
  POST_EVENT record;
  // Copied rather than cast, because the byte buffer need not have the alignment the structure
  // requires.
  std::memcpy(&record, r.bytes.data(), sizeof record);
  return Row{record.aElements[0].pszOrgStrVal, record.aElements[4].pszOrgStrVal,
             record.aElements[10].pszOrgStrVal, record.aElements[11].pszOrgStrVal,
             record.aElements[12].pszOrgStrVal, record.nEventFrom, record.lClass};
}

class LogImport : public ::testing::Test {
 protected:
  // Registry values and the ports file are written before the worker is initialised and started,
  // so it begins with known settings. Tests that need other settings change them afterwards,
  // before their request.
  void SetUp() override {
    SetConfig("Mode", 2);
    SetPolicy("CollectTrainingRecords", 3);
    root = std::string(std::getenv("QUILLMARCH_ROOT")) + "/logsXXXXXX";
    // mkdtemp replaces the six X in place, so it needs the string's own buffer; each test gets a
    // folder of its own.
    ASSERT_TRUE(mkdtemp(root.data()));
    folder = root + "/apache2";
    mkdir(folder.c_str(), 0700);
    // The site binding: all addresses, so the computer's own address stands in.
    WriteFile(root, "ports.conf", "Listen 80\n");
    SetMultiString(IISLog::CIISConfigReader::kConfigFilesValue, {root + "/ports.conf"});
    engine = std::make_shared<Engine>();
    worker = std::make_unique<TestImport>(engine);
    worker->Init();
    ASSERT_EQ(worker->start(), S_OK);
  }
  // Destroying the worker here stops its thread before the fixture's other members go away.
  void TearDown() override { worker.reset(); }

  // Starts a run and waits for its end, collecting what the service
  // received meanwhile (its report pipe holds only three records).
  void Run(std::int32_t simulate, const std::string& path, ServiceDouble* service = nullptr) {
    ASSERT_TRUE(worker->Request(simulate, path));
    WaitIdle(service);
  }
  // Polls for at most 30 seconds. With a service given, its reports are read during the run: once
  // its pipe is full it would block, stop answering, and hold up the import itself.
  void WaitIdle(ServiceDouble* service = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (worker->IsRunning() && std::chrono::steady_clock::now() < end) {
      if (service == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else if (auto r = service->Next(10)) {
        // Messages of other kinds are read to empty the pipe, but only records become rows.
        if (r->kind == 'P') rows.push_back(RowOf(*r));
      }
    }
    // A run that is still active fails here and skips the final draining, which has an end only
    // when no more records are coming.
    ASSERT_FALSE(worker->IsRunning());
    while (service != nullptr) {
      // Records may still be in the pipe when the worker turns idle; 200 ms without a message
      // counts as the end.
      auto r = service->Next(200);
      if (!r) break;
      if (r->kind == 'P') rows.push_back(RowOf(*r));
    }
  }
  std::string Status() {
    std::string s;
    worker->GetStatus(s);
    return s;
  }
  // Builds the status text expected after a finished real run; Simulate is fixed at 0, so it does
  // not fit a simulation. Final(2, 1, "Ok") gives Processed 2 and the lines "Events processed: 2",
  // "Unique events added: 1" and "Status: Ok".
  static std::string Final(int processed, int added, const char* status,
                           const char* label = "Unique events added") {
    return "<RunningState>0</RunningState><Simulate>" + std::string("0") +
           "</Simulate><Processed>" + std::to_string(processed) + "</Processed><Status>Events processed: " +
           std::to_string(processed) + "\n" + label + ": " + std::to_string(added) +
           "\nStatus: " + status + "</Status>";
  }

  std::string root, folder;
  // Grows over all runs of one test; nothing clears it between two calls of Run.
  std::vector<Row> rows;
  std::shared_ptr<Engine> engine;
  std::unique_ptr<TestImport> worker;
};

// Six lines in all should be imported: two from a_w3c.log, one from b_iis.log, two from
// c_access.log and one from d_other_vhosts_access.log. The letter prefixes follow the order in
// which the rows are expected.
void WriteEveryFormat(const std::string& folder) {
  // The second #Fields line changes the columns in mid-file and drops s-ip, so the address must
  // come from elsewhere. The line with "-" as its method is not counted.
  WriteFile(folder, "a_w3c.log",
            "#Software: Web Server\r\n#Fields: date time s-ip cs-method cs-uri-stem cs-uri-query c-ip sc-status\r\n"
            "2026-03-01 10:00:01 10.0.0.5 GET /w3c/one q=1 ::1 200\r\n"
            "#Fields: date time cs-method cs-uri-stem c-ip\r\n"
            "2026-03-01 10:00:02 POST /w3c/two 192.168.1.9\r\n"
            "2026-03-01 10:00:03 - /w3c/nomethod 192.168.1.9\r\n");
  WriteFile(folder, "b_iis.log",
            "192.168.114.201, -, 03/20/01, 7:55:20, W3SVC2, SERVER, 172.21.13.45, 4502, 163, 3223, 200, 0, "
            "GET, /iis/logo.gif, -,\r\n");
  // Mixes the common and the combined layout in one file. The middle line asks for the block page
  // and must not count as an event.
  WriteFile(folder, "c_access.log",
            "198.51.100.9 - frank [10/Oct/2000:13:55:36 -0700] \"GET /ncsa/a.gif HTTP/1.0\" 200 2326\n"
            "198.51.100.9 - - [10/Oct/2000:13:55:37 -0700] \"GET /404_OBJECT_NOT_FOUND HTTP/1.0\" 404 0\n"
            "198.51.100.8 - - [10/Oct/2000:13:55:38 -0700] \"GET /combined/b.asp?id=1 HTTP/1.1\" 200 5 \"-\" \"UA\"\n");
  // Here the site name and port stand before the client address, so the client is the second word.
  WriteFile(folder, "d_other_vhosts_access.log",
            "www.test:80 198.51.100.7 - - [01/Mar/2026:10:00:00 +0000] \"GET /vhost/?x=2 HTTP/1.1\" 200 1 \"-\" \"UA\"\n");
  // The name ends in .log but the line is no request, so it adds nothing.
  WriteFile(folder, "error.log",
            "[Sun Mar 01 10:00:00.123 2026] [core:error] [pid 1] [client 1.2.3.4:5] AH00037: x\n");
  // The line itself would be importable; the file is left out because of its name.
  WriteFile(folder, "notes.txt", "198.51.100.9 - - [10/Oct/2000:13:55:36 -0700] \"GET /txt HTTP/1.0\" 200 1\n");
}

TEST_F(LogImport, RealImportOfEveryFormat) {
  ServiceOptions options;
  ServiceDouble service(options);
  ASSERT_TRUE(service.Started());
  WriteEveryFormat(folder);
  EXPECT_EQ(Status(), "<RunningState>0</RunningState><Simulate>0</Simulate><Processed>0</Processed><Status></Status>");
  Run(0, folder, &service);
  ASSERT_EQ(rows.size(), 6u);
  const std::string own = IISLog::CClassificationLogProcessing::DefaultServerAddress();
  const char* targets[] = {"/w3c/one", "/w3c/two", "/iis/logo.gif", "/ncsa/a.gif", "/combined/b.asp", "/vhost/"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].target, targets[i]);
    EXPECT_EQ(rows[i].eventFrom, 3);
  }
  EXPECT_EQ(rows[0].client, "127.0.0.1");  // "::1" in kind 2
  EXPECT_EQ(rows[0].serverIP, "10.0.0.5");
  EXPECT_EQ(rows[1].serverIP, own);  // no s-ip: the run's address
  EXPECT_EQ(rows[1].method, "POST");
  EXPECT_EQ(rows[4].params, "id=1");
  EXPECT_EQ(worker->Result(), IISLog::kImportOk);
  // Processed counts only the six usable lines; the skipped ones do not show in the status.
  EXPECT_EQ(Status(), Final(6, 6, "Ok"));
  const auto notices = engine->Notices();
  ASSERT_EQ(notices.size(), 1u);
  // The notice carries the same text as the status, with the computer's name and a colon in front.
  EXPECT_EQ(notices[0], qm::ComputerName() + ":Events processed: 6\nUnique events added: 6\nStatus: Ok");
}

TEST_F(LogImport, SimulationCountsAndTrailingSlashFindsTheSameFiles) {
  ServiceOptions options;
  ServiceDouble service(options);
  ASSERT_TRUE(service.Started());
  WriteEveryFormat(folder);
  SetConfig("Mode", 1);  // a simulation ignores the mode
  Run(1, folder + "/", &service);
  EXPECT_TRUE(rows.empty());
  // The same six events are found as in the real import, but none is sent to the service or
  // counted as added.
  EXPECT_EQ(worker->Processed(), 6);
  EXPECT_EQ(worker->Added(), 0);
  EXPECT_EQ(worker->Result(), IISLog::kImportOk);
  // A simulation sends no tray notice, unlike a real run, which sends one even if it found
  // nothing.
  EXPECT_TRUE(engine->Notices().empty());
}

TEST_F(LogImport, OldServerKindsLeaveAFileAtAMissingTime) {
  SetIISVersion(6);
  EXPECT_EQ(IISLog::CLogProcessing::ReadIISKind(), 1);
  ServiceOptions options;
  ServiceDouble service(options);
  ASSERT_TRUE(service.Started());
  // Traced for kind 1: "/one" is imported, then the new field list has no date and time, so
  // "/no-time" ends this file and "/after" is not reached, although its own fields are complete.
  // The import then goes on with b.log.
  WriteFile(folder, "a.log",
            "#Fields: date time cs-method cs-uri-stem c-ip cs-username\n"
            "2026-03-01 10:00:01 GET /one ::1 some+user\n"
            "#Fields: cs-method cs-uri-stem\n"
            "GET /no-time\n"
            "#Fields: date time cs-method cs-uri-stem\n"
            "2026-03-01 10:00:01 GET /after\n");
  WriteFile(folder, "b.log", "#Fields: date time cs-method cs-uri-stem\n2026-03-01 10:00:01 GET /two\n");
  Run(0, folder, &service);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].target, "/one");
  EXPECT_EQ(rows[0].client, "::1");  // taken as written
  EXPECT_EQ(rows[1].target, "/two");
  SetIISVersion(10);
  EXPECT_EQ(IISLog::CLogProcessing::ReadIISKind(), 2);
  SetIISVersion(5);
  EXPECT_EQ(IISLog::CLogProcessing::ReadIISKind(), 0);
}

TEST_F(LogImport, FoldersWithoutLogs) {
  const std::string empty = root + "/empty";
  mkdir(empty.c_str(), 0700);
  Run(0, empty);
  EXPECT_EQ(worker->Result(), IISLog::kImportNoFiles);
  EXPECT_EQ(Status(), Final(0, 0, "No log files found"));
  EXPECT_EQ(engine->Notices().size(), 1u);  // a real run always reports
  // A folder that does not exist gives the same result as an empty one.
  Run(0, root + "/missing");
  EXPECT_EQ(worker->Result(), IISLog::kImportNoFiles);
}

TEST_F(LogImport, FolderThatCannotBeListed) {
  // Root may list a folder whatever its mode, so the failure can only be provoked as another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string closed = root + "/closed";
  mkdir(closed.c_str(), 0700);
  WriteFile(closed, "a.log", "");
  // mkdtemp made the parent with mode 0700. Opening it up lets the other user get as far as the
  // closed folder, so that the listing itself is what fails.
  chmod(root.c_str(), 0755);
  // Runs on the calling thread, without start(). The number tells which check failed: 1 for a
  // count other than zero, 2 for a wrong result or text. An unlistable folder must give
  // kImportError and not kImportNoFiles.
  const int code = qm::testing::RunAsNobody([&] {
    TestImport import(engine);
    import.SetParams(1, closed);
    std::string address;
    if (import.ProcessAllLogs(closed, address) != 0) return 1;
    return import.Result() == IISLog::kImportError && import.GetResultText(import.Result()) == "Error during import" ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(LogImport, UnreadableFilesArePassedOver) {
  ServiceOptions options;
  ServiceDouble service(options);
  ASSERT_TRUE(service.Started());
  // The linked file holds a valid line, so following the link would show up as a second row.
  const std::string outside = WriteFile(root, "secret.txt",
      "198.51.100.9 - - [10/Oct/2000:13:55:36 -0700] \"GET /secret HTTP/1.0\" 200 1\n");
  ASSERT_EQ(symlink(outside.c_str(), (folder + "/a_link.log").c_str()), 0);
  // A folder with a log file's name has to be passed over too, and c.log comes last to show that
  // the run continues after both.
  mkdir((folder + "/b_dir.log").c_str(), 0700);
  WriteFile(folder, "c.log", "198.51.100.9 - - [10/Oct/2000:13:55:36 -0700] \"GET /fine HTTP/1.0\" 200 1\n");
  Run(0, folder, &service);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].target, "/fine");
  EXPECT_EQ(worker->Result(), IISLog::kImportOk);
}

TEST_F(LogImport, ModeLeftDuringTheRun) {
  ServiceOptions options;
  // The first record is stored and counts as added. The second is processed but not added, and it
  // ends the run with 18 of the 20 lines unsent.
  options.resultCodes = {1, 2};  // the second record fills the database
  ServiceDouble service(options);
  ASSERT_TRUE(service.Started());
  std::string lines;
  for (int i = 0; i < 20; ++i)
    lines += "198.51.100.9 - - [10/Oct/2000:13:55:36 -0700] \"GET /p" + std::to_string(i) + " HTTP/1.0\" 200 1\n";
  WriteFile(folder, "a.log", lines);
  Run(0, folder, &service);
  EXPECT_EQ(worker->Result(), IISLog::kImportModeLeft);
  EXPECT_EQ(worker->Processed(), 2);
  EXPECT_EQ(worker->Added(), 1);
  EXPECT_EQ(Status(), Final(2, 1, "Ok"));  // monitoring now: nothing more to say
}

// A service whose training writer never started (its start-up event stays
// clear, as when the helper server's writer is not registered): the real
// run stores nothing and its status says why instead of "Ok".
TEST_F(LogImport, WithoutTheTrainingWriterTheStatusSaysSo) {
  ServiceOptions options;
  options.updaterStarted = false;
  ServiceDouble service(options);
  ASSERT_TRUE(service.Started());
  WriteFile(folder, "a.log",
            "198.51.100.9 - - [10/Oct/2000:13:55:36 -0700] \"GET /one HTTP/1.0\" 200 1\n");
  Run(0, folder, &service);
  // The run ends before any line counts as processed, so both numbers in the status are 0.
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(worker->Result(), IISLog::kImportNoTraining);
  const char* reason = "Error during import: the service's training database cannot take records";
  EXPECT_EQ(Status(), Final(0, 0, reason));
  const auto notices = engine->Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find(reason), std::string::npos);
}

TEST_F(LogImport, StopRequestAbortsAndASecondRequestIsIgnored) {
  ServiceOptions options;
  // At 50 ms an answer, 200 lines need about ten seconds, so the run is surely still active when
  // the stop request comes.
  options.answerDelayMs = 50;
  ServiceDouble service(options);
  ASSERT_TRUE(service.Started());
  std::string lines;
  for (int i = 0; i < 200; ++i)
    lines += "198.51.100.9 - - [10/Oct/2000:13:55:36 -0700] \"GET /p" + std::to_string(i) + " HTTP/1.0\" 200 1\n";
  // The ampersand in the file name checks that the status text is escaped before it goes into the
  // XML.
  WriteFile(folder, "a&b.log", lines);
  // With 7 in place of 3 the status label changes from "Unique events added" to "Events added".
  // The search below is case-sensitive, so its capital E does not match the longer label.
  engine->collect = 7;
  ASSERT_TRUE(worker->Request(0, folder));
  EXPECT_FALSE(worker->Request(1, root));  // changes nothing of the active run
  // Waiting for the first message makes sure that the worker is inside the file when the status is
  // read.
  ASSERT_TRUE(service.Next(5000));
  const std::string during = Status();
  EXPECT_EQ(during.rfind("<RunningState>1</RunningState><Simulate>0</Simulate>", 0), 0u) << during;
  EXPECT_NE(during.find("<Status>Processing a&amp;b.log\nEvents processed: "), std::string::npos) << during;
  // WaitIdle goes on reading after the request, so that the service is not stuck on a full pipe
  // while the worker finishes its current record.
  worker->RequestStop();
  WaitIdle(&service);
  EXPECT_EQ(worker->Result(), IISLog::kImportAborted);
  EXPECT_LT(worker->Processed(), 200);
  EXPECT_NE(Status().find("Events added: "), std::string::npos);
  EXPECT_NE(Status().find("Status: Process aborted</Status>"), std::string::npos);
  worker->RequestStop();  // idle: nothing changes
  EXPECT_EQ(worker->Result(), IISLog::kImportAborted);
}

TEST_F(LogImport, BlockedClientsAreFlagged) {
  engine->blocked = {"198.51.100.9"};
  ServiceOptions options;
  ServiceDouble service(options);
  ASSERT_TRUE(service.Started());
  WriteFile(folder, "a.log", "198.51.100.9 - - [10/Oct/2000:13:55:36 -0700] \"GET /x HTTP/1.0\" 200 1\n");
  Run(0, folder, &service);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].lClass, 1);  // a blocked client maps as an attack
}

TEST(LogImportFolders, OnlyInsideTheListedFolders) {
  std::string base = std::string(std::getenv("QUILLMARCH_ROOT")) + "/fXXXXXX";
  ASSERT_TRUE(mkdtemp(base.data()));
  mkdir((base + "/allowed").c_str(), 0700);
  mkdir((base + "/allowed/site").c_str(), 0700);
  mkdir((base + "/allowedx").c_str(), 0700);
  mkdir((base + "/other").c_str(), 0700);
  // The two links cross the border in both directions: "escape" lies inside the allowed folder but
  // leads out, "into" lies outside but leads in. The expected answers show that the resolved path
  // decides.
  ASSERT_EQ(symlink((base + "/other").c_str(), (base + "/allowed/escape").c_str()), 0);
  ASSERT_EQ(symlink((base + "/allowed/site").c_str(), (base + "/other/into").c_str()), 0);
  // The trailing slash must make no difference, and "allowedx" must not pass merely because it
  // begins with the same letters.
  const std::vector<std::string> allowed = {base + "/allowed/"};
  struct {
    std::string folder;
    bool ok;
  } cases[] = {
      {base + "/allowed", true},       {base + "/allowed/site/", true},
      {base + "/other/into", true},    {base + "/allowedx", false},
      {base + "/allowed/escape", false}, {base + "/allowed/../other", false},
      {base + "/allowed/missing", false}, {"", false}, {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IISLog::IsImportFolderAllowed(c.folder, allowed), c.ok) << c.folder;
  // Without a registry value and without a registered web site, the list is this one default
  // folder.
  EXPECT_EQ(IISLog::LogImportFolders(), std::vector<std::string>{"/var/log/apache2"});
  SetMultiString(IISLog::kLogImportFoldersValue, {base + "/other", base + "/allowed"});
  EXPECT_TRUE(IISLog::IsImportFolderAllowed(base + "/allowed/site"));
  EXPECT_FALSE(IISLog::IsImportFolderAllowed(base + "/allowedx"));
  // A value that exists but is empty allows nothing; it does not bring the default folder back.
  SetMultiString(IISLog::kLogImportFoldersValue, {});
  EXPECT_FALSE(IISLog::IsImportFolderAllowed(base + "/allowed"));
}

// The web site this installation runs (the web service's registered
// command, as ./quillmarch run registers Apache) writes its log into a folder
// of its own: the import offers and allows it, but only while nobody but
// root (or the service's account) can change that folder, since the service
// reads it as root.
TEST(LogImportFolders, TheWebSitesOwnLogFolderWhileOnlyRootCanChangeIt) {
  // The registered command is looked up only when the current backend is the supervisor's, so this
  // must come before the first lookup.
  qm::service::SetBackend(qm::service::MakeSupervisorBackend());
  std::string base = std::string(std::getenv("QUILLMARCH_ROOT")) + "/siteXXXXXX";
  ASSERT_TRUE(mkdtemp(base.data()));
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  const std::string runtime = base + "/apache";
  mkdir(runtime.c_str(), 0750);
  mkdir((runtime + "/log").c_str(), 0750);
  // The piped log is skipped, the relative one is taken and resolved against ServerRoot, and the
  // third is ignored because a log has already been found.
  WriteFile(base, "site.conf",
            "ServerRoot ${RUNTIME}\n"
            "ErrorLog log/error.log\n"
            "CustomLog \"|/usr/bin/logger\" combined\n"
            "CustomLog log/access.log combined\n"
            "CustomLog /elsewhere/second.log combined\n");
  qm::registry::RegKey web;
  ASSERT_EQ(web.Create(HKEY_LOCAL_MACHINE, qm::service::ServiceKeyPath("W3SVC"), KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  web.SetString("ImagePath", "/usr/sbin/apache2");
  std::string arguments;
  // The -C line is read before the file, so RUNTIME is defined by the time the ServerRoot line
  // uses it.
  for (const std::string& a : {std::string("-C"), "Define RUNTIME " + runtime, std::string("-f"), base + "/site.conf"})
    arguments.append(a).push_back('\0');
  arguments.push_back('\0');
  ASSERT_EQ(web.SetValue("Arguments", REG_MULTI_SZ, arguments.data(), arguments.size()), ERROR_SUCCESS);

  EXPECT_EQ(WebSiteLogFolder(), runtime + "/log");
  // The site's folder comes before the default one.
  EXPECT_EQ(IISLog::LogImportFolders(), (std::vector<std::string>{runtime + "/log", "/var/log/apache2"}));
  EXPECT_TRUE(IISLog::IsImportFolderAllowed(runtime + "/log"));
  // Only the log folder itself is offered, not the folder above it.
  EXPECT_FALSE(IISLog::IsImportFolderAllowed(runtime));
  // The group may write into it: a link there could name any file.
  ASSERT_EQ(chmod((runtime + "/log").c_str(), 0770), 0);
  EXPECT_EQ(IISLog::LogImportFolders(), std::vector<std::string>{"/var/log/apache2"});
  EXPECT_FALSE(IISLog::IsImportFolderAllowed(runtime + "/log"));
  // Restoring the mode leaves the empty list as the sole reason for the next refusal.
  ASSERT_EQ(chmod((runtime + "/log").c_str(), 0750), 0);
  // An empty list allows nothing, the site's folder included.
  SetMultiString(IISLog::kLogImportFoldersValue, {});
  EXPECT_FALSE(IISLog::IsImportFolderAllowed(runtime + "/log"));
  qm::registry::RegKey config;
  ASSERT_EQ(config.Create(HKEY_LOCAL_MACHINE, kConfigKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
  // The empty list, the service key and the backend outlive this test's objects, so they are
  // removed here; otherwise a later test would not see the default folder.
  config.DeleteValue(IISLog::kLogImportFoldersValue);
  qm::registry::DeleteKey(HKEY_LOCAL_MACHINE, qm::service::ServiceKeyPath("W3SVC"));
  qm::service::SetBackend(nullptr);
}

// The block page is matched in any letter case but only as the whole path, and a null pointer
// gives false.
TEST(LogImportPieces, BlockPageAndBindings) {
  EXPECT_TRUE(IISLog::isBlockPageUrl("/404_Object_Not_Found"));
  EXPECT_TRUE(IISLog::isBlockPageUrl("/404_OBJECT_NOT_FOUND"));
  EXPECT_FALSE(IISLog::isBlockPageUrl("/404_Object_Not_Found/x"));
  EXPECT_FALSE(IISLog::isBlockPageUrl(nullptr));

  const std::string base = std::string(std::getenv("QUILLMARCH_ROOT"));
  WriteFile(base, "site.conf", "<VirtualHost 192.0.2.10:8080>\n ServerName www.test\n</VirtualHost>\n");
  // The address, port and host come from the VirtualHost block of the file named here.
  SetMultiString(IISLog::CIISConfigReader::kConfigFilesValue, {base + "/site.conf"});
  IISLog::CIISConfigReader reader(2);
  std::string address, port, host;
  EXPECT_FALSE(reader.GetServerBindings(address, port, host));  // not connected
  ASSERT_TRUE(reader.Connect());
  ASSERT_TRUE(reader.GetServerBindings(address, port, host));
  EXPECT_EQ(address, "192.0.2.10");
  EXPECT_EQ(port, "8080");
  EXPECT_EQ(host, "www.test");
  SetMultiString(IISLog::CIISConfigReader::kConfigFilesValue, {base + "/none.conf"});
  // Connecting succeeds although the file does not exist; the failure shows only when the bindings
  // are asked for.
  ASSERT_TRUE(reader.Connect());
  EXPECT_FALSE(reader.GetServerBindings(address, port, host));
}

}  // namespace
