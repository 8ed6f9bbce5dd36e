#include "platform/com/dispatch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/com/com_error.h"
#include "platform/com/error_info.h"

namespace {

using qm::DispatchKind;
using qm::Role;

struct ICalc : IDispatch {
  static constexpr IID iid = {
      0x6E1F0A52, 0x93C4, 0x4B0D, {0x8F, 0x21, 0x3A, 0x55, 0x10, 0xE7, 0x0C, 0x91}};
  using BaseInterface = IDispatch;
};

inline constexpr qm::DispatchContract kCalcContract[] = {
    {"Echo", 1, DispatchKind::Method, "L*L", false, Role::Member},
    {"Three", 2, DispatchKind::Method, "LBL*B", true, Role::Member},
    {"Nine", 3, DispatchKind::Method, "LLLLLLLLL*B", true, Role::Member},
    {"Mode", 4, DispatchKind::PropertyGet, "*L", false, Role::Member},
    {"Mode", 4, DispatchKind::PropertyPut, "L", true, Role::Admin},
    {"Fail", 5, DispatchKind::Method, "B*B", true, Role::Admin},
    {"Types", 6, DispatchKind::Method, "USbRTDV*V", true, Role::Admin},
    {"Flag", 7, DispatchKind::Method, "L*b", false, Role::None},
    {"Self", 8, DispatchKind::Method, "*D", false, Role::None},
    {"Quiet", 10, DispatchKind::Method, "", false, Role::Admin},
};

class Calc final : public qm::DispatchObject<Calc, ICalc> {
 public:
  HRESULT Echo(int32_t v, int32_t* out) {
    ++calls;
    *out = v;
    return S_OK;
  }
  HRESULT Three(int32_t a, BSTR b, int32_t c, BSTR* out) {
    *out = qm::AllocBstr(std::to_string(a) + "|" + qm::BstrToUtf8(b) + "|" + std::to_string(c));
    return S_OK;
  }
  HRESULT Nine(int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5, int32_t a6, int32_t a7,
               int32_t a8, int32_t a9, BSTR* out) {
    std::string s;
    for (int32_t v : {a1, a2, a3, a4, a5, a6, a7, a8, a9}) s += std::to_string(v);
    *out = qm::AllocBstr(s);
    return S_OK;
  }
  HRESULT get_Mode(int32_t* out) {
    *out = mode;
    return S_OK;
  }
  HRESULT put_Mode(int32_t v) {
    mode = v;
    return S_OK;
  }
  // Leaves a text in its out slot and fails in the way `how` asks.
  HRESULT Fail(BSTR how, BSTR* out) {
    ++calls;
    *out = qm::AllocBstr("never seen");
    const std::string h = qm::BstrToUtf8(how);
    if (h == "com") _com_issue_errorex(E_ACCESSDENIED, "The rules document is locked", "Calc");
    if (h == "std") throw std::runtime_error("internal detail");
    if (h == "alloc") throw std::bad_alloc();
    qm::SetThreadErrorInfo("set by the member");
    return MakeHResult(0x80040E14u);
  }
  HRESULT Types(uint32_t u, int16_t s, VARIANT_BOOL b, double r, DATE t, IDispatch* d,
                const VARIANT& v, VARIANT* out) {
    seenU = u;
    seenS = s;
    seenB = b;
    seenR = r;
    seenT = t;
    seenD = d;
    return VariantCopy(out, &v);
  }
  HRESULT Flag(int32_t v, VARIANT_BOOL* out) {
    *out = v ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT Self(IDispatch** out) {
    *out = this;
    AddRef();
    return S_OK;
  }
  HRESULT Quiet() {
    ++calls;
    return S_FALSE;
  }

  static constexpr auto kDispatchTable = qm::BindContract<Calc>(
      kCalcContract, QM_DISPATCH_METHOD(Calc, Echo), QM_DISPATCH_METHOD(Calc, Three),
      QM_DISPATCH_METHOD(Calc, Nine), QM_DISPATCH_GET(Calc, Mode), QM_DISPATCH_PUT(Calc, Mode),
      QM_DISPATCH_METHOD(Calc, Fail), QM_DISPATCH_METHOD(Calc, Types),
      QM_DISPATCH_METHOD(Calc, Flag), QM_DISPATCH_METHOD(Calc, Self),
      QM_DISPATCH_METHOD(Calc, Quiet));

  int calls = 0;
  int32_t mode = 1;
  uint32_t seenU = 0;
  int16_t seenS = 0;
  VARIANT_BOOL seenB = 0;
  double seenR = 0;
  DATE seenT = 0;
  IDispatch* seenD = nullptr;
};

// Arguments are given in declaration order and laid out last first.
struct Call {
  std::vector<_variant_t> args;
  std::vector<VARIANT> rgvarg;
  DISPPARAMS dp{};
  explicit Call(std::vector<_variant_t> a) : args(std::move(a)) {
    for (auto it = args.rbegin(); it != args.rend(); ++it) rgvarg.push_back(*it);
    dp.rgvarg = rgvarg.data();
    dp.cArgs = static_cast<UINT>(rgvarg.size());
  }
};

HRESULT invoke(IDispatch* d, DISPID id, std::vector<_variant_t> args, _variant_t* result,
               UINT* argErr = nullptr, WORD flags = DISPATCH_METHOD) {
  Call c(std::move(args));
  return d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &c.dp, result, nullptr, argErr);
}

_variant_t typed(VARTYPE vt, long long value) {
  _variant_t v;
  v.vt = vt;
  v.llVal = 0;
  switch (vt) {
    case VT_UI4:
      v.ulVal = static_cast<ULONG>(value);
      break;
    case VT_BOOL:
      v.boolVal = static_cast<VARIANT_BOOL>(value);
      break;
    default:
      v.llVal = value;
  }
  return v;
}

TEST(Dispatch, NamesIgnoreAsciiCase) {
  CComPtr<Calc> calc = qm::MakeComObject<Calc>();
  struct Case {
    std::u16string name;
    HRESULT hr;
    DISPID id;
  };
  const Case cases[] = {
      {u"Three", S_OK, 2},
      {u"three", S_OK, 2},
      {u"THREE", S_OK, 2},
      {u"mode", S_OK, 4},
      {u"ECHO", S_OK, 1},
      {u"Thre", DISP_E_UNKNOWNNAME, -1},
      {u"Threes", DISP_E_UNKNOWNNAME, -1},
      {u"", DISP_E_UNKNOWNNAME, -1},
      {u"Thr\u00C9e", DISP_E_UNKNOWNNAME, -1},
  };
  for (const auto& c : cases) {
    std::u16string copy = c.name;
    LPOLESTR names[] = {copy.data()};
    DISPID id = 12345;
    EXPECT_EQ(calc->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), c.hr);
    EXPECT_EQ(id, c.id);
  }
  // Parameter names are not known; the member's DISPID still comes back.
  std::u16string member = u"three", param = u"a";
  LPOLESTR two[] = {member.data(), param.data()};
  DISPID ids[2] = {0, 0};
  EXPECT_EQ(calc->GetIDsOfNames(IID_NULL, two, 2, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
  EXPECT_EQ(calc->GetIDsOfNames(ICalc::iid, two, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);

  UINT n = 7;
  EXPECT_EQ(calc->GetTypeInfoCount(&n), S_OK);
  EXPECT_EQ(n, 0u);
}

TEST(Dispatch, ArgumentsAreConvertedToTheDeclaredType) {
  CComPtr<Calc> calc = qm::MakeComObject<Calc>();
  struct Case {
    const char* what;
    _variant_t arg;
    HRESULT hr;
    int32_t value;
  };
  const Case cases[] = {
      {"unsigned address keeps its bits", typed(VT_UI4, 0xC0A8010A), S_OK, -1062731510},
      {"64-bit 2^31 overflows", typed(VT_I8, 1LL << 31), DISP_E_OVERFLOW, 0},
      {"64-bit -2^31 fits", typed(VT_I8, -(1LL << 31)), S_OK, INT32_MIN},
      {"true is -1", typed(VT_BOOL, VARIANT_TRUE), S_OK, -1},
      {"false is 0", typed(VT_BOOL, VARIANT_FALSE), S_OK, 0},
      {"numeric text", _variant_t(" 42 "), S_OK, 42},
      {"other text", _variant_t("forty-two"), DISP_E_TYPEMISMATCH, 0},
      {"half rounds to even", _variant_t(2.5), S_OK, 2},
      {"empty is 0", _variant_t(), S_OK, 0},
      {"null does not convert", typed(VT_NULL, 0), DISP_E_TYPEMISMATCH, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    _variant_t result(int32_t{77});
    UINT argErr = 99;
    const int before = calc->calls;
    Call call({c.arg});
    const HRESULT hr =
        calc->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &call.dp, &result, nullptr, &argErr);
    EXPECT_EQ(hr, c.hr);
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(result.vt, VT_I4);
      EXPECT_EQ(result.lVal, c.value);
      EXPECT_EQ(argErr, 99u);
    } else {
      EXPECT_EQ(argErr, 0u);
      EXPECT_EQ(calc->calls, before) << "the member ran";
      EXPECT_EQ(result.vt, VT_I4);
      EXPECT_EQ(result.lVal, 77) << "result touched";
    }
  }
}

TEST(Dispatch, ArgumentCountAndErrorIndex) {
  CComPtr<Calc> calc = qm::MakeComObject<Calc>();
  _variant_t result;
  EXPECT_EQ(invoke(calc, 1, {}, &result), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(invoke(calc, 1, {_variant_t(int32_t{1}), _variant_t(int32_t{2})}, &result),
            DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(invoke(calc, 2, {_variant_t(int32_t{1}), _variant_t("x")}, &result),
            DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(calc->calls, 0);
  // The failing argument is named by its rgvarg index: the last argument is 0.
  UINT argErr = 99;
  EXPECT_EQ(invoke(calc, 2, {_variant_t("bad"), _variant_t("b"), _variant_t(int32_t{3})}, &result,
                   &argErr),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 2u);
  EXPECT_EQ(invoke(calc, 2, {_variant_t(int32_t{1}), _variant_t("b"), typed(VT_I8, 1LL << 40)},
                   &result, &argErr),
            DISP_E_OVERFLOW);
  EXPECT_EQ(argErr, 0u);
  // A null argument pointer with a count is refused, not read.
  DISPPARAMS dp{nullptr, nullptr, 1, 0};
  EXPECT_EQ(calc->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(calc->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
            E_INVALIDARG);
}

TEST(Dispatch, ArgumentsArriveInDeclarationOrder) {
  CComPtr<Calc> calc = qm::MakeComObject<Calc>();
  _variant_t result;
  ASSERT_EQ(invoke(calc, 2, {_variant_t(int32_t{1}), _variant_t("two"), _variant_t("3")}, &result),
            S_OK);
  EXPECT_EQ(result.str(), "1|two|3");
  std::vector<_variant_t> nine;
  for (int32_t i = 1; i <= 9; ++i) nine.emplace_back(i);
  ASSERT_EQ(invoke(calc, 3, nine, &result), S_OK);
  EXPECT_EQ(result.str(), "123456789");
  // Without a result VARIANT the member's out value is freed, not leaked.
  EXPECT_EQ(invoke(calc, 3, nine, nullptr), S_OK);
}

TEST(Dispatch, EveryParameterType) {
  CComPtr<Calc> calc = qm::MakeComObject<Calc>();
  CComPtr<Calc> other = qm::MakeComObject<Calc>();
  _variant_t unk(static_cast<IUnknown*>(other->GetUnknown()));
  _variant_t result;
  ASSERT_EQ(invoke(calc, 6,
                   {_variant_t(int32_t{-1}), _variant_t("12"), _variant_t(int32_t{2}),
                    _variant_t("0.25"), _variant_t("2024-02-29 12:00:00"), unk, _variant_t("kept")},
                   &result),
            S_OK);
  EXPECT_EQ(calc->seenU, 0xFFFFFFFFu);
  EXPECT_EQ(calc->seenS, 12);
  EXPECT_EQ(calc->seenB, VARIANT_TRUE);  // any non-zero number is true
  EXPECT_EQ(calc->seenR, 0.25);
  EXPECT_DOUBLE_EQ(calc->seenT, 45351.5);
  EXPECT_EQ(calc->seenD, static_cast<IDispatch*>(other.get()));
  EXPECT_EQ(result.str(), "kept");

  // A VARIANT argument passed by reference arrives as the value it points at.
  _variant_t target("by reference");
  VARIANT ref;
  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = &target;
  VARIANT args[7];
  Call base({_variant_t(int32_t{1}), _variant_t(int32_t{1}), _variant_t(int32_t{0}),
             _variant_t(1.0), _variant_t(1.0), _variant_t(static_cast<IDispatch*>(other)),
             _variant_t()});
  for (int i = 0; i < 7; ++i) args[i] = base.rgvarg[i];
  args[0] = ref;
  DISPPARAMS dp{args, nullptr, 7, 0};
  ASSERT_EQ(calc->Invoke(6, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.str(), "by reference");
  EXPECT_EQ(calc->seenB, VARIANT_FALSE);

  // Out values of the narrower types keep their VARIANT type.
  ASSERT_EQ(invoke(calc, 7, {_variant_t(int32_t{5})}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_BOOL);
  EXPECT_EQ(result.boolVal, VARIANT_TRUE);
  ASSERT_EQ(invoke(calc, 8, {}, &result), S_OK);
  ASSERT_EQ(result.vt, VT_DISPATCH);
  EXPECT_EQ(result.pdispVal, static_cast<IDispatch*>(calc.get()));
  result.Clear();
  // A member's success code is the caller's.
  EXPECT_EQ(invoke(calc, 10, {}, nullptr), S_FALSE);
}

TEST(Dispatch, PropertiesAndKinds) {
  CComPtr<Calc> calc = qm::MakeComObject<Calc>();
  _variant_t result;
  // A property get also answers a method call.
  ASSERT_EQ(invoke(calc, 4, {}, &result, nullptr, DISPATCH_METHOD), S_OK);
  EXPECT_EQ(result.lVal, 1);
  ASSERT_EQ(invoke(calc, 4, {}, &result, nullptr, DISPATCH_PROPERTYGET), S_OK);
  ASSERT_EQ(invoke(calc, 4, {}, &result, nullptr, DISPATCH_METHOD | DISPATCH_PROPERTYGET), S_OK);

  VARIANT value = _variant_t(int32_t{2}).Detach();
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS put{&value, &named, 1, 1};
  EXPECT_EQ(calc->Invoke(4, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(calc->mode, 2);
  DISPPARAMS unnamed{&value, nullptr, 1, 0};
  EXPECT_EQ(calc->Invoke(4, IID_NULL, 0, DISPATCH_PROPERTYPUT, &unnamed, nullptr, nullptr, nullptr),
            DISP_E_PARAMNOTFOUND);
  DISPID otherName = 1;
  DISPPARAMS wrongName{&value, &otherName, 1, 1};
  EXPECT_EQ(
      calc->Invoke(4, IID_NULL, 0, DISPATCH_PROPERTYPUT, &wrongName, nullptr, nullptr, nullptr),
      DISP_E_NONAMEDARGS);
  // Named arguments are refused on calls.
  EXPECT_EQ(calc->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &put, nullptr, nullptr, nullptr),
            DISP_E_NONAMEDARGS);

  struct Case {
    DISPID id;
    WORD flags;
    HRESULT hr;
  };
  const Case cases[] = {
      {99, DISPATCH_METHOD, DISP_E_MEMBERNOTFOUND},
      {9, DISPATCH_METHOD, DISP_E_MEMBERNOTFOUND},  // a gap
      {1, DISPATCH_PROPERTYGET, DISP_E_MEMBERNOTFOUND},
      {1, DISPATCH_PROPERTYPUT, DISP_E_MEMBERNOTFOUND},
      {4, DISPATCH_PROPERTYPUTREF, DISP_E_PARAMNOTFOUND},  // a put, without its named argument
      {1, 0, E_INVALIDARG},
      {1, 0x10, E_INVALIDARG},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(calc, c.id, {_variant_t(int32_t{1})}, &result, nullptr, c.flags), c.hr)
        << c.id << " " << c.flags;
  }
  DISPPARAMS none{};
  EXPECT_EQ(calc->Invoke(1, ICalc::iid, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
  VariantClear(&value);
}

TEST(Dispatch, FailuresLeaveTheResultAndReportTheirDescription) {
  CComPtr<Calc> calc = qm::MakeComObject<Calc>();
  struct Case {
    const char* how;
    HRESULT hr;
    const char* description;
    const char* source;
  };
  const Case cases[] = {
      {"com", E_ACCESSDENIED, "The rules document is locked", "Calc"},
      {"member", MakeHResult(0x80040E14u), "set by the member", ""},
      {"std", E_FAIL, nullptr, nullptr},
      {"alloc", E_OUTOFMEMORY, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    qm::SetThreadErrorInfo("stale");
    _variant_t result("keep");
    const BSTR before = result.bstrVal;
    EXCEPINFO ei{};
    Call call({_variant_t(c.how)});
    const HRESULT hr =
        calc->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &call.dp, &result, &ei, nullptr);
    EXPECT_EQ(hr, c.hr);
    EXPECT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(result.bstrVal, before);
    EXPECT_EQ(result.str(), "keep");
    if (c.description) {
      EXPECT_EQ(ei.scode, c.hr);
      EXPECT_EQ(qm::BstrToUtf8(ei.bstrDescription), c.description);
      EXPECT_EQ(qm::BstrToUtf8(ei.bstrSource), c.source);
      // The caller raises the failure with the thread's error information.
      try {
        _com_issue_errorex(hr, calc->GetUnknown(), IID_IDispatch);
      } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), c.hr);
        EXPECT_EQ(e.Description(), c.description);
        EXPECT_EQ(e.Source(), c.source);
      }
      // Taken once: nothing is left for the next failure.
      CComPtr<IErrorInfo> left;
      EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);
    } else {
      // No stale text and nothing from inside the server.
      EXPECT_EQ(ei.bstrDescription, nullptr);
      CComPtr<IErrorInfo> left;
      EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);
    }
    SysFreeString(ei.bstrDescription);
    SysFreeString(ei.bstrSource);
  }
  // A call that succeeds leaves no error information behind.
  qm::SetThreadErrorInfo("stale");
  _variant_t result;
  ASSERT_EQ(invoke(calc, 1, {_variant_t(int32_t{1})}, &result), S_OK);
  CComPtr<IErrorInfo> left;
  EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);
}

TEST(Dispatch, ErrorInfoIsPerThread) {
  qm::SetThreadErrorInfo("main thread", "here");
  std::string seen = "unset";
  std::thread([&] {
    CComPtr<IErrorInfo> info;
    seen = GetErrorInfo(0, &info) == S_OK ? "some" : "none";
  }).join();
  EXPECT_EQ(seen, "none");
  CComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  EXPECT_EQ(qm::ErrorInfoDescription(info), "main thread");
  EXPECT_EQ(qm::ErrorInfoSource(info), "here");
  _com_error e(E_FAIL, info.get());
  EXPECT_EQ(e.Description(), "main thread");
}

class RecordingGate final : public qm::DispatchGate {
 public:
  HRESULT BeforeCall(const qm::DispatchContract& member, REFIID iid) override {
    seen.emplace_back(member.name);
    EXPECT_EQ(iid, ICalc::iid);
    return member.role == Role::Admin ? E_ACCESSDENIED : S_OK;
  }
  std::vector<std::string> seen;
};

TEST(Dispatch, TheGateDecidesBeforeTheMemberRuns) {
  CComPtr<Calc> calc = qm::MakeComObject<Calc>();
  RecordingGate gate;
  qm::DispatchGate* previous = qm::SetDispatchGate(&gate);
  _variant_t result(int32_t{77});
  EXPECT_EQ(invoke(calc, 5, {_variant_t("com")}, &result), E_ACCESSDENIED);
  EXPECT_EQ(invoke(calc, 10, {}, &result), E_ACCESSDENIED);
  EXPECT_EQ(calc->calls, 0);
  EXPECT_EQ(result.lVal, 77);
  EXPECT_EQ(invoke(calc, 1, {_variant_t(int32_t{5})}, &result), S_OK);
  EXPECT_EQ(result.lVal, 5);
  // Unknown members never reach the gate.
  EXPECT_EQ(invoke(calc, 99, {}, &result), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(qm::SetDispatchGate(previous), &gate);
  EXPECT_EQ(gate.seen, (std::vector<std::string>{"Fail", "Quiet", "Echo"}));
}

TEST(Dispatch, TableCarriesTheContract) {
  const auto rows = Calc::Rows();
  ASSERT_EQ(rows.size(), std::size(kCalcContract));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].member.name, kCalcContract[i].name);
    EXPECT_EQ(rows[i].member.role, kCalcContract[i].role);
    EXPECT_EQ(rows[i].member.impersonate, kCalcContract[i].impersonate);
  }
  EXPECT_EQ(rows[2].inCount, 9u);
  static_assert(qm::ContractInCount("BBV*V") == 3);
  static_assert(qm::ContractInCount("B*VV") == -1);
  static_assert(qm::ContractInCount("BX") == -1);
  static_assert(qm::ContractParamCode("LB*V", 2) == 'V');
}

}  // namespace
