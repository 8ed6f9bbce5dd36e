#include "platform/com/safearray.h"

#include <gtest/gtest.h>

namespace {

TEST(SafeArray, BoundsAndBadIndex) {
  struct Case {
    LONG lower;
    ULONG count;
  };
  const Case cases[] = {{0, 5}, {1, 3}, {-2, 4}, {0, 0}};
  for (const auto& c : cases) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, c.lower, c.count);
    ASSERT_NE(sa, nullptr);
    LONG lo = 99, hi = 99;
    ASSERT_EQ(SafeArrayGetLBound(sa, 1, &lo), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(sa, 1, &hi), S_OK);
    EXPECT_EQ(lo, c.lower);
    EXPECT_EQ(hi, c.lower + LONG(c.count) - 1);
    EXPECT_EQ(SafeArrayGetLBound(sa, 2, &lo), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(sa, 0, &hi), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetDim(sa), 1u);
    for (LONG i = c.lower; i < c.lower + LONG(c.count); ++i) {
      const LONG value = i * 10;
      ASSERT_EQ(SafeArrayPutElement(sa, &i, &value), S_OK);
    }
    for (LONG i = c.lower; i < c.lower + LONG(c.count); ++i) {
      LONG got = 0;
      ASSERT_EQ(SafeArrayGetElement(sa, &i, &got), S_OK);
      EXPECT_EQ(got, i * 10);
    }
    for (LONG bad :
         {c.lower - 1, c.lower + LONG(c.count), LONG(0x7FFFFFFF), LONG(-0x7FFFFFFF - 1)}) {
      LONG got = 0;
      EXPECT_EQ(SafeArrayGetElement(sa, &bad, &got), DISP_E_BADINDEX) << bad;
      EXPECT_EQ(SafeArrayPutElement(sa, &bad, &got), DISP_E_BADINDEX) << bad;
    }
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
  }
  const SAFEARRAYBOUND two[2] = {{2, 0}, {2, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 2, two), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
}

TEST(SafeArray, BytesWithAccessData) {
  // The shape of a one-hot byte array: count bytes, one of them 1.
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, 8);
  ASSERT_NE(sa, nullptr);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(sa, &data), S_OK);
  static_cast<BYTE*>(data)[3] = 1;
  EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
  ASSERT_EQ(SafeArrayUnaccessData(sa), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(sa), E_UNEXPECTED);
  VARTYPE vt = 0;
  ASSERT_EQ(SafeArrayGetVartype(sa, &vt), S_OK);
  EXPECT_EQ(vt, VT_UI1);
  EXPECT_EQ(SafeArrayGetElemsize(sa), 1u);
  for (LONG i = 0; i < 8; ++i) {
    BYTE b = 9;
    ASSERT_EQ(SafeArrayGetElement(sa, &i, &b), S_OK);
    EXPECT_EQ(b, i == 3 ? 1 : 0);
  }
  _variant_t holder;
  holder.vt = VT_ARRAY | VT_UI1;
  holder.parray = sa;  // freed by the wrapper
}

TEST(SafeArray, StringsAndNestedVariants) {
  SAFEARRAY* rows = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  for (LONG r = 0; r < 3; ++r) {
    SAFEARRAY* row = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    const _variant_t num(double(r) + 0.5);
    const _variant_t text(std::string("row ") + char('0' + r));
    LONG i = 0;
    ASSERT_EQ(SafeArrayPutElement(row, &i, &num), S_OK);
    i = 1;
    ASSERT_EQ(SafeArrayPutElement(row, &i, &text), S_OK);
    _variant_t cell;
    cell.vt = VT_ARRAY | VT_VARIANT;
    cell.parray = row;
    ASSERT_EQ(SafeArrayPutElement(rows, &r, &cell), S_OK);  // stores a deep copy
  }
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(rows, &copy), S_OK);
  ASSERT_EQ(SafeArrayDestroy(rows), S_OK);
  for (LONG r = 0; r < 3; ++r) {
    _variant_t cell;
    ASSERT_EQ(SafeArrayGetElement(copy, &r, cell.GetAddress()), S_OK);
    ASSERT_EQ(cell.vt, VT_ARRAY | VT_VARIANT);
    LONG i = 1;
    _variant_t text;
    ASSERT_EQ(SafeArrayGetElement(cell.parray, &i, text.GetAddress()), S_OK);
    EXPECT_EQ(text.str(), std::string("row ") + char('0' + r));
  }
  ASSERT_EQ(SafeArrayDestroy(copy), S_OK);

  SAFEARRAY* strings = SafeArrayCreateVector(VT_BSTR, 1, 2);
  LONG i = 1;
  BSTR s = SysAllocStringLen(u"a\0b", 3);
  ASSERT_EQ(SafeArrayPutElement(strings, &i, s), S_OK);
  ASSERT_EQ(SafeArrayPutElement(strings, &i, s), S_OK);  // replaces, frees the old copy
  SysFreeString(s);
  BSTR got = nullptr;
  ASSERT_EQ(SafeArrayGetElement(strings, &i, &got), S_OK);
  EXPECT_EQ(SysStringLen(got), 3u);
  SysFreeString(got);
  i = 2;
  ASSERT_EQ(SafeArrayGetElement(strings, &i, &got), S_OK);
  EXPECT_EQ(got, nullptr);
  ASSERT_EQ(SafeArrayDestroy(strings), S_OK);
}

}  // namespace
