// Numeric settings from outside: every value ends inside its range, and a
// deadline made from any wait lies in the future or at the clock's end.
#include "platform/base/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/testing/stderr_capture.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr const char* kName = "QM_TEST_SETTING_MS";
constexpr qm::MillisecondsRange kRange{100ms, 600000ms};

TEST(Settings, AMillisecondSettingEndsInsideItsRange) {
  struct Case {
    const char* text;  // null: unset
    milliseconds expected;
    bool reported;
  };
  const Case cases[] = {
      {nullptr, 30000ms, false},
      {"", 30000ms, false},
      {"2500", 2500ms, false},
      {"100", 100ms, false},
      {"600000", 600000ms, false},
      {"0", 100ms, true},  // never "no limit"
      {"99", 100ms, true},
      {"-5", 100ms, true},
      {"600001", 600000ms, true},
      {"18446744073709551615", 600000ms, true},
      {"99999999999999999999999", 30000ms, true},  // past 64 bits: no number
      {"12ms", 30000ms, true},
      {" 500", 30000ms, true},
      {"+500", 30000ms, true},
      {"0x20", 30000ms, true},
      {"-", 30000ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    if (c.text) {
      ::setenv(kName, c.text, 1);
    } else {
      ::unsetenv(kName);
    }
    qm::testing::StderrCapture log;
    EXPECT_EQ(qm::MillisecondsSetting(kName, 30000ms, kRange), c.expected);
    EXPECT_EQ(log.Text().find(kName) != std::string::npos, c.reported) << log.Text();
    // Reported once: a setting read on every call writes one line.
    qm::testing::StderrCapture again;
    EXPECT_EQ(qm::MillisecondsSetting(kName, 30000ms, kRange), c.expected);
    EXPECT_EQ(again.Text().find(kName), std::string::npos) << again.Text();
  }
  ::unsetenv(kName);
}

TEST(Settings, ARegistryValueAndACountAreHeldToTheirRanges) {
  EXPECT_EQ(qm::MillisecondsInRange("Remote\\HandshakeTimeout", 0, kRange), 100ms);
  EXPECT_EQ(qm::MillisecondsInRange("Remote\\HandshakeTimeout", 4000, kRange), 4000ms);
  EXPECT_EQ(qm::MillisecondsInRange("Remote\\HandshakeTimeout", 0xFFFFFFFFu, kRange), 600000ms);
  ::setenv(kName, "70000", 1);
  EXPECT_EQ(qm::NumberSetting(kName, 2048, 16, 65536), 65536u);
  ::setenv(kName, "64", 1);
  EXPECT_EQ(qm::NumberSetting(kName, 2048, 16, 65536), 64u);
  ::unsetenv(kName);
}

TEST(Settings, ADeadlineSaturatesInsteadOfOverflowing) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(qm::DeadlineAfter<Clock>(now, 1500ms), now + 1500ms);
  EXPECT_EQ(qm::DeadlineAfter<Clock>(now, -5ms), now);
  EXPECT_EQ(qm::DeadlineAfter<Clock>(now, milliseconds::max()), Clock::time_point::max());
  EXPECT_EQ(qm::DeadlineAfter<Clock>(now, std::chrono::hours::max()), Clock::time_point::max());
  const auto nearEnd = Clock::time_point::max() - 1s;
  EXPECT_EQ(qm::DeadlineAfter<Clock>(nearEnd, 2s), Clock::time_point::max());
  EXPECT_EQ(qm::DeadlineAfter<Clock>(nearEnd, 500ms), nearEnd + 500ms);
  EXPECT_GT(qm::DeadlineAfter(milliseconds(std::numeric_limits<std::int64_t>::max())), now);
}

}  // namespace
