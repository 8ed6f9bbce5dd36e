#include "webmodule/host_text.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/isapi/server_variables.h"

namespace {

// A host value read through the two-call protocol: below the inline size in
// one call, above it in two, the text ending at its first NUL; a host that
// fails or changes its answer between the calls gives an empty text. Read
// into a string that held an earlier value, the same.
TEST(HostText, ReadsEverySizeThroughTheSizeProtocol) {
  const struct {
    std::string value;
    std::string expected;
    int calls;
  } cases[] = {
      {"", "", 1},
      {"GET", "GET", 1},
      {std::string(kHostTextInline - 1, 'a'), std::string(kHostTextInline - 1, 'a'), 1},
      {std::string(kHostTextInline, 'b'), std::string(kHostTextInline, 'b'), 2},
      {std::string(70000, 'c'), std::string(70000, 'c'), 2},
      {std::string("ab\0cd", 5), "ab", 1},
      {std::string(kHostTextInline + 5, 'd') + '\0' + "tail", std::string(kHostTextInline + 5, 'd'),
       2},
  };
  for (const auto& c : cases) {
    int calls = 0;
    const std::string read = ReadHostText([&](void* buffer, DWORD* size) {
      ++calls;
      return qm::isapi::CopyServerVariable(c.value, buffer, size);
    });
    EXPECT_EQ(read, c.expected) << c.value.size();
    EXPECT_EQ(calls, c.calls) << c.value.size();
    // Read into a string that already holds a longer text: the value alone.
    std::string reused(80000, 'x');
    ReadHostTextInto(reused, [&](void* buffer, DWORD* size) {
      return qm::isapi::CopyServerVariable(c.value, buffer, size);
    });
    EXPECT_EQ(reused, c.expected) << c.value.size();
  }

  int calls = 0;
  const auto growing = [&](void* buffer, DWORD* size) {
    ++calls;
    return qm::isapi::CopyServerVariable(std::string(kHostTextInline * calls, 'e'), buffer, size);
  };
  EXPECT_EQ(ReadHostText(growing), "");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ReadHostText([](void*, DWORD*) -> DWORD { return QM_ISAPI_ERROR_INVALID_INDEX; }), "");
  calls = 0;
  std::string reused = "an earlier value";
  ReadHostTextInto(reused, growing);
  EXPECT_EQ(reused, "");
  reused = "an earlier value";
  ReadHostTextInto(reused, [](void*, DWORD*) -> DWORD { return QM_ISAPI_ERROR_INVALID_INDEX; });
  EXPECT_EQ(reused, "");
}

}  // namespace
