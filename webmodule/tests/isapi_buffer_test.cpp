/*
 * Pins down how the byte buffer and the narrow and wide strings grow, fail and keep their
 * contents. A buffer starts on storage inside the object, 256 bytes unless a larger size is
 * chosen, and moves to bigger storage as data arrives, up to a maximum set per object. The strings
 * follow the same size rules but count a terminator as data, so the limits tested for them lie one
 * character lower. Failures are reported by a false or null result, in several tests together with
 * the last-error code, which is cleared beforehand so that an old value can't pass.
 */
#include "webmodule/isapi_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/base/hresult.h"

namespace {

// Builds the copy from the data size and not from a terminator, so zero bytes are compared too.
std::string Bytes(const ISAPI_BUFFER& b) {
  return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetDataSize());
}

// A maximum of 0 stands for the default of 16384 bytes. On failure the expected buffer size is the
// one from before the call.
struct GrowCase {
  DWORD maxAlloc;
  DWORD asked;
  BOOL ok;
  DWORD bufferSize;  // after the call
};

TEST(IsapiBuffer, EnsureSizeGrowsInStepsUpToTheMaximum) {
  // Sizes round up to a multiple of 256 and are then cut to the maximum: 257 gives 512, 70000
  // gives 274 * 256 = 70144, and 300 under a maximum of 400 gives 400 instead of 512. A request
  // above the maximum, such as 500 over 400, leaves the buffer at 256.
  const GrowCase cases[] = {
      {0, 100, TRUE, 256},          {0, 256, TRUE, 256},
      {0, 257, TRUE, 512},          {0, 512, TRUE, 512},
      {400, 300, TRUE, 400},        {400, 500, FALSE, 256},
      {0, 16384, TRUE, 16384},      {0, 16385, FALSE, 256},
      {0xFFFFFFFF, 70000, TRUE, 70144},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxAlloc << " " << c.asked);
    ISAPI_BUFFER b(c.maxAlloc);
    // Four bytes fit the inline storage, so each case starts at 256 and a growing one has data to
    // carry over.
    ASSERT_TRUE(b.SetData("keep", 4));
    SetLastError(0);
    EXPECT_EQ(b.EnsureSize(c.asked), c.ok);
    EXPECT_EQ(b.GetBufferSize(), c.bufferSize);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    }
    EXPECT_EQ(Bytes(b), "keep");  // data survives growth and failure alike
  }
}

TEST(IsapiBuffer, MaxAllocAndRequestsWithinTheBuffer) {
  ISAPI_BUFFER b;
  EXPECT_EQ(b.GetMaxAlloc(), 16384u);
  b.SetMaxAlloc(100);
  EXPECT_EQ(b.GetMaxAlloc(), 100u);
  EXPECT_TRUE(b.EnsureSize(200));  // within the inline 256 whatever the maximum
  EXPECT_FALSE(b.EnsureSize(300));
  // Zero brings back the default maximum; it doesn't forbid growth.
  b.SetMaxAlloc(0);
  EXPECT_EQ(b.GetMaxAlloc(), 16384u);
}

