#include "platform/base/profile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/base/hresult.h"
#include "platform/testing/test_env.h"

namespace {

std::string WriteIni(const std::string& name, const std::string& text) {
  const std::string path = qm::testing::TestRoot() + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

const std::string kLong(3000, 'x');

const std::string& Carriers() {
  static const std::string path = WriteIni("Sms.ini",
                                           "\xEF\xBB\xBF; carriers\r\n"
                                           "orphan=1\r\n"
                                           "[Alpha]\r\n"
                                           "url =  http://a.example/send  \r\n"
                                           "count_max\t=\t140\r\n"
                                           "quoted = \"  padded  \"\r\n"
                                           "single='x'\r\n"
                                           "bare\r\n"
                                           "URL = second\r\n"
                                           "  [ Beta ]  \n"
                                           "post=a=b\n"
                                           "long=" +
                                               kLong +
                                               "\n"
                                               "[alpha]\n"
                                               "url=duplicate\n"
                                               "extra=from duplicate\n"
                                               "[Gamma]\n");
  return path;
}

TEST(Profile, Values) {
  struct Case {
    const char* section;
    const char* key;
    const char* def;
    std::string expected;
  };
  const Case cases[] = {
      {"Alpha", "url", "", "http://a.example/send"},  // blanks around value and key
      {"ALPHA", "URL", "", "http://a.example/send"},  // case-insensitive, first key wins
      {"Alpha", "count_max", "160", "140"},
      {"Alpha", "quoted", "", "  padded  "},
      {"Alpha", "single", "", "x"},
      {"Alpha", "bare", "d", ""},
      {"Alpha", "extra", "none", "none"},  // only the first [Alpha] is read
      {"Beta", "post", "", "a=b"},
      {"Beta", "missing", "false  ", "false"},  // default loses trailing blanks
      {"Gamma", "url", "", ""},
      {"Nowhere", "url", "dflt", "dflt"},
      {"", "orphan", "no", "no"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::GetProfileString(Carriers(), c.section, c.key, c.def), c.expected)
        << c.section << "/" << c.key;
    char buf[2048];
    const DWORD n =
        GetPrivateProfileStringA(c.section, c.key, c.def, buf, sizeof buf, Carriers().c_str());
    EXPECT_EQ(std::string(buf, n), c.expected) << c.section << "/" << c.key;
  }
}

TEST(Profile, LongValueIsCut) {
  EXPECT_EQ(qm::GetProfileString(Carriers(), "beta", "long"), std::string(2047, 'x'));
  char buf[2048];
  EXPECT_EQ(GetPrivateProfileStringA("Beta", "long", "", buf, sizeof buf, Carriers().c_str()),
            2047u);
  EXPECT_EQ(std::string(buf), std::string(2047, 'x'));
  EXPECT_EQ(GetPrivateProfileStringA("Alpha", "url", "", buf, 5, Carriers().c_str()), 4u);
  EXPECT_STREQ(buf, "http");
}

TEST(Profile, Lists) {
  EXPECT_EQ(qm::GetProfileSectionNames(Carriers()),
            (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  EXPECT_EQ(qm::GetProfileKeyNames(Carriers(), "alpha"),
            (std::vector<std::string>{"url", "count_max", "quoted", "single", "bare"}));

  char buf[32767];
  DWORD n = GetPrivateProfileSectionNamesA(buf, sizeof buf, Carriers().c_str());
  EXPECT_EQ(std::string(buf, n + 1), std::string("Alpha\0Beta\0Gamma\0\0", 18));
  // Too small: the last name is cut and two NULs end the buffer.
  n = GetPrivateProfileStringA(nullptr, nullptr, nullptr, buf, 9, Carriers().c_str());
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(std::string(buf, 9), std::string("Alpha\0B\0\0", 9));
  // The first name and its NUL take all but the last byte: nothing of the
  // next name fits, and nothing is written past the buffer.
  std::memset(buf, 'z', 16);
  n = GetPrivateProfileStringA(nullptr, nullptr, nullptr, buf, 7, Carriers().c_str());
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(buf, 8), std::string("Alpha\0\0z", 8));
  n = GetPrivateProfileStringA("Gamma", nullptr, "ignored", buf, sizeof buf, Carriers().c_str());
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 0);
}

TEST(Profile, MissingFile) {
  const std::string path = qm::testing::TestRoot() + "/none.ini";
  EXPECT_EQ(qm::GetProfileString(path, "Alpha", "url", "fallback"), "fallback");
  EXPECT_TRUE(qm::GetProfileSectionNames(path).empty());
  char buf[16];
  SetLastError(0);
  EXPECT_EQ(GetPrivateProfileStringA("Alpha", "url", nullptr, buf, sizeof buf, path.c_str()), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetPrivateProfileStringA(nullptr, nullptr, nullptr, buf, sizeof buf, path.c_str()), 0u);
}

}  // namespace
