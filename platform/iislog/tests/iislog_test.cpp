/*
 * Checks the log reader and the Apache configuration readers against small files written into a
 * temporary folder, and one line parser and the binding splitter on plain strings. Log tests write
 * a file, run it through a fresh reader until it gives no more records, then compare the rows and
 * the format the reader settled on. Expected times are built by two helpers, one starting from UTC
 * and one from local time, so the checks do not depend on the machine's time zone. The
 * configuration tests rewrite the same file names between checks, so the order of writes and reads
 * within them matters.
 */
#include "platform/iislog/iislog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

using qm::iislog::LogFileReader;
using qm::iislog::LogFormat;
using qm::iislog::LogRecord;

// mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
// and the result is a new folder with a unique name.
std::string TempFolder() {
  std::string t = (std::getenv("QUILLMARCH_ROOT") ? std::getenv("QUILLMARCH_ROOT") : "/tmp");
  t += "/iislogXXXXXX";
  return mkdtemp(t.data());
}

// Binary mode keeps "\r\n" and "\n" exactly as given. The stream is a temporary that closes at the
// end of its statement, so the text is on disk before the path is returned. An existing file is
// replaced, which the Apache tests rely on; the folder must already exist.
std::string WriteFile(const std::string& folder, const std::string& name, const std::string& text) {
  const std::string path = folder + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// timegm reads the fields as UTC, and the result is then turned into a local DATE, the form the
// reader gives. The tm structure counts years from 1900 and months from 0, hence the two
// subtractions.
DATE Utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return qm::TimeToLocalDate(timegm(&tm));
}

// Takes the fields as local time already, with no zone conversion, for the format that logs local
// times.
DATE Local(int y, int mo, int d, int h, int mi, int s) {
  // The first 0 fills the day of the week, which SYSTEMTIME places between month and day; the last
  // is the milliseconds.
  SYSTEMTIME st{static_cast<WORD>(y), static_cast<WORD>(mo), 0, static_cast<WORD>(d),
                static_cast<WORD>(h), static_cast<WORD>(mi), static_cast<WORD>(s), 0};
  DATE out = 0;
  SystemTimeToVariantTime(&st, &out);
  return out;
}

// One record is reused for every read, so a value left over from an earlier line would show up in
// the tests that expect an absent field. The open check is an EXPECT because ASSERT macros cannot
// be used in a function that returns a value.
std::vector<LogRecord> ReadAll(const std::string& path, LogFormat* format = nullptr) {
  LogFileReader reader;
  EXPECT_TRUE(reader.Open(path)) << path;
  std::vector<LogRecord> out;
  LogRecord r;
  while (reader.ReadLogRecord(r)) out.push_back(r);
  // Asked only after the loop, because the format is unknown until a line has been read.
  if (format) *format = reader.Format();
  return out;
}

// The framework builds a new fixture object for each test, so each one gets its own folder and
// file names may repeat between tests.
class IISLogFiles : public ::testing::Test {
 protected:
  void SetUp() override { folder = TempFolder(); }
  std::string folder;
};

