/*
 * Tests how a document is turned into a program start, in three stages: the choice of the argument
 * vector, the answers of ShellExecuteA and OpenDocumentChecked, and one real detached start. The
 * fixture lays out small scripts as the console host and xdg-open and points PATH at them. Most
 * start tests bind a starter that only records vectors, so no process runs; the last one leaves
 * the real starter in place and reads what the script received. PATH and the working folder belong
 * to the whole process, so tests that use relative names set the folder themselves.
 */
#include "platform/shell/shell_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"

namespace {

using qm::testing::TestRoot;

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // The unnamed stream closes at the end of this statement, so the text is written out before the
  // mode is set. The separate chmod makes the mode exact whatever the umask is.
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in program that writes its arguments, one a line, to <its path>.args.
void writeArgRecorder(const std::string& path) {
  // The arguments go to a temporary name and are moved into place when complete, so a test that
  // waits for the .args file to appear never reads half of it.
  writeFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                  "mv \"$0.args.tmp\" \"$0.args\"\n",
            0755);
}

// Keeps each vector before giving its answer, so a start that is told to fail is recorded as well.
struct RecordingStarter : qm::shell::ProgramStarter {
  std::vector<std::vector<std::string>> started;
  int answer = 0;
  int Start(const std::vector<std::string>& argv) override {
    started.push_back(argv);
    return answer;
  }
};

// Programs in a folder of the test's own: the console host in the module
// folder, xdg-open on a PATH that also holds a relative entry.
class ShellOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bin = TestRoot() + "/bin";
    ::mkdir(m_bin.c_str(), 0755);
    // Tested for null first, because a std::string cannot be built from a null pointer.
    m_oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (".:" + m_bin + ":/usr/bin:/bin").c_str(), 1);
    // Both programs are written again for each test, which is why a test may unlink one without
    // harm to the next.
    writeArgRecorder(m_bin + "/xdg-open");
    writeArgRecorder(qm::testing::TestPrefix() + "/mmchost");
    m_docs = TestRoot() + "/docs";
    ::mkdir(m_docs.c_str(), 0755);
  }
  void TearDown() override {
    ::setenv("PATH", m_oldPath.c_str(), 1);
    // The starters bound here are locals of a test body and are gone by now; the reset keeps the
    // next test from reaching one through the old binding.
    qm::shell::BindProgramStarter(nullptr);
  }
  std::string m_bin, m_docs, m_oldPath;
};

TEST_F(ShellOpen, ConsoleDocumentsGoToTheConsoleHostTheRestToXdgOpen) {
  const std::string host = qm::testing::TestPrefix() + "/mmchost";
  const std::string opener = m_bin + "/xdg-open";
  // Relative names in the table resolve against this folder, so the expected paths start with
  // m_docs.
  ASSERT_EQ(::chdir(m_docs.c_str()), 0);
  const struct {
    std::string document;
    std::vector<std::string> argv;
  } cases[] = {
      {m_docs + "/Quillmarch Nexus.msc", {host, m_docs + "/Quillmarch Nexus.msc"}},
      {m_docs + "/UPPER.MSC", {host, m_docs + "/UPPER.MSC"}},
      {m_docs + "/report.html", {opener, m_docs + "/report.html"}},
      {m_docs + "/a.msc.txt", {opener, m_docs + "/a.msc.txt"}},
      // Relative names become absolute: a leading "-" is never an option.
      {"-rf", {opener, m_docs + "/-rf"}},
      {"--help.msc", {host, m_docs + "/--help.msc"}},
      {"x/../$(id);b`c`.html", {opener, m_docs + "/$(id);b`c`.html"}},
      {"https://example.test/a?b=1&c=2", {opener, "https://example.test/a?b=1&c=2"}},
      {"mailto:ops@example.test", {opener, "mailto:ops@example.test"}},
      {"", {}},
  };
  // None of these documents exists: the command is worked out from the name alone. Only the last
  // extension counts, so "a.msc.txt" goes to xdg-open, and "x/.." is folded away although there is
  // no folder x. URLs pass through unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(qm::shell::OpenCommandFor(c.document), c.argv) << c.document;
  }
}

