/*
 * Creates, copies, clears and converts VARIANT values, and provides the wrapper class that owns
 * one. A conversion first resolves a VT_BYREF source into a borrowed view, then builds the result
 * from it, with Number as the common form between numeric types that need a range check. The copy
 * and change functions finish the new value in a local before they clear dest, so dest keeps its
 * value when the copy or conversion fails. The wrapper adds ownership: its constructors initialise
 * the storage before use, its destructor clears it, and failed HRESULTs become exceptions.
 */
#include "platform/com/variant.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "platform/base/text.h"
#include "platform/com/com_error.h"
#include "platform/com/safearray.h"

namespace {

bool isValidBase(VARTYPE t) {
  switch (t) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

// Arrays are tested before references, so VT_BYREF | VT_ARRAY | VT_I4 is judged by the array rule.
// VT_VARIANT is accepted only as an array element or as the target of a reference, not as a plain
// tag.
bool isValidType(VARTYPE vt) {
  const VARTYPE base = vt & VT_TYPEMASK;
  if (vt & VT_ARRAY)
    return base != VT_EMPTY && base != VT_NULL && (isValidBase(base) || base == VT_VARIANT);
  if (vt & VT_BYREF) return isValidBase(base) || base == VT_VARIANT;
  // Neither flag is set here, so a leftover bit above the type mask, such as 0x1000, makes the
  // type invalid.
  return (vt & ~VT_TYPEMASK) == 0 && isValidBase(vt);
}

// Value copy of src into uninitialised dest (a BYREF source stays a reference).
HRESULT copyValue(VARIANT* dest, const VARIANT* src) {
  if (!isValidType(src->vt)) return DISP_E_BADVARTYPE;
  // Scalars and references are complete after this bitwise copy. The branches below deal only with
  // what the value owns, and dest is not written until nothing more can fail.
  VARIANT tmp = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      tmp.parray = nullptr;
      const HRESULT hr = SafeArrayCopy(src->parray, &tmp.parray);
      if (FAILED(hr)) return hr;
    } else if (src->vt == VT_BSTR) {
      if (src->bstrVal) {
        // Passing the stored length copies text with embedded nulls whole. A null BSTR skips this
        // and stays null.
        tmp.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (!tmp.bstrVal) return E_OUTOFMEMORY;
      }
    } else if (src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) {
      // punkVal also reads a VT_DISPATCH pointer, since the union members share storage.
      // VariantClear on the copy releases the reference added here.
      if (src->punkVal) src->punkVal->AddRef();
    }
  }
  *dest = tmp;
  return S_OK;
}

