/*
 * Drives the logger against real files, registry settings and folder permissions, and judges it by
 * reading back what it wrote. The usual path is to store settings, open a log, which reads them
 * and writes a header, add entries, then split the file at CRLF and compare the text behind each
 * line's prefix. The settings are shared through one registry key, so tests that open a log reset
 * it first. The format tests bypass the file and compare the formatter with vsnprintf. The last
 * fixture acts as a second user who plants links and files where the log should go, and checks
 * that their targets keep their content.
 */
#include "Common/foundation/ProLogger.h"

#include "Common/foundation/internal/log_format.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"
#include "platform/testing/other_user.h"
#include "platform/testing/stderr_capture.h"
#include "platform/testing/test_env.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Ends in a slash, as the logger reports its folder. It is computed at each call because the
// folder tests move the runtime root through the environment.
std::string qm_root_log() { return qm::RuntimePath("log") + "/"; }

// Back to the state of a fresh machine: no log settings stored.
void resetLogSettings() {
  // The key is opened, not created: without it there are no settings to remove. Failed deletions
  // are ignored, since a missing value is the state wanted.
  qm::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Log", KEY_ALL_ACCESS) ==
      ERROR_SUCCESS) {
    key.DeleteValue("Path");
    key.DeleteValue("Log");
  }
}

// The name lies in storage that getpwuid may reuse at its next call, so the caller has to copy it
// at once. An account without an entry gives an empty name.
const char* getpwuid_name() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

// A file that cannot be opened reads as empty text, so a missing log shows up in the callers as
// zero lines.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "a\r\nb\r\n" gives two lines, with no empty one at the end. Text behind the last CRLF counts as
// a line too, and a bare LF does not split, so it stays visible inside its line.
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
  // The first match ends the prefix, so a later ") | " in the logged text is kept. Lines without a
  // prefix, such as the second line of an entry, are returned whole.
  const std::size_t pos = line.find(") | ");
  return pos == std::string::npos ? line : line.substr(pos + 4);
}

// Gives each test a logger of its own, already open on unit.log with default settings. Tests look
// at their own entries through bodyLines, which leaves out the lines present after open.
class ProLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetLogSettings();
    logger.initSettings();
    ASSERT_EQ(logger.open("unit.log", "Unit Title", nullptr), S_OK);
    // S_OK does not prove that the log is open: open also returns it when logging is switched off.
    ASSERT_TRUE(logger.isOpen());
    // Counted from the file instead of assumed, so a change of the header's length does not
    // disturb the tests of the entries.
    headerLines = crlfLines(readFile(path())).size();
  }
  std::string path() { return logger.getLogPath(); }
  std::vector<std::string> bodyLines() {
    auto lines = crlfLines(readFile(path()));
    // The lower of the two counts keeps the erase in range when the file has fewer lines than it
    // had after open.
    lines.erase(lines.begin(),
                lines.begin() + static_cast<long>(std::min(headerLines, lines.size())));
    return lines;
  }

  ProLogger::CProLogger logger;
  std::size_t headerLines = 0;
};