// The host registered for console documents is used wherever it lives (the
// build tree keeps mmchost apart from the other programs); one that is not
// an executable file is passed over.
TEST_F(ShellOpen, TheRegisteredConsoleHostComesFirst) {
  const std::string registered = m_bin + "/console-host";
  const std::string inModuleFolder = qm::testing::TestPrefix() + "/mmchost";
  const std::string document = m_docs + "/Quillmarch Nexus.msc";
  writeArgRecorder(registered);
  // It exists but has no execute bit, unlike the "missing" case, so the two reach the fallback for
  // different reasons.
  writeFile(m_bin + "/not-a-program", "text", 0644);
  EXPECT_EQ(qm::shell::RegisterConsoleHost("relative/mmchost"), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  const struct {
    std::string program;
    std::string used;
  } cases[] = {
      {registered, registered},
      {m_bin + "/not-a-program", inModuleFolder},
      {m_bin + "/missing", inModuleFolder},
  };
  for (const auto& c : cases) {
    // Registration succeeds even for a path that cannot be run; whether it is usable is decided at
    // lookup, where ConsoleHost falls back to the module folder. Each round replaces the
    // registration of the one before.
    ASSERT_EQ(qm::shell::RegisterConsoleHost(c.program), static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(qm::shell::ConsoleHost(), c.used) << c.program;
    EXPECT_EQ(qm::shell::OpenCommandFor(document), (std::vector<std::string>{c.used, document})) << c.program;
  }
  RecordingStarter starter;
  qm::shell::BindProgramStarter(&starter);
  // The vector reaches the starter exactly as given, "{X}" included. The bare name below is
  // refused before the starter is asked, so just one start is recorded.
  EXPECT_EQ(qm::shell::StartProgram({registered, "--new", "{X}", document}), 0);
  EXPECT_EQ(qm::shell::StartProgram({"console-host"}), EINVAL);
  EXPECT_EQ(starter.started, (std::vector<std::vector<std::string>>{{registered, "--new", "{X}", document}}));
  // Removes both keys the registration wrote, so that later tests begin with no registered host.
  qm::registry::DeleteKey(HKEY_CLASSES_ROOT, ".msc");
  qm::registry::DeleteKey(HKEY_CLASSES_ROOT, "MSCFile");
}

TEST_F(ShellOpen, NoProgramMeansNoCommand) {
  ::unlink((qm::testing::TestPrefix() + "/mmchost").c_str());
  // xdg-open is still on PATH here, so a console document without its host does not fall back to
  // the desktop's opener.
  EXPECT_TRUE(qm::shell::OpenCommandFor(m_docs + "/a.msc").empty());
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_TRUE(qm::shell::OpenCommandFor(m_docs + "/a.txt").empty());
  // A program found only through a relative PATH entry is not used.
  writeArgRecorder(m_docs + "/xdg-open");
  // The working folder now holds an executable xdg-open and PATH names that folder as ".", so it
  // would be found if relative entries counted.
  ASSERT_EQ(::chdir(m_docs.c_str()), 0);
  ::setenv("PATH", ".", 1);
  EXPECT_TRUE(qm::shell::OpenCommandFor(m_docs + "/a.txt").empty());
}

TEST_F(ShellOpen, ShellExecuteAnswers) {
  RecordingStarter starter;
  qm::shell::BindProgramStarter(&starter);
  const std::string doc = m_docs + "/Quillmarch Nexus.msc";
  // The file has to exist, because ShellExecuteA checks for it where OpenCommandFor does not. It
  // also serves the "under a file" case: a path below a regular file has no valid folder, which
  // gives SE_ERR_PNF rather than SE_ERR_FNF.
  writeFile(doc, "console");
  const struct {
    const char* name;
    const char* verb;
    std::string file;
    const char* parameters;
    int starterAnswer;
    std::intptr_t expected;  // 0: success (above 32)
  } cases[] = {
      {"open", "open", doc, nullptr, 0, 0},
      {"no verb", nullptr, doc, nullptr, 0, 0},
      {"quoted", "open", "\"" + doc + "\"", nullptr, 0, 0},
      {"other verb", "print", doc, nullptr, 0, SE_ERR_NOASSOC},
      {"parameters", "open", doc, "-x", 0, static_cast<std::intptr_t>(ERROR_INVALID_PARAMETER)},
      {"missing", "open", m_docs + "/none.msc", nullptr, 0, SE_ERR_FNF},
      {"under a file", "open", doc + "/x.msc", nullptr, 0, SE_ERR_PNF},
      {"empty", "open", "", nullptr, 0, SE_ERR_FNF},
      {"start fails", "open", doc, nullptr, ENOENT, SE_ERR_FNF},
      {"start refused", "open", doc, nullptr, EACCES, SE_ERR_ACCESSDENIED},
  };
  for (const auto& c : cases) {
    // Starts from an empty list, so the size check below counts this case's starts alone.
    starter.started.clear();
    starter.answer = c.starterAnswer;
    // Wipes the error of the case before, which could otherwise satisfy the GetLastError check by
    // chance.
    SetLastError(0);
    const std::intptr_t got =
        ShellExecuteA(nullptr, c.verb, c.file.c_str(), c.parameters, nullptr, 1);
    if (c.expected == 0) {
      EXPECT_GT(got, 32) << c.name;
      ASSERT_EQ(starter.started.size(), 1u) << c.name;
      // For the "quoted" case this shows that the surrounding quotes were dropped before the
      // program got the path.
      EXPECT_EQ(starter.started[0][1], doc) << c.name;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.expected)) << c.name;
    }
  }
  ::unlink((qm::testing::TestPrefix() + "/mmchost").c_str());
  // The starter still answers EACCES from the last case, which would give 5. Getting 31 shows that
  // the missing host is noticed before anything is started.
  EXPECT_EQ(ShellExecuteA(nullptr, "open", doc.c_str(), nullptr, nullptr, 1),
            SE_ERR_NOASSOC);
}

