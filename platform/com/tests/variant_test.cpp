#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include "platform/com/com_error.h"
#include "platform/com/safearray.h"

namespace {

VARIANT Make(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}
VARIANT UI4(ULONG x) {
  VARIANT v = Make(VT_UI4);
  v.ulVal = x;
  return v;
}
VARIANT I4(LONG x) {
  VARIANT v = Make(VT_I4);
  v.lVal = x;
  return v;
}
VARIANT I8(LONGLONG x) {
  VARIANT v = Make(VT_I8);
  v.llVal = x;
  return v;
}
VARIANT R8(double x) {
  VARIANT v = Make(VT_R8);
  v.dblVal = x;
  return v;
}
VARIANT Bool(VARIANT_BOOL x) {
  VARIANT v = Make(VT_BOOL);
  v.boolVal = x;
  return v;
}

TEST(Variant, NumericCoercions) {
  struct Case {
    const char* name;
    VARIANT src;
    VARTYPE to;
    HRESULT hr;
    long long expected;  // read back as the target's integer field
  };
  const Case cases[] = {
      {"ui4 ip -> i4 keeps bits", UI4(0xC0A8010Au), VT_I4, S_OK, -1062731510},
      {"ui4 max -> i4", UI4(0xFFFFFFFFu), VT_I4, S_OK, -1},
      {"i4 negative -> ui4 keeps bits", I4(-1062731510), VT_UI4, S_OK, 0xC0A8010Au},
      {"ui4 -> i8 is exact", UI4(0xC0A8010Au), VT_I8, S_OK, 0xC0A8010All},
      {"i8 fits i4", I8(-2147483648ll), VT_I4, S_OK, -2147483648ll},
      {"i8 over i4", I8(2147483648ll), VT_I4, DISP_E_OVERFLOW, 0},
      {"i8 ip value over i4", I8(0xC0A8010All), VT_I4, DISP_E_OVERFLOW, 0},
      {"i8 under i4", I8(-2147483649ll), VT_I4, DISP_E_OVERFLOW, 0},
      {"i4 negative -> ui1", I4(-1), VT_UI1, DISP_E_OVERFLOW, 0},
      {"i4 -> i2 over", I4(40000), VT_I2, DISP_E_OVERFLOW, 0},
      {"bool true -> i4", Bool(VARIANT_TRUE), VT_I4, S_OK, -1},
      {"bool false -> i4", Bool(VARIANT_FALSE), VT_I4, S_OK, 0},
      {"i4 7 -> bool", I4(7), VT_BOOL, S_OK, VARIANT_TRUE},
      {"i4 0 -> bool", I4(0), VT_BOOL, S_OK, VARIANT_FALSE},
      {"r8 0.1 -> bool", R8(0.1), VT_BOOL, S_OK, VARIANT_TRUE},
      {"r8 2.5 rounds to even", R8(2.5), VT_I4, S_OK, 2},
      {"r8 3.5 rounds to even", R8(3.5), VT_I4, S_OK, 4},
      {"r8 -2.5 rounds to even", R8(-2.5), VT_I4, S_OK, -2},
      {"r8 over i4", R8(3e9), VT_I4, DISP_E_OVERFLOW, 0},
      {"empty -> i4", Make(VT_EMPTY), VT_I4, S_OK, 0},
      {"null -> i4", Make(VT_NULL), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"bad type", Make(0x7F), VT_I4, DISP_E_BADVARTYPE, 0},
  };
  for (const auto& c : cases) {
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(VariantChangeType(&out, &c.src, 0, c.to), c.hr) << c.name;
    if (c.hr != S_OK) {
      EXPECT_EQ(out.vt, VT_EMPTY) << c.name;
      continue;
    }
    EXPECT_EQ(out.vt, c.to) << c.name;
    long long got = 0;
    switch (c.to) {
      case VT_I4:
        got = out.lVal;
        break;
      case VT_UI4:
        got = out.ulVal;
        break;
      case VT_I8:
        got = out.llVal;
        break;
      case VT_BOOL:
        got = out.boolVal;
        break;
      default:
        break;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(Variant, TextCoercions) {
  struct ToText {
    _variant_t src;
    USHORT flags;
    const char* text;
  };
  const ToText toText[] = {
      {_variant_t(int32_t(-42)), 0, "-42"},
      {_variant_t(uint32_t(0xC0A8010Au)), 0, "3232235786"},
      {_variant_t(true), 0, "-1"},
      {_variant_t(false), 0, "0"},
      {_variant_t(true), VARIANT_ALPHABOOL, "True"},
      {_variant_t(0.1), 0, "0.1"},
      {_variant_t(1e20), 0, "1E+20"},
      {_variant_t(40630.0 + (9 * 3600 + 59 * 60 + 15) / 86400.0, VT_DATE), 0,
       "3/28/2011 9:59:15 AM"},
      {_variant_t(40630.0, VT_DATE), 0, "3/28/2011"},
      {_variant_t(0.75, VT_DATE), 0, "6:00:00 PM"},
      {_variant_t(), 0, ""},
  };
  for (const auto& c : toText) {
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &c.src, c.flags, VT_BSTR), S_OK) << c.text;
    EXPECT_EQ(qm::BstrToUtf8(out.bstrVal), c.text);
    VariantClear(&out);
  }

  struct FromText {
    const char* text;
    VARTYPE to;
    HRESULT hr;
    double value;
  };
  const FromText fromText[] = {
      {" 42 ", VT_I4, S_OK, 42},
      {"-2147483648", VT_I4, S_OK, -2147483648.0},
      {"2147483648", VT_I4, DISP_E_OVERFLOW, 0},
      {"99999999999999999999999", VT_I8, DISP_E_OVERFLOW, 0},
      {"1.5e3", VT_I4, S_OK, 1500},
      {"12abc", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"TRUE", VT_BOOL, S_OK, -1},
      {"false", VT_BOOL, S_OK, 0},
      {"2", VT_BOOL, S_OK, -1},
      {"yes", VT_BOOL, DISP_E_TYPEMISMATCH, 0},
      {"3/28/2011 9:59:15 AM", VT_DATE, S_OK, 40630.0 + (9 * 3600 + 59 * 60 + 15) / 86400.0},
      {"03/28/2011 21:59:15", VT_DATE, S_OK, 40630.0 + (21 * 3600 + 59 * 60 + 15) / 86400.0},
      {"2011-03-28", VT_DATE, S_OK, 40630.0},
      {"12:00:00 AM", VT_DATE, S_OK, 0.0},
      {"2/30/2011", VT_DATE, DISP_E_TYPEMISMATCH, 0},
      {"0.25", VT_R8, S_OK, 0.25},
  };
  for (const auto& c : fromText) {
    _variant_t src(c.text);
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(VariantChangeType(&out, &src, 0, c.to), c.hr) << c.text;
    if (c.hr != S_OK) continue;
    _variant_t asDouble;
    ASSERT_EQ(VariantChangeType(&asDouble, &out, 0, VT_R8), S_OK);
    EXPECT_DOUBLE_EQ(asDouble.dblVal, c.value) << c.text;
    VariantClear(&out);
  }
}

TEST(Variant, InPlaceAndByRef) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"123");
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // the text is freed
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 123);

  LONG target = 0xC0A8010A;
  VARIANT ref = Make(VT_UI4 | VT_BYREF);
  ref.plVal = &target;
  VARIANT out;
  VariantInit(&out);
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_I4), S_OK);
  EXPECT_EQ(out.lVal, -1062731510);
  ASSERT_EQ(VariantCopyInd(&out, &ref), S_OK);
  EXPECT_EQ(out.vt, VT_UI4);
  EXPECT_EQ(VariantClear(&ref), S_OK);  // borrowed: nothing freed
}