TEST_F(IISLogFiles, W3CFieldsRebindMidFileAndDashIsAbsent) {
  // The line of plain words has 8 fields against the 14 columns in force there. It must stay above
  // the second "#Fields:", which names exactly 8 columns, or its field count would fit.
  const std::string path = WriteFile(folder, "u_ex1.log",
      "#Software: Web Server 7.5\r\n"
      "#Version: 1.0\r\n"
      "#Date: 2026-03-01 10:00:00\r\n"
      "#Fields: date time s-ip cs-method cs-uri-stem cs-uri-query s-port cs-username c-ip "
      "cs(User-Agent) sc-status sc-substatus sc-win32-status time-taken\r\n"
      "2026-03-01 10:00:01 10.0.0.5 GET /a+b/index.htm q=1+2 80 DOM\\some+user 192.168.1.7 "
      "Mozilla/5.0+(X11) 200 0 0 15\r\n"
      "2026-03-01 10:00:02 10.0.0.5 POST /login.asp - 80 - ::1 - 302 0 64 7\r\n"
      "\r\n"
      "this line has the wrong number of fields\r\n"
      "#Fields: date time c-ip cs-method cs-uri-stem sc-status sc-bytes cs-bytes\r\n"
      "2026-03-01 11:30:00 10.1.1.1 HEAD /x.gif 404 1234 99\r\n"
      "2026-03-01 11:30:00 10.1.1.1 - /nomethod 200 - -\r\n");
  LogFormat format;
  const std::vector<LogRecord> rows = ReadAll(path, &format);
  EXPECT_EQ(format, LogFormat::kW3C);
  // Two rows come from the first column list and two from the second; the directives, the blank
  // line and the 8-word line give none. ASSERT stops the test here, since the checks below index
  // into the rows.
  ASSERT_EQ(rows.size(), 4u);

  EXPECT_DOUBLE_EQ(*rows[0].DateTime, Utc(2026, 3, 1, 10, 0, 1));
  EXPECT_EQ(*rows[0].ServerIP, "10.0.0.5");
  EXPECT_EQ(*rows[0].Method, "GET");
  EXPECT_EQ(*rows[0].URIStem, "/a b/index.htm");
  EXPECT_EQ(*rows[0].URIQuery, "q=1+2");  // the query keeps its own encoding
  EXPECT_EQ(*rows[0].UserName, "DOM\\some user");
  EXPECT_EQ(*rows[0].ClientIP, "192.168.1.7");
  EXPECT_EQ(*rows[0].ProtocolStatus, 200);
  EXPECT_EQ(*rows[0].Win32Status, 0);
  EXPECT_EQ(*rows[0].TimeTaken, 15);
  // Absent because the first column list has no sc-bytes, not because of a "-" in the line.
  EXPECT_FALSE(rows[0].BytesSent);

  EXPECT_FALSE(rows[1].URIQuery);
  EXPECT_FALSE(rows[1].UserName);
  EXPECT_EQ(*rows[1].ClientIP, "::1");
  EXPECT_EQ(*rows[1].Win32Status, 64);

  // After the second #Fields: the new columns, and no server address.
  EXPECT_DOUBLE_EQ(*rows[2].DateTime, Utc(2026, 3, 1, 11, 30, 0));
  EXPECT_EQ(*rows[2].ClientIP, "10.1.1.1");
  EXPECT_EQ(*rows[2].Method, "HEAD");
  // sc-bytes counts what the server sent and cs-bytes what it received, so 1234 and 99 would
  // change places if the prefixes were confused.
  EXPECT_EQ(*rows[2].BytesSent, 1234);
  EXPECT_EQ(*rows[2].BytesReceived, 99);
  EXPECT_FALSE(rows[2].ServerIP);
  EXPECT_FALSE(rows[2].TimeTaken);

  // A "-" in the method column empties that field only; the line still counts as a request.
  EXPECT_FALSE(rows[3].Method);
  EXPECT_FALSE(rows[3].BytesSent);
}

// A missing date column leaves the time absent but keeps the record. The lines here end in a bare
// "\n", unlike the "\r\n" of the test above.
TEST_F(IISLogFiles, W3CWithoutTimeColumnHasNoTime) {
  const std::string path = WriteFile(folder, "a.log",
      "#Fields: c-ip cs-method cs-uri-stem\n1.2.3.4 GET /\n");
  const std::vector<LogRecord> rows = ReadAll(path);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].DateTime);
  EXPECT_EQ(*rows[0].URIStem, "/");
}

TEST_F(IISLogFiles, IISFormatLocalTimesAndTrailingComma) {
  // Two of the four lines must be dropped: one has too few columns, and the other is complete but
  // dated 31 February. An impossible date costs the whole line here, while a W3C file without date
  // columns keeps its records.
  const std::string path = WriteFile(folder, "in01.log",
      "192.168.114.201, -, 03/20/01, 7:55:20, W3SVC2, SERVER, 172.21.13.45, 4502, 163, 3223, 200, 0, "
      "GET, /DeptLogo.gif, -,\r\n"
      "172.16.255.255, anonymous, 03/20/01, 23:58:11, MSFTPSVC, SERVER, 172.16.255.255, 60, 275, 0, "
      "0, 0, PUT, /Apps/x.htm, a=1&b=2,\r\n"
      "no, commas, enough,\r\n"
      "10.0.0.1, -, 02/31/01, 1:00:00, W3SVC1, S, 10.0.0.2, 1, 1, 1, 200, 0, GET, /bad-date, -,\r\n");
  LogFormat format;
  const std::vector<LogRecord> rows = ReadAll(path, &format);
  EXPECT_EQ(format, LogFormat::kIIS);
  ASSERT_EQ(rows.size(), 2u);
  // The date column is month first with a two-digit year, so 03/20/01 is 20 March 2001, and
  // 7:55:20 shows that the hour may have one digit.
  EXPECT_DOUBLE_EQ(*rows[0].DateTime, Local(2001, 3, 20, 7, 55, 20));
  EXPECT_EQ(*rows[0].ClientIP, "192.168.114.201");
  EXPECT_FALSE(rows[0].UserName);
  EXPECT_EQ(*rows[0].ServerIP, "172.21.13.45");
  EXPECT_EQ(*rows[0].TimeTaken, 4502);
  EXPECT_EQ(*rows[0].BytesReceived, 163);
  EXPECT_EQ(*rows[0].BytesSent, 3223);
  EXPECT_EQ(*rows[0].ProtocolStatus, 200);
  EXPECT_EQ(*rows[0].Method, "GET");
  EXPECT_EQ(*rows[0].URIStem, "/DeptLogo.gif");
  EXPECT_FALSE(rows[0].URIQuery);
  EXPECT_EQ(*rows[1].UserName, "anonymous");
  EXPECT_EQ(*rows[1].URIQuery, "a=1&b=2");
}