// A non-owning view of the value a VT_BYREF variant points at.
HRESULT deref(const VARIANT* src, VARIANT& view) {
  view = VARIANT{};
  if (!(src->vt & VT_BYREF)) {
    // The view shares src's text, interface or array pointer without owning it, so it must not be
    // passed to VariantClear.
    view = *src;
    return S_OK;
  }
  const VARTYPE base = src->vt & ~VT_BYREF;
  if (!src->byref) return E_INVALIDARG;
  if (base == VT_VARIANT) {
    // Only one level is followed: a reference to a variant that is itself a reference is refused.
    if (src->pvarVal->vt & VT_BYREF) return E_INVALIDARG;
    view = *src->pvarVal;
    return S_OK;
  }
  view.vt = base;
  if (base & VT_ARRAY) {
    view.parray = *src->pparray;
    return S_OK;
  }
  switch (base) {
    case VT_I1:
    case VT_UI1:
      view.bVal = *src->pbVal;
      break;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      view.iVal = *src->piVal;
      break;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      // Four raw bytes serve the integers and VT_R4 alike, because fltVal reads the same union
      // storage as lVal.
      std::memcpy(&view.lVal, src->byref, 4);
      break;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
      std::memcpy(&view.llVal, src->byref, 8);
      break;
    case VT_BSTR:
      view.bstrVal = *src->pbstrVal;
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      view.punkVal = *src->ppunkVal;
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

// A number taken from a variant: exact integer or floating value.
struct Number {
  // Only the member that kind selects is meaningful. Integers are kept apart from reals because a
  // double cannot hold every 64-bit value: 9007199254740993 would become 9007199254740992.
  enum Kind { Signed, Unsigned, Real } kind = Signed;
  long long s = 0;
  unsigned long long u = 0;
  double r = 0;
};

Number fromSigned(long long v) { return {Number::Signed, v, 0, 0}; }
Number fromUnsigned(unsigned long long v) { return {Number::Unsigned, 0, v, 0}; }
Number fromReal(double v) { return {Number::Real, 0, 0, v}; }

// Strips spaces and tabs only; a newline stays and makes parseNumber fail.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The sign is taken off by hand because std::from_chars accepts no leading plus, and because an
// unsigned magnitude covers both 64-bit ranges. Digits alone give an integer; "2.50" or "1e3" goes
// through the floating parser.
HRESULT parseNumber(std::string_view text, Number& out) {
  text = trimBlanks(text);
  if (text.empty()) return DISP_E_TYPEMISMATCH;
  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return DISP_E_TYPEMISMATCH;
  const bool integral = body.find_first_not_of("0123456789") == std::string_view::npos;
  if (integral) {
    unsigned long long mag = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), mag);
    if (ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
    if (ec != std::errc() || end != body.data() + body.size()) return DISP_E_TYPEMISMATCH;
    if (!negative) {
      out = fromUnsigned(mag);
    } else if (mag <= 0x8000000000000000ull) {
      // The magnitude 2^63 does not fit a positive long long, so it cannot be cast and then
      // negated; the minimum is given directly. "-5" takes the other arm.
      out = fromSigned(mag == 0x8000000000000000ull ? std::numeric_limits<long long>::min()
                                                    : -static_cast<long long>(mag));
    } else {
      return DISP_E_OVERFLOW;
    }
    return S_OK;
  }
  double r = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), r);
  if (ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
  // The parse must reach the last character, so "12abc" fails although its prefix is a number. The
  // isfinite test refuses "inf" and "nan", which std::from_chars accepts.
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(r))
    return DISP_E_TYPEMISMATCH;
  out = fromReal(negative ? -r : r);
  return S_OK;
}

// Date text: "M/D/YYYY[ h:mm[:ss][ AM|PM]]", "YYYY-MM-DD[ hh:mm[:ss]]" or a time alone.
HRESULT parseDate(std::string_view text, DATE& out) {
  std::string s(trimBlanks(text));
  // The defaults are day 0 at midnight, so a time alone becomes a fraction of a day: "6:00 PM"
  // gives 0.75.
  int y = 1899, mo = 12, d = 30, h = 0, mi = 0, sec = 0, n = 0;
  char ampm[3] = {0};
  const char* rest = s.c_str();
  // %n stores the number of characters read and is not counted in the result, so 3 means that all
  // three date fields matched.
  if (std::sscanf(rest, "%d/%d/%d%n", &mo, &d, &y, &n) == 3 ||
      std::sscanf(rest, "%d-%d-%d%n", &y, &mo, &d, &n) == 3) {
    rest += n;
  } else {
    // The failed attempts may have stored a leading number: for "6:30" they put 6 into mo and then
    // into y. Restoring day 0 undoes that.
    y = 1899, mo = 12, d = 30;
  }
  while (*rest == ' ' || *rest == 'T') ++rest;
  if (*rest) {
    n = 0;
    // n is written after the minutes and again after the seconds, so it marks the end of what
    // matched: 4 for "6:30 PM", 7 for "6:30:15".
    const int got = std::sscanf(rest, "%d:%d%n:%d%n", &h, &mi, &n, &sec, &n);
    if (got < 2) return DISP_E_TYPEMISMATCH;
    rest += n;
    while (*rest == ' ') ++rest;
    if (*rest) {
      if (std::strlen(rest) != 2) return DISP_E_TYPEMISMATCH;
      ampm[0] = qm::AsciiToUpper(rest[0]);
      ampm[1] = qm::AsciiToUpper(rest[1]);
      if (std::strcmp(ampm, "AM") != 0 && std::strcmp(ampm, "PM") != 0) return DISP_E_TYPEMISMATCH;
      if (h < 1 || h > 12) return DISP_E_TYPEMISMATCH;
      // The remainder turns 12 into 0 before the PM offset is added: 12 AM becomes 0, 12 PM
      // becomes 12 and 3 PM becomes 15.
      h = (h % 12) + (ampm[0] == 'P' ? 12 : 0);
    }
  }
  // Negative fields must be refused before the casts below, where -1 would turn into the WORD
  // 65535.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) return DISP_E_TYPEMISMATCH;
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(mo);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  st.wSecond = static_cast<WORD>(sec);
  return SystemTimeToVariantTime(&st, &out) ? S_OK : DISP_E_TYPEMISMATCH;
}