TEST(Variant, WrapperConversions) {
  const _variant_t ip(uint32_t(0xC0A8010Au));
  EXPECT_EQ(static_cast<int32_t>(ip), -1062731510);
  EXPECT_EQ(static_cast<int64_t>(ip), 0xC0A8010All);
  const _variant_t big(int64_t(1) << 40);
  EXPECT_EQ(big.vt, VT_I8);
  try {
    (void)static_cast<int32_t>(big);
    FAIL() << "no overflow";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), DISP_E_OVERFLOW);
  }
  EXPECT_TRUE(static_cast<bool>(_variant_t("True")));
  EXPECT_EQ(_variant_t(true).boolVal, VARIANT_TRUE);
  EXPECT_EQ(_variant_t(int32_t(5)).str(), "5");
  EXPECT_EQ(static_cast<_bstr_t>(_variant_t(int16_t(-3))).str(), "-3");
  EXPECT_EQ(_variant_t("\xFF\xFE").str(), "\xFF\xFE");
  EXPECT_DOUBLE_EQ(static_cast<double>(_variant_t("2.5")), 2.5);
  EXPECT_THROW((void)static_cast<int32_t>(_variant_t("x")), _com_error);

  _variant_t a("text");
  _variant_t b = a;
  EXPECT_NE(a.bstrVal, b.bstrVal);
  EXPECT_TRUE(a == b);
  _variant_t c(std::move(b));
  EXPECT_EQ(b.vt, VT_EMPTY);
  VARIANT raw = c.Detach();
  EXPECT_EQ(c.vt, VT_EMPTY);
  VariantClear(&raw);
  const _variant_t seven("7");
  c.ChangeType(VT_I4, &seven);
  EXPECT_EQ(c.lVal, 7);
}

