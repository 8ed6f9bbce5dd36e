// VARIANT: the tagged value that crosses COM calls, its functions, and the
// _variant_t wrapper.
//
// Supported types: VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_DATE,
// VT_BSTR, VT_DISPATCH, VT_ERROR, VT_BOOL, VT_UNKNOWN, VT_I1, VT_UI1, VT_UI2,
// VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT, VT_ARRAY | <element type> and
// VT_BYREF | <type> (a borrowed pointer that is never freed).
//
// VariantChangeType converts between them with these rules:
//   - integers are range-checked (DISP_E_OVERFLOW), except VT_UI4 <-> VT_I4
//     (and VT_INT/VT_UINT), which keep the 32 bits: VT_UI4 0xC0A8010A becomes
//     VT_I4 -1062731510, so an IPv4 address passed unsigned arrives as the
//     signed long its receiver compares;
//   - floating values round half to even into integers;
//   - VT_BOOL is VARIANT_TRUE (-1) or VARIANT_FALSE (0); any non-zero number
//     becomes VARIANT_TRUE; into text it is "-1"/"0", or "True"/"False"
//     with VARIANT_ALPHABOOL; text "True"/"False" (any case) or a number
//     converts into VT_BOOL;
//   - text converts into numbers when it is a number (blanks around it
//     allowed), otherwise DISP_E_TYPEMISMATCH; numbers into text in the
//     invariant (C) form, VT_R8 with up to 15 significant digits;
//   - VT_DATE into text as "M/D/YYYY h:mm:ss AM" (the date alone at
//     midnight, the time alone on day 0), and text in that form or as
//     "YYYY-MM-DD[ hh:mm:ss]" into VT_DATE;
//   - VT_EMPTY becomes 0, "" or VARIANT_FALSE; VT_NULL converts only into
//     VT_NULL and VT_EMPTY (anything else is DISP_E_TYPEMISMATCH);
//   - VT_UNKNOWN and VT_DISPATCH convert into each other by QueryInterface;
//   - arrays convert only into their own type (a deep copy).
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/date_time.h"
#include "platform/base/hresult.h"
#include "platform/com/bstr.h"
#include "platform/com/export.h"
#include "platform/com/unknown.h"

struct SAFEARRAY;

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using FLOAT = float;
using DOUBLE = double;
using CHAR = char;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

// VariantChangeType flags.
inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;
inline constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
inline constexpr USHORT VARIANT_LOCALBOOL = 0x10;

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    SHORT iVal;
    USHORT uiVal;
    CHAR cVal;
    BYTE bVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    DOUBLE* pdblVal;
    VARIANT_BOOL* pboolVal;
    DATE* pdate;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    void* byref;
  };
};

#define V_VT(X) ((X)->vt)
#define V_ISARRAY(X) (V_VT(X) & VT_ARRAY)
#define V_ISBYREF(X) (V_VT(X) & VT_BYREF)
#define V_I2(X) ((X)->iVal)
#define V_I4(X) ((X)->lVal)
#define V_UI4(X) ((X)->ulVal)
#define V_I8(X) ((X)->llVal)
#define V_R8(X) ((X)->dblVal)
#define V_BOOL(X) ((X)->boolVal)
#define V_DATE(X) ((X)->date)
#define V_BSTR(X) ((X)->bstrVal)
#define V_UNKNOWN(X) ((X)->punkVal)
#define V_DISPATCH(X) ((X)->pdispVal)
#define V_ARRAY(X) ((X)->parray)
#define V_VARIANTREF(X) ((X)->pvarVal)

QM_COM_API void VariantInit(VARIANT* v);
// Frees what the value owns (text, interface reference, array) and leaves
// VT_EMPTY. DISP_E_BADVARTYPE for an unknown type, DISP_E_ARRAYISLOCKED for
// a locked array (the value is then left as it was).
QM_COM_API HRESULT VariantClear(VARIANT* v);
// dest := a deep copy of src (text copied, reference added, array copied);
// dest is cleared first. A VT_BYREF source is copied as the reference.
QM_COM_API HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// As VariantCopy, but a VT_BYREF source is copied as the value it points to.
QM_COM_API HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src);
// dest := src converted to vt (see above); dest may be src. On failure dest
// is left unchanged.
QM_COM_API HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);
QM_COM_API HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, DWORD lcid, USHORT flags,
                                       VARTYPE vt);