// Type 2 gives 3, types 3 and 4 give 4, and everything else in the table gives 2, including the
// values -1 and 5 on either side of the range.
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
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // same form is used throughout these tests.
  EXPECT_EQ(entryText(lines[0]).rfind(">>>Unit Title (Build x64: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("), log start (module=0x"), std::string::npos) << lines[0];
  EXPECT_EQ(entryText(lines[1]).rfind("Operating environment: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(" Version: "), std::string::npos) << lines[1];
  EXPECT_EQ(entryText(lines[2]).rfind("Operating user: ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find("  Computer: "), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(" cpu_count="), std::string::npos) << lines[2];

  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  // The mask drops the file type bits. The owner may read and write, the group may read, others
  // get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_EQ(logger.close(), S_OK);
  // The second close finds nothing open and reports that. It must not add another end line, hence
  // the count of 4 below: three header lines and one end line.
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
    // Both rows write to the same file, so each counts from where it starts.
    const std::size_t before = bodyLines().size();
    EXPECT_EQ(logger.logEvent(0, "info %d", c.level), S_OK);
    EXPECT_EQ(logger.logEvent(1, "warning %d", c.level), S_OK);
    EXPECT_EQ(logger.logEvent(2, "error %d", c.level), S_OK);
    EXPECT_EQ(logger.logEventEx(0, 7, 1, "ex %d", c.level), S_OK);  // severity argument ignored
    // The hot paths' test (QM_LOG_DEBUG) agrees with what debug() writes.
    EXPECT_EQ(logger.debugEnabled(), c.debugWritten) << "level " << c.level;
    // S_FALSE is a success code, so a caller testing with SUCCEEDED cannot tell a skipped debug
    // line from a written one.
    EXPECT_EQ(logger.debug("debug %d", c.level), c.debugWritten ? S_OK : S_FALSE);
    // debugTrace leaves no line in this log at either level: the counts of 4 and 5 below cover the
    // four events and the one debug line.
    EXPECT_EQ(logger.debugTrace("trace %d", c.level), 0);
    const auto lines = bodyLines();
    ASSERT_EQ(lines.size() - before, c.debugWritten ? 5u : 4u) << "level " << c.level;
    EXPECT_EQ(entryText(lines[before]), "info " + std::to_string(c.level));
    // The fourth line of the row comes from logEventEx, after info, warning and error.
    EXPECT_EQ(entryText(lines[before + 3]), "ex " + std::to_string(c.level));
  }
}

// Formatting must happen exactly once. Were the finished text used as a format again, the "%s" and
// "%n" in the URL would read and write through arguments that do not exist.
TEST_F(ProLoggerTest, LoggedTextIsWrittenCharacterForCharacter) {
  const std::string url = "/a%20b?q=%s%d%n%x%%&p=100%";
  logger.logEvent(0, "%s", url.c_str());
  logger.logEvent(2, "request %s failed", url.c_str());
  const auto lines = bodyLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(entryText(lines[0]), url);
  EXPECT_EQ(entryText(lines[1]), "request " + url + " failed");
}

// A line feed in the format is written as CRLF, which makes two lines of the first entry, the
// second without a prefix. The limit kMaxText applies to the entry's text; the prefix does not
// count towards it.
TEST_F(ProLoggerTest, LinesEndInCrLfAndLongTextsAreCut) {
  logger.logEvent(0, "two\nlines");
  logger.logEvent(0, "%s", std::string(5000, 'x').c_str());
  const std::string text = readFile(path());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      // The file begins with a header line, so a line feed is not its first byte and i - 1 stays
      // in range.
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
  // addEvent takes a va_list, which needs a variadic function around it; the lambda serves as one.
  auto add = [this](const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The last argument drops date and time, so the line starts with the user name while the
    // process number and the separator stay.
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

// Writes until the file shrinks, which is the sign of a restart, then expects the entry that
// caused it to be the one line there. The header is not written again after a restart.
TEST_F(ProLoggerTest, RestartsPastTheSizeLimitWithThatLineFirst) {
  logger.setSizeLimit(600);
  for (int i = 0; i < 5; ++i) logger.logEvent(0, "filler line %d", i);
  std::uint64_t size = readFile(path()).size();
  ASSERT_LE(size, 600u);
  int i = 100;
  // The size before each entry is compared with the size after it. When the loop ends, i is the
  // number of the entry that started the new file.
  while (readFile(path()).size() >= size) {
    size = readFile(path()).size();
    logger.logEvent(0, "entry %d", ++i);
    // Bounds the loop in case the limit has no effect. Up to there the numbers have three digits,
    // so the entries are of equal length.
    ASSERT_LT(i, 200) << "the file never restarted";
  }
  // Reads the whole file instead of using bodyLines, which would drop this single line as part of
  // the header.
  const auto lines = crlfLines(readFile(path()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(entryText(lines[0]), "entry " + std::to_string(i));
}

// Each thread repeats its own letter behind its number, so thread 2 writes "2 " and a hundred
// times 'c'. A mixed line would have the wrong length or a foreign letter, and a lost one would
// break the total of 4 * 200 = 800. The order between threads is not checked.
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
    // Digit, space and 100 letters make 102.
    ASSERT_EQ(text.size(), 102u) << line;
    EXPECT_EQ(text.substr(2), std::string(100, static_cast<char>('a' + (text[0] - '0')))) << line;
  }
}

// A logger holds one log at a time. The second open is refused with E_UNEXPECTED, which is the
// 0x8000ffff in the line, and that line goes to the first log, which stays open under its old
// path.
TEST_F(ProLoggerTest, SecondOpenFailsAndLogsTheCheck) {
  EXPECT_EQ(logger.open("other.log", "Other", nullptr), E_UNEXPECTED);
  const auto lines = bodyLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(entryText(lines[0]).rfind("check_NE_error: return hr=0x8000ffff, file ", 0), 0u)
      << lines[0];
  EXPECT_EQ(logger.getLogPath(), qm_root_log() + "unit.log");
}

// The null text is refused with E_POINTER and logged as a failed check. The other call writes both
// texts as lines without a prefix: "%s" is plain text there, and the UTF-16 character U+00E9
// becomes the UTF-8 bytes C3 A9.
TEST_F(ProLoggerTest, DebugDump) {
  EXPECT_EQ(logger.debugDump(nullptr, u"x"), E_POINTER);
  EXPECT_EQ(logger.debugDump("narrow %s", u"wide \u00e9"), S_OK);
  const auto lines = bodyLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(entryText(lines[0]).rfind("check_NE_error: return hr=0x80004003", 0), 0u);
  EXPECT_EQ(lines[1], "narrow %s");
  EXPECT_EQ(lines[2], "wide \xc3\xa9");
}

// Logging before open must not fail or create anything, so code may log without asking first.
// Level 1 would let debug text through, yet debugEnabled stays false until a log is open.
TEST(ProLoggerClosed, CallsOnAClosedLogDoNothing) {
  ProLogger::CProLogger logger;
  EXPECT_EQ(logger.close(), E_UNEXPECTED);
  EXPECT_EQ(logger.logEvent(2, "nothing"), 0);
  EXPECT_EQ(logger.debug("nothing"), 0);
  logger.setLevel(1);
  EXPECT_FALSE(logger.debugEnabled());
  // Before open the path is the bare folder: the dump cannot be written.
  EXPECT_EQ(logger.debugDump("a", u"b"), S_OK);
  struct stat st;
  ASSERT_EQ(stat(logger.getLogPath().c_str(), &st), 0);
  // The path still names a folder, so the dump did not put a file in its place, although it
  // returned S_OK.
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(ProLoggerEntry, ScopeTraceWritesStartAndEnd) {
  { ProLogger::Entry e("Scope", "text %s"); }
  // The braces above have ended the scope object by now, and its destructor is what writes the END
  // line. The text is not used as a format, so "%s" appears literally.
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

// Must name the same key that resetLogSettings clears, or values set here would leak into later
// tests.
const char* const kLogKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Log";

// Create also opens a key that exists already. The check is non-fatal because gtest's fatal ones
// work only in functions that return void.
qm::registry::RegKey logKey() {
  qm::registry::RegKey key;
  EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, kLogKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
  return key;
}

// With no values stored, initSettings takes the defaults and also writes them to the registry, so
// both the logger and the key are checked. It makes the folder too, without a log being opened.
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

// The value 1 gives level 2 and anything greater gives level 1. 0xFFFFFFFF shows that the value is
// compared unsigned: read as -1 it would not be above 1.
TEST(ProLoggerSettings, LogValueSetsTheLevel) {
  resetLogSettings();
  const struct {
    DWORD log;
    int level;
  } cases[] = {{1, 2}, {2, 1}, {7, 1}, {0xFFFFFFFFu, 1}};
  for (const auto& c : cases) {
    logKey().SetDword("Log", c.log);
    // A new logger for each row, built after the value is stored, because initSettings is what
    // reads it.
    ProLogger::CProLogger logger;
    logger.initSettings();
    EXPECT_EQ(logger.logSetting(), c.log);
    EXPECT_EQ(logger.level(), c.level) << c.log;
  }
}

// Switched off is not an error: open returns S_OK and later calls return 0, so isOpen is the way
// to tell. No file appears.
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
  // The folder was stored without a slash; without the added one the log would become
  // "custom-logsc.log" beside the folder.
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

// Its address lies within this test program, which makes the program the module whose version is
// looked up.
void anchorFunction() {}

TEST(ProLoggerHeader, ModuleGivesItsVersionLine) {
  resetLogSettings();
  ProLogger::CProLogger logger;
  ASSERT_EQ(logger.open("module.log", "Module", reinterpret_cast<const void*>(&anchorFunction)),
            S_OK);
  const auto lines = crlfLines(readFile(logger.getLogPath()));
  // One more than without a module: the version line comes second, before the operating system and
  // the user.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].find("/instance=0,"), std::string::npos) << lines[0];
  EXPECT_EQ(entryText(lines[1]).rfind("File Version: ", 0), 0u) << lines[1];
  char buffer[128];
  // The address 0x10 belongs to no loaded module. The call returns false but still fills the
  // buffer, so the header has a line to show in this case as well.
  EXPECT_FALSE(
      logger.getModuleVersionInfo(reinterpret_cast<const void*>(0x10), buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer).rfind("Failed to get version information, error\t= 0x", 0), 0u);
}

}  // namespace

// ---- line breaks in arguments ----------------------------------------------

namespace {

// The attribute has the compiler check the arguments: the format is argument 1 and its values
// start at argument 2.
std::string formatted(const char* format, ...) QM_PRINTF_FORMAT(1, 2);
std::string formatted(const char* format, ...) {
  // One byte more than the longest text, for the terminator. The reference helper below uses the
  // same size, so both cut at the same length.
  char out[ProLogger::CProLogger::kMaxText + 1];
  va_list args;
  va_start(args, format);
  ProLogger::internal::FormatEntryText(out, sizeof out, format, args);
  va_end(args);
  return out;
}

std::string printed(const char* format, ...) QM_PRINTF_FORMAT(1, 2);
// The reference: the same arguments through the C library's own formatter.
std::string printed(const char* format, ...) {
  char out[ProLogger::CProLogger::kMaxText + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(out, sizeof out, format, args);
  va_end(args);
  return out;
}

// Without line breaks in the arguments the text is exactly vsnprintf's.
TEST(ProLoggerFormat, SameAsPrintfForEveryConversion) {
  const long long big = -1234567890123LL;
  const std::string huge(3000, 'h');
  // The formatter must fetch each argument with the right type, or the ones after it shift. The
  // rows cover the cases where that is easy to miss: length modifiers, widths taken from the
  // arguments by "*", and narrowing, where "%hhd" turns 300 into 44 and "%hd" turns 70000 into
  // 4464. Percent signs inside a string argument must come out unchanged.
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {formatted("%d|%5d|%-5d|%05d|%+d|% d", -7, 42, 42, 42, 42, 42),
       printed("%d|%5d|%-5d|%05d|%+d|% d", -7, 42, 42, 42, 42, 42)},
      {formatted("%u %x %X %#x %#x %o %#o", 7u, 255u, 255u, 0u, 0x80004005u, 8u, 8u),
       printed("%u %x %X %#x %#x %o %#o", 7u, 255u, 255u, 0u, 0x80004005u, 8u, 8u)},
      {formatted("%ld %lld %zu %hhd %hd %jd", -5L, big, std::size_t{9}, 300, 70000,
                 static_cast<intmax_t>(big)),
       printed("%ld %lld %zu %hhd %hd %jd", -5L, big, std::size_t{9}, 300, 70000,
               static_cast<intmax_t>(big))},
      {formatted("[%s] [%10s] [%-10s] [%.3s] [%*s] [%-*.*s]", "abc", "abc", "abc", "abcdef", 6,
                 "ab", 6, 2, "abcdef"),
       printed("[%s] [%10s] [%-10s] [%.3s] [%*s] [%-*.*s]", "abc", "abc", "abc", "abcdef", 6, "ab",
               6, 2, "abcdef")},
      {formatted("%c%c %% 100%% %p %.2f %e", 'o', 'k', static_cast<const void*>(&big), 3.14159,
                 1e10),
       printed("%c%c %% 100%% %p %.2f %e", 'o', 'k', static_cast<const void*>(&big), 3.14159,
               1e10)},
      {formatted("%s", huge.c_str()), printed("%s", huge.c_str())},
      {formatted("%s %s", "%s%d%n", "100%"), "%s%d%n 100%"},
      {formatted("no conversions"), "no conversions"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A line break inside an argument is written as "\r" or "\n"; the format's
// own line breaks stay, and a cut never splits an escape.
TEST(ProLoggerFormat, LineBreaksOfArgumentsAreEscaped) {
  EXPECT_EQ(formatted("a %s b", "x\r\ny"), "a x\\r\\ny b");
  // Padding is worked out before escaping: "%5s" of one line feed gives four spaces, and the
  // escape then makes two characters of the last one.
  EXPECT_EQ(formatted("%c|%c|%5s", '\n', '\r', "\n"), "\\n|\\r|    \\n");
  EXPECT_EQ(formatted("line one\r\nline %s\n", "two"), "line one\r\nline two\n");
  // Escaped, 2000 line feeds need 4000 characters, more than the text may hold.
  const std::string breaks(2000, '\n');
  const std::string out = formatted("x%s", breaks.c_str());
  // After the 'x' only whole pairs fit, so the division rounds down. With a limit of 10 the result
  // would be 1 + 2 * (9 / 2) = 9 characters, leaving one unused.
  EXPECT_EQ(out.size(), 1 + 2 * ((ProLogger::CProLogger::kMaxText - 1) / 2));
  EXPECT_EQ(out.substr(out.size() - 2), "\\n");
}

TEST_F(ProLoggerTest, RequestTextCannotForgeALine) {
  // Unescaped, the line break would start a new line in the log, and the text after it looks just
  // like a real prefix and end line.
  const char* forged = "/a\r\n12/13/2026, 10:00:00 | root (0x1) | >>>forged, log end";
  logger.logEvent(2, "request %s failed", forged);
  logger.logEvent(0, "own\nline %s", "x\ny");
  const auto lines = bodyLines();
  // One line for the request and two for the second entry, whose format has a line break of its
  // own. The break in its argument adds none.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(entryText(lines[0]),
            "request /a\\r\\n12/13/2026, 10:00:00 | root (0x1) | >>>forged, log end failed");
  EXPECT_EQ(entryText(lines[1]), "own");
  EXPECT_EQ(lines[2], "line x\\ny");
}

}  // namespace

// ---- where lines may go ----------------------------------------------------

namespace {

using qm::testing::kNobody;
using qm::testing::RunAsNobody;
using qm::testing::ScopedEnv;

std::string slurp(const std::string& path) { return readFile(path); }

// lstat looks at the name itself, so a link counts as existing even when its target is missing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A runtime root of its own below a folder others may pass through, with
// "nogroup" as the system's group, so that "nobody" (gid nogroup) is a member
// of the group, as the web server's account is. The victims stand for files
// and folders of the machine that the log must never touch.
class ProLoggerFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test's body from running at all.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (::getgrnam("nogroup") == nullptr) GTEST_SKIP() << "no group nogroup";
    ::chmod(qm::testing::TestRoot().c_str(), 0711);
    base = qm::testing::TestRoot() + "/folders";
    // Fails if the folder exists, so each test needs a test root without one. The mode given to
    // mkdir is reduced by the umask, which is why chmod sets it again.
    ASSERT_EQ(::mkdir(base.c_str(), 0711), 0);
    ::chmod(base.c_str(), 0711);
    // Set before the first use of the runtime paths, which are then below this test's folder. The
    // optionals let the objects be made here and live as long as the fixture.
    m_root.emplace("QUILLMARCH_ROOT", base + "/root");
    m_group.emplace("QUILLMARCH_GROUP", "nogroup");
    outside = base + "/outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(outside.c_str(), 01777), 0);  // like /tmp
    victim = base + "/victim.conf";
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before a test starts.
    std::ofstream(victim) << "kept\n";
    victimDir = base + "/victim.d";
    ASSERT_EQ(::mkdir(victimDir.c_str(), 0755), 0);
    resetLogSettings();
  }
  std::string logFolder() { return qm::RuntimePath("log"); }
  // Checks both ways a planted link could be followed: log text in the file, or a new log file in
  // the folder.
  void expectVictimsUntouched() {
    EXPECT_EQ(slurp(victim), "kept\n");
    EXPECT_FALSE(exists(victimDir + "/unit.log"));
  }

  std::optional<ScopedEnv> m_root;
  std::optional<ScopedEnv> m_group;
  std::string base, outside, victim, victimDir;
};

// What a member of the group can leave under the log file's name: a link to
// a file of root's, a hard link to one (made here by root: the kernel stops
// others), a FIFO, a plain file of its own (root would write its log where
// the member reads and resizes it). Open refuses each and says so, on stderr with the file's
// path and where this run's lines go instead (syslog); nothing reaches the
// victim.
TEST_F(ProLoggerFolders, LinkOrOtherFileInPlaceOfTheLogFileIsRefused) {
  {
    ProLogger::CProLogger first;  // makes the folders
    // Makes the folder without creating unit.log, so the name is free for the cases below.
    first.initSettings();
  }
  const std::string file = logFolder() + "/unit.log";
  const struct {
    const char* what;
    // Returns 0 on success, so the result can be checked alike whether it runs here or as the
    // other user.
    std::function<int()> plant;
  } cases[] = {
      {"symbolic link", [&] { return ::symlink(victim.c_str(), file.c_str()); }},
      {"hard link", [&] { return ::link(victim.c_str(), file.c_str()); }},
      {"fifo", [&] { return ::mkfifo(file.c_str(), 0666); }},
      {"a file of its own",
       [&] {
         const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0660);
         return fd >= 0 ? ::close(fd) : 1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool asMember = std::string(c.what) != "hard link";
    ASSERT_EQ(asMember ? RunAsNobody(c.plant) : c.plant(), 0);
    ProLogger::CProLogger logger;
    // Must start before open, which is where the refusal is reported.
    qm::testing::StderrCapture said;
    EXPECT_TRUE(FAILED(logger.open("unit.log", "Unit", nullptr)));
    EXPECT_TRUE(logger.toSyslog());
    // The failed open leaves a usable logger: the entry is accepted and goes to syslog.
    EXPECT_EQ(logger.logEvent(2, "%s", "request text"), S_OK);
    EXPECT_NE(said.Text().find(file + " cannot be written"), std::string::npos) << said.Text();
    EXPECT_NE(said.Text().find("this run's log goes to syslog"), std::string::npos) << said.Text();
    expectVictimsUntouched();
    // Removes the planted name, not what it links to, and frees it for the next case. It also
    // shows that the logger did not delete the file itself.
    ASSERT_EQ(::unlink(file.c_str()), 0);
  }

  // Swapped in after the log was opened: the lines go to syslog, not to the
  // victim, and that is said once.
  ProLogger::CProLogger logger;
  // With the planted names gone, open creates a file of its own and syslog is not used.
  ASSERT_EQ(logger.open("unit.log", "Unit", nullptr), S_OK);
  EXPECT_FALSE(logger.toSyslog());
  // Members of the group may write in the log folder, so the other user can remove root's file
  // there and put a link under the same name.
  ASSERT_EQ(
      RunAsNobody([&] {
        return ::unlink(file.c_str()) == 0 && ::symlink(victim.c_str(), file.c_str()) == 0 ? 0 : 1;
      }),
      0);
  qm::testing::StderrCapture said;
  // The swap is noticed when the entry is written, not just at open, and the call still succeeds
  // because the line has another place to go.
  EXPECT_EQ(logger.logEvent(2, "%s", "request text"), S_OK);
  EXPECT_EQ(logger.logEvent(2, "%s", "more text"), S_OK);
  EXPECT_TRUE(logger.toSyslog());
  const std::string text = said.Text();
  const std::size_t said_at = text.find("this run's log goes to syslog");
  EXPECT_NE(said_at, std::string::npos) << text;
  // Searches on behind the first message; the second entry must not repeat it.
  EXPECT_EQ(text.find("this run's log goes to syslog", said_at + 1), std::string::npos) << text;
  expectVictimsUntouched();
}

// The runtime root is root's alone, so a member of the group cannot rename
// log/ away; were log/ swapped for a link all the same (by its owner, or
// where an earlier layout let the group write the root), the next line and
// the next open are refused.
TEST_F(ProLoggerFolders, LogFolderSwappedForALinkIsRefused) {
  ProLogger::CProLogger logger;
  ASSERT_EQ(logger.open("unit.log", "Unit", nullptr), S_OK);
  const std::string folder = logFolder();
  EXPECT_EQ(
      RunAsNobody([&] {
        // The refusal must be for lack of permission. A rename that failed for another reason
        // would prove nothing about the root's mode.
        return ::rename(folder.c_str(), (folder + ".old").c_str()) != 0 && errno == EACCES ? 0 : 1;
      }),
      0);
  // Done as root, since the other user has just been shown unable to do it.
  ASSERT_EQ(::rename(folder.c_str(), (folder + ".old").c_str()), 0);
  ASSERT_EQ(::symlink(victimDir.c_str(), folder.c_str()), 0);
  EXPECT_EQ(logger.logEvent(2, "%s", "request text"), S_OK);
  expectVictimsUntouched();

  ProLogger::CProLogger later;
  // A new open through the link fails outright, where the running logger above still returned S_OK
  // for its entry.
  EXPECT_EQ(later.open("unit.log", "Unit", nullptr), E_ACCESSDENIED);
  expectVictimsUntouched();
}

// A configured folder that someone else controls gives way to the default
// folder, and the log's first lines say why.
TEST_F(ProLoggerFolders, ConfiguredFolderThatOthersControlIsNotUsed) {
  // Lies directly in the runtime root, unlike the other bad folders, to show that being below the
  // root is not enough for a folder to be accepted.
  const std::string planted = qm::RuntimePath("planted");
  {
    ProLogger::CProLogger first;  // makes the folders
    first.initSettings();
  }
  // Puts a link under the log's name into the folder, so using the folder by mistake would show as
  // a changed victim.
  const auto plantLink = [&](const std::string& folder) {
    return ::symlink(victim.c_str(), (folder + "/unit.log").c_str());
  };
  // The refused rows differ in one trait each: owner, write access for others, write access for
  // the group, or being a link. In the last row nobody makes the folder, so the logger has to
  // create "custom" and "logs" itself.
  const struct {
    std::string folder;
    std::function<void()> setUp;
    const char* reason;  // empty: the folder is used
  } cases[] = {
      {outside + "/theirs",
       [&] {
         ASSERT_EQ(RunAsNobody([&] {
                     return ::mkdir((outside + "/theirs").c_str(), 0755) == 0
                                ? plantLink(outside + "/theirs")
                                : 1;
                   }),
                   0);
       },
       "belongs to user 65534"},
      {outside + "/open",
       [&] {
         ASSERT_EQ(::mkdir((outside + "/open").c_str(), 0755), 0);
         // The umask would take write access away from a plain mkdir, so the mode is set
         // separately.
         ASSERT_EQ(::chmod((outside + "/open").c_str(), 0777), 0);
         ASSERT_EQ(RunAsNobody([&] { return plantLink(outside + "/open"); }), 0);
       },
       "is writable by others"},
      {outside + "/shared",
       [&] {
         ASSERT_EQ(::mkdir((outside + "/shared").c_str(), 0755), 0);
         // Root stays the owner and others get no access, so the group's write access is the one
         // reason left to refuse this folder.
         ASSERT_EQ(::chown((outside + "/shared").c_str(), 0, qm::testing::kNoGroup), 0);
         ASSERT_EQ(::chmod((outside + "/shared").c_str(), 0770), 0);
         ASSERT_EQ(RunAsNobody([&] { return plantLink(outside + "/shared"); }), 0);
       },
       "is writable by its group"},
      {outside + "/linked",
       [&] { ASSERT_EQ(::symlink(victimDir.c_str(), (outside + "/linked").c_str()), 0); },
       "is a link"},
      {planted,
       [&] {
         // Made while an earlier layout let the group write the runtime root.
         ASSERT_EQ(::chmod(qm::RuntimeRoot().c_str(), 03770), 0);
         ASSERT_EQ(RunAsNobody([&] {
                     return ::mkdir(planted.c_str(), 0750) == 0 ? plantLink(planted) : 1;
                   }),
                   0);
         // Closes the root again before the log is opened, so what counts against the folder is
         // its owner and not the mode of its parent.
         ASSERT_EQ(::chmod(qm::RuntimeRoot().c_str(), 02751), 0);
       },
       "belongs to user 65534"},
      {outside + "/fine", [&] { ASSERT_EQ(::mkdir((outside + "/fine").c_str(), 0755), 0); }, ""},
      {qm::RuntimePath("custom/logs"), [] {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    c.setUp();
    logKey().SetString("Path", c.folder);
    ProLogger::CProLogger logger;
    // A refused folder does not fail the open, since the log moves to the default folder.
    ASSERT_EQ(logger.open("unit.log", "Unit", nullptr), S_OK);
    expectVictimsUntouched();
    const auto lines = crlfLines(readFile(logger.getLogPath()));
    if (*c.reason == '\0') {
      EXPECT_EQ(logger.getLogFolder(), c.folder + "/");
      EXPECT_EQ(lines.size(), 3u);
      continue;
    }
    EXPECT_EQ(logger.getLogFolder(), qm_root_log());
    // Three header lines and the explanation, which is why it is read at index 3.
    ASSERT_EQ(lines.size(), 4u);
    // The folder appears twice: as the logger keeps it, with a slash, and without one as the thing
    // that was checked.
    EXPECT_EQ(entryText(lines[3]), "The log folder " + c.folder + "/ is not used: the folder " +
                                       c.folder + " " + c.reason + "; the log is written to " +
                                       qm_root_log());
    // Refused rows share the default folder, so the log is closed and removed to give the next row
    // a file with its own lines alone.
    logger.close();
    ::unlink(logger.getLogPath().c_str());
  }
}

}  // namespace