TEST(Variant, CopyAndClearOwnership) {
  _variant_t outer;
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  _variant_t first("one");
  LONG i = 0;
  ASSERT_EQ(SafeArrayPutElement(sa, &i, &first), S_OK);
  outer.vt = VT_ARRAY | VT_VARIANT;
  outer.parray = sa;
  _variant_t copy(outer);
  ASSERT_NE(copy.parray, outer.parray);
  VARIANT got;
  ASSERT_EQ(SafeArrayGetElement(copy.parray, &i, &got), S_OK);
  EXPECT_EQ(qm::BstrToUtf8(got.bstrVal), "one");
  VariantClear(&got);

  VARIANT converted;
  VariantInit(&converted);
  EXPECT_EQ(VariantChangeType(&converted, &outer, 0, VT_I4), DISP_E_TYPEMISMATCH);

  SafeArrayLock(outer.parray);
  EXPECT_EQ(VariantClear(&outer), DISP_E_ARRAYISLOCKED);
  SafeArrayUnlock(outer.parray);
}

}  // namespace

// Dates as text: four-digit years, a midnight time and a day-0 date left
// out (the forms the intrusion log shows), whatever the locale.
TEST(VarBstrFromDate, Forms) {
  const double nineFiftyNine = (9 * 3600 + 59 * 60 + 15) / 86400.0;
  const struct {
    DATE date;
    LCID lcid;
    ULONG flags;
    const char* text;
  } cases[] = {
      {40630.0 + nineFiftyNine, 0, 0, "3/28/2011 9:59:15 AM"},
      {40630.0 + 0.5 + nineFiftyNine, 0, 0, "3/28/2011 9:59:15 PM"},
      {40630.0, 0, 0, "3/28/2011"},
      {0.75, 0, 0, "6:00:00 PM"},
      {0.0, 0, 0, "12:00:00 AM"},
      {2.0, 0, 0, "1/1/1900"},
      {-1.25, 0, 0, "12/29/1899 6:00:00 AM"},  // the fraction counts forward from the day
      {36526.0 + 0.5, 0, 0, "1/1/2000 12:00:00 PM"},
      {40630.0 + nineFiftyNine, LOCALE_USER_DEFAULT, 0, "3/28/2011 9:59:15 AM"},
      {40630.0 + nineFiftyNine, 0, VAR_DATEVALUEONLY, "3/28/2011"},
      {40630.0 + nineFiftyNine, 0, VAR_TIMEVALUEONLY, "9:59:15 AM"},
      {40630.0, 0, VAR_TIMEVALUEONLY, "12:00:00 AM"},
      {2958465.0, 0, 0, "12/31/9999"},
  };
  for (const auto& c : cases) {
    BSTR out = nullptr;
    ASSERT_EQ(VarBstrFromDate(c.date, c.lcid, c.flags, &out), S_OK) << c.text;
    EXPECT_EQ(qm::BstrToUtf8(out), c.text);
    SysFreeString(out);
  }
}

TEST(VarBstrFromDate, RefusesDatesOutsideTheCalendarAndNullOut) {
  BSTR out = SysAllocString(u"x");
  BSTR before = out;
  EXPECT_EQ(VarBstrFromDate(2958466.0, 0, 0, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  SysFreeString(before);
  EXPECT_EQ(VarBstrFromDate(1.0, 0, 0, nullptr), E_POINTER);
}
