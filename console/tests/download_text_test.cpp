// The download dialog's texts: sizes, times, rates, the file line's name and
// the string table's positional arguments.
#include <gtest/gtest.h>

#include <string>

#include "console/DownloadText.h"

namespace {

using namespace console;

// Below 1024 a size prints as plain bytes, below 1048576 as KB with one decimal, and from there as
// MB with two. The unit is chosen before rounding, so 1048575 (1023.999 KB) shows as 1024.0 KB and
// not as 1.00 MB.
TEST(DownloadText, Sizes) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 Bytes"},        {1023, "1023 Bytes"},     {1024, "1.0 KB"},
      {1536, "1.5 KB"},      {1048575, "1024.0 KB"},   {1048576, "1.00 MB"},
      {5u << 20, "5.00 MB"},
  };
  for (const auto& [size, text] : cases) EXPECT_EQ(DownloadSizeText(size), text) << size;
}

// A zero seconds part is left out once there are minutes, and minutes do not turn into hours: 125
// is 2 min 5 sec, 3600 is 60 min.
TEST(DownloadText, TimesLeft) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 sec"}, {59, "59 sec"}, {60, "1 min"}, {61, "1 min 1 sec"}, {125, "2 min 5 sec"},
      {3600, "60 min"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(DownloadTimeText(seconds), text) << seconds;
}

// The rate comes in KB per second. Below 1 it is shown in bytes, so 0.999 * 1024 = 1022.98 rounds
// to 1023.
TEST(DownloadText, Rates) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0 Bytes/Sec"},   {0.5, "512 Bytes/Sec"}, {0.999, "1023 Bytes/Sec"},
      {1.0, "1.00 KB/Sec"},   {9.876, "9.88 KB/Sec"}, {10.0, "10 KB/Sec"},
      {123.6, "124 KB/Sec"},
  };
  for (const auto& [rate, text] : cases) EXPECT_EQ(DownloadRateText(rate), text) << rate;
}

// In a path with slashes a backslash belongs to the name.
TEST(DownloadText, FileLineName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/rules/MappingRules.xml", "MappingRules.xml"},
      {"\\rules\\file.xml", "file.xml"},
      {"/a\\b/c\\d.txt", "c\\d.txt"},
      {"plain", "plain"},
      {"/", "/"},
      {"", ""},
      {"/dir/", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(DownloadFileName(path), name) << path;
}

// Inserted text is not scanned again, so a %2 inside an argument stays as it is.
TEST(DownloadText, PositionalArguments) {
  EXPECT_EQ(FormatString(IDS_DL_CAPTION, "42", "file.xml"), "42% of file.xml Completed");
  EXPECT_EQ(FormatString(IDS_DL_FILE_LINE, "file.xml", "example.test"), "file.xml from example.test");
  EXPECT_EQ(FormatString(IDS_DL_TIME_LEFT, "1 min", "%2 of %1"), "1 min (%2 of %1 copied)");
  EXPECT_EQ(FormatString(IDS_DL_ABORTING, "x"), "Aborting transfer");
}

}  // namespace
