/*
 * Drives the registry API over an SQLite file and checks what it answers, partly through the
 * Win32-style Reg calls and partly through the RegKey and CachedValue wrappers. The fixture gives
 * each test a new temporary folder and points QUILLMARCH_ROOT at it; that environment variable
 * selects the store, so changing it within a test changes the store. Tests about sharing fork
 * children, which report through their exit codes because a failed expectation in a child would
 * not reach the parent's test result. Some tests also open the SQLite file directly to hold its
 * lock or to make one step of a change fail.
 */
#include "platform/registry/registry.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/internal/store.h"
#include "platform/testing/test_env.h"

namespace {

using qm::registry::CachedValue;
using qm::registry::RegKey;

const char* const kConfig = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";

// Every test gets a store of its own under the process's test folder.
class Registry : public ::testing::Test {
 protected:
  // Two tests call this again in their body to move on to a second, empty store, so it must stay
  // repeatable: it takes a new folder on each call and leaves the earlier one in place.
  void SetUp() override {
    std::string tmpl = qm::testing::TestRoot() + "/reg.XXXXXX";
    // mkdtemp replaces the X's inside the string itself, so it needs the writable buffer, and the
    // real folder name can be read from tmpl only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("QUILLMARCH_ROOT", root_.c_str(), 1);
    ::unsetenv("QUILLMARCH_REGISTRY_READONLY");
  }
  // The environment belongs to the whole process, so a read-only flag or group left set here would
  // carry over into the next test.
  void TearDown() override {
    ::unsetenv("QUILLMARCH_REGISTRY_READONLY");
    ::unsetenv("QUILLMARCH_GROUP");
    ::setenv("QUILLMARCH_ROOT", qm::testing::TestRoot().c_str(), 1);
  }

  static RegKey config(REGSAM access = KEY_ALL_ACCESS) {
    // Creating a key that exists opens it, so tests may call this repeatedly for further handles
    // to the same key. A function that returns a value cannot use ASSERT, so a failed create is
    // recorded by EXPECT and the caller goes on with the key it gets.
    RegKey k;
    EXPECT_EQ(k.Create(HKEY_LOCAL_MACHINE, kConfig, access), ERROR_SUCCESS);
    return k;
  }