// An opener watched for a moment: one that gives up at once (the desktop's
// opener without a browser) is reported as no association; one that ends
// well or runs on opened the document.
TEST_F(ShellOpen, AnOpenerThatGivesUpAtOnceIsNoAssociation) {
  // Replaces the default StartWatched, which can only report "still running", with one that
  // reports a chosen exit status.
  struct WatchedStarter : RecordingStarter {
    int exitCode = -2;
    std::chrono::milliseconds watched{0};
    int StartWatched(const std::vector<std::string>& argv, std::chrono::milliseconds watch,
                     int* code) override {
      watched = watch;
      *code = exitCode;
      // The start itself succeeds with 0, so the exit status alone decides the outcome.
      return Start(argv);
    }
  } starter;
  qm::shell::BindProgramStarter(&starter);
  const std::string page = m_docs + "/report.html";
  writeFile(page, "<html></html>");
  // The codes stand for running on (-2), a good end (0), an end with status 3, and an end by a
  // signal (-1).
  const struct {
    int exitCode;
    bool opened;
  } cases[] = {{-2, true}, {0, true}, {3, false}, {-1, false}};
  for (const auto& c : cases) {
    starter.exitCode = c.exitCode;
    const std::intptr_t got = qm::shell::OpenDocumentChecked(page, std::chrono::milliseconds(700));
    EXPECT_EQ(starter.watched, std::chrono::milliseconds(700));
    if (c.opened)
      EXPECT_GT(got, 32) << c.exitCode;
    else
      EXPECT_EQ(got, SE_ERR_NOASSOC) << c.exitCode;
  }
  // One start for each case: an opener that gives up is not tried again.
  EXPECT_EQ(starter.started.size(), 4u);
  EXPECT_EQ(starter.started[0][0], m_bin + "/xdg-open");
}

// The real starter: the program runs detached and receives the document as
// one argument, shell characters and all.
TEST_F(ShellOpen, TheProgramReceivesTheDocumentAsOneArgument) {
  // The name holds both kinds of quote, a command substitution, a semicolon and a pipe, so a shell
  // anywhere on the way would split or change it.
  const std::string doc = m_docs + "/it's $(touch pwned); \"x\" | y.msc";
  writeFile(doc, "console");
  // Were the substitution ever run, its file would land in this folder, where the last check looks
  // for it.
  ASSERT_EQ(::chdir(m_docs.c_str()), 0);
  // No starter is bound in this test, so the process's detached one runs the script.
  ASSERT_GT(ShellExecuteA(nullptr, "open", doc.c_str(), nullptr, nullptr, 1), 32);
  const std::string args = qm::testing::TestPrefix() + "/mmchost.args";
  // The caller cannot wait for a detached program, so the test polls for its output, up to 500 *
  // 10 ms = 5 seconds.
  for (int i = 0; i < 500 && ::access(args.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The script writes one line for each argument, so a single line equal to the path proves that
  // the document arrived whole and alone.
  EXPECT_EQ(readFile(args), doc + "\n");
  EXPECT_NE(::access((m_docs + "/pwned").c_str(), F_OK), 0);
}

}  // namespace