TEST(IsapiBuffer, SizedBufferKeepsItsOwnStorageWithinTheMaximum) {
  ISAPI_SIZED_BUFFER<4096> b(0xFFFFFFFF);
  const auto* own = reinterpret_cast<const BYTE*>(&b);
  // Tells whether the data lies within the object itself, by comparing its address with the
  // object's bounds.
  const auto inObject = [&] { return b.GetData() >= own && b.GetData() < own + sizeof b; };
  EXPECT_EQ(b.GetBufferSize(), 4096u);
  const std::string form(4000, 'f');
  ASSERT_TRUE(b.SetData(form.data(), DWORD(form.size())));
  EXPECT_TRUE(inObject());

  // The maximum bounds the object's storage as it bounds heap storage;
  // the first 256 bytes are allowed whatever the maximum, as in any buffer.
  b.SetMaxAlloc(1024);
  SetLastError(0);
  // The object has room for 4096 bytes, yet 2000 is refused because the maximum is now 1024. 1024
  // itself is still accepted.
  EXPECT_FALSE(b.EnsureSize(2000));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_FALSE(b.SetData(form.data(), 1025));
  EXPECT_TRUE(b.EnsureSize(1024));
  EXPECT_TRUE(b.EnsureSize(256));
  b.SetMaxAlloc(100);
  EXPECT_TRUE(b.EnsureSize(200));
  EXPECT_FALSE(b.EnsureSize(300));

  // Beyond its own storage the data moves to the heap whole, and a release
  // goes back to the object's storage.
  b.SetMaxAlloc(0xFFFFFFFF);
  ASSERT_TRUE(b.SetData(form.data(), DWORD(form.size())));
  // 4000 + 4000 bytes exceed the 4096 in the object, so the first half must be copied along with
  // the move.
  ASSERT_TRUE(b.AppendData(form.data(), DWORD(form.size())));
  EXPECT_FALSE(inObject());
  EXPECT_EQ(Bytes(b), form + form);
  b.FreeStorage(true);
  EXPECT_TRUE(inObject());
  EXPECT_EQ(b.GetBufferSize(), 4096u);
  EXPECT_EQ(b.GetDataSize(), 0u);
}

TEST(IsapiBuffer, DataOperations) {
  ISAPI_BUFFER b(1024);
  std::string big(600, 'x');
  ASSERT_TRUE(b.SetData(big.data(), DWORD(big.size())));
  // 600 rounds up to 3 * 256 = 768, which also leaves room for the two bytes appended next.
  EXPECT_EQ(b.GetBufferSize(), 768u);
  ASSERT_TRUE(b.AppendData("yz", 2));
  EXPECT_EQ(Bytes(b), big + "yz");
  EXPECT_FALSE(b.AppendData(big.data(), DWORD(big.size())));  // 1202 > 1024
  EXPECT_EQ(Bytes(b), big + "yz");
  // Setting the data size doesn't grow the buffer: 769 is refused although the maximum is 1024,
  // and 768 fills the buffer exactly.
  EXPECT_FALSE(b.SetDataSize(769));
  EXPECT_TRUE(b.SetDataSize(768));
  // With false the data is dropped but the 768-byte storage stays for reuse; with true the buffer
  // returns to its inline 256 bytes.
  b.FreeStorage(false);
  EXPECT_EQ(b.GetDataSize(), 0u);
  EXPECT_EQ(b.GetBufferSize(), 768u);
  b.FreeStorage(true);
  EXPECT_EQ(b.GetBufferSize(), 256u);
}

struct Base64Case {
  std::string bytes;
  const char* text;
};

