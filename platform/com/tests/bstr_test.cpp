#include "platform/com/bstr.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Bstr, LengthPrefixAndEmbeddedNuls) {
  const char16_t text[] = u"a\0b\0c";
  BSTR b = SysAllocStringLen(text, 5);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 5u);
  EXPECT_EQ(SysStringByteLen(b), 10u);
  std::uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 10u);
  EXPECT_EQ(b[5], 0);  // terminating NUL after the text
  EXPECT_EQ(std::u16string(b, 5), std::u16string(text, 5));
  EXPECT_EQ(qm::BstrToUtf8(b), std::string("a\0b\0c", 5));
  SysFreeString(b);
}

TEST(Bstr, Allocation) {
  struct Case {
    BSTR b;
    UINT len, bytes;
  };
  const Case cases[] = {
      {SysAllocString(u"hello"), 5, 10},         {SysAllocString(u""), 0, 0},
      {SysAllocStringLen(nullptr, 3), 3, 6},     {SysAllocStringByteLen("abc", 3), 1, 3},
      {SysAllocStringByteLen(nullptr, 4), 2, 4}, {nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SysStringLen(c.b), c.len);
    EXPECT_EQ(SysStringByteLen(c.b), c.bytes);
    if (c.b) {
      EXPECT_EQ(reinterpret_cast<const char*>(c.b)[c.bytes], 0);
      EXPECT_EQ(reinterpret_cast<const char*>(c.b)[c.bytes + 1], 0);
    }
    SysFreeString(c.b);
  }
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);
}

TEST(Bstr, ReAlloc) {
  BSTR b = SysAllocString(u"hello world");
  ASSERT_TRUE(SysReAllocString(&b, b + 6));  // from inside the old text
  EXPECT_EQ(qm::BstrView(b), u"world");
  ASSERT_TRUE(SysReAllocStringLen(&b, u"xy\0z", 4));
  EXPECT_EQ(SysStringLen(b), 4u);
  ASSERT_TRUE(SysReAllocString(&b, nullptr));
  EXPECT_EQ(b, nullptr);
  EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
}

TEST(Bstr, Wrapper) {
  _bstr_t a("caf\xC3\xA9");
  EXPECT_EQ(a.length(), 4u);
  EXPECT_EQ(a.wstr(), u"caf\u00E9");
  EXPECT_STREQ(static_cast<const char*>(a), "caf\xC3\xA9");
  _bstr_t bytes(std::string("\xFF\x00x", 3));  // invalid UTF-8 and a NUL survive
  EXPECT_EQ(bytes.length(), 3u);
  EXPECT_EQ(bytes.str(), std::string("\xFF\x00x", 3));

  _bstr_t b = a;
  b += _bstr_t(u"!");
  EXPECT_EQ(b.str(), "caf\xC3\xA9!");
  EXPECT_EQ(a.str(), "caf\xC3\xA9");
  EXPECT_TRUE(a == _bstr_t(u"caf\u00E9"));
  EXPECT_TRUE(_bstr_t() == _bstr_t(""));  // null and empty are the same text
  EXPECT_TRUE(!_bstr_t());
  EXPECT_EQ(static_cast<const char*>(_bstr_t()), nullptr);

  BSTR raw = b.Detach();
  EXPECT_EQ(b.GetBSTR(), nullptr);
  _bstr_t owner(raw, false);
  EXPECT_EQ(owner.GetBSTR(), raw);
  BSTR* slot = owner.GetAddress();
  EXPECT_EQ(*slot, nullptr);
  *slot = SysAllocString(u"out");
  EXPECT_EQ(owner.str(), "out");
  BSTR c = owner.copy();
  EXPECT_NE(c, owner.GetBSTR());
  SysFreeString(c);
  _bstr_t moved(std::move(owner));
  EXPECT_EQ(moved.str(), "out");
}

}  // namespace