// VarBstrFromDate's flags.
inline constexpr ULONG VAR_TIMEVALUEONLY = 0x1;
inline constexpr ULONG VAR_DATEVALUEONLY = 0x2;

// The date as text in *out (a new BSTR), the form VariantChangeType gives:
// "M/D/YYYY h:mm:ss AM" with four-digit years; a midnight time is left out
// ("3/28/2011"), and so is the date of day 0 ("6:00:00 PM", and
// "12:00:00 AM" for 0). VAR_TIMEVALUEONLY gives the time alone,
// VAR_DATEVALUEONLY the date alone. The locale is not used: every locale
// gives this one form. E_INVALIDARG for a date outside the calendar's
// range, E_POINTER for a null out, E_OUTOFMEMORY.
QM_COM_API HRESULT VarBstrFromDate(DATE date, LCID lcid, ULONG flags, BSTR* out);

// An owning VARIANT. Conversions out of it use VariantChangeType and throw
// _com_error on failure; so do the constructors when memory runs out.
class QM_COM_API _variant_t : public VARIANT {
 public:
  _variant_t() noexcept { VariantInit(this); }
  _variant_t(const VARIANT& src);
  _variant_t(const _variant_t& src);
  _variant_t(_variant_t&& src) noexcept;
  // fCopy false: takes the value over and leaves src VT_EMPTY.
  _variant_t(VARIANT& src, bool fCopy);

  _variant_t(std::int16_t v, VARTYPE vt = VT_I2);  // VT_I2 or VT_BOOL
  _variant_t(std::int32_t v, VARTYPE vt = VT_I4);  // VT_I4, VT_ERROR or VT_BOOL
  _variant_t(long v);                              // VT_I8 (long is 64-bit here)
  _variant_t(long long v);                         // VT_I8
  _variant_t(std::uint8_t v);                      // VT_UI1
  _variant_t(std::uint16_t v);                     // VT_UI2
  _variant_t(std::uint32_t v);                     // VT_UI4
  _variant_t(unsigned long v);                     // VT_UI8
  _variant_t(unsigned long long v);                // VT_UI8
  _variant_t(float v);                             // VT_R4
  _variant_t(double v, VARTYPE vt = VT_R8);        // VT_R8 or VT_DATE
  _variant_t(bool v);                              // VT_BOOL
  _variant_t(const char* utf8);                    // VT_BSTR (null: VT_BSTR null)
  _variant_t(const std::string& utf8);             // VT_BSTR
  _variant_t(const OLECHAR* text);                 // VT_BSTR
  _variant_t(const _bstr_t& text);                 // VT_BSTR
  _variant_t(IDispatch* p, bool fAddRef = true);   // VT_DISPATCH
  _variant_t(IUnknown* p, bool fAddRef = true);    // VT_UNKNOWN
  ~_variant_t() { VariantClear(this); }

  _variant_t& operator=(const _variant_t& src);
  _variant_t& operator=(_variant_t&& src) noexcept;
  _variant_t& operator=(const VARIANT& src);

  // Conversions (VariantChangeType on a copy; _com_error on failure).
  operator std::int16_t() const;
  operator std::int32_t() const;
  operator long() const;
  operator long long() const;
  operator std::uint8_t() const;
  operator std::uint32_t() const;
  operator double() const;
  operator bool() const;
  operator _bstr_t() const;
  operator IUnknown*() const;   // no added reference
  operator IDispatch*() const;  // no added reference
  // The text as UTF-8 (VT_BSTR conversion).
  std::string str() const;

  void Clear();
  // Converts in place, or from src when given; throws _com_error on failure.
  void ChangeType(VARTYPE vt, const _variant_t* src = nullptr);
  // Takes over src's value (src becomes VT_EMPTY).
  void Attach(VARIANT& src);
  VARIANT Detach() noexcept;
  VARIANT& GetVARIANT() noexcept { return *this; }
  // Clears the value and answers it for an out argument.
  VARIANT* GetAddress();
  // Sets the value to a copy of the UTF-8 text.
  void SetString(const char* utf8);

  // Same type and equal value (text compared by content, interfaces by pointer).
  bool operator==(const VARIANT& other) const;
};