TEST(IsapiBuffer, Base64BothWays) {
  // The lengths cover one, two and no padding characters. The last entry needs an explicit length
  // because it ends in a zero byte, and its bits reach both the slash and the digit range of the
  // alphabet.
  const Base64Case cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ISAPI_STRING s;
    ASSERT_TRUE(s.AppendBase64(c.bytes.data(), DWORD(c.bytes.size())));
    EXPECT_STREQ(s.GetText(), c.text);
    ISAPI_BUFFER b;
    ASSERT_TRUE(b.AppendBase64Decoded(c.text));
    EXPECT_EQ(Bytes(b), c.bytes);
  }
  ISAPI_BUFFER b;
  SetLastError(0);
  // Three characters don't make a full group of four, so the input is rejected as an invalid
  // parameter.
  EXPECT_FALSE(b.AppendBase64Decoded("Zm9"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  char group[5] = {'a', 'b', 'c', 'd', 'e'};
  // With no input bytes the group is cleared, so the earlier letters must be gone from all five
  // places.
  encodeBase64Group(reinterpret_cast<const BYTE*>("x"), 0, group);
  EXPECT_EQ(std::memcmp(group, "\0\0\0\0\0", 5), 0);
  encodeBase64Group(reinterpret_cast<const BYTE*>("foobar"), 6, group);  // limited to 3
  EXPECT_STREQ(group, "Zm9v");
}

TEST(IsapiString, LengthsAndAssignment) {
  ISAPI_STRING s;
  // A fresh string holds no data at all, not even a counted terminator, yet its text reads as
  // empty. After an assignment the terminator counts: "hello" has a data size of 6.
  EXPECT_EQ(s.GetDataSize(), 0u);
  EXPECT_EQ(s.GetLength(), 0u);
  EXPECT_STREQ(s.GetText(), "");
  ASSERT_TRUE(s.Assign("hello"));
  EXPECT_EQ(s.GetDataSize(), 6u);
  // The count limits how much is taken: six characters give " world" and leave out the rest.
  ASSERT_TRUE(s.Append(" world, and more", 6));
  EXPECT_STREQ(s.GetText(), "hello world");
  // 256 characters need 257 bytes with the terminator, one more than the inline buffer, and
  // setting a length doesn't grow it.
  EXPECT_FALSE(s.SetLength(256));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(s.SetLength(4));
  EXPECT_STREQ(s.GetText(), "hell");
  // Writing through the text pointer leaves the stored length behind, so SyncLength must follow
  // before anything is appended. It finds the 8 characters up to the terminator.
  std::strcpy(s.GetText(), "in place");
  s.SyncLength();
  EXPECT_EQ(s.GetLength(), 8u);
  // Wide text is appended as UTF-8, so the single accented character becomes two bytes.
  ASSERT_TRUE(s.AppendWide(u"-\u00e9"));
  EXPECT_STREQ(s.GetText(), "in place-\xc3\xa9");
  s.Wipe();
  EXPECT_EQ(s.GetDataSize(), 0u);
  EXPECT_EQ(s.GetText()[0], 0);

  ISAPI_STRING small(300);
  std::string big(400, 'a');
  EXPECT_FALSE(small.Assign(big.c_str()));
}

TEST(IsapiString, FormatGrowsByDoublingUpToTheMaximum) {
  ISAPI_STRING s;
  const std::string exact(256, 'x');  // with its terminator one byte too many
  ASSERT_TRUE(s.Format("%s", exact.c_str()));
  EXPECT_EQ(s.GetBufferSize(), 512u);
  EXPECT_EQ(std::string(s.GetText()), exact);
  EXPECT_EQ(s.GetLength(), 256u);

  // 999 characters and the terminator fill the maximum exactly. Doubling from 512 would give 1024,
  // so the last step is cut to 1000; one more character no longer fits.
  ISAPI_STRING limited(1000);
  const std::string fits(999, 'y');
  ASSERT_TRUE(limited.Format("%s", fits.c_str()));
  EXPECT_EQ(limited.GetLength(), 999u);
  EXPECT_EQ(limited.GetBufferSize(), 1000u);
  const std::string tooBig(1000, 'z');
  SetLastError(0);
  EXPECT_FALSE(limited.Format("%s", tooBig.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));

  // Texts with percent signs are arguments, never formats.
  ASSERT_TRUE(s.Format("%s=%d", "%n%s%x", 5));
  EXPECT_STREQ(s.GetText(), "%n%s%x=5");
}

struct FindCase {
  const char* text;
  bool ignoreCase;
  DWORD start;
  int at;  // -1: not found
};

TEST(IsapiString, Find) {
  // Positions count from the start of the text, not from the start offset: searching from 4 finds
  // the second "lo" at 9. An offset equal to the length, 11, is valid and matches the empty text,
  // while 12 is out of range.
  const FindCase cases[] = {
      {"lo", false, 0, 3}, {"LO", false, 0, -1}, {"LO", true, 0, 3},   {"lo", false, 4, 9},
      {"", false, 11, 11}, {"x", false, 12, -1}, {"helloX", false, 0, -1}, {"O", true, 10, 10},
  };
  ISAPI_STRING s;
  ASSERT_TRUE(s.Assign("hello hello"));
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " " << c.start);
    SetLastError(0);
    const char* p = s.Find(c.text, c.ignoreCase, c.start);
    if (c.at < 0) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(GetLastError(), DWORD(QM_ISAPI_ERROR_INVALID_INDEX));
    } else {
      EXPECT_EQ(p, s.GetText() + c.at);
    }
  }
}

