/*
 * Saves and loads console documents as real files beneath the test root, checking the HRESULT, the
 * message and the bytes on disk. Slurp and Spit go round the code under test, so raw content can
 * be compared or forged, and Header builds a file head from the library's own struct. Where an old
 * file is at stake, a test checks both that the call fails and that the earlier content is still
 * there.
 */
#include "platform/mmc/console_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/test_env.h"

namespace {

const CLSID kSnapin = {0x5773AF16, 0x74C4, 0x40A9, {0xBA, 0x63, 0x9E, 0x82, 0xDC, 0x71, 0x18, 0x99}};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, so it is flushed and closed when the statement ends, before a caller
// reads the file back.
void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Path(const char* name) { return qm::testing::TestRoot() + "/" + name; }

// Fields not set here stay zero. Exactly 8 bytes are copied from magic and no terminator, so it
// must have at least 8 characters.
std::string Header(std::uint64_t length, std::uint32_t version = 1, const char* magic = "QMCONSOL") {
  qm::mmc::ConsoleFileHeader h{};
  std::memcpy(h.magic, magic, 8);
  h.version = version;
  h.snapinClsid = kSnapin;
  h.streamLength = length;
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

TEST(ConsoleFileTest, RoundTripKeepsClassAndBytes) {
  const std::string path = Path("round.msc");
  // The length is passed because the bytes contain NULs: built from the bare literal, the string
  // would stop after 1 byte instead of 6.
  qm::mmc::ConsoleDocument doc{kSnapin, std::string("\x01\0\0\0\x05\0", 6)};
  std::string message;
  ASSERT_EQ(S_OK, qm::mmc::WriteConsoleFile(path, doc, &message)) << message;
  qm::mmc::ConsoleDocument back;
  ASSERT_EQ(S_OK, qm::mmc::ReadConsoleFile(path, &back, &message)) << message;
  EXPECT_EQ(kSnapin, back.snapinClsid);
  EXPECT_EQ(doc.stream, back.stream);
  EXPECT_EQ(sizeof(qm::mmc::ConsoleFileHeader) + 6, Slurp(path).size());
}

TEST(ConsoleFileTest, BadFilesAreRefusedAndLeftAsTheyWere) {
  // The lengths disagree with the data in both directions: 10 announced with 3 present, 2
  // announced with 4 present. The last case is the largest 64-bit value, where adding the header
  // size would wrap round.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"short header", Header(0).substr(0, 20)},
      {"bad magic", Header(0, 1, "QMCONSOX")},
      {"bad version", Header(0, 2)},
      {"truncated data", Header(10) + "abc"},
      {"trailing bytes", Header(2) + "abcd"},
      {"oversized", Header(qm::mmc::kMaxConsoleStream + 1) + "x"},
      {"huge length", Header(~0ull)},
  };
  for (const auto& c : cases) {
    const std::string path = Path("bad.msc");
    Spit(path, c.bytes);
    qm::mmc::ConsoleDocument doc;
    std::string message;
    EXPECT_EQ(E_FAIL, qm::mmc::ReadConsoleFile(path, &doc, &message)) << c.what;
    EXPECT_FALSE(message.empty()) << c.what;
    EXPECT_EQ(c.bytes, Slurp(path)) << c.what;
  }
}

TEST(ConsoleFileTest, OversizedStreamIsNotWrittenAndTheOldFileStays) {
  const std::string path = Path("keep.msc");
  std::string message;
  ASSERT_EQ(S_OK, qm::mmc::WriteConsoleFile(path, {kSnapin, "old"}, &message));
  const std::string before = Slurp(path);
  qm::mmc::ConsoleDocument big{kSnapin, std::string(qm::mmc::kMaxConsoleStream + 1, 'x')};
  EXPECT_EQ(E_INVALIDARG, qm::mmc::WriteConsoleFile(path, big, &message));
  EXPECT_NE(std::string::npos, message.find("16 MiB"));
  EXPECT_EQ(before, Slurp(path));
}

TEST(ConsoleFileTest, SaveIntoAFolderThatCannotBeWrittenKeepsTheOldFile) {
  const std::string folder = Path("ro");
  // mkdir fails on a folder that exists, so the test needs a root without one left from an earlier
  // run.
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  const std::string path = folder + "/doc.msc";
  std::string message;
  ASSERT_EQ(S_OK, qm::mmc::WriteConsoleFile(path, {kSnapin, "old"}, &message));
  // This takes away the right to create or rename entries in the folder, not the right to write
  // doc.msc itself. A save that overwrote the file in place would therefore succeed and be caught
  // below.
  ASSERT_EQ(0, ::chmod(folder.c_str(), 0500));
  if (::geteuid() == 0) {
    // root writes anyway; a missing folder shows the same path instead.
    EXPECT_NE(S_OK, qm::mmc::WriteConsoleFile(Path("missing/doc.msc"), {kSnapin, "new"}, &message));
  } else {
    EXPECT_NE(S_OK, qm::mmc::WriteConsoleFile(path, {kSnapin, "new"}, &message));
  }
  EXPECT_FALSE(message.empty());
  qm::mmc::ConsoleDocument doc;
  ASSERT_EQ(S_OK, qm::mmc::ReadConsoleFile(path, &doc, &message));
  EXPECT_EQ("old", doc.stream);
  ::chmod(folder.c_str(), 0700);
}

TEST(ConsoleFileTest, FoldersAndPipesAreNotDocuments) {
  qm::mmc::ConsoleDocument doc;
  std::string message;
  EXPECT_EQ(E_FAIL, qm::mmc::ReadConsoleFile(qm::testing::TestRoot(), &doc, &message));
  EXPECT_NE(S_OK, qm::mmc::ReadConsoleFile(Path("absent.msc"), &doc, &message));
  const std::string fifo = Path("fifo.msc");
  // An ordinary open of a pipe for reading waits for a writer, and none comes here, so a reader
  // that did so would hang instead of failing.
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  EXPECT_EQ(E_FAIL, qm::mmc::ReadConsoleFile(fifo, &doc, &message));
}

}  // namespace