struct NcsaCase {
  const char* name;
  const char* line;
  LogFormat format;
  bool request;
  const char* client;
  const char* method;
  const char* stem;
  const char* query;
  int status;
  int bytes;  // -1 absent
};

// The test framework finds this by argument lookup and prints the case's name in messages in place
// of the structure's raw bytes.
void PrintTo(const NcsaCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter access, so the fixture base can supply the test class
// and its folder.
class NcsaLines : public IISLogFiles, public ::testing::WithParamInterface<NcsaCase> {};

TEST_P(NcsaLines, Fields) {
  const NcsaCase& c = GetParam();
  const std::string path = WriteFile(folder, "access.log", std::string(c.line) + "\n");
  LogFormat format;
  const std::vector<LogRecord> rows = ReadAll(path, &format);
  // Checked before the early return, so a rejected line must also leave the format unknown.
  EXPECT_EQ(format, c.format);
  ASSERT_EQ(rows.size(), c.request ? 1u : 0u);
  if (!c.request) return;
  const LogRecord& r = rows[0];
  EXPECT_EQ(r.ClientIP.value_or("<none>"), c.client);
  EXPECT_EQ(r.Method.value_or("<none>"), c.method);
  EXPECT_EQ(r.URIStem.value_or("<none>"), c.stem);
  EXPECT_EQ(r.URIQuery.value_or("<none>"), c.query);
  EXPECT_EQ(r.ProtocolStatus.value_or(-1), c.status);
  EXPECT_EQ(r.BytesSent.value_or(-1), c.bytes);
  // These formats carry no server address, and the leading "vhost:port" of the vhost form must not
  // be taken for one.
  EXPECT_FALSE(r.ServerIP);
}

// The cases fix some edges: "-" for bytes is absent, not 0; "%27" stays undecoded; an escaped
// quote does not end the request and keeps its backslash. A request of "-" still gives a record
// with its status of 408, whereas a bad month or a cut-off request gives none.
INSTANTIATE_TEST_SUITE_P(
    Formats, NcsaLines,
    ::testing::Values(
        NcsaCase{"common", "127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET /apache_pb.gif HTTP/1.0\" 200 2326",
                 LogFormat::kNCSA, true, "127.0.0.1", "GET", "/apache_pb.gif", "<none>", 200, 2326},
        NcsaCase{"combined",
                 "10.0.0.9 - - [01/Mar/2026:10:00:00 +0100] \"POST /a/b.php?x=1&y=%27 HTTP/1.1\" 500 - "
                 "\"http://ref/\" \"Mozilla/5.0 (X11)\"",
                 LogFormat::kNCSA, true, "10.0.0.9", "POST", "/a/b.php", "x=1&y=%27", 500, -1},
        NcsaCase{"vhost_combined",
                 "www.example.test:80 ::1 - - [01/Mar/2026:10:00:00 +0000] \"GET /?q HTTP/1.1\" 200 10 \"-\" \"curl\"",
                 LogFormat::kApacheVhostCombined, true, "::1", "GET", "/", "q", 200, 10},
        NcsaCase{"escaped quote in request",
                 "1.1.1.1 - - [01/Mar/2026:10:00:00 +0000] \"GET /a\\\"b HTTP/1.1\" 400 0",
                 LogFormat::kNCSA, true, "1.1.1.1", "GET", "/a\\\"b", "<none>", 400, 0},
        NcsaCase{"missing method", "1.1.1.1 - - [01/Mar/2026:10:00:00 +0000] \"-\" 408 0",
                 LogFormat::kNCSA, true, "1.1.1.1", "<none>", "<none>", "<none>", 408, 0},
        NcsaCase{"error log line",
                 "[Sun Mar 01 10:00:00.123 2026] [core:error] [pid 1] [client 1.2.3.4:5] AH00037: x",
                 LogFormat::kUnknown, false, "", "", "", "", 0, 0},
        NcsaCase{"bad month", "1.1.1.1 - - [01/Foo/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 1",
                 LogFormat::kUnknown, false, "", "", "", "", 0, 0},
        NcsaCase{"torn line", "1.1.1.1 - - [01/Mar/2026:10:00:00 +0000] \"GET / HT",
                 LogFormat::kUnknown, false, "", "", "", "", 0, 0}),
    [](const auto& info) {
      std::string n = info.param.name;
      // Test names may hold only letters, digits and underscores, so "bad month" becomes
      // "bad_month". Names must still differ after this replacement.
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(IISLogFiles, NcsaOffsetsBecomeLocalTime) {
  LogRecord r;
  ASSERT_TRUE(qm::iislog::ParseNCSALine(
      "1.1.1.1 - - [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 1", false, r));
  // An offset of -0700 is seven hours behind UTC, so 13:55:36 becomes 20:55:36 UTC on the same
  // day.
  EXPECT_DOUBLE_EQ(*r.DateTime, Utc(2000, 10, 10, 20, 55, 36));
}

TEST_F(IISLogFiles, FormatIsTheFilesOtherLinesAreSkipped) {
  // The empty first line must not settle the format; the line after it does. From then on the IIS
  // line and the "#Fields:" directive, each valid in its own format, are skipped.
  const std::string path = WriteFile(folder, "mixed.log",
      "\n"
      "1.1.1.1 - - [01/Mar/2026:10:00:00 +0000] \"GET /one HTTP/1.1\" 200 1\n"
      "192.168.114.201, -, 03/20/01, 7:55:20, W3SVC2, SERVER, 172.21.13.45, 4502, 163, 3223, 200, 0, "
      "GET, /iis, -,\n"
      "#Fields: date time\n"
      "2.2.2.2 - - [01/Mar/2026:10:00:01 +0000] \"GET /two HTTP/1.1\" 200 1\n");
  const std::vector<LogRecord> rows = ReadAll(path);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*rows[1].URIStem, "/two");
}

TEST_F(IISLogFiles, HugeLineIsSkippedAndLinksAreNotFollowed) {
  // Ten bytes over the limit with no newline among them, so the reader has to discard the rest of
  // the long line as well before it can find the next one.
  std::string text(LogFileReader::kMaxLineBytes + 10, 'A');
  text += "\n1.1.1.1 - - [01/Mar/2026:10:00:00 +0000] \"GET /after HTTP/1.1\" 200 1\n";
  const std::string path = WriteFile(folder, "big.log", text);
  const std::vector<LogRecord> rows = ReadAll(path);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0].URIStem, "/after");

  const std::string link = folder + "/link.log";
  // The link points at the file that was just read successfully, so a refusal can only be due to
  // the link itself.
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  LogFileReader reader;
  EXPECT_FALSE(reader.Open(link));
  EXPECT_EQ(errno, ELOOP);
  // Nothing has this pipe open for writing, so an ordinary blocking open for reading would hang
  // the test.
  ASSERT_EQ(mkfifo((folder + "/fifo.log").c_str(), 0600), 0);
  EXPECT_FALSE(reader.Open(folder + "/fifo.log"));  // never blocks on a pipe
  EXPECT_FALSE(reader.Open(folder));
}

