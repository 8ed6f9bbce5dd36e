#include "Common/foundation/util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/base/paths.h"
#include "platform/com/com_error.h"
#include "platform/com/safearray.h"

namespace {

TEST(ToAddress, QuirkyDottedParse) {
  const struct {
    const char* text;
    ULONG address;
  } cases[] = {
      {"192.168.0.1", 0xC0A80001u},
      {"10.1.2.3", 0x0A010203u},
      {"1.2.3.4.5", 0x01020304u},  // a dot after the fourth part ends the reading
      {"1.2.3.4.junk", 0x01020304u},
      {"1.2.3", 0},       // third part without a dot after it
      {"1234.1.1.1", 0},  // a dot more than 3 characters on
      {"1.2.3.4567", 0},  // last part longer than 3 characters
      {"1.2.3.4567.8", 0},
      {"256.1.1.1", 0x00010101u},  // low 8 bits
      {"999.010.08.0", 0xE70A0800u},  // decimal with leading zeros, low 8 bits
      {"1.2.3.", 0x01020300u},       // an empty last part is 0
      {"-1.0.0.0", 0xFF000000u},   // sign allowed, low 8 bits
      {"a.b.c.d", 0},
      {" 7.+8.9x.", 0x07080900u},  // blanks, sign, reading stops at a non-digit; empty part 0
      {"", 0},
      {"...", 0},
      {"1..3.4", 0x01000304u},  // an empty middle part is 0
      {"1.2", 0},               // the text ends before the third dot
      {"1234", 0},              // no dot within a part's 3 characters
      {"1.2.3.123", 0x0102037Bu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toAddress(c.text), c.address) << '"' << c.text << '"';
  }
}

TEST(ToAddress, NullRaisesPointerError) {
  try {
    toAddress(nullptr);
    FAIL() << "no exception";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_POINTER);
  }
}

TEST(HexHelpers, BytesToHexString) {
  const BYTE bytes[] = {0x00, 0xAB, 0x05};
  char out[16];
  EXPECT_EQ(bytesToHexString(bytes, 3, out, 9), S_OK);
  EXPECT_STREQ(out, "0x00ab05");
  const struct {
    const BYTE* bytes;
    int count;
    char* out;
    int size;
  } refused[] = {
      {nullptr, 3, out, 16}, {bytes, 3, nullptr, 16}, {bytes, 0, out, 16},
      {bytes, 3, out, 0},    {bytes, 3, out, 3},      {bytes, 3, out, 8},  // 2*3+3 = 9 needed
  };
  for (const auto& r : refused) {
    EXPECT_EQ(bytesToHexString(r.bytes, r.count, r.out, r.size), E_INVALIDARG) << r.size;
  }
}

TEST(HexHelpers, Hex2Bin) {
  const struct {
    const char* text;
    int count;
    HRESULT hr;
    std::vector<BYTE> bytes;  // the output after the call (starts as 0xEE 0xEE 0xEE)
  } cases[] = {
      {"0X0a0B", 2, S_OK, {0x0A, 0x0B, 0xEE}},
      {"0x0a0", 2, E_FAIL, {0x0A, 0xEE, 0xEE}},
      {"0a0b", 2, E_INVALIDARG, {0xEE, 0xEE, 0xEE}},
      {"0x0a0b0c", 2, S_OK, {0x0A, 0x0B, 0xEE}},  // stops at count
      {"0x01", 3, S_OK, {0x01, 0xEE, 0xEE}},      // bytes beyond the text unchanged
      {"0xg11g", 2, S_OK, {0x00, 0x01, 0xEE}},    // leading valid part of each pair
      {"0xff", 0, E_INVALIDARG, {0xEE, 0xEE, 0xEE}},
  };
  for (const auto& c : cases) {
    std::vector<BYTE> out(3, 0xEE);
    EXPECT_EQ(fnHex2Bin(c.text, out.data(), c.count), c.hr) << c.text;
    EXPECT_EQ(out, c.bytes) << c.text;
  }
  BYTE b;
  EXPECT_THROW(fnHex2Bin(nullptr, &b, 1), _com_error);
  EXPECT_THROW(fnHex2Bin("0x00", nullptr, 1), _com_error);
}