// The date's text: "M/D/YYYY h:mm:ss AM", the date alone at midnight (or
// with VAR_DATEVALUEONLY), the time alone on day 0 (or with
// VAR_TIMEVALUEONLY); day 0 at midnight is "12:00:00 AM". Empty when the
// date is out of range.
std::string formatDate(DATE date, ULONG flags = 0) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(date, &st)) return {};
  char buf[64];
  const bool dayZero = st.wYear == 1899 && st.wMonth == 12 && st.wDay == 30;
  // For 40630.75 both parts appear, "3/28/2011 6:00:00 PM"; 40630 drops the time and 0.75 drops
  // the date. For 0 the dayZero term keeps the time, so the text is not left without either part.
  // Setting both flags shows both parts.
  const bool showTime = (flags & VAR_TIMEVALUEONLY) ||
                        (!(flags & VAR_DATEVALUEONLY) && (st.wHour || st.wMinute || st.wSecond ||
                                                          dayZero));
  const bool showDate = (flags & VAR_DATEVALUEONLY) || (!(flags & VAR_TIMEVALUEONLY) && !dayZero);
  // Hours 0 and 12 both print as 12 and are told apart by the marker; 13 prints as 1.
  const int h12 = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
  const char* ampm = st.wHour < 12 ? "AM" : "PM";
  if (showDate && showTime) {
    std::snprintf(buf, sizeof buf, "%d/%d/%d %d:%02d:%02d %s", st.wMonth, st.wDay, st.wYear, h12,
                  st.wMinute, st.wSecond, ampm);
  } else if (showDate) {
    std::snprintf(buf, sizeof buf, "%d/%d/%d", st.wMonth, st.wDay, st.wYear);
  } else {
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d %s", h12, st.wMinute, st.wSecond, ampm);
  }
  return buf;
}

// VT_EMPTY is left out because convert admits it separately, and numberOf then reads it as 0.
bool isNumericType(VARTYPE t) {
  switch (t) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_INT:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_DATE:
    case VT_BOOL:
      return true;
    default:
      return false;
  }
}

// The number held by a numeric variant (or VT_EMPTY as 0).
Number numberOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1:
      // Whether plain char is signed depends on the platform, so the cast is needed for the byte
      // 0xFF to read as -1.
      return fromSigned(static_cast<signed char>(v.cVal));
    case VT_I2:
    case VT_BOOL:
      // VARIANT_TRUE is read as the number -1, so a true VT_BOOL converts into VT_I4 as -1, not 1.
      return fromSigned(v.iVal);
    case VT_I4:
    case VT_INT:
      return fromSigned(v.lVal);
    case VT_I8:
      return fromSigned(v.llVal);
    case VT_UI1:
      return fromUnsigned(v.bVal);
    case VT_UI2:
      return fromUnsigned(v.uiVal);
    case VT_UI4:
    case VT_UINT:
      return fromUnsigned(v.ulVal);
    case VT_UI8:
      return fromUnsigned(v.ullVal);
    case VT_R4:
      return fromReal(v.fltVal);
    case VT_R8:
    case VT_DATE:
      return fromReal(v.dblVal);
    default:
      return fromSigned(0);
  }
}

