/*
 * Checks the device calls at three levels: names, handles and entry layout on a recording device,
 * the nftables driver against a real kernel, and the table name built from the environment. The
 * kernel tests run their bodies in a forked child with its own network namespace, so the names and
 * factory set there do not reach the parent. Failures come back as text, and the parent compares
 * that with an empty string or skips the test when the child could not get what it needs. Device
 * names are process-wide state, so each test that opens the driver sets up the name itself.
 */
#include "platform/pfdriver/pfdriver.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pfdriver/tests/netns.h"
#include "platform/pfdriver/tests/recording_device.h"

namespace {

using qm_test::ChildChecks;

HANDLE OpenDriver() {
  return CreateFile("\\\\.\\qvxpf6", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

FilterEntry Entry(BYTE a, BYTE b, BYTE c, BYTE d, BYTE flag = PF_FLAG_BLOCKED) {
  return FilterEntry{{a, b, c, d}, {0xFF, 0xFF, 0xFF, 0xFF}, flag};
}

TEST(PfDriver, DeviceNamesAndHandles) {
  qm_test::RecordingDeviceScope recording;
  // The result is ignored: the name may or may not be defined at this point, and both are fine.
  DefineDosDevice(DDD_REMOVE_DEFINITION, "qvxpf6", nullptr);
  EXPECT_EQ(OpenDriver(), INVALID_HANDLE_VALUE);  // not yet named
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Defined in capitals and opened in small letters below, which shows that case does not matter.
  ASSERT_TRUE(DefineDosDevice(DDD_RAW_TARGET_PATH, "QVXPF6", "\\Device\\qvxpf6"));
  // Refused for the missing prefix, although the name itself is defined; the next call has the
  // prefix but an undefined name.
  EXPECT_EQ(CreateFile("qvxpf6", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFile("\\\\.\\other", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  HANDLE h = OpenDriver();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD version = 0;
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_PF_GET_VERSION, nullptr, 0, &version, 4, &got, nullptr));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(version, PF_DRIVER_VERSION);
  EXPECT_TRUE(CloseDevice(h));
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_PF_GET_VERSION, nullptr, 0, &version, 4, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseDevice(h));

  const FilterEntry e = Entry(192, 168, 1, 10);
  // The address in network order (192 is 0xC0, 168 is 0xA8), four mask bytes, then flag 4 for a
  // blocked entry.
  const BYTE expected[9] = {0xC0, 0xA8, 0x01, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x04};
  EXPECT_EQ(std::memcmp(&e, expected, 9), 0);
}

// The driver on nftables, in a network namespace of the test's own.
TEST(PfDriver, NftablesKeepsTableAndModeInTheKernel) {
  bool skipped = false;
  std::string why;
  const std::string failures = qm_test::RunInNetworkNamespace(
      [](ChildChecks& c) {
        qm::pfdriver::SetDeviceFactory({});
        DefineDosDevice(DDD_RAW_TARGET_PATH, "qvxpf6", "\\Device\\qvxpf6");
        HANDLE h = OpenDriver();
        // Skip ends the child process, so everything below can rely on an open handle.
        if (h == INVALID_HANDLE_VALUE) c.Skip("nftables cannot be used in a network namespace here");
        // Succeeds only when exactly four bytes came back, so a short answer counts as a failure.
        auto query = [&](DWORD code, DWORD* value) {
          DWORD got = 0;
          return DeviceIoControl(h, code, nullptr, 0, value, 4, &got, nullptr) && got == 4;
        };
        auto control = [&](DWORD code, const void* in, DWORD size) {
          DWORD got = 0;
          return DeviceIoControl(h, code, in, size, nullptr, 0, &got, nullptr) == TRUE;
        };
        // Not a valid mode or the expected count, so a query that leaves it unwritten cannot pass
        // for 0.
        DWORD v = 99;
        c.Check(query(IOCTL_PF_GET_MODE, &v) && v == PF_MODE_PASSING, "a new driver passes");
        c.Check(query(IOCTL_PF_GET_COUNT, &v) && v == 0, "a new driver's table is empty");

        const std::vector<FilterEntry> table = {Entry(10, 0, 0, 9), Entry(127, 0, 0, 2),
                                                Entry(10, 0, 0, 9), Entry(0, 0, 0, 0, PF_FLAG_END),
                                                Entry(1, 1, 1, 1)};
        c.Check(control(IOCTL_PF_SET_TABLE, table.data(), static_cast<DWORD>(table.size() * 9)),
                "set table");
        c.Check(query(IOCTL_PF_GET_COUNT, &v) && v == 2, "count after set: duplicates and entries "
                                                         "behind the end entry are not kept");
        // Room for four entries (36 bytes), so an answer of 18 comes from the two entries in the
        // table and not from the buffer size.
        FilterEntry back[4] = {};
        DWORD got = 0;
        c.Check(DeviceIoControl(h, IOCTL_PF_GET_TABLE, nullptr, 0, back, sizeof back, &got, nullptr) &&
                    got == 18,
                "table read back");
        const FilterEntry want[2] = {Entry(10, 0, 0, 9), Entry(127, 0, 0, 2)};
        c.Check(std::memcmp(back, want, sizeof want) == 0, "table bytes read back");
        // Nine bytes hold one of the two entries; the call succeeds with a part of the table
        // instead of failing for lack of room.
        c.Check(DeviceIoControl(h, IOCTL_PF_GET_TABLE, nullptr, 0, back, 9, &got, nullptr) && got == 9,
                "a short buffer gets what fits");

        const DWORD two = PF_MODE_FILTERING;
        c.Check(control(IOCTL_PF_SET_MODE, &two, 4), "set mode 2");
        c.Check(query(IOCTL_PF_GET_MODE, &v) && v == 2, "mode 2 read back");
        c.Check(query(IOCTL_PF_GET_VERSION, &v) && v == 0x10000, "version");

        // Refused input changes nothing.
        const DWORD seven = 7;
        FilterEntry masked = Entry(10, 0, 0, 1);
        masked.mask[3] = 0;
        // Flag 1 is neither PF_FLAG_END (2) nor PF_FLAG_BLOCKED (4).
        const FilterEntry oddFlag = Entry(10, 0, 0, 1, 1);
        // The last error is read right after the refused call, because the next device call
        // overwrites it.
        c.Check(!control(IOCTL_PF_SET_MODE, &seven, 4) && GetLastError() == ERROR_INVALID_PARAMETER,
                "mode 7 refused");
        // The value is a valid mode, so the size of 2 bytes is the one reason to refuse it.
        c.Check(!control(IOCTL_PF_SET_MODE, &two, 2), "short mode refused");
        // One whole entry and one byte of the next: 10 is not a multiple of 9.
        c.Check(!control(IOCTL_PF_SET_TABLE, table.data(), 10), "partial entry refused");
        c.Check(!control(IOCTL_PF_SET_TABLE, &masked, 9), "partial mask refused");
        c.Check(!control(IOCTL_PF_SET_TABLE, &oddFlag, 9), "unknown flag refused");
        // This is function 0x811, the code right after IOCTL_PF_GET_MODE (0x222040).
        c.Check(!control(0x222044, nullptr, 0) && GetLastError() == ERROR_INVALID_FUNCTION,
                "unknown code");
        c.Check(DeviceIoControl(h, IOCTL_PF_GET_MODE, nullptr, 0, &v, 2, &got, nullptr) == FALSE &&
                    GetLastError() == ERROR_INSUFFICIENT_BUFFER,
                "short output buffer");
        c.Check(query(IOCTL_PF_GET_COUNT, &v) && v == 2, "count unchanged after refusals");
        c.Check(query(IOCTL_PF_GET_MODE, &v) && v == 2, "mode unchanged after refusals");

        // A second handle sees the same kernel state; no input empties the table.
        HANDLE h2 = OpenDriver();
        c.Check(h2 != INVALID_HANDLE_VALUE, "second open");
        // A null buffer is accepted because its size is 0; the call layer refuses null only with a
        // nonzero size.
        c.Check(DeviceIoControl(h2, IOCTL_PF_SET_TABLE, nullptr, 0, nullptr, 0, &got, nullptr) == TRUE,
                "empty the table");
        c.Check(query(IOCTL_PF_GET_COUNT, &v) && v == 0, "emptied table seen by the first handle");
        // Closed and not removed: the table has to stay in the kernel for the listing below.
        CloseDevice(h2);

        // Removing the device takes its table out of the kernel; the next
        // open starts empty and passing.
        const std::string list = "nft list table inet " + qm::pfdriver::NftablesTableName() + " >/dev/null 2>&1";
        // Must succeed before the removal: it shows that the nft command works here, so its
        // failure afterwards means a missing table and not a missing tool.
        c.Check(std::system(list.c_str()) == 0, "the table is in the kernel while the device is open");
        c.Check(RemoveDevice(h) == TRUE, "remove the device");
        c.Check(std::system(list.c_str()) != 0, "the table outlived the removed device");
        c.Check(RemoveDevice(h) == FALSE && GetLastError() == ERROR_INVALID_HANDLE, "a removed handle is closed");
        // The query lambda captures h by reference, so it uses the new handle from here on.
        h = OpenDriver();
        c.Check(query(IOCTL_PF_GET_COUNT, &v) && v == 0, "a table made anew is empty");
        c.Check(query(IOCTL_PF_GET_MODE, &v) && v == PF_MODE_PASSING, "a table made anew passes");
        CloseDevice(h);
      },
      &skipped, &why);
  // The skip is raised in the parent, since the child has no part in this process's test results.
  if (skipped) GTEST_SKIP() << why;
  EXPECT_EQ(failures, "");
}

// Without CAP_NET_ADMIN the driver is absent.
TEST(PfDriver, AbsentWithoutNetworkAdministration) {
  bool skipped = false;
  std::string why;
  const std::string failures = qm_test::RunInNetworkNamespace(
      [](ChildChecks& c) {
        // The namespace was made before this point, while the rights for it were still there. The
        // group changes first, because after setuid the process may no longer change it; leaving
        // uid 0 also drops the capabilities.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
          c.Check(false, "cannot drop to uid 65534");
          return;
        }
        qm::pfdriver::SetDeviceFactory({});
        DefineDosDevice(DDD_RAW_TARGET_PATH, "qvxpf6", "\\Device\\qvxpf6");
        c.Check(OpenDriver() == INVALID_HANDLE_VALUE, "the driver opened without CAP_NET_ADMIN");
        c.Check(GetLastError() == ERROR_FILE_NOT_FOUND, "absent driver answers ERROR_FILE_NOT_FOUND");
      },
      &skipped, &why);
  if (skipped) GTEST_SKIP() << why;
  EXPECT_EQ(failures, "");
}

TEST(PfDriver, TableNameFollowsTheNamespace) {
  const char* old = std::getenv("QUILLMARCH_NAMESPACE");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  ::setenv("QUILLMARCH_NAMESPACE", "", 1);
  EXPECT_EQ(qm::pfdriver::NftablesTableName(), "quillmarch");
  ::setenv("QUILLMARCH_NAMESPACE", "t1.a-b_c; drop", 1);
  // Each character other than a letter or digit becomes its hex code: "." is _2E, "-" is _2D, ";"
  // is _3B and the space is _20. The underscore is encoded too (_5F), so "a.b" and "a_2Eb" cannot
  // end up with the same table.
  EXPECT_EQ(qm::pfdriver::NftablesTableName(), "quillmarch_t1_2Ea_2Db_5Fc_3B_20drop");
  ::setenv("QUILLMARCH_NAMESPACE", saved.c_str(), 1);
}

}  // namespace
