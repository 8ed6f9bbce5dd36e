// What the group's members can do to the shared files behind the named
// objects (cut a mapping's file short, overwrite or cut the object table)
// costs the processes that use them nothing worse than zeros and a rebuild:
// no process ends, every process keeps its objects, and a mapping only its
// creator may write stays its creator's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/system_group.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/tests/fork_child.h"
#include "platform/kernel/tests/mapped_file.h"
#include "platform/kernel/tests/scoped_namespace.h"
#include "platform/testing/other_user.h"
#include "platform/testing/stderr_capture.h"

namespace {

using qm::kernel::MappedView;
using qm::kernel::UniqueHandle;
using qm::kernel::testing::ForkChild;
using qm::kernel::testing::MappedFile;
using qm::kernel::testing::PipeSignal;
using qm::kernel::testing::ScopedNamespace;
using qm::kernel::testing::WaitChild;
using namespace std::chrono_literals;

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

off_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Polls until done() or the bound passes.
bool Within(std::chrono::milliseconds bound, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A view whose file was cut short reads zeros where the file was cut and
// the process goes on: a view that may write grows the file back and stays
// shared; a read-only view shows zeros until the file is long again, then
// the file once more.
TEST(KernelDamage, AViewOfACutFileReadsZerosAndTheProcessGoesOn) {
  ScopedNamespace ns("_cut_view");
  UniqueHandle mapping(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         static_cast<DWORD>(3 * kPage), "cut_view"));
  ASSERT_TRUE(mapping);
  MappedView writer(MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  UniqueHandle readOnly(OpenFileMapping(FILE_MAP_READ, FALSE, "cut_view"));
  ASSERT_TRUE(writer && readOnly);
  MappedView reader(MapViewOfFile(readOnly.get(), FILE_MAP_READ, 0, 0, 0));
  ASSERT_TRUE(reader);
  std::memset(writer.get(), 'x', 3 * kPage);
  const std::string file = MappedFile(writer.get());
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(MappedFile(reader.get()), file);

  // Read-only: nothing to grow the file back with; zeros from the cut on.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(kPage)), 0);
  const volatile char* r = reader.as<const char>();
  EXPECT_EQ(r[0], 'x');
  EXPECT_EQ(r[2 * kPage], 0);
  EXPECT_FALSE(qm::kernel::MappedViewIntact(reader.get()));

  // The writer's descriptor may write: the file is whole again, what was
  // lost reads zeros, and what is written now is shared.
  volatile char* w = writer.as<char>();
  EXPECT_EQ(w[2 * kPage + 1], 0);
  EXPECT_EQ(FileSize(file), static_cast<off_t>(3 * kPage));
  EXPECT_TRUE(qm::kernel::MappedViewIntact(writer.get()));
  w[2 * kPage] = 'y';
  // The file is long enough again: the reader shows it once more.
  EXPECT_TRUE(qm::kernel::MappedViewIntact(reader.get()));
  EXPECT_EQ(r[2 * kPage], 'y');

  // Cut to nothing, in a loop, while this process reads and writes.
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(::truncate(file.c_str(), 0), 0);
    w[(round % 3) * kPage] = static_cast<char>('a' + round % 26);
    EXPECT_EQ(w[(round % 3) * kPage], static_cast<char>('a' + round % 26));
  }
}

// The object table overwritten or cut short while several processes use
// it: it is rebuilt, and every process puts back what it holds, so names
// are found again, hand-overs between the processes go on, an event keeps
// the state its maker last gave it and a mapping keeps its bytes.
TEST(KernelDamage, ADamagedObjectTableIsRebuiltAndEveryProcessKeepsItsObjects) {
  struct Case {
    const char* what;
    std::function<bool(const std::string& table)> damage;
  };
  const auto cut = [](off_t bytes) {
    return [bytes](const std::string& table) { return ::truncate(table.c_str(), bytes) == 0; };
  };
  const auto overwrite = [](std::size_t bytes) {
    return [bytes](const std::string& table) {
      const int fd = ::open(table.c_str(), O_WRONLY);
      if (fd < 0) return false;
      std::mt19937_64 random(bytes);
      std::vector<std::uint64_t> garbage((bytes == 0 ? FileSize(table) : bytes) / 8 + 1);
      for (auto& word : garbage) word = random();
      const std::size_t n = bytes == 0 ? static_cast<std::size_t>(FileSize(table)) : bytes;
      const bool written = ::pwrite(fd, garbage.data(), n, 0) == static_cast<ssize_t>(n);
      ::close(fd);
      return written;
    };
  };
  // The last bytes of the table (its holder records, 24 bytes each) with
  // the header left as it was.
  const auto overwriteEnd = [](off_t bytes) {
    return [bytes](const std::string& table) {
      const int fd = ::open(table.c_str(), O_WRONLY);
      if (fd < 0) return false;
      std::vector<unsigned char> garbage(static_cast<std::size_t>(bytes));
      std::mt19937 random(7);
      for (auto& byte : garbage) byte = static_cast<unsigned char>(random());
      const bool written = ::pwrite(fd, garbage.data(), garbage.size(), FileSize(table) - bytes) ==
                           static_cast<ssize_t>(garbage.size());
      ::close(fd);
      return written;
    };
  };
  const Case cases[] = {
      {"cut to nothing", cut(0)},
      {"holder records overwritten", overwriteEnd(24 * 8192)},
      {"cut in the middle", cut(300000)},
      {"header overwritten", overwrite(64)},
      {"all of it overwritten", overwrite(0)},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each of its own: a rebuild is logged once a minute per table.
    ScopedNamespace ns("_rebuilt" + std::to_string(round++));
    UniqueHandle started(CreateEvent(nullptr, TRUE, FALSE, "started"));
    ASSERT_TRUE(started);
    ASSERT_TRUE(SetEvent(started.get()));
    // An auto-reset event used as a lock, given out (free) by its maker.
    UniqueHandle lock(CreateEvent(nullptr, FALSE, FALSE, "lock"));
    ASSERT_TRUE(lock);
    ASSERT_TRUE(SetEvent(lock.get()));
    UniqueHandle ping(CreateEvent(nullptr, FALSE, FALSE, "ping"));
    UniqueHandle pong(CreateEvent(nullptr, FALSE, FALSE, "pong"));
    UniqueHandle published(CreateFileMapping(
        INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | qm::kernel::kMapGroupReadOnly, 0,
        static_cast<DWORD>(kPage), "published"));
    ASSERT_TRUE(ping && pong && published);
    {
      MappedView v(MapViewOfFile(published.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
      ASSERT_TRUE(v);
      std::strcpy(v.as<char>(), "hello");
    }
    // Whichever process sees the damage first says so: the child writes to
    // the same capture.
    qm::testing::StderrCapture log;
    UniqueHandle done(CreateEvent(nullptr, TRUE, FALSE, "done"));
    ASSERT_TRUE(done);
    PipeSignal ready;
    const pid_t child = ForkChild([&] {
      // Holds objects of its own and answers pings until done; asleep in
      // its wait while the table is damaged. (A ping it took may come again
      // after the rebuild: the parent's last word on it was "set".)
      UniqueHandle in(OpenEvent(SYNCHRONIZE, FALSE, "ping"));
      UniqueHandle out(OpenEvent(EVENT_MODIFY_STATE, FALSE, "pong"));
      UniqueHandle finished(OpenEvent(SYNCHRONIZE, FALSE, "done"));
      UniqueHandle own(CreateEvent(nullptr, TRUE, FALSE, "child_only"));
      if (!in || !out || !finished || !own) return 1;
      ready.Post();
      const HANDLE waits[2] = {finished.get(), in.get()};
      for (;;) {
        const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, 10000);
        if (woken == WAIT_OBJECT_0) return 0;
        if (woken != WAIT_OBJECT_0 + 1) return 2;
        if (!SetEvent(out.get())) return 3;
      }
    });
    ASSERT_TRUE(ready.Await());
    ASSERT_EQ(SetEvent(ping.get()), TRUE);
    ASSERT_EQ(WaitForSingleObject(pong.get(), 5000), WAIT_OBJECT_0);

    ASSERT_TRUE(c.damage(qm::kernel::ObjectFolder() + "/objects"));
    // The next call into the table rebuilds it; the child, asleep, is woken
    // and puts its objects back.
    EXPECT_TRUE(Within(3000ms, [] {
      UniqueHandle found(OpenEvent(SYNCHRONIZE, FALSE, "child_only"));
      return static_cast<bool>(found);
    }));
    // Seen and said at once, or by a process's check of its own records
    // within a second or so.
    EXPECT_TRUE(Within(3000ms, [&] {
      if (log.Text().find("was damaged") != std::string::npos) return true;
      UniqueHandle probe(OpenEvent(SYNCHRONIZE, FALSE, "started"));  // calls into the table
      return false;
    })) << log.Text();
    ASSERT_EQ(SetEvent(ping.get()), TRUE);
    EXPECT_EQ(WaitForSingleObject(pong.get(), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(started.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(lock.get(), 0), WAIT_OBJECT_0);  // free, not lost
    UniqueHandle reopened(OpenFileMapping(FILE_MAP_READ, FALSE, "published"));
    ASSERT_TRUE(reopened) << GetLastError();
    MappedView v(MapViewOfFile(reopened.get(), FILE_MAP_READ, 0, 0, 0));
    ASSERT_TRUE(v);
    EXPECT_STREQ(v.as<const char>(), "hello");
    ASSERT_TRUE(SetEvent(done.get()));
    EXPECT_EQ(WaitChild(child), 0);
  }
}

// A mapping made for the group to read only: a member maps it read-only
// and can neither write nor cut it; one a member made first under the name
// is never used by its creator, which makes it anew.
TEST(KernelDamage, AMappingForTheGroupToReadIsItsCreatorsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member of the group";
  ScopedNamespace ns("_readonly");
  const gid_t group = qm::SystemGroupId();
  UniqueHandle keep(CreateEvent(nullptr, FALSE, FALSE, "keeps_the_table"));
  ASSERT_TRUE(keep);
  // Members reach the folder and the table.
  const std::string folder = qm::kernel::ObjectFolder();
  UniqueHandle published(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr,
                                           PAGE_READWRITE | qm::kernel::kMapGroupReadOnly, 0,
                                           static_cast<DWORD>(2 * kPage), "published"));
  ASSERT_TRUE(published);
  MappedView view(MapViewOfFile(published.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_TRUE(view);
  std::strcpy(view.as<char>(), "root's");
  const std::string file = MappedFile(view.get());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);

  const int member = qm::testing::RunAsNobody(
      [&] {
        UniqueHandle read(OpenFileMapping(FILE_MAP_READ, FALSE, "published"));
        if (!read) return 1;
        MappedView v(MapViewOfFile(read.get(), FILE_MAP_READ, 0, 0, 0));
        if (!v || std::strcmp(v.as<const char>(), "root's") != 0) return 2;
        SetLastError(0);
        if (OpenFileMapping(FILE_MAP_WRITE, FALSE, "published") != nullptr) return 3;
        if (GetLastError() != ERROR_ACCESS_DENIED) return 4;
        if (::truncate(file.c_str(), 0) == 0) return 5;
        return 0;
      },
      group);
  EXPECT_EQ(member, 0);
  EXPECT_EQ(FileSize(file), static_cast<off_t>(2 * kPage));

  // A member makes the name first, writable by the group and too small, and
  // keeps it open.
  PipeSignal made;
  PipeSignal done;
  const pid_t planter = ForkChild([&] {
    const gid_t groups[1] = {group};
    if (::setgroups(1, groups) != 0 || ::setgid(qm::testing::kNoGroup) != 0 ||
        ::setuid(qm::testing::kNobody) != 0) {
      return 1;
    }
    UniqueHandle planted(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                           static_cast<DWORD>(kPage), "planted"));
    MappedView v(planted ? MapViewOfFile(planted.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr);
    if (!v) return 2;
    std::strcpy(v.as<char>(), "member's");
    made.Post();
    done.Await();
    return std::strcmp(v.as<const char>(), "member's") == 0 ? 0 : 3;
  });
  ASSERT_TRUE(made.Await());
  qm::testing::StderrCapture log;
  UniqueHandle mine(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr,
                                      PAGE_READWRITE | qm::kernel::kMapGroupReadOnly, 0,
                                      static_cast<DWORD>(4 * kPage), "planted"));
  ASSERT_TRUE(mine);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetFileMappingSize(mine.get()), 4 * kPage);
  MappedView mineView(MapViewOfFile(mine.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_TRUE(mineView);
  EXPECT_EQ(mineView.as<const char>()[0], 0);  // a new file, not the member's
  mineView.as<char>()[4 * kPage - 1] = 'z';     // and all of it there
  ASSERT_EQ(::stat(MappedFile(mineView.get()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_NE(log.Text().find("made anew"), std::string::npos) << log.Text();
  done.Post();
  EXPECT_EQ(WaitChild(planter), 0);  // the member's own view kept its bytes
}

}  // namespace
