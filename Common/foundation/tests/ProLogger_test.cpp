#include "Common/foundation/ProLogger.h"

#include "platform/base/paths.h"
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string qm_root_log() { return qm::RuntimePath("log") + "/"; }

// Back to the state of a fresh machine: no log settings stored.
void resetLogSettings() {
  qm::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Log", KEY_ALL_ACCESS) ==
      ERROR_SUCCESS) {
    key.DeleteValue("Path");
    key.DeleteValue("Log");
  }
}

const char* getpwuid_name() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> crlfLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The text after the "<date>, <time> | <user> (<pid>) | " prefix.
std::string entryText(const std::string& line) {
  const std::size_t pos = line.find(") | ");
  return pos == std::string::npos ? line : line.substr(pos + 4);
}

class ProLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetLogSettings();
    logger.initSettings();
    ASSERT_EQ(logger.open("unit.log", "Unit Title", nullptr), S_OK);
    ASSERT_TRUE(logger.isOpen());
    headerLines = crlfLines(readFile(path())).size();
  }
  std::string path() { return logger.getLogPath(); }
  std::vector<std::string> bodyLines() {
    auto lines = crlfLines(readFile(path()));
    lines.erase(lines.begin(),
                lines.begin() + static_cast<long>(std::min(headerLines, lines.size())));
    return lines;
  }

  ProLogger::CProLogger logger;
  std::size_t headerLines = 0;
};

TEST(ProLoggerSeverity, DerivedFromType) {
  const struct {
    int type;
    int severity;
  } cases[] = {{0, 2}, {1, 2}, {2, 3}, {3, 4}, {4, 4}, {-1, 2}, {5, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProLogger::severityFromType(c.type), c.severity) << "type " << c.type;
  }
}