// Integer in [lo, hi] from a number, rounding reals half to even.
HRESULT toInteger(const Number& n, long double lo, long double hi, long long& s,
                  unsigned long long& u) {
  // On success s and u hold the same 64 bits, and the caller reads the one that matches its
  // target's signedness. On failure neither is written.
  switch (n.kind) {
    case Number::Signed:
      if (n.s < lo || n.s > hi) return DISP_E_OVERFLOW;
      s = n.s;
      u = static_cast<unsigned long long>(n.s);
      return S_OK;
    case Number::Unsigned:
      // Only the upper bound needs a test, since the callers pass a lower bound of zero or less.
      if (static_cast<long double>(n.u) > hi) return DISP_E_OVERFLOW;
      s = static_cast<long long>(n.u);
      u = n.u;
      return S_OK;
    case Number::Real: {
      if (!std::isfinite(n.r)) return DISP_E_OVERFLOW;
      // Rounding comes before the range check. For VT_UI1, 254.5 rounds to 254 and fits, 255.5
      // rounds to 256 and overflows, and -0.5 rounds to zero and fits. Half to even is the default
      // mode that nearbyint follows.
      const long double r = std::nearbyint(static_cast<long double>(n.r));
      if (r < lo || r > hi) return DISP_E_OVERFLOW;
      // The two signs need separate casts: a negative real cast to unsigned is undefined, and a
      // value of 2^63 or more does not fit long long.
      if (r < 0) {
        s = static_cast<long long>(r);
        u = static_cast<unsigned long long>(s);
      } else {
        u = static_cast<unsigned long long>(r);
        s = static_cast<long long>(u);
      }
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

double realOf(const Number& n) {
  switch (n.kind) {
    case Number::Signed:
      return static_cast<double>(n.s);
    case Number::Unsigned:
      return static_cast<double>(n.u);
    default:
      return n.r;
  }
}

// Compares without rounding, so 0.4 is non-zero and becomes VARIANT_TRUE.
bool isZero(const Number& n) {
  return n.kind == Number::Signed ? n.s == 0 : n.kind == Number::Unsigned ? n.u == 0 : n.r == 0;
}

// out.vt is set before the value is checked, so after an overflow out carries the new tag with a
// meaningless number. Callers may use out only on success; clearing it frees nothing, as no target
// handled here owns memory.
HRESULT numberToVariant(const Number& n, VARTYPE vt, VARIANT& out) {
  long long s = 0;
  unsigned long long u = 0;
  HRESULT hr = S_OK;
  out.vt = vt;
  switch (vt) {
    case VT_I1:
      hr = toInteger(n, -128, 127, s, u);
      out.cVal = static_cast<CHAR>(s);
      break;
    case VT_I2:
      hr = toInteger(n, -32768, 32767, s, u);
      out.iVal = static_cast<SHORT>(s);
      break;
    case VT_I4:
    case VT_INT:
      hr = toInteger(n, -2147483648.0L, 2147483647.0L, s, u);
      out.lVal = static_cast<LONG>(s);
      break;
    case VT_I8:
      hr = toInteger(n, -9223372036854775808.0L, 9223372036854775807.0L, s, u);
      out.llVal = s;
      break;
    case VT_UI1:
      hr = toInteger(n, 0, 255, s, u);
      out.bVal = static_cast<BYTE>(u);
      break;
    case VT_UI2:
      hr = toInteger(n, 0, 65535, s, u);
      out.uiVal = static_cast<USHORT>(u);
      break;
    case VT_UI4:
    case VT_UINT:
      hr = toInteger(n, 0, 4294967295.0L, s, u);
      out.ulVal = static_cast<ULONG>(u);
      break;
    case VT_UI8:
      hr = toInteger(n, 0, 18446744073709551615.0L, s, u);
      out.ullVal = u;
      break;
    case VT_R4: {
      const double r = realOf(n);
      // Tested while still a double, because casting an out-of-range double to float is undefined;
      // 1e39 is refused here.
      if (std::fabs(r) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
      out.fltVal = static_cast<float>(r);
      break;
    }
    case VT_R8:
      out.dblVal = realOf(n);
      break;
    case VT_DATE: {
      const double r = realOf(n);
      // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
      // upper end is exclusive: 2958465.5 passes and 2958466 does not.
      if (!(r >= -657434.0 && r < 2958466.0)) return DISP_E_OVERFLOW;
      out.date = r;
      break;
    }
    case VT_BOOL:
      out.boolVal = isZero(n) ? VARIANT_FALSE : VARIANT_TRUE;
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  return hr;
}

std::string numberText(const VARIANT& v, USHORT flags) {
  char buf[64];
  switch (v.vt) {
    case VT_BOOL:
      if (flags & VARIANT_ALPHABOOL) return v.boolVal ? "True" : "False";
      return v.boolVal ? "-1" : "0";
    case VT_R4:
      // Seven digits hide the noise of widening to double: 0.1f prints as 0.1, not 0.100000001.
      std::snprintf(buf, sizeof buf, "%.7G", static_cast<double>(v.fltVal));
      return buf;
    case VT_R8:
      // %G drops trailing zeros and changes to an exponent once the digits run out: 1e14 prints as
      // 100000000000000, 1e15 as 1E+15.
      std::snprintf(buf, sizeof buf, "%.15G", v.dblVal);
      return buf;
    case VT_DATE:
      return formatDate(v.date);
    default: {
      // The real types were handled above, so the number is an integer here and only its
      // signedness matters.
      const Number n = numberOf(v);
      if (n.kind == Number::Unsigned) {
        std::snprintf(buf, sizeof buf, "%llu", n.u);
      } else {
        std::snprintf(buf, sizeof buf, "%lld", n.s);
      }
      return buf;
    }
  }
}

// vt is set before the allocation, so a failure leaves a VT_BSTR with null text, which
// VariantClear can still process.
HRESULT setText(VARIANT& out, std::string_view utf8) {
  out.vt = VT_BSTR;
  const std::u16string wide = qm::Utf8ToUtf16(utf8);
  out.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  return out.bstrVal ? S_OK : E_OUTOFMEMORY;
}

// Converts a plain (non-BYREF) value into uninitialised out.
HRESULT convert(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT& out) {
  // out starts as VT_EMPTY so that the caller can clear it after any early error return.
  VariantInit(&out);
  // Equal types are copied before the rules below apply, which is why an array into its own type
  // and VT_ERROR into VT_ERROR succeed although later tests refuse them.
  if (src.vt == vt) return copyValue(&out, &src);
  if ((src.vt | vt) & VT_ARRAY) return DISP_E_TYPEMISMATCH;
  // This must come before the VT_NULL test, which would otherwise refuse VT_NULL into VT_EMPTY.
  if (vt == VT_EMPTY) return S_OK;
  if (src.vt == VT_NULL) return vt == VT_NULL ? S_OK : DISP_E_TYPEMISMATCH;
  if (vt == VT_NULL) {
    if (src.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
    out.vt = VT_NULL;
    return S_OK;
  }
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    if (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    out.vt = vt;
    // A null interface converts into a null pointer of the new type. Otherwise QueryInterface
    // stores a pointer with its own reference, which out then owns.
    out.punkVal = nullptr;
    if (!src.punkVal) return S_OK;
    return src.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown,
                                       reinterpret_cast<void**>(&out.punkVal));
  }
  if (src.vt == VT_UNKNOWN || src.vt == VT_DISPATCH || src.vt == VT_ERROR || vt == VT_ERROR)
    return DISP_E_TYPEMISMATCH;
  if (vt == VT_BSTR) {
    if (src.vt == VT_EMPTY) return setText(out, "");
    return setText(out, numberText(src, flags));
  }
  if (!isValidBase(vt)) return DISP_E_BADVARTYPE;
  // Numeric targets.
  if (src.vt == VT_BSTR) {
    const std::string text = qm::BstrToUtf8(src.bstrVal);
    if (vt == VT_DATE) {
      DATE d = 0;
      const HRESULT hr = parseDate(text, d);
      if (FAILED(hr)) return hr;
      out.vt = VT_DATE;
      out.date = d;
      return S_OK;
    }
    // The two words are tried first; other text falls through to parseNumber, so "2" becomes
    // VARIANT_TRUE and "yes" is a type mismatch.
    if (vt == VT_BOOL) {
      const std::string_view t = trimBlanks(text);
      if (qm::EqualsNoCase(t, "true") || qm::EqualsNoCase(t, "false")) {
        out.vt = VT_BOOL;
        out.boolVal = qm::EqualsNoCase(t, "true") ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
      }
    }
    Number n;
    const HRESULT hr = parseNumber(text, n);
    if (FAILED(hr)) return hr;
    return numberToVariant(n, vt, out);
  }
  if (src.vt != VT_EMPTY && !isNumericType(src.vt)) return DISP_E_BADVARTYPE;
  // The 32-bit signed and unsigned longs keep their bits.
  const bool src32 = src.vt == VT_I4 || src.vt == VT_INT || src.vt == VT_UI4 || src.vt == VT_UINT;
  const bool dst32 = vt == VT_I4 || vt == VT_INT || vt == VT_UI4 || vt == VT_UINT;
  // Without this shortcut the range check would refuse VT_I4 -1 into VT_UI4, which here becomes
  // 4294967295.
  if (src32 && dst32) {
    out.vt = vt;
    out.ulVal = src.ulVal;
    return S_OK;
  }
  return numberToVariant(numberOf(src), vt, out);
}

}  // namespace

// Overwrites without freeing, so use it only on raw storage or on a value whose contents have been
// handed to another owner.
void VariantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

// vt decides what is freed, so v must have been initialised. A VT_BYREF value is only forgotten;
// its target is left alone.
HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!isValidType(v->vt)) return DISP_E_BADVARTYPE;
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      const HRESULT hr = SafeArrayDestroy(v->parray);
      if (FAILED(hr)) return hr;
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if (v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) {
      if (v->punkVal) v->punkVal->Release();
    }
  }
  VariantInit(v);
  return S_OK;
}

// src is copied before dest is cleared, because clearing dest might release the last reference
// that keeps src's contents alive.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  VARIANT tmp;
  const HRESULT hr = copyValue(&tmp, src);
  if (FAILED(hr)) return hr;
  const HRESULT cleared = VariantClear(dest);
  if (FAILED(cleared)) {
    // dest could not be cleared, for instance because its array is locked, so the finished copy
    // has no owner and must be freed here.
    VariantClear(&tmp);
    return cleared;
  }
  *dest = tmp;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  VARIANT view;
  HRESULT hr = deref(src, view);
  if (FAILED(hr)) return hr;
  VARIANT tmp;
  // The view only borrows, so it becomes an owned copy before dest is cleared; this also covers a
  // src that refers to dest's own contents.
  hr = copyValue(&tmp, &view);
  if (FAILED(hr)) return hr;
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&tmp);
    return hr;
  }
  *dest = tmp;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  if (!isValidType(src->vt)) return DISP_E_BADVARTYPE;
  // A reference is refused as the target, since a converted value has no outside storage to point
  // at.
  if ((vt & VT_BYREF) || !isValidType(vt)) return DISP_E_BADVARTYPE;
  VARIANT view;
  HRESULT hr = deref(src, view);
  if (FAILED(hr)) return hr;
  VARIANT result;
  hr = convert(view, flags, vt, result);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  // result is complete and no longer needs src, so dest may be cleared even when it is the same
  // object.
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *dest = result;
  return S_OK;
}