TEST(ColonFields, SkipEmptyFieldsAndDefault) {
  const struct {
    const char* text;
    const char* f1;
    const char* f2;
    const char* f3;
  } cases[] = {
      {"7:3:no", "7", "3", "no"},  {"7", "7", "0", "yes"}, {"7:3", "7", "3", "yes"},
      {"5::no", "5", "no", "yes"}, {"", "0", "0", "yes"},  {":::1", "1", "0", "yes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getColonField1(c.text), c.f1) << c.text;
    EXPECT_EQ(getColonField2(c.text), c.f2) << c.text;
    EXPECT_EQ(getColonField3(c.text), c.f3) << c.text;
  }
}

TEST(DisplayTexts, Tables) {
  EXPECT_STREQ(securityModeText(2), "Old version entry");
  EXPECT_STREQ(securityModeText(3), "Training");
  EXPECT_STREQ(securityModeText(4), "Monitoring, active");
  EXPECT_STREQ(securityModeText(5), "Monitoring, inactive");
  EXPECT_STREQ(securityModeText(1), "Unknown");
  EXPECT_STREQ(eventFromText(2), "IIS filter");
  EXPECT_STREQ(eventFromText(3), "IIS log");
  EXPECT_STREQ(eventFromText(0), "Unknown");
  EXPECT_STREQ(getRegExpErrorText(0), "No error occurred.");
  EXPECT_STREQ(getRegExpErrorText(9),
               "A repeat operator (* or +) was applied to an expression that could be empty.");
  EXPECT_STREQ(getRegExpErrorText(10), "The input string was invalid.");
  EXPECT_STREQ(getRegExpErrorText(11), "Unknown RegExp error.");
  EXPECT_STREQ(getRegExpErrorText(-1), "Unknown RegExp error.");
}

TEST(Identifiers, GuidTexts) {
  char text[35];
  char16_t wide[35];
  BYTE bytes[16];
  ASSERT_EQ(createGuidString(text), S_OK);
  ASSERT_EQ(createGuidBstr(wide), S_OK);
  ASSERT_EQ(createGuidBytes(bytes), S_OK);
  EXPECT_EQ(std::strlen(text), 34u);
  EXPECT_EQ(std::string(text, 2), "0x");
  EXPECT_EQ(std::string(text + 2).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(wide[34], u'\0');
  EXPECT_EQ(createGuidString(nullptr), E_POINTER);
  EXPECT_EQ(createGuidBstr(nullptr), E_POINTER);
  EXPECT_EQ(createGuidBytes(nullptr), E_POINTER);
}

TEST(Time, FormatAndLocalDate) {
  const SYSTEMTIME t{2011, 3, 1, 28, 9, 59, 15, 0};
  EXPECT_EQ(formatDateTime(t), "03/28/2011 9:59:15");
  const SYSTEMTIME u{2026, 12, 0, 5, 23, 1, 2, 0};
  EXPECT_EQ(formatDateTime(u), "12/05/2026 23:01:02");
  EXPECT_GT(getLocalDate(), 40000.0);  // after 2009
}

TEST(ModuleFolder, EndsInSlash) {
  char out[4096];
  EXPECT_EQ(getModuleFolder(out, nullptr, sizeof out), 0);
  EXPECT_EQ(out[std::strlen(out) - 1], '/');
  EXPECT_EQ(getModuleFolder(out, reinterpret_cast<const void*>(&toAddress), sizeof out), 0);
  EXPECT_EQ(out[std::strlen(out) - 1], '/');
}

TEST(PagingCarriers, ReadInFileOrderWithDefaults) {
  const std::string path = pagingCarrierFile();
  std::ofstream(path) << "[ Alpha ]\r\n"
                         "url=http://a.example/send\r\n"
                         "post=to=%s&msg=%s\r\n"
                         "count_max=120 chars\r\n"
                         "count_sub=TRUE\r\n"
                         "need_from=yes\r\n"
                         "format_to=334\r\n"
                         "mail_server=  mail.example  \r\n"
                         "[Empty]\r\n"
                         "[Beta]\r\n"
                         "format_to=true\r\n"
                         "count_max=abc\r\n"
                         "url2=http://b.example/2\r\n"
                         "post2=x=%d\r\n";
  std::vector<PagingCarrier> list(2);
  loadPagingCarriers(list, path);
  ASSERT_EQ(list.size(), 3u);
  const PagingCarrier& a = list[0];
  EXPECT_EQ(a.name, "Alpha");
  EXPECT_EQ(a.url, "http://a.example/send");
  EXPECT_EQ(a.post, "to=%s&msg=%s");
  EXPECT_EQ(a.count_max, 120);
  EXPECT_TRUE(a.count_sub);
  EXPECT_FALSE(a.need_from);
  EXPECT_TRUE(a.format_to);
  EXPECT_EQ(a.mail_server, "mail.example");
  const PagingCarrier& e = list[1];
  EXPECT_EQ(e.name, "Empty");
  EXPECT_EQ(e.url, "");
  EXPECT_EQ(e.count_max, 160);
  EXPECT_FALSE(e.count_sub || e.need_from || e.format_to);
  const PagingCarrier& b = list[2];
  EXPECT_FALSE(b.format_to);
  EXPECT_EQ(b.count_max, 0);
  EXPECT_EQ(b.url2, "http://b.example/2");
  EXPECT_EQ(b.post2, "x=%d");

  loadPagingCarriers(list, path + ".missing");
  EXPECT_TRUE(list.empty());
}

}  // namespace

namespace {

TEST(HexHelpers, Bin2Hex) {
  const BYTE bytes[] = {0x00, 0xAB, 0x05};
  BSTR text = nullptr;
  ASSERT_EQ(fnBin2Hex(bytes, 3, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"0x00ab05");
  EXPECT_EQ(SysStringLen(text), 8u);
  SysFreeString(text);
  text = nullptr;
  EXPECT_EQ(fnBin2Hex(nullptr, 3, &text), E_INVALIDARG);
  EXPECT_EQ(fnBin2Hex(bytes, 0, &text), E_INVALIDARG);
  EXPECT_EQ(fnBin2Hex(bytes, 3, nullptr), E_POINTER);
  EXPECT_EQ(text, nullptr);
}

TEST(BinArray, OneAtTheIndex) {
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(GetBinArray(4, 2, &v), S_OK);
  EXPECT_EQ(V_VT(&v), VT_ARRAY | VT_UI1);
  LONG lower = -1, upper = -1;
  EXPECT_EQ(SafeArrayGetLBound(V_ARRAY(&v), 1, &lower), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(V_ARRAY(&v), 1, &upper), S_OK);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(upper, 3);
  std::vector<BYTE> got;
  for (LONG i = 0; i < 4; ++i) {
    BYTE b = 0xEE;
    EXPECT_EQ(SafeArrayGetElement(V_ARRAY(&v), &i, &b), S_OK);
    got.push_back(b);
  }
  EXPECT_EQ(got, (std::vector<BYTE>{0, 0, 1, 0}));
  VariantClear(&v);

  const struct { int count, index; } refused[] = {{4, 4}, {4, -1}, {0, 0}, {-3, 0}};
  for (const auto& r : refused) {
    VARIANT w;
    VariantInit(&w);
    EXPECT_EQ(GetBinArray(r.count, r.index, &w), E_INVALIDARG) << r.count << "," << r.index;
    EXPECT_EQ(V_VT(&w), VT_EMPTY);
  }
}

TEST(ComputerNames, HostAndComputer) {
  const std::string host = getHostName().str();
  const std::string computer = getComputerName().str();
  EXPECT_FALSE(host.empty());
  EXPECT_FALSE(computer.empty());
  EXPECT_LE(computer.size(), 15u);
  EXPECT_EQ(computer.find('.'), std::string::npos);
  for (char c : computer) EXPECT_FALSE(c >= 'a' && c <= 'z') << computer;
}

}  // namespace
