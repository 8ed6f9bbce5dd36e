#include "fshelpers/message_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(MessageTable, HoldsTheThreeMessagesWithTheirLineEnds) {
  EXPECT_EQ(fshelpers::MessageText(0), "%1\r\n");
  EXPECT_EQ(fshelpers::MessageText(1), "Intrusion Alert\r\n");
  EXPECT_EQ(fshelpers::MessageText(1001),
            "Time: %1Target IP: %2Source IP: %3Operation: %4Target: %5Parameters: "
            "%6BlockingType: %7\r\n");
  EXPECT_FALSE(fshelpers::MessageText(2).has_value());
}

TEST(MessageTable, FormatsInserts) {
  std::vector<std::string> many;
  for (int i = 1; i <= 99; ++i) many.push_back("<" + std::to_string(i) + ">");
  struct Case {
    const char* text;
    std::vector<std::string> inserts;
    const char* expected;
  };
  const Case cases[] = {
      {"Time: %1Target IP: %2\r\n", {"t", "1.2.3.4"}, "Time: tTarget IP: 1.2.3.4\r\n"},
      {"%1 and %3", {"a"}, "a and "},                // missing inserts are empty
      {"%1", {"%2 stays %% text"}, "%2 stays %% text"},  // inserts are never formats
      {"100%% sure", {}, "100% sure"},
      {"cut%0 here", {}, "cut"},
      {"%x %", {}, "%x %"},
      {"%99|%10|%100", many, "<99>|<10>|<10>0"},  // two digits at most
  };
  for (const Case& c : cases)
    EXPECT_EQ(fshelpers::FormatMessageInserts(c.text, c.inserts), c.expected) << c.text;
}

}  // namespace