// The locale argument is ignored, so the result does not depend on it.
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, DWORD, USHORT flags, VARTYPE vt) {
  return VariantChangeType(dest, src, flags, vt);
}

// _variant_t

namespace {
void check(HRESULT hr) {
  if (FAILED(hr)) _com_issue_error(hr);
}
}  // namespace

// VariantCopy clears its destination, so the raw storage must be initialised first; otherwise a
// random vt could make it free a garbage pointer.
_variant_t::_variant_t(const VARIANT& src) {
  VariantInit(this);
  check(VariantCopy(this, &src));
}
// The cast selects the VARIANT constructor; without it this constructor would delegate to itself.
_variant_t::_variant_t(const _variant_t& src) : _variant_t(static_cast<const VARIANT&>(src)) {}
// The bits move over and src is emptied, so just one of the two destructors frees the contents.
// This object is still raw storage and must not be cleared first.
_variant_t::_variant_t(_variant_t&& src) noexcept {
  *static_cast<VARIANT*>(this) = src;
  VariantInit(&src);
}
_variant_t::_variant_t(VARIANT& src, bool fCopy) {
  VariantInit(this);
  if (fCopy) {
    check(VariantCopy(this, &src));
  } else {
    *static_cast<VARIANT*>(this) = src;
    VariantInit(&src);
  }
}