TEST_F(IISLogFiles, ApacheBindings) {
  mkdir((folder + "/sites-enabled").c_str(), 0700);
  WriteFile(folder, "ports.conf", "# comment\nListen 8080\n<IfModule ssl_module>\n  Listen 443\n</IfModule>\n");
  // Written before 000-default.conf on purpose: the answer must follow name order, not the order
  // of creation.
  WriteFile(folder + "/sites-enabled", "010-b.conf",
            "<VirtualHost 10.0.0.7:8081>\n  ServerName second.test\n</VirtualHost>\n");
  WriteFile(folder + "/sites-enabled", "000-default.conf",
            "<VirtualHost *:8080>\n\tServerAdmin x@y\n\tServerName www.example.test:8080\n"
            "</VirtualHost>\n<VirtualHost 1.2.3.4:81>\n ServerName later\n</VirtualHost>\n");
  auto b = qm::iislog::ReadApacheBinding(qm::iislog::DefaultApacheConfigFiles(folder));
  ASSERT_TRUE(b);
  // The host shows that the VirtualHost won over "Listen 8080" in ports.conf, as both give port
  // 8080. "*" became an empty address, and the port after the ServerName was dropped.
  EXPECT_EQ(b->Text(), ":8080:www.example.test");

  WriteFile(folder + "/sites-enabled", "000-default.conf",
            "<VirtualHost 192.0.2.1:80>\n</VirtualHost>\n");
  b = qm::iislog::ReadApacheBinding({folder + "/sites-enabled"});
  ASSERT_TRUE(b);
  // The first VirtualHost now has no ServerName, so the host stays empty; "second.test" from the
  // next file must not be borrowed.
  EXPECT_EQ(b->Text(), "192.0.2.1:80:");

  b = qm::iislog::ReadApacheBinding({folder + "/ports.conf"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Text(), ":8080:");
  WriteFile(folder, "listen.conf", "Listen [::1]:8443\n");
  // The brackets around an IPv6 address are removed, and the port is what follows them.
  EXPECT_EQ(qm::iislog::ReadApacheBinding({folder + "/listen.conf"})->Text(), "::1:8443:");
  EXPECT_FALSE(qm::iislog::ReadApacheBinding({folder + "/missing.conf"}));
  EXPECT_FALSE(qm::iislog::ReadApacheBinding({}));
}

TEST_F(IISLogFiles, ApacheLogFolder) {
  mkdir((folder + "/sites-enabled").c_str(), 0700);
  // The log folder's value ends in "$SUFFIX", which must add nothing: the folder expected below is
  // /srv/logs/web.
  const std::string envvars = WriteFile(folder, "envvars",
                                        "# comment\nexport APACHE_RUN_USER=www-data\n"
                                        "export APACHE_LOG_DIR=/srv/logs/web$SUFFIX\n");
  const std::vector<std::string> files = qm::iislog::DefaultApacheConfigFiles(folder);
  // The first CustomLog in reading order; a piped log is passed over.
  WriteFile(folder + "/sites-enabled", "010-b.conf", "<VirtualHost *:81>\nCustomLog /srv/b/access.log combined\n</VirtualHost>\n");
  // The commented and the piped entries come first, so only the third CustomLog can give the
  // folder, and only once its variable is resolved from the envvars file.
  WriteFile(folder + "/sites-enabled", "000-default.conf",
            "<VirtualHost *:80>\n  # CustomLog /commented/out.log\n"
            "  CustomLog \"|/usr/bin/rotatelogs /x 86400\" common\n"
            "\tCustomLog ${APACHE_LOG_DIR}/access.log combined\n</VirtualHost>\n");
  EXPECT_EQ(qm::iislog::ReadApacheLogFolder(files, envvars), "/srv/logs/web");
  struct {
    const char* site;
    std::optional<std::string> folder;
  } const cases[] = {
      {"CustomLog \"/var/log/with space/a.log\" combined\n", "/var/log/with space"},
      {"CustomLog /top.log common\n", "/"},
      {"CustomLog logs/relative.log common\n", "/srv/b"},  // no server root here: the next file's
      {"CustomLog ${OTHER}/x.log common\n", "/srv/b"},
  };
  // Each case replaces the file read first. Where its path is relative or uses an unknown
  // variable, the search goes on to 010-b.conf, hence /srv/b. A log directly under the root gives
  // "/", not an empty folder.
  for (const auto& c : cases) {
    WriteFile(folder + "/sites-enabled", "000-default.conf", c.site);
    EXPECT_EQ(qm::iislog::ReadApacheLogFolder(files, envvars), c.folder) << c.site;
  }
  // Without the start-up environment the variable is not known.
  WriteFile(folder + "/sites-enabled", "000-default.conf", "CustomLog ${APACHE_LOG_DIR}/a.log x\n");
  // Without this removal, 010-b.conf would still answer with /srv/b and hide the unresolved
  // variable.
  unlink((folder + "/sites-enabled/010-b.conf").c_str());
  EXPECT_FALSE(qm::iislog::ReadApacheLogFolder(files, folder + "/missing"));
  EXPECT_FALSE(qm::iislog::ReadApacheLogFolder({}, envvars));
}

TEST(IISLogBinding, SplitAtFirstTwoColons) {
  struct {
    const char* in;
    const char* address;
    const char* port;
    const char* host;
  } cases[] = {{"1.2.3.4:80:www", "1.2.3.4", "80", "www"},
               {":80:", "", "80", ""},
               {"1.2.3.4", "", "", ""},
               {"a:b", "a", "", ""},
               {"a:b:c:d", "a", "b", "c:d"}};
  for (const auto& c : cases) {
    const auto b = qm::iislog::SplitBinding(c.in);
    EXPECT_EQ(b.address, c.address) << c.in;
    EXPECT_EQ(b.port, c.port) << c.in;
    EXPECT_EQ(b.host, c.host) << c.in;
  }
}

}  // namespace