struct EscapeCase {
  const char* in;
  bool escapePercent;
  const char* out;
};

TEST(IsapiString, EscapeAndUnescapeUrl) {
  // Without escapePercent a percent sign followed by two hex digits is kept, and an incomplete or
  // non-hex one becomes %25. With it, %41 becomes %2541 as well. Escapes are written with
  // lowercase hex digits.
  const EscapeCase cases[] = {
      {"/plain/path?a=b&c=d", false, "/plain/path?a=b&c=d"},
      {"/a b", false, "/a%20b"},
      {"/a b", true, "/a%20b"},
      {"/x%41y", false, "/x%41y"},
      {"/x%41y", true, "/x%2541y"},
      {"/x%4", false, "/x%254"},
      {"/x%zz", false, "/x%25zz"},
      {"100%", false, "100%25"},
      {"\n\x7f\x80\xff", false, "%0a%7f%80%ff"},
      {"\"#<>[\\]^`{|}", false, "%22%23%3c%3e%5b%5c%5d%5e%60%7b%7c%7d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ISAPI_STRING s;
    ASSERT_TRUE(s.Assign(c.in));
    ASSERT_TRUE(s.EscapeUrl(c.escapePercent));
    EXPECT_STREQ(s.GetText(), c.out);
    // Escaping lengthens the text, so the stored length has to follow: "/a b" goes from 4 to 6.
    EXPECT_EQ(s.GetLength(), std::strlen(c.out));
  }
  // Hex digits are read in either case, and malformed sequences stay as they are. A decoded %00
  // ends the text, so "a%00b" has length 1 afterwards.
  const EscapeCase unescape[] = {
      {"/a%20b", false, "/a b"}, {"%41%4a%4A", false, "AJJ"}, {"%4", false, "%4"},
      {"%zz%", false, "%zz%"},   {"a%00b", false, "a"},     {"", false, ""},
  };
  for (const auto& c : unescape) {
    SCOPED_TRACE(c.in);
    ISAPI_STRING s;
    ASSERT_TRUE(s.Assign(c.in));
    s.UnescapeUrl();
    EXPECT_STREQ(s.GetText(), c.out);
    EXPECT_EQ(s.GetLength(), std::strlen(c.out));
  }
}

TEST(IsapiStringW, WideAndNarrow) {
  ISAPI_STRINGW w;
  EXPECT_EQ(w.GetLength(), 0u);
  ASSERT_TRUE(w.Assign(u"abc"));
  // Data size is in bytes and length in two-byte units: three letters and the terminator make 8
  // bytes.
  EXPECT_EQ(w.GetDataSize(), 8u);
  EXPECT_EQ(w.GetLength(), 3u);
  // Narrow text is read as UTF-8, so the two bytes after the d become one wide unit.
  ASSERT_TRUE(w.AppendNarrow("d\xc3\xa9"));
  EXPECT_EQ(std::u16string(w.GetText()), u"abcd\u00e9");
  ASSERT_TRUE(w.AssignNarrow("xyz", 2));
  EXPECT_EQ(std::u16string(w.GetText()), u"xy");
  EXPECT_FALSE(w.SetLength(128));  // 258 bytes > 256
  ASSERT_TRUE(w.SetLength(1));
  EXPECT_EQ(std::u16string(w.GetText()), u"x");
  const std::u16string big(200, u'q');  // 402 bytes: grows to 512
  // The x already held brings the length to 201, which the inline 256 bytes can't hold.
  ASSERT_TRUE(w.Append(big.c_str()));
  EXPECT_EQ(w.GetBufferSize(), 512u);
  EXPECT_EQ(w.GetLength(), 201u);
  // A zero written in place shortens the text only once SyncLength has counted again, here up to
  // unit 5.
  w.GetText()[5] = 0;
  w.SyncLength();
  EXPECT_EQ(w.GetLength(), 5u);
}

}  // namespace
