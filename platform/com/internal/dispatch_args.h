// The argument plumbing behind qm::DispatchObject: which parameter types a
// member may have, their type letters (platform/com/dispatch_contract.h), and
// the slots that turn one Invoke argument into one C++ argument and the
// member's out value into the result VARIANT.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/com/dispatch_contract.h"
#include "platform/com/variant.h"

namespace qm::com::internal {

// The VARIANT type an argument of type letter `code` is converted to.
constexpr VARTYPE VarTypeOf(char code) {
  switch (code) {
    case 'L':
    case 'I':
      return VT_I4;
    case 'U':
      return VT_UI4;
    case 'S':
      return VT_I2;
    case 'b':
      return VT_BOOL;
    case 'R':
      return VT_R8;
    case 'T':
      return VT_DATE;
    case 'B':
      return VT_BSTR;
    case 'D':
      return VT_DISPATCH;
    default:
      return VT_VARIANT;
  }
}

// A contract letter fits a C++ type's own letter when they are equal or the
// contract names a narrower reading of the same storage.
constexpr bool CodeFits(char contract, char deduced) {
  return contract == deduced || (contract == 'I' && deduced == 'L') ||
         (contract == 'b' && deduced == 'S') || (contract == 'T' && deduced == 'R');
}

template <typename T>
inline constexpr bool kAlwaysFalse = false;

// Letter and direction of each supported parameter type.
template <typename T>
struct Param {
  static_assert(kAlwaysFalse<T>,
                "unsupported dispatch parameter type (a COM long is int32_t, never long)");
};
template <char C, bool Out>
struct ParamInfo {
  static constexpr char code = C;
  static constexpr bool out = Out;
};
// clang-format off
template <> struct Param<std::int32_t> : ParamInfo<'L', false> {};
template <> struct Param<std::uint32_t> : ParamInfo<'U', false> {};
template <> struct Param<std::int16_t> : ParamInfo<'S', false> {};
template <> struct Param<double> : ParamInfo<'R', false> {};
template <> struct Param<BSTR> : ParamInfo<'B', false> {};
template <> struct Param<VARIANT> : ParamInfo<'V', false> {};
template <> struct Param<const VARIANT&> : ParamInfo<'V', false> {};
template <> struct Param<IDispatch*> : ParamInfo<'D', false> {};
template <> struct Param<std::int32_t*> : ParamInfo<'L', true> {};
template <> struct Param<std::uint32_t*> : ParamInfo<'U', true> {};
template <> struct Param<std::int16_t*> : ParamInfo<'S', true> {};
template <> struct Param<double*> : ParamInfo<'R', true> {};
template <> struct Param<BSTR*> : ParamInfo<'B', true> {};
template <> struct Param<VARIANT*> : ParamInfo<'V', true> {};
template <> struct Param<IDispatch**> : ParamInfo<'D', true> {};
// clang-format on

// The parameter text of a signature, e.g. "BBV*V".
template <typename... A>
struct Signature {
  static constexpr std::size_t kSize = ((Param<A>::out ? 2 : 1) + ... + 0);
  static constexpr std::array<char, kSize + 1> kChars = [] {
    std::array<char, kSize + 1> out{};
    std::size_t i = 0;
    ((Param<A>::out ? (out[i++] = '*', out[i++] = Param<A>::code) : (out[i++] = Param<A>::code)),
     ...);
    return out;
  }();
  static constexpr std::string_view kText{kChars.data(), kSize};
  static constexpr int kOuts = (int{Param<A>::out} + ... + 0);
  // At most one out parameter, and it is the last.
  static constexpr bool kOutLast = [] {
    constexpr bool outs[] = {Param<A>::out..., false};
    for (std::size_t i = 0; i + 2 < sizeof...(A) + 1; ++i)
      if (outs[i]) return false;
    return true;
  }();
};

// One in argument: converted on load, released when the call is over.
template <typename T>
class InSlot {
 public:
  InSlot() { VariantInit(&m_tmp); }
  ~InSlot() { VariantClear(&m_tmp); }
  InSlot(const InSlot&) = delete;
  InSlot& operator=(const InSlot&) = delete;

  HRESULT Load(VARIANT& src, char code) {
    const VARTYPE vt = VarTypeOf(code);
    if constexpr (std::is_same_v<T, BSTR>) {
      // Text is borrowed where it already is text.
      if (src.vt == VT_BSTR) return m_value = src.bstrVal, S_OK;
      if (src.vt == (VT_BSTR | VT_BYREF) && src.pbstrVal) return m_value = *src.pbstrVal, S_OK;
    } else if constexpr (std::is_same_v<T, IDispatch*>) {
      if (src.vt == VT_DISPATCH) return m_value = src.pdispVal, S_OK;
    }
    const HRESULT hr = VariantChangeType(&m_tmp, &src, 0, vt);
    if (FAILED(hr)) return hr;
    if constexpr (std::is_same_v<T, BSTR>) {
      m_value = m_tmp.bstrVal;
    } else if constexpr (std::is_same_v<T, IDispatch*>) {
      m_value = m_tmp.pdispVal;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      m_value = m_tmp.lVal;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      m_value = m_tmp.ulVal;
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
      m_value = vt == VT_BOOL ? m_tmp.boolVal : m_tmp.iVal;
    } else {
      static_assert(std::is_same_v<T, double>);
      m_value = vt == VT_DATE ? m_tmp.date : m_tmp.dblVal;
    }
    return S_OK;
  }
  T Get() const { return m_value; }