TEST_F(ProLoggerTest, DefaultFolderAndHeader) {
  EXPECT_EQ(logger.getLogFolder(), qm_root_log());
  const auto lines = crlfLines(readFile(path()));
  ASSERT_EQ(lines.size(), 3u);  // start line, operating system, operating user
  EXPECT_EQ(entryText(lines[0]).rfind(">>>Unit Title (Build x64: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("), log start (module=0x"), std::string::npos) << lines[0];
  EXPECT_EQ(entryText(lines[1]).rfind("Operating environment: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(" Version: "), std::string::npos) << lines[1];
  EXPECT_EQ(entryText(lines[2]).rfind("Operating user: ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find("  Computer: "), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(" cpu_count="), std::string::npos) << lines[2];

  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_EQ(logger.close(), S_OK);
  EXPECT_EQ(logger.close(), E_UNEXPECTED);
  const auto after = crlfLines(readFile(path()));
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(entryText(after[3]).rfind(">>>Unit Title, log end (module=0x", 0), 0u) << after[3];
}

TEST_F(ProLoggerTest, LevelTable) {
  // level 2 (`Log` 1): everything but debug; level 1 (`Log` above 1): everything.
  const struct {
    int level;
    bool debugWritten;
  } cases[] = {{2, false}, {1, true}};
  for (const auto& c : cases) {
    logger.setLevel(c.level);
    const std::size_t before = bodyLines().size();
    EXPECT_EQ(logger.logEvent(0, "info %d", c.level), S_OK);
    EXPECT_EQ(logger.logEvent(1, "warning %d", c.level), S_OK);
    EXPECT_EQ(logger.logEvent(2, "error %d", c.level), S_OK);
    EXPECT_EQ(logger.logEventEx(0, 7, 1, "ex %d", c.level), S_OK);  // severity argument ignored
    EXPECT_EQ(logger.debug("debug %d", c.level), c.debugWritten ? S_OK : S_FALSE);
    EXPECT_EQ(logger.debugTrace("trace %d", c.level), 0);
    const auto lines = bodyLines();
    ASSERT_EQ(lines.size() - before, c.debugWritten ? 5u : 4u) << "level " << c.level;
    EXPECT_EQ(entryText(lines[before]), "info " + std::to_string(c.level));
    EXPECT_EQ(entryText(lines[before + 3]), "ex " + std::to_string(c.level));
  }
}

TEST_F(ProLoggerTest, LoggedTextIsWrittenCharacterForCharacter) {
  const std::string url = "/a%20b?q=%s%d%n%x%%&p=100%";
  logger.logEvent(0, "%s", url.c_str());
  logger.logEvent(2, "request %s failed", url.c_str());
  const auto lines = bodyLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(entryText(lines[0]), url);
  EXPECT_EQ(entryText(lines[1]), "request " + url + " failed");
}

TEST_F(ProLoggerTest, LinesEndInCrLfAndLongTextsAreCut) {
  logger.logEvent(0, "two\nlines");
  logger.logEvent(0, "%s", std::string(5000, 'x').c_str());
  const std::string text = readFile(path());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      EXPECT_EQ(text[i - 1], '\r') << "bare LF at " << i;
    }
  }
  const auto lines = bodyLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(entryText(lines[0]), "two");
  EXPECT_EQ(lines[1], "lines");
  EXPECT_EQ(entryText(lines[2]), std::string(ProLogger::CProLogger::kMaxText, 'x'));
}

TEST_F(ProLoggerTest, NoTimeStampBeginsWithUserName) {
  auto add = [this](const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const HRESULT hr = logger.addEvent(0, 0, 0, fmt, args, true);
    va_end(args);
    return hr;
  };
  EXPECT_EQ(add("plain %d", 1), S_OK);
  const auto lines = bodyLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = std::string(getpwuid_name()) + " (";
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  EXPECT_EQ(entryText(lines[0]), "plain 1");
}

TEST_F(ProLoggerTest, RestartsPastTheSizeLimitWithThatLineFirst) {
  logger.setSizeLimit(600);
  for (int i = 0; i < 5; ++i) logger.logEvent(0, "filler line %d", i);
  std::uint64_t size = readFile(path()).size();
  ASSERT_LE(size, 600u);
  int i = 100;
  while (readFile(path()).size() >= size) {
    size = readFile(path()).size();
    logger.logEvent(0, "entry %d", ++i);
    ASSERT_LT(i, 200) << "the file never restarted";
  }
  const auto lines = crlfLines(readFile(path()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(entryText(lines[0]), "entry " + std::to_string(i));
}

TEST_F(ProLoggerTest, LinesOfThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const std::string payload(100, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logger.logEvent(0, "%d %s", t, payload.c_str());
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = bodyLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    const std::string text = entryText(line);
    ASSERT_EQ(text.size(), 102u) << line;
    EXPECT_EQ(text.substr(2), std::string(100, static_cast<char>('a' + (text[0] - '0')))) << line;
  }
}

TEST_F(ProLoggerTest, SecondOpenFailsAndLogsTheCheck) {
  EXPECT_EQ(logger.open("other.log", "Other", nullptr), E_UNEXPECTED);
  const auto lines = bodyLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(entryText(lines[0]).rfind("check_NE_error: return hr=0x8000ffff, file ", 0), 0u)
      << lines[0];
  EXPECT_EQ(logger.getLogPath(), qm_root_log() + "unit.log");
}

TEST_F(ProLoggerTest, DebugDump) {
  EXPECT_EQ(logger.debugDump(nullptr, u"x"), E_POINTER);
  EXPECT_EQ(logger.debugDump("narrow %s", u"wide \u00e9"), S_OK);
  const auto lines = bodyLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(entryText(lines[0]).rfind("check_NE_error: return hr=0x80004003", 0), 0u);
  EXPECT_EQ(lines[1], "narrow %s");
  EXPECT_EQ(lines[2], "wide \xc3\xa9");
}

TEST(ProLoggerClosed, CallsOnAClosedLogDoNothing) {
  ProLogger::CProLogger logger;
  EXPECT_EQ(logger.close(), E_UNEXPECTED);
  EXPECT_EQ(logger.logEvent(2, "nothing"), 0);
  EXPECT_EQ(logger.debug("nothing"), 0);
  // Before open the path is the bare folder: the dump cannot be written.
  EXPECT_EQ(logger.debugDump("a", u"b"), S_OK);
  struct stat st;
  ASSERT_EQ(stat(logger.getLogPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(ProLoggerEntry, ScopeTraceWritesStartAndEnd) {
  { ProLogger::Entry e("Scope", "text %s"); }
  const std::string text = readFile(ProLogger::tracePath());
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_NE(lines[0].find(" OS: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" START Scope:text %s"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" END Scope:text %s"), std::string::npos) << lines[2];
}

}  // namespace

namespace {

const char* const kLogKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Log";

qm::registry::RegKey logKey() {
  qm::registry::RegKey key;
  EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, kLogKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
  return key;
}

TEST(ProLoggerSettings, MissingKeyStoresTheDefaults) {
  resetLogSettings();
  ProLogger::CProLogger logger;
  logger.initSettings();
  EXPECT_EQ(logger.getLogFolder(), qm_root_log());
  EXPECT_EQ(logger.logSetting(), 1u);
  EXPECT_EQ(logger.level(), 2);
  qm::registry::RegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kLogKey, KEY_READ), ERROR_SUCCESS);
  std::string path;
  DWORD log = 0;
  EXPECT_EQ(key.QueryString("Path", &path), ERROR_SUCCESS);
  EXPECT_EQ(path, qm_root_log());
  EXPECT_EQ(key.QueryDword("Log", &log), ERROR_SUCCESS);
  EXPECT_EQ(log, 1u);
  struct stat st;
  EXPECT_EQ(stat(qm_root_log().c_str(), &st), 0);
}

TEST(ProLoggerSettings, LogValueSetsTheLevel) {
  resetLogSettings();
  const struct {
    DWORD log;
    int level;
  } cases[] = {{1, 2}, {2, 1}, {7, 1}, {0xFFFFFFFFu, 1}};
  for (const auto& c : cases) {
    logKey().SetDword("Log", c.log);
    ProLogger::CProLogger logger;
    logger.initSettings();
    EXPECT_EQ(logger.logSetting(), c.log);
    EXPECT_EQ(logger.level(), c.level) << c.log;
  }
}

TEST(ProLoggerSettings, LogZeroWritesNothing) {
  resetLogSettings();
  logKey().SetDword("Log", 0);
  ProLogger::CProLogger logger;
  EXPECT_EQ(logger.open("off.log", "Off", nullptr), S_OK);
  EXPECT_FALSE(logger.isOpen());
  EXPECT_EQ(logger.logEvent(2, "nothing"), 0);
  struct stat st;
  EXPECT_NE(stat((logger.getLogFolder() + "off.log").c_str(), &st), 0);
  EXPECT_EQ(stat(logger.getLogFolder().c_str(), &st), 0);  // the folder still is created
}

TEST(ProLoggerSettings, PathGetsATrailingSlash) {
  resetLogSettings();
  const std::string folder = qm::RuntimePath("custom-logs");
  logKey().SetString("Path", folder);
  ProLogger::CProLogger logger;
  ASSERT_EQ(logger.open("c.log", "C", nullptr), S_OK);
  EXPECT_EQ(logger.getLogPath(), folder + "/c.log");
  struct stat st;
  EXPECT_EQ(stat((folder + "/c.log").c_str(), &st), 0);
}

TEST(ProLoggerSettings, EmptyPathFallsBackToTheDefault) {
  resetLogSettings();
  logKey().SetString("Path", "");
  ProLogger::CProLogger logger;
  logger.initSettings();
  EXPECT_EQ(logger.getLogFolder(), qm_root_log());
}

}  // namespace

namespace {

void anchorFunction() {}

TEST(ProLoggerHeader, ModuleGivesItsVersionLine) {
  resetLogSettings();
  ProLogger::CProLogger logger;
  ASSERT_EQ(logger.open("module.log", "Module", reinterpret_cast<const void*>(&anchorFunction)),
            S_OK);
  const auto lines = crlfLines(readFile(logger.getLogPath()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].find("/instance=0,"), std::string::npos) << lines[0];
  EXPECT_EQ(entryText(lines[1]).rfind("File Version: ", 0), 0u) << lines[1];
  char buffer[128];
  EXPECT_FALSE(
      logger.getModuleVersionInfo(reinterpret_cast<const void*>(0x10), buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer).rfind("Failed to get version information, error\t= 0x", 0), 0u);
}

}  // namespace