// The parameter hides the member vt, hence this->vt. For VT_BOOL any non-zero v is stored as
// VARIANT_TRUE, so 5 becomes -1; a type other than the two handled throws.
_variant_t::_variant_t(std::int16_t v, VARTYPE vt) {
  VariantInit(this);
  if (vt == VT_BOOL) {
    this->vt = VT_BOOL;
    boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (vt == VT_I2) {
    this->vt = VT_I2;
    iVal = v;
  } else {
    _com_issue_error(E_INVALIDARG);
  }
}
// VT_INT is accepted as well. lVal also stores a VT_ERROR code, which shares its place in the
// union.
_variant_t::_variant_t(std::int32_t v, VARTYPE vt) {
  VariantInit(this);
  if (vt == VT_BOOL) {
    this->vt = VT_BOOL;
    boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (vt == VT_I4 || vt == VT_ERROR || vt == VT_INT) {
    this->vt = vt;
    lVal = v;
  } else {
    _com_issue_error(E_INVALIDARG);
  }
}
_variant_t::_variant_t(long v) {
  VariantInit(this);
  vt = VT_I8;
  llVal = v;
}
_variant_t::_variant_t(long long v) {
  VariantInit(this);
  vt = VT_I8;
  llVal = v;
}
_variant_t::_variant_t(std::uint8_t v) {
  VariantInit(this);
  vt = VT_UI1;
  bVal = v;
}
_variant_t::_variant_t(std::uint16_t v) {
  VariantInit(this);
  vt = VT_UI2;
  uiVal = v;
}
_variant_t::_variant_t(std::uint32_t v) {
  VariantInit(this);
  vt = VT_UI4;
  ulVal = v;
}
_variant_t::_variant_t(unsigned long v) {
  VariantInit(this);
  vt = VT_UI8;
  ullVal = v;
}
_variant_t::_variant_t(unsigned long long v) {
  VariantInit(this);
  vt = VT_UI8;
  ullVal = v;
}
_variant_t::_variant_t(float v) {
  VariantInit(this);
  vt = VT_R4;
  fltVal = v;
}
_variant_t::_variant_t(double v, VARTYPE vtSrc) {
  VariantInit(this);
  if (vtSrc != VT_R8 && vtSrc != VT_DATE) _com_issue_error(E_INVALIDARG);
  vt = vtSrc;
  dblVal = v;
}
_variant_t::_variant_t(bool v) {
  VariantInit(this);
  vt = VT_BOOL;
  boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
}
_variant_t::_variant_t(const char* utf8) {
  VariantInit(this);
  vt = VT_BSTR;
  if (utf8) bstrVal = qm::AllocBstr(std::string_view(utf8));
}
_variant_t::_variant_t(const std::string& utf8) {
  VariantInit(this);
  vt = VT_BSTR;
  bstrVal = qm::AllocBstr(std::string_view(utf8));
}
_variant_t::_variant_t(const OLECHAR* text) {
  VariantInit(this);
  vt = VT_BSTR;
  if (text) bstrVal = qm::AllocBstr(std::u16string_view(text));
}
_variant_t::_variant_t(const _bstr_t& text) {
  VariantInit(this);
  vt = VT_BSTR;
  bstrVal = text.copy();
}
// With fAddRef false the caller's reference is taken over. Either way the destructor releases one
// reference.
_variant_t::_variant_t(IDispatch* p, bool fAddRef) {
  VariantInit(this);
  vt = VT_DISPATCH;
  pdispVal = p;
  if (p && fAddRef) p->AddRef();
}
_variant_t::_variant_t(IUnknown* p, bool fAddRef) {
  VariantInit(this);
  vt = VT_UNKNOWN;
  punkVal = p;
  if (p && fAddRef) p->AddRef();
}

_variant_t& _variant_t::operator=(const _variant_t& src) {
  check(VariantCopy(this, &src));
  return *this;
}
// The self test is needed because VariantClear would destroy the value about to be taken.
_variant_t& _variant_t::operator=(_variant_t&& src) noexcept {
  if (this != &src) {
    VariantClear(this);
    *static_cast<VARIANT*>(this) = src;
    VariantInit(&src);
  }
  return *this;
}
_variant_t& _variant_t::operator=(const VARIANT& src) {
  check(VariantCopy(this, &src));
  return *this;
}

namespace {
// Returns an owning temporary, so the operators below can read a scalar from it before its
// destructor frees anything the conversion allocated.
_variant_t converted(const _variant_t& v, VARTYPE vt) {
  _variant_t out;
  check(VariantChangeType(&out, &v, 0, vt));
  return out;
}
}  // namespace

_variant_t::operator std::int16_t() const { return converted(*this, VT_I2).iVal; }
_variant_t::operator std::int32_t() const { return converted(*this, VT_I4).lVal; }
_variant_t::operator long() const { return converted(*this, VT_I8).llVal; }
_variant_t::operator long long() const { return converted(*this, VT_I8).llVal; }
_variant_t::operator std::uint8_t() const { return converted(*this, VT_UI1).bVal; }
_variant_t::operator std::uint32_t() const { return converted(*this, VT_UI4).ulVal; }
_variant_t::operator double() const { return converted(*this, VT_R8).dblVal; }
// VT_EMPTY gives false and the text "2" gives true, while VT_NULL or text that is neither a number
// nor true/false throws.
_variant_t::operator bool() const { return converted(*this, VT_BOOL).boolVal != VARIANT_FALSE; }
_variant_t::operator _bstr_t() const {
  _variant_t t = converted(*this, VT_BSTR);
  // The exchange leaves null in t, so its destructor does not free the BSTR that the returned
  // _bstr_t takes over.
  return _bstr_t(std::exchange(t.bstrVal, nullptr), false);
}
// The pointer is borrowed: it stays usable only while something, such as this value, holds a
// reference.
_variant_t::operator IUnknown*() const {
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) return punkVal;
  _com_issue_error(DISP_E_TYPEMISMATCH);
}
_variant_t::operator IDispatch*() const {
  if (vt == VT_DISPATCH) return pdispVal;
  // Queried from an IUnknown; the reference this value holds keeps it alive.
  return converted(*this, VT_DISPATCH).pdispVal;
}

// The temporary lives until the end of the full expression, so its BSTR is still valid while it is
// read.
std::string _variant_t::str() const { return qm::BstrToUtf8(converted(*this, VT_BSTR).bstrVal); }

void _variant_t::Clear() { check(VariantClear(this)); }

// Passing this as both source and destination works because VariantChangeType builds the result
// before it clears dest.
void _variant_t::ChangeType(VARTYPE vtNew, const _variant_t* src) {
  check(VariantChangeType(this, src ? src : this, 0, vtNew));
}

// If the old value cannot be cleared this throws before src is touched, so src keeps its contents.
void _variant_t::Attach(VARIANT& src) {
  check(VariantClear(this));
  *static_cast<VARIANT*>(this) = src;
  VariantInit(&src);
}

// Ownership passes to the caller, who must call VariantClear on the result; this value is left
// VT_EMPTY.
VARIANT _variant_t::Detach() noexcept {
  VARIANT v = *this;
  VariantInit(this);
  return v;
}

// Clearing first matters because a callee treats an out argument as empty and overwrites it
// without freeing. What it stores belongs to this object.
VARIANT* _variant_t::GetAddress() {
  check(VariantClear(this));
  return this;
}

// The new value is built before the old one is replaced, so a failed allocation leaves the old
// text in place.
void _variant_t::SetString(const char* utf8) { *this = _variant_t(utf8); }

// No conversion is attempted: VT_I4 5 and VT_I8 5 differ. Arrays match only when they are the same
// SAFEARRAY, so a deep copy is not equal to its source.
bool _variant_t::operator==(const VARIANT& other) const {
  if (vt != other.vt) return false;
  if (vt == VT_BSTR) return qm::BstrView(bstrVal) == qm::BstrView(other.bstrVal);
  if (vt & VT_ARRAY) return parray == other.parray;
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      return true;
    case VT_R4:
      return fltVal == other.fltVal;
    case VT_R8:
    case VT_DATE:
      return dblVal == other.dblVal;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return punkVal == other.punkVal;
    default: {
      const Number a = numberOf(*this), b = numberOf(other);
      // The types are already known to match, so a and b have the same kind and testing one is
      // enough.
      return a.kind == Number::Unsigned ? a.u == b.u : a.s == b.s;
    }
  }
}

HRESULT VarBstrFromDate(DATE date, LCID /*lcid*/, ULONG flags, BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const std::string text = formatDate(date, flags);
  // formatDate reports an out-of-range date as empty text; a valid date yields at least one part.
  if (text.empty()) return E_INVALIDARG;
  try {
    *out = qm::AllocBstr(text);
  } catch (const std::bad_alloc&) {
    // An allocation failure is turned into an HRESULT here, and *out is still null from the start
    // of the call.
    return E_OUTOFMEMORY;
  }
  return S_OK;
}