 private:
  VARIANT m_tmp;
  T m_value{};
};

// A VARIANT argument: the caller's value itself, or the value a VT_BYREF
// argument points at.
class VariantInSlot {
 public:
  VariantInSlot() { VariantInit(&m_tmp); }
  ~VariantInSlot() { VariantClear(&m_tmp); }
  VariantInSlot(const VariantInSlot&) = delete;
  VariantInSlot& operator=(const VariantInSlot&) = delete;

  HRESULT Load(VARIANT& src, char /*code*/) {
    if (!(src.vt & VT_BYREF)) return m_value = &src, S_OK;
    const HRESULT hr = VariantCopyInd(&m_tmp, &src);
    if (FAILED(hr)) return hr;
    m_value = &m_tmp;
    return S_OK;
  }
  const VARIANT& Get() const { return *m_value; }

 private:
  VARIANT m_tmp;
  const VARIANT* m_value = nullptr;
};

// The out argument: the member fills it; it reaches the result VARIANT only
// when the member succeeded, and is freed otherwise.
template <typename T>
class OutSlot {
 public:
  OutSlot() {
    if constexpr (std::is_same_v<T, VARIANT>) VariantInit(&m_value);
  }
  ~OutSlot() { Free(); }
  OutSlot(const OutSlot&) = delete;
  OutSlot& operator=(const OutSlot&) = delete;

  HRESULT Load(VARIANT&, char) { return S_OK; }
  T* Get() { return &m_value; }

  void Deliver(VARIANT* result, char code) {
    if (!result) return;
    VariantClear(result);
    if constexpr (std::is_same_v<T, VARIANT>) {
      *result = m_value;
      VariantInit(&m_value);
    } else if constexpr (std::is_same_v<T, BSTR>) {
      result->vt = VT_BSTR;
      result->bstrVal = std::exchange(m_value, nullptr);
    } else if constexpr (std::is_same_v<T, IDispatch*>) {
      result->vt = VT_DISPATCH;
      result->pdispVal = std::exchange(m_value, nullptr);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      result->vt = VT_I4;
      result->lVal = m_value;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      result->vt = VT_UI4;
      result->ulVal = m_value;
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
      if (code == 'b') {
        result->vt = VT_BOOL;
        result->boolVal = m_value ? VARIANT_TRUE : VARIANT_FALSE;
      } else {
        result->vt = VT_I2;
        result->iVal = m_value;
      }
    } else {
      static_assert(std::is_same_v<T, double>);
      result->vt = code == 'T' ? VT_DATE : VT_R8;
      result->dblVal = m_value;
    }
  }

 private:
  // What a failed member left behind is not handed to anyone.
  void Free() {
    if constexpr (std::is_same_v<T, VARIANT>) {
      VariantClear(&m_value);
    } else if constexpr (std::is_same_v<T, BSTR>) {
      SysFreeString(std::exchange(m_value, nullptr));
    } else if constexpr (std::is_same_v<T, IDispatch*>) {
      if (IDispatch* p = std::exchange(m_value, nullptr)) p->Release();
    }
  }

  T m_value{};
};

template <typename A>
struct SlotFor {
  using type = InSlot<A>;
};
template <>
struct SlotFor<VARIANT> {
  using type = VariantInSlot;
};
template <>
struct SlotFor<const VARIANT&> {
  using type = VariantInSlot;
};
template <typename T>
struct SlotFor<T*> {
  using type = OutSlot<T>;
};
template <>
struct SlotFor<IDispatch*> {
  using type = InSlot<IDispatch*>;
};
template <>
struct SlotFor<BSTR> {
  using type = InSlot<BSTR>;
};

// Calls one bound member: converts dp's arguments, runs the member and
// hands its result over. Answers the member's HRESULT or the failing
// conversion's code (with *argErr = that argument's rgvarg index).
using CallFn = HRESULT (*)(void* self, std::string_view params, DISPPARAMS& dp, VARIANT* result,
                           UINT* argErr);

template <typename M>
struct Member;

template <typename B, typename... A>
struct Member<HRESULT (B::*)(A...)> {
  using Sig = Signature<A...>;

  template <typename C, auto M>
  static HRESULT Call(void* self, std::string_view params, DISPPARAMS& dp, VARIANT* result,
                      UINT* argErr) {
    return CallWith<C, M>(std::index_sequence_for<A...>{}, self, params, dp, result, argErr);
  }

 private:
  template <typename C, auto M, std::size_t... I>
  static HRESULT CallWith(std::index_sequence<I...>, void* self,
                          [[maybe_unused]] std::string_view params, DISPPARAMS& dp,
                          [[maybe_unused]] VARIANT* result, [[maybe_unused]] UINT* argErr) {
    std::tuple<typename SlotFor<A>::type...> slots;
    [[maybe_unused]] const UINT count = dp.cArgs;
    HRESULT hr = S_OK;
    // rgvarg holds the arguments last first; the out slot takes none.
    [[maybe_unused]] auto load = [&](auto& slot, std::size_t index, bool out) {
      if (out) return true;
      const UINT at = count - 1 - static_cast<UINT>(index);
      hr = slot.Load(dp.rgvarg[at], ContractParamCode(params, index));
      if (SUCCEEDED(hr)) return true;
      if (argErr) *argErr = at;
      return false;
    };
    if (!(load(std::get<I>(slots), I, Param<A>::out) && ...)) return hr;
    hr = (static_cast<C*>(self)->*M)(std::get<I>(slots).Get()...);
    if (SUCCEEDED(hr)) {
      (
          [&] {
            if constexpr (Param<A>::out)
              std::get<I>(slots).Deliver(result, ContractParamCode(params, I));
          }(),
          ...);
    }
    return hr;
  }
};

template <typename B, typename... A>
struct Member<HRESULT (B::*)(A...) noexcept> : Member<HRESULT (B::*)(A...)> {};

}  // namespace qm::com::internal
