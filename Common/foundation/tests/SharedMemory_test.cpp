#include "Common/foundation/SharedMemory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Common/foundation/helpers.h"
#include "platform/base/system_group.h"
#include "platform/testing/other_user.h"

namespace {

// Runs body in a forked child; answers its exit code.
template <typename Fn>
pid_t forkChild(Fn body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SharedMemory, GetOfAMissingNameAddsNothing) {
  SharedMemory& shm = SharedMemory::Instance();
  std::string text = "unchanged";
  EXPECT_FALSE(shm.Get("Global\\qm_missing", text));
  EXPECT_EQ(text, "unchanged");
  EXPECT_FALSE(shm.Remove("Global\\qm_missing"));
  EXPECT_FALSE(shm.Remove("never-seen"));
}

TEST(SharedMemory, TextsAcrossProcesses) {
  SharedMemory& shm = SharedMemory::Instance();
  const std::string name = "Global\\RMMODELPROXYMEM";
  HANDLE put = CreateEvent(nullptr, FALSE, FALSE, "qm_test_put");
  HANDLE check = CreateEvent(nullptr, FALSE, FALSE, "qm_test_check");
  // A child publishes a long text and holds the block until it has seen the
  // parent's shorter one.
  pid_t child = forkChild([&] {
    SharedMemory& mine = SharedMemory::Instance();
    if (!mine.Put(name, std::string(5000, 'L') + " long text")) return 1;
    SetEvent(put);
    if (WaitForSingleObject(check, 10000) != WAIT_OBJECT_0) return 2;
    std::string seen;
    if (!mine.Get(name, seen) || seen != "short") return 3;  // the parent's shorter text
    return 0;
  });
  ASSERT_EQ(WaitForSingleObject(put, 10000), WAIT_OBJECT_0);
  std::string text;
  ASSERT_TRUE(shm.Get(name, text));
  EXPECT_EQ(text, std::string(5000, 'L') + " long text");
  // Put finds the block in the table (from Get) and writes into it.
  ASSERT_TRUE(shm.Put(name, "short"));
  ASSERT_TRUE(shm.Get(name, text));
  EXPECT_EQ(text, "short");
  SetEvent(check);
  EXPECT_EQ(waitChild(child), 0);
  // The parent still holds the block after the child ended.
  ASSERT_TRUE(shm.Put(name, ""));
  ASSERT_TRUE(shm.Get(name, text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(shm.Remove(name));
  EXPECT_FALSE(shm.Get(name, text));  // nobody holds it any more
  for (HANDLE h : {put, check}) CloseHandle(h);
}

// A block is its writer's: a member of the system's group reads it, and
// can neither write it nor cut it short.
TEST(SharedMemory, AMemberOfTheGroupReadsABlockAndNeverWritesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member of the group";
  SharedMemory& shm = SharedMemory::Instance();
  const std::string name = "Global\\RMMODELPROXYMEM";
  ASSERT_TRUE(shm.Put(name, "<FSMappingRules/>"));
  const int member = qm::testing::RunAsNobody(
      [&] {
        MMF reader(name);
        std::string text;
        if (!reader.Open() || !reader.ReadString(text) || text != "<FSMappingRules/>") return 1;
        if (reader.WriteString("mine", 4)) return 2;
        MMF writer(name);
        if (writer.Create()) return 3;  // the service's block: never the member's to write
        return 0;
      },
      qm::SystemGroupId());
  EXPECT_EQ(member, 0);
  std::string text;
  ASSERT_TRUE(shm.Get(name, text));
  EXPECT_EQ(text, "<FSMappingRules/>");
  EXPECT_TRUE(shm.Remove(name));
}

TEST(MMF, WritesAreBoundedAndReadsStayInsideTheBlock) {
  MMF block("Global\\rmshared");
  EXPECT_FALSE(block.WriteString("x", 1));  // no block yet
  std::string text;
  EXPECT_FALSE(block.ReadString(text));
  EXPECT_FALSE(block.Open());  // never creates
  ASSERT_TRUE(block.Create());
  EXPECT_TRUE(block.Create());  // already held

  std::string max(MMF::kMaxText, 'a');
  EXPECT_TRUE(block.WriteString(max.data(), max.size()));
  ASSERT_TRUE(block.ReadString(text));
  EXPECT_EQ(text, max);
  std::string tooLong(MMF::kMaxText + 1, 'b');
  EXPECT_FALSE(block.WriteString(tooLong.data(), tooLong.size()));
  ASSERT_TRUE(block.ReadString(text));
  EXPECT_EQ(text, max);  // unchanged

  // A block without any NUL (written by someone else) reads to its end only.
  HANDLE raw = OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, "Global\\rmshared");
  ASSERT_NE(raw, nullptr);
  void* view = MapViewOfFile(raw, FILE_MAP_WRITE, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  std::memset(view, 'z', MMF::kBlockSize);
  UnmapViewOfFile(view);
  CloseHandle(raw);
  ASSERT_TRUE(block.ReadString(text));
  EXPECT_EQ(text.size(), MMF::kBlockSize);

  // A second MMF of the same name opens the same block: to read (Open),
  // which never writes, or to write (Create).
  MMF reader("Global\\rmshared");
  ASSERT_TRUE(reader.Open());
  EXPECT_FALSE(reader.WriteString("hello", 5));
  MMF other("Global\\rmshared");
  ASSERT_TRUE(other.Create());
  ASSERT_TRUE(other.WriteString("hello", 5));
  ASSERT_TRUE(block.ReadString(text));
  EXPECT_EQ(text, "hello");
  ASSERT_TRUE(reader.ReadString(text));
  EXPECT_EQ(text, "hello");
  block.Close();
  EXPECT_FALSE(block.IsOpen());
}

TEST(BlockHelpers, NamesHeadersAndDisposal) {
  EXPECT_EQ(makeInstanceName("Global\\__QVX_IDS_Post__", 0), "Global\\__QVX_IDS_Post___0");
  EXPECT_EQ(makeInstanceName("x", -3), "x_-3");
  EXPECT_EQ(makeInstanceName(nullptr, 12), "_12");

  alignas(8) unsigned char block[16] = {};
  EXPECT_EQ(getBlockData(block), block + 8);
  EXPECT_EQ(getBlockData(static_cast<void*>(nullptr)), nullptr);
  EXPECT_TRUE(setBlockLength(block, 0x01020304));
  DWORD words[2];
  std::memcpy(words, block, sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 0x01020304u);
  EXPECT_FALSE(setBlockLength(nullptr, 5));

  char path[MAX_PATH];
  std::string fits(MAX_PATH - 1, 'p');
  EXPECT_EQ(copyPath(path, fits.c_str()), path);
  EXPECT_EQ(std::string(path), fits);
  std::string tooLong(MAX_PATH, 'q');
  EXPECT_EQ(copyPath(path, tooLong.c_str()), nullptr);
  EXPECT_EQ(std::string(path), fits);  // untouched
  EXPECT_EQ(copyPath(path, nullptr), nullptr);

  int* object = new int(3);
  safeDelete(object);
  EXPECT_EQ(object, nullptr);
  safeDelete(object);  // null: nothing
  char* heap = static_cast<char*>(std::malloc(10));
  safeFree(&heap);
  EXPECT_EQ(heap, nullptr);
  safeFree(&heap);
  HANDLE h = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE copy = h;
  safeCloseHandle(h);
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(CloseHandle(copy));  // already closed
  safeCloseHandle(h);
}

}  // namespace