  std::string root_;
};

// Copies exactly the view's length, embedded NULs included. A plain literal becomes a view that
// ends before its first NUL, so callers that want the terminator stored must pass the length
// themselves.
std::vector<BYTE> bytes(std::string_view s) { return std::vector<BYTE>(s.begin(), s.end()); }

// "p3_" for ('p', 3): the value names of one writer (appended piece by piece:
// g++ 12 at -O3 warns falsely on "literal" + temporary string).
std::string numberedPrefix(char kind, int n) {
  std::string prefix(1, kind);
  prefix += std::to_string(n);
  prefix += '_';
  return prefix;
}

// Runs `body` in a child process; the child's exit code is its answer.
int inChild(const std::function<int()>& body) {
  // The child starts with a copy of the parent's memory, including open keys and cached values,
  // which several tests depend on. It leaves through _exit so that the parent's exit handlers and
  // buffered output do not run a second time.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code; 200 stands for that and lies clear of the step
  // numbers the bodies return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST_F(Registry, CreateReportsDispositionAndNamesIgnoreCase) {
  DWORD disposition = 0;
  RegKey k;
  ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, kConfig, KEY_ALL_ACCESS, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(k.SetDword("Mode", 2), ERROR_SUCCESS);
  // The letters outside ASCII matter: the lookup below swaps the case of Ä, Ω and the Cyrillic
  // letters, so folding only A to Z would not find this value.
  ASSERT_EQ(k.SetString("Ärger Ωmega Жук", "x"), ERROR_SUCCESS);

  RegKey again;
  // Differs from kConfig in case and by a trailing backslash, and must still reach the same key,
  // which the disposition confirms.
  ASSERT_EQ(again.Create(HKEY_LOCAL_MACHINE, "software\\HELVIK\\quillmarch nx\\configuration\\",
                         KEY_READ, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  DWORD mode = 0;
  EXPECT_EQ(again.QueryDword("MODE", &mode), ERROR_SUCCESS);
  EXPECT_EQ(mode, 2u);
  std::string text;
  EXPECT_EQ(again.QueryString("äRGER ωMEGA жУК", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, "x");

  // Writing under another spelling replaces the value and keeps the first spelling.
  ASSERT_EQ(k.SetDword("mode", 1), ERROR_SUCCESS);
  char name[64];
  // On input the length is the whole buffer including room for the NUL.
  DWORD nameLen = sizeof name;
  ASSERT_EQ(RegEnumValue(again.get(), 0, name, &nameLen, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "Mode");
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKey(again.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            &values, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // "Mode" and the non-ASCII name. A count of 3 would mean that "mode" was added beside "Mode"
  // instead of replacing its data.
  EXPECT_EQ(values, 2u);
}

// Stored data is not checked against its type: a string without a NUL, an empty number and an
// unknown type number must all come back with the same type, size and bytes.
TEST_F(Registry, EveryTypeRoundTripsByteForByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const DWORD dword = 0xC0A8010Au;
  const QWORD qword = 0x0123456789ABCDEFull;
  struct Case {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
  };
  // Lengths are given where the data holds NULs: "default" is 7 characters and 8 bytes with its
  // terminator, and the multi string is a, NUL, b, c, NUL, NUL, which makes 6.
  const Case cases[] = {
      {"", REG_SZ, bytes(std::string_view("default\0", 8))},
      {"none", REG_NONE, {}},
      {"sz", REG_SZ, bytes(std::string_view("C:/quillmarch\0", 14))},
      {"sz empty", REG_SZ, {}},
      {"sz no nul", REG_SZ, bytes("abc")},
      {"expand", REG_EXPAND_SZ, bytes(std::string_view("%ROOT%/log\0", 11))},
      {"binary", REG_BINARY, bytes(all)},
      {"binary empty", REG_BINARY, {}},
      {"dword", REG_DWORD,
       std::vector<BYTE>(reinterpret_cast<const BYTE*>(&dword),
                         reinterpret_cast<const BYTE*>(&dword) + 4)},
      {"dword empty", REG_DWORD, {}},
      {"multi", REG_MULTI_SZ, bytes(std::string_view("a\0bc\0\0", 6))},
      {"qword", REG_QWORD,
       std::vector<BYTE>(reinterpret_cast<const BYTE*>(&qword),
                         reinterpret_cast<const BYTE*>(&qword) + 8)},
      {"qword empty", REG_QWORD, {}},
      {"odd type", 0x1234, bytes("x")},
  };
  RegKey k = config();
  for (const auto& c : cases) {
    ASSERT_EQ(
        RegSetValueEx(k.get(), c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
        ERROR_SUCCESS)
        << c.name;
  }
  // Read back through a fresh key handle, in another process too.
  auto check = [&]() -> int {
    RegKey r;
    if (r.Open(HKEY_LOCAL_MACHINE, kConfig, KEY_READ) != ERROR_SUCCESS) return 1;
    for (const auto& c : cases) {
      // Starts at a type that no case uses, so a call that succeeds without filling it in is
      // noticed. The buffer below has room for the largest case, the 256 bytes of "binary".
      DWORD type = 99;
      BYTE buf[300];
      DWORD size = sizeof buf;
      if (RegQueryValueEx(r.get(), c.name, nullptr, &type, buf, &size) != ERROR_SUCCESS) return 2;
      if (type != c.type || size != c.data.size()) return 3;
      // Empty cases skip the comparison, since data() of an empty vector may be null and memcmp
      // must not be given a null pointer even for zero bytes.
      if (size && std::memcmp(buf, c.data.data(), size) != 0) return 4;
    }
    return 0;
  };
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(inChild(check), 0);
}

TEST_F(Registry, QueryValueReportsSizesTheWin32Way) {
  RegKey k = config();
  ASSERT_EQ(k.SetString("Path", "/var/log/quillmarch"), ERROR_SUCCESS);  // 20 bytes with NUL
  DWORD type = 0, size = 0;
  // No buffer: type and size only.
  EXPECT_EQ(RegQueryValueEx(k.get(), "Path", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 20u);
  // Too small: ERROR_MORE_DATA with the size needed, buffer untouched.
  char small[5] = "zzzz";
  // The size is read as the buffer's length and overwritten with the value's length, so it must be
  // set again before each call. The query above left 20 in it, which would claim 20 bytes for this
  // 5-byte buffer.
  size = sizeof small;
  type = 0;
  EXPECT_EQ(RegQueryValueEx(k.get(), "path", nullptr, &type, reinterpret_cast<BYTE*>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(type, REG_SZ);
  // Still the original text, so not even the part that would have fitted was copied.
  EXPECT_STREQ(small, "zzzz");
  // Exactly big enough.
  char exact[20];
  size = sizeof exact;
  EXPECT_EQ(
      RegQueryValueEx(k.get(), "PATH", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), &size),
      ERROR_SUCCESS);
  EXPECT_STREQ(exact, "/var/log/quillmarch");
  // Existence test with neither; a buffer without a size; a reserved pointer.
  EXPECT_EQ(RegQueryValueEx(k.get(), "Path", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(
      RegQueryValueEx(k.get(), "Path", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), nullptr),
      ERROR_INVALID_PARAMETER);
  DWORD reserved = 0;
  EXPECT_EQ(RegQueryValueEx(k.get(), "Path", &reserved, nullptr, nullptr, &size),
            ERROR_INVALID_PARAMETER);
  // Missing value, missing key.
  EXPECT_EQ(RegQueryValueEx(k.get(), "Nope", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  // Starts as a non-null handle so that the check below proves the failed open cleared it.
  HKEY h = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nope", 0, KEY_READ, &h),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
}

TEST_F(Registry, RefusesBadNames) {
  RegKey k = config();
  // One character more than the 255 that Win32 allows in a key name.
  const std::string longName(256, 'k');
  struct Case {
    std::string_view path;
    LONG expected;
  };
  // The error tells the kinds of bad path apart. A slash, a NUL or two dots anywhere in a
  // component, as in "x..y", give ERROR_INVALID_NAME; an empty component, from a leading or
  // doubled backslash, gives ERROR_BAD_PATHNAME; an overlong component gives
  // ERROR_INVALID_PARAMETER.
  const Case keyCases[] = {
      {"a/b", ERROR_INVALID_NAME},
      {"SOFTWARE\\..\\SYSTEM", ERROR_INVALID_NAME},
      {"..", ERROR_INVALID_NAME},
      {"x..y", ERROR_INVALID_NAME},
      {std::string_view("a\0b", 3), ERROR_INVALID_NAME},
      {"\\SOFTWARE", ERROR_BAD_PATHNAME},
      {"SOFTWARE\\\\Helvik", ERROR_BAD_PATHNAME},
      {longName, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : keyCases) {
    HKEY h = nullptr;
    // The string_view functions are used because the Reg calls take C strings: "a\0b" would end at
    // its NUL there and arrive as the valid name "a".
    EXPECT_EQ(qm::registry::CreateKey(HKEY_LOCAL_MACHINE, c.path, KEY_ALL_ACCESS, &h), c.expected)
        << c.path;
    EXPECT_EQ(qm::registry::OpenKey(HKEY_LOCAL_MACHINE, c.path, KEY_READ, &h), c.expected)
        << c.path;
    EXPECT_EQ(qm::registry::DeleteKey(HKEY_LOCAL_MACHINE, c.path), c.expected) << c.path;
  }
  const std::string_view valueCases[] = {"a/b", "..", "v..", std::string_view("x\0y", 3)};
  for (const auto& name : valueCases) {
    EXPECT_EQ(k.SetDword(name, 1), ERROR_INVALID_NAME) << name;
    DWORD v = 0;
    EXPECT_EQ(k.QueryDword(name, &v), ERROR_INVALID_NAME) << name;
    EXPECT_EQ(k.DeleteValue(name), ERROR_INVALID_NAME) << name;
  }
  // Nothing was created by the refused calls.
  DWORD subKeys = 9, values = 9;
  // Both counts start at 9, so outputs left unfilled would fail the checks. A path that was partly
  // created before its refusal would show up as a second key beside SOFTWARE.
  ASSERT_EQ(RegQueryInfoKey(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, &subKeys, nullptr,
                            nullptr, &values, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 1u);  // SOFTWARE only
  EXPECT_EQ(values, 0u);
}

// Keys and values are listed by different rules. The sub-keys are made as beta, Alpha, gamma and
// come back by name, while the values z, a, m come back in the order they were first written.
TEST_F(Registry, EnumeratesKeysSortedAndValuesInOrder) {
  RegKey k = config();
  for (const char* sub : {"beta", "Alpha", "gamma"}) {
    RegKey s;
    ASSERT_EQ(s.Create(k.get(), sub, KEY_READ), ERROR_SUCCESS);
  }
  for (const char* v : {"z", "a", "m"}) ASSERT_EQ(k.SetDword(v, 7), ERROR_SUCCESS);

  std::vector<std::string> keys;
  // Enumeration goes by position until ERROR_NO_MORE_ITEMS, so the key must not change during the
  // loop, or entries could be skipped or repeated.
  for (DWORD i = 0;; ++i) {
    char name[16];
    DWORD len = sizeof name;
    BYTE ft[8] = {};
    const LONG rc = RegEnumKeyEx(k.get(), i, name, &len, nullptr, nullptr, nullptr, ft);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    // The length goes in with room for the NUL and comes out without it: 16 in, 5 out for "Alpha".
    EXPECT_EQ(len, std::strlen(name));
    EXPECT_NE(std::memcmp(ft, "\0\0\0\0\0\0\0\0", 8), 0);
    keys.emplace_back(name);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  char tiny[5];
  DWORD len = sizeof tiny;  // "Alpha" needs 6 with its NUL
  EXPECT_EQ(RegEnumKeyEx(k.get(), 0, tiny, &len, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);

  std::vector<std::string> values;
  for (DWORD i = 0;; ++i) {
    char name[16];
    // These are declared inside the loop because each call overwrites both lengths; carried over,
    // the 1 returned for "z" would be taken as the next name buffer's size.
    DWORD nameLen = sizeof name, type = 0, data = 0, size = sizeof data;
    const LONG rc = RegEnumValue(k.get(), i, name, &nameLen, nullptr, &type,
                                 reinterpret_cast<BYTE*>(&data), &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(data, 7u);
    values.emplace_back(name);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"z", "a", "m"}));
  char name[16];
  DWORD nameLen = sizeof name, size = 2;
  BYTE small[2];
  EXPECT_EQ(RegEnumValue(k.get(), 0, name, &nameLen, nullptr, nullptr, small, &size),
            ERROR_MORE_DATA);
  // The size needed is reported even though the call failed: 2 went in and a DWORD takes 4.
  EXPECT_EQ(size, 4u);

  DWORD subKeys = 0, maxSub = 0, count = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(RegQueryInfoKey(k.get(), nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &count,
                            &maxName, &maxData, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 3u);
  // Longest names are counted without their NUL: 5 for "Alpha" or "gamma", and 1 for the value
  // names below.
  EXPECT_EQ(maxSub, 5u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(maxName, 1u);
  EXPECT_EQ(maxData, 4u);
}

TEST_F(Registry, DeletesLeafKeysAndValues) {
  RegKey k = config();
  RegKey leaf;
  ASSERT_EQ(leaf.Create(k.get(), "Leaf", KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(leaf.SetDword("v", 1), ERROR_SUCCESS);

  // This key still has a sub-key, so it cannot be deleted. Values do not count as children: Leaf
  // goes below although it holds "v".
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValue(k.get(), "missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKey(k.get(), "Missing"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegDeleteKey(k.get(), "LEAF"), ERROR_SUCCESS);

  // The handle of a deleted key reports it; a new key of the same name is new.
  DWORD v = 0;
  // An open handle stands for the key it was opened on and not for its name. It therefore keeps
  // answering ERROR_KEY_DELETED even after a new Leaf exists, and the new key starts without the
  // old "v".
  EXPECT_EQ(leaf.QueryDword("v", &v), ERROR_KEY_DELETED);
  EXPECT_EQ(leaf.SetDword("v", 2), ERROR_KEY_DELETED);
  DWORD disposition = 0;
  RegKey fresh;
  ASSERT_EQ(fresh.Create(k.get(), "Leaf", KEY_ALL_ACCESS, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  EXPECT_EQ(fresh.QueryDword("v", &v), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(leaf.QueryDword("v", &v), ERROR_KEY_DELETED);

  ASSERT_EQ(k.SetDword("gone", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValue(k.get(), "GONE"), ERROR_SUCCESS);
  EXPECT_EQ(k.QueryDword("gone", &v), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);  // a root stays
}

// A delete whose last step fails (here: the key's time cannot be updated) is
// reported and undone, the value stays.
TEST_F(Registry, FailedValueDeleteKeepsTheValue) {
  RegKey k = config();
  ASSERT_EQ(k.SetDword("Kept", 7), ERROR_SUCCESS);
  // A connection of the test's own, beside the one the registry uses, so the row count further
  // down sees what was really committed.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root_ + "/settings/registry.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  // RAISE(ABORT) undoes only the statement that fired the trigger. The value's removal is a
  // separate statement, so it is undone only if the delete runs both in one transaction and rolls
  // that back.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER no_touch BEFORE UPDATE OF last_write ON keys"
                         " BEGIN SELECT RAISE(ABORT, 'no'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_NE(RegDeleteValue(k.get(), "Kept"), ERROR_SUCCESS);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT count(*) FROM vals WHERE name = 'Kept'", -1, &s, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 1);
  // Must come before sqlite3_close, which refuses with SQLITE_BUSY and keeps the connection open
  // while a statement is unfinalized.
  sqlite3_finalize(s);

  // Once the time can be written again, the same delete goes through.
  ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER no_touch", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(RegDeleteValue(k.get(), "Kept"), ERROR_SUCCESS);
  DWORD v = 0;
  EXPECT_EQ(k.QueryDword("Kept", &v), ERROR_FILE_NOT_FOUND);
}

// A change counter file left empty or short (its first write failed) is set
// up again by the next process that opens the store, so reads are cached again.
TEST_F(Registry, ShortChangeCounterIsSetUpAgain) {
  // The counter is 8 bytes long, so both 0 and 3 bytes are too short to hold one.
  for (const std::string& left : {std::string(), std::string("abc")}) {
    SCOPED_TRACE(left.size());
    const std::string dir = root_ + "/short" + std::to_string(left.size());
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    ::setenv("QUILLMARCH_ROOT", dir.c_str(), 1);
    // The settings folder is made by hand because the damaged counter file has to be in place
    // before the store is opened for the first time.
    ASSERT_TRUE(std::filesystem::create_directory(dir + "/settings"));
    const std::string seqFile = dir + "/settings/registry.sqlite-seq";
    { std::ofstream(seqFile, std::ios::binary) << left; }
    // The exit code names the step that failed: 3 means the counter could not be read, 4 that the
    // file did not grow to the full 8 bytes.
    const int rc = inChild([&] {
      RegKey k;
      if (k.Create(HKEY_LOCAL_MACHINE, kConfig, KEY_ALL_ACCESS) != ERROR_SUCCESS) return 1;
      if (k.SetDword("Mode", 1) != ERROR_SUCCESS) return 2;
      std::uint64_t seq = 0;
      if (!qm::registry::internal::Store::Current()->ChangeSeq(&seq)) return 3;
      if (std::filesystem::file_size(seqFile) != sizeof seq) return 4;
      return 0;
    });
    EXPECT_EQ(rc, 0);
  }
}

// Access is settled when a handle is opened and holds for that handle alone. Two handles to one
// key therefore answer differently, and write access does not include reading.
TEST_F(Registry, HandlesKeepTheirAccess) {
  config();
  RegKey reader, writer;
  ASSERT_EQ(reader.Open(HKEY_LOCAL_MACHINE, kConfig, KEY_READ), ERROR_SUCCESS);
  ASSERT_EQ(writer.Open(HKEY_LOCAL_MACHINE, kConfig, KEY_SET_VALUE), ERROR_SUCCESS);
  EXPECT_EQ(reader.SetDword("Mode", 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(writer.SetDword("Mode", 1), ERROR_SUCCESS);
  DWORD v = 0;
  EXPECT_EQ(writer.QueryDword("Mode", &v), ERROR_ACCESS_DENIED);
  EXPECT_EQ(reader.QueryDword("Mode", &v), ERROR_SUCCESS);
  HKEY sub = nullptr;
  // Creating a sub-key needs create rights on the parent handle, which KEY_READ lacks, even though
  // the new key itself is only asked for with KEY_READ.
  EXPECT_EQ(RegCreateKeyEx(reader.get(), "Sub", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ,
                           nullptr, &sub, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Volatile", 0, nullptr, REG_OPTION_VOLATILE,
                           KEY_READ, nullptr, &sub, nullptr),
            ERROR_INVALID_PARAMETER);

  // After release() the wrapper no longer owns the handle and will not close it, so the test can
  // close it twice by hand and see the second close refused.
  HKEY raw = reader.release();
  EXPECT_EQ(RegCloseKey(raw), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueEx(raw, "Mode", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

// Checks a store this process may only read: every writable open is refused,
// and the value written beforehand still reads back.
int checkReadOnly() {
  // The caller must have stored Mode as 2 beforehand. Answers 0 when all is as expected, otherwise
  // a number from 10 to 17 for the first step that was not, so the result can serve as a child's
  // exit code.
  HKEY h = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kConfig, 0, KEY_ALL_ACCESS, &h) != ERROR_ACCESS_DENIED) {
    return 10;
  }
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kConfig, 0, KEY_WRITE, &h) != ERROR_ACCESS_DENIED) return 11;
  DWORD disposition = 0;
  // The key exists, so nothing would have to be created; the request for KEY_WRITE alone must be
  // enough for the refusal.
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kConfig, 0, nullptr, REG_OPTION_NON_VOLATILE,
                     KEY_READ | KEY_WRITE, nullptr, &h, &disposition) != ERROR_ACCESS_DENIED) {
    return 12;
  }
  // The reverse case: only KEY_READ is asked for, but the key is missing and making it would be a
  // write.
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, REG_OPTION_NON_VOLATILE,
                     KEY_READ, nullptr, &h, &disposition) != ERROR_ACCESS_DENIED) {
    return 13;
  }
  const DWORD one = 1;
  if (RegSetValueEx(HKEY_LOCAL_MACHINE, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                    4) != ERROR_ACCESS_DENIED) {
    return 14;
  }
  if (RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration") !=
      ERROR_ACCESS_DENIED) {
    return 15;
  }
  RegKey reader;
  if (reader.Open(HKEY_LOCAL_MACHINE, kConfig, KEY_READ) != ERROR_SUCCESS) return 16;
  DWORD mode = 0;
  if (reader.QueryDword("Mode", &mode) != ERROR_SUCCESS || mode != 2) return 17;
  return 0;
}

TEST_F(Registry, ReadOnlySettingRefusesWritableOpens) {
  // The value has to be written before the setting is turned on, since afterwards this process
  // could not store what checkReadOnly() expects to read.
  ASSERT_EQ(config().SetDword("Mode", 2), ERROR_SUCCESS);
  ::setenv("QUILLMARCH_REGISTRY_READONLY", "1", 1);
  EXPECT_EQ(checkReadOnly(), 0);
  // A new process opens the store read-only from the start.
  EXPECT_EQ(inChild(checkReadOnly), 0);
  ::setenv("QUILLMARCH_REGISTRY_READONLY", "0", 1);
  // "0" counts as off, and the setting is looked at again in the running process, which had just
  // been refusing writes.
  EXPECT_EQ(config().SetDword("Mode", 1), ERROR_SUCCESS);
}

// The file's permissions decide. Root passes every permission check, so as
// root the child gives up its rights (becomes "nobody") before it tries.
TEST_F(Registry, FilePermissionsRefuseWritableOpens) {
  ASSERT_EQ(config().SetDword("Mode", 2), ERROR_SUCCESS);
  const bool root = ::geteuid() == 0;
  // As root the files belong to root and the child reads them as another user, so 0644 already
  // denies it writing. Otherwise the child is still the owner, whose own write bit must go too.
  const mode_t fileMode = root ? 0644 : 0444;
  // SQLite's companion files and the change counter are not there in every state of the store,
  // hence the check for existence.
  for (const char* suffix : {"", "-wal", "-shm", "-seq"}) {
    const std::string f = root_ + "/settings/registry.sqlite" + suffix;
    if (std::filesystem::exists(f)) {
      ASSERT_EQ(::chmod(f.c_str(), fileMode), 0) << f;
    }
  }
  // Without write permission on the folders the child cannot create new files beside the store
  // either. Read and search stay on so that it can still open the store.
  ASSERT_EQ(::chmod((root_ + "/settings").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0555), 0);
  if (root) {
    ASSERT_EQ(::chmod(qm::testing::TestRoot().c_str(), 0711), 0);
  }
  const int rc = inChild([] {
    // The group has to be changed first: once the user id is given up, the process no longer has
    // the right to change its group.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 30;
    return checkReadOnly();
  });
  ::chmod(root_.c_str(), 0700);
  if (root) ::chmod(qm::testing::TestRoot().c_str(), 0700);
  EXPECT_EQ(rc, 0);
}

TEST_F(Registry, WriteInOneProcessIsReadByAnother) {
  RegKey k = config();
  ASSERT_EQ(k.SetDword("Mode", 1), ERROR_SUCCESS);
  // Both cached values are created before the child writes. One holds a copy that goes stale, the
  // other has met a missing key, and both must notice a change made by another process.
  CachedValue cached(HKEY_LOCAL_MACHINE, kConfig, "Mode");
  CachedValue missing(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Policy\\EngineFilter",
                      "Value");
  DWORD v = 0;
  ASSERT_EQ(cached.QueryDword(&v), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(cached.QueryDword(&v), ERROR_SUCCESS);  // now from the copy
  ASSERT_EQ(k.QueryDword("Mode", &v), ERROR_SUCCESS);
  EXPECT_EQ(missing.QueryDword(&v), ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(
      inChild([] {
        RegKey c;
        if (c.Open(HKEY_LOCAL_MACHINE, kConfig, KEY_SET_VALUE) != ERROR_SUCCESS) return 1;
        if (c.SetDword("Mode", 2) != ERROR_SUCCESS) return 2;
        RegKey p;
        if (p.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Policy\\EngineFilter",
                     KEY_ALL_ACCESS) != ERROR_SUCCESS) {
          return 3;
        }
        return p.SetDword("Value", 5) == ERROR_SUCCESS ? 0 : 4;
      }),
      0);

  ASSERT_EQ(cached.QueryDword(&v), ERROR_SUCCESS);
  EXPECT_EQ(v, 2u);
  ASSERT_EQ(k.QueryDword("Mode", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 2u);
  // The earlier "not found" must not stick: the child has since created the key and its value.
  ASSERT_EQ(missing.QueryDword(&v), ERROR_SUCCESS);
  EXPECT_EQ(v, 5u);

  // A child also reads what the parent wrote after the child's store was set up.
  ASSERT_EQ(k.SetDword("Mode", 3), ERROR_SUCCESS);
  EXPECT_EQ(inChild([] {
              DWORD m = 0;
              CachedValue c(HKEY_LOCAL_MACHINE, kConfig, "mode");
              return c.QueryDword(&m) == ERROR_SUCCESS && m == 3 ? 0 : 1;
            }),
            0);
  ASSERT_EQ(k.SetString("Mode", "text"), ERROR_SUCCESS);
  // The value is now a string, so the DWORD query must report the type instead of answering with
  // the 3 stored before.
  EXPECT_EQ(cached.QueryDword(&v), ERROR_INVALID_DATA);
}

// Threads reading one cached value while another writes it see only values
// that were written, and the last one once the writes are over; a forked
// child reading the parent's cached value sees what the parent wrote after
// the fork.
TEST_F(Registry, CachedValueUnderConcurrentWritesAndAfterFork) {
  RegKey k = config();
  ASSERT_EQ(k.SetDword("Mode", 1), ERROR_SUCCESS);
  CachedValue cached(HKEY_LOCAL_MACHINE, kConfig, "Mode");
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        DWORD v = 0;
        // The writer stores only 1 and 2, so any other number, and also any failed read, counts as
        // bad.
        if (cached.QueryDword(&v) != ERROR_SUCCESS || (v != 1 && v != 2)) ++bad;
      }
    });
  }
  // Alternates 1, 2, 1, 2 and ends on 2, since i = 199 gives 1 + 1. The extra write below fixes
  // the final value without relying on the number of rounds.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(k.SetDword("Mode", 1 + i % 2), ERROR_SUCCESS);
  ASSERT_EQ(k.SetDword("Mode", 2), ERROR_SUCCESS);
  // The readers run until they see this, so it must be set before the joins, which would otherwise
  // never return.
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  DWORD v = 0;
  ASSERT_EQ(cached.QueryDword(&v), ERROR_SUCCESS);
  EXPECT_EQ(v, 2u);

  // The reader threads are joined before this fork. The child receives only the forking thread, so
  // a lock held by another thread at that moment would stay locked in it for good.
  EXPECT_EQ(inChild([&] {
              RegKey c;
              if (c.Open(HKEY_LOCAL_MACHINE, kConfig, KEY_SET_VALUE) != ERROR_SUCCESS) return 1;
              if (c.SetDword("Mode", 7) != ERROR_SUCCESS) return 2;
              DWORD m = 0;
              // The child's copy of the cached value was filled with 2 by the parent, so reading 7
              // shows that it was refreshed after the fork.
              return cached.QueryDword(&m) == ERROR_SUCCESS && m == 7 ? 0 : 3;
            }),
            0);
  ASSERT_EQ(cached.QueryDword(&v), ERROR_SUCCESS);
  EXPECT_EQ(v, 7u);
}

TEST_F(Registry, ManyProcessesAndThreadsWriteAtOnce) {
  config();
  constexpr int kWriters = 3, kThreads = 3, kEach = 40;
  auto writeSome = [](const std::string& prefix) {
    RegKey k;
    if (k.Open(HKEY_LOCAL_MACHINE, kConfig, KEY_ALL_ACCESS) != ERROR_SUCCESS) return 1;
    for (int i = 0; i < kEach; ++i) {
      if (k.SetDword(prefix + std::to_string(i), static_cast<DWORD>(i)) != ERROR_SUCCESS) return 2;
      DWORD v = 0;
      if (k.QueryDword(prefix + std::to_string(i), &v) != ERROR_SUCCESS || v != DWORD(i)) return 3;
    }
    return 0;
  };
  std::vector<pid_t> pids;
  for (int p = 0; p < kWriters; ++p) {
    // The processes are forked before the first thread starts, so no child inherits a lock that
    // some thread was holding.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(writeSome(numberedPrefix('p', p)));
    pids.push_back(pid);
  }
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed. The -1 marks a result that was
  // never set.
  std::vector<int> results(kThreads, -1);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { results[t] = writeSome(numberedPrefix('t', t)); });
  }
  for (auto& t : threads) t.join();
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int r : results) EXPECT_EQ(r, 0);
  RegKey k = config(KEY_READ);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKey(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                            nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // (3 + 3) * 40 = 240. The prefixes keep the names apart, from "p0_0" to "t2_39", so a smaller
  // count means that a write was lost although it reported success.
  EXPECT_EQ(values, static_cast<DWORD>((kWriters + kThreads) * kEach));
}

// Writers of one key and one set of values never see the store busy: they
// wait for each other, and for a process that holds the store's write lock
// for longer than a moment (one stopped in a debugger, say), as long as it
// takes within the store's deadline of a minute.
TEST_F(Registry, WritersOfOneKeyWaitInsteadOfFailing) {
  config();
  constexpr int kWriters = 6, kEach = 300, kNames = 4;
  // Long enough that a writer which gives up after a few seconds would fail, and well inside the
  // store's deadline.
  constexpr auto kHeld = std::chrono::seconds(11);

  // A process that takes the store's write lock and keeps it for a while.
  int ready[2];
  // The pipe tells the parent when the lock is really held. Without it the writers could finish
  // before the holder had taken the lock, and nothing would have waited.
  ASSERT_EQ(::pipe(ready), 0);
  const std::string file = root_ + "/settings/registry.sqlite";
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    sqlite3* db = nullptr;
    // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would take it only at the first
    // write.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      ::_exit(1);
    }
    if (::write(ready[1], "x", 1) != 1) ::_exit(2);
    std::this_thread::sleep_for(kHeld);
    ::_exit(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 3);
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the holder has the lock. The parent closed its own write end above, so if the
  // holder exits early the read returns 0 and the test stops here instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  // Each writer sets, reads back and deletes the same values and makes the
  // same sub-key; its exit code is the first unexpected answer's step.
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      RegKey k;
      if (k.Open(HKEY_LOCAL_MACHINE, kConfig, KEY_ALL_ACCESS) != ERROR_SUCCESS) ::_exit(10);
      for (int i = 0; i < kEach; ++i) {
        // Four names shared by all writers, "Shared0" to "Shared3", so they keep meeting on the
        // same rows.
        const std::string name = "Shared" + std::to_string(i % kNames);
        if (k.SetDword(name, static_cast<DWORD>(i)) != ERROR_SUCCESS) ::_exit(11);
        if (k.SetString("Text", "writer " + std::to_string(w)) != ERROR_SUCCESS) ::_exit(12);
        DWORD v = 0;
        const LONG read = k.QueryDword(name, &v);
        // Another writer may have deleted the name since the write above, so a missing value is a
        // fair answer. The number read is not checked, because another writer may have replaced
        // it.
        if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND) ::_exit(13);
        // Every 25th round, 12 times per writer. Since 25 leaves 1 when divided by 4, the rounds
        // 0, 25, 50 and 75 delete Shared0, 1, 2 and 3 in turn.
        if (i % 25 == 0) {
          const LONG del = k.DeleteValue(name);
          if (del != ERROR_SUCCESS && del != ERROR_FILE_NOT_FOUND) ::_exit(14);
          RegKey sub;
          // Succeeds whether this writer makes the key or finds it already made by another.
          if (sub.Create(k.get(), "Sub", KEY_ALL_ACCESS) != ERROR_SUCCESS) ::_exit(15);
        }
      }
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  int status = 0;
  ::waitpid(holder, &status, 0);
  // An exit code of 0 also shows that the holder's COMMIT went through, so the lock was held for
  // the whole time.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  RegKey k = config(KEY_READ);
  std::string text;
  ASSERT_EQ(k.QueryString("Text", &text), ERROR_SUCCESS);
  // Which writer came last is open, so only the start of the text is checked; rfind with position
  // 0 matches at the beginning or not at all.
  EXPECT_EQ(text.rfind("writer ", 0), 0u) << text;
  RegKey sub;
  EXPECT_EQ(sub.Open(k.get(), "Sub", KEY_READ), ERROR_SUCCESS);
}

TEST_F(Registry, StoreFileIsForTheSystemGroup) {
  struct Case {
    const char* group;
    bool exists;
  };
  // "root" exists everywhere; a process that is not root may still not be
  // allowed to give its file that group, and then keeps its own.
  const Case cases[] = {{"no-such-group-qm", false}, {"root", true}};
  for (const auto& c : cases) {
    // A new folder for each case, because the group is checked on a store file that must be
    // created under the setting at hand.
    SetUp();
    ::setenv("QUILLMARCH_GROUP", c.group, 1);
    config();
    struct stat st;
    ASSERT_EQ(::stat((root_ + "/settings/registry.sqlite").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << c.group;
    // An unknown group leaves the file with the process's own group. For "root" the expected id is
    // 0, but only when the test runs as root; otherwise the next line skips the group check, after
    // the mode has already been checked.
    const gid_t expected = (c.exists && ::geteuid() == 0) ? 0 : ::getegid();
    if (c.exists && ::geteuid() != 0) continue;
    EXPECT_EQ(st.st_gid, expected) << c.group;
  }
}

// One process can go from one store to another and back by changing QUILLMARCH_ROOT alone. The
// first store's content must neither show up in the second nor be lost.
TEST_F(Registry, ChangingTheRootChangesTheStore) {
  ASSERT_EQ(config().SetDword("Mode", 1), ERROR_SUCCESS);
  const std::string first = root_;
  SetUp();  // another folder
  DWORD v = 0;
  RegKey k;
  // Opening does not create the key, so "not found" shows that the second store is really a
  // different, empty one.
  EXPECT_EQ(k.Open(HKEY_LOCAL_MACHINE, kConfig, KEY_READ), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(qm::registry::StorePath(), root_ + "/settings/registry.sqlite");
  ::setenv("QUILLMARCH_ROOT", first.c_str(), 1);
  ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, kConfig, KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(k.QueryDword("Mode", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
}

}  // namespace
