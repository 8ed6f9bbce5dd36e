/*
 * Sends VARIANTs and frames through the wire codec and back, and pins the HRESULT for each kind of
 * refused input. Vector and Typed build the inputs, Table stands in for a connection's object ids,
 * and ExpectSame compares what comes out with what went in. The refusal tests fill wire messages
 * or frame bytes by hand, because the encoder would not produce them. Two settings outlive a
 * single call: the frame limit, which a test that lowers it puts back with SetMaxFrameBytes(0),
 * and the registered value class, which must still be unknown when its test begins.
 */
#include "platform/com/rpc/wire.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "platform/com/error_info.h"
#include "platform/com/rpc/by_value.h"
#include "platform/com/safearray.h"

namespace {

using namespace qm::com::rpc;

struct IThing : IUnknown {
  static constexpr IID iid = {
      0x5B0C41A2, 0x7E19, 0x4D0B, {0x8C, 0x61, 0x2F, 0x90, 0x11, 0xA4, 0x3D, 0x01}};
  using BaseInterface = IUnknown;
};

// Has no value interface, so the encoder must go through the reference table for it, unlike Note
// below.
class Thing final : public qm::ComObject<IThing> {};

// A reference table as a connection keeps one: objects out get ids, ids in
// resolve to the same objects.
struct Table {
  // Holds bare pointers without a reference count, so the objects sent must outlive the table.
  std::map<std::uint64_t, IUnknown*> byId;
  // Ids start at 1 because 0 on the wire means a null pointer. There is no search for a known
  // pointer: the same object sent twice gets ids 1 and 2.
  ReferenceOut out = [this](IUnknown* p, std::uint64_t* id) {
    *id = byId.size() + 1;
    byId[*id] = p;
    return S_OK;
  };
  // The decoded VARIANT owns one reference and releases it when cleared, so a found object is
  // AddRef'd before it is handed out. The requested type is ignored.
  ReferenceIn in = [this](std::uint64_t id, VARTYPE, IUnknown** p) {
    auto it = byId.find(id);
    if (it == byId.end()) return E_INVALIDARG;
    *p = it->second;
    (*p)->AddRef();
    return S_OK;
  };
};

// Builds a one-dimensional array whose first index is lower, converting a copy of each item to vt
// first. With lower -3 and three items the indexes are -3, -2 and -1.
_variant_t Vector(VARTYPE vt, LONG lower, const std::vector<_variant_t>& items) {
  SAFEARRAY* psa = SafeArrayCreateVector(vt, lower, static_cast<ULONG>(items.size()));
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    const LONG index = lower + i;
    _variant_t item = items[static_cast<std::size_t>(i)];
    if (vt != VT_VARIANT) item.ChangeType(vt);
    // SafeArrayPutElement wants the pointer itself for strings and interfaces, but the address of
    // the data for other types. punkVal shares its storage with bstrVal and pdispVal, so one
    // member serves all three. The array stores its own copy, so item may be destroyed at the end
    // of the pass.
    const void* p = vt == VT_VARIANT ? static_cast<const void*>(&item)
                    : (vt == VT_BSTR || vt == VT_DISPATCH || vt == VT_UNKNOWN)
                        ? static_cast<const void*>(item.punkVal)
                        : static_cast<const void*>(&item.llVal);
    EXPECT_EQ(SafeArrayPutElement(psa, &index, p), S_OK);
  }
  VARIANT v{};
  v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  v.parray = psa;
  // false means attach without copying: the returned _variant_t now owns psa and destroys it.
  return _variant_t(v, false);
}

// Reaches types such as VT_I1, VT_INT and VT_UINT by conversion, starting from a 32-bit value.
_variant_t Typed(VARTYPE vt, _variant_t v) {
  v.ChangeType(vt);
  return v;
}

// Same type and value, arrays compared element by element.
void ExpectSame(const VARIANT& a, const VARIANT& b) {
  // ASSERT leaves this function at once, so the code below can rely on both sides having the same
  // type.
  ASSERT_EQ(a.vt, b.vt);
  if (!(a.vt & VT_ARRAY)) {
    EXPECT_TRUE(_variant_t(a) == b) << "vt " << a.vt;
    return;
  }
  LONG la = 0, lb = 0, ua = 0, ub = 0;
  SafeArrayGetLBound(a.parray, 1, &la);
  SafeArrayGetLBound(b.parray, 1, &lb);
  SafeArrayGetUBound(a.parray, 1, &ua);
  SafeArrayGetUBound(b.parray, 1, &ub);
  ASSERT_EQ(la, lb);
  ASSERT_EQ(ua, ub);
  const VARTYPE element = a.vt & VT_TYPEMASK;
  // An empty array has an upper bound one below its lower bound, for example 0 and -1, so the loop
  // body does not run.
  for (LONG i = la; i <= ua; ++i) {
    _variant_t x, y;
    if (element == VT_VARIANT) {
      SafeArrayGetElement(a.parray, &i, &x);
      SafeArrayGetElement(b.parray, &i, &y);
    } else {
      // The type is set before the data arrives, so that the destructors of x and y free the
      // string or reference which SafeArrayGetElement copies out.
      x.vt = y.vt = element;
      SafeArrayGetElement(a.parray, &i, &x.llVal);
      SafeArrayGetElement(b.parray, &i, &y.llVal);
    }
    // Recursion handles arrays held inside VARIANT elements; a plain element ends at the scalar
    // comparison.
    ExpectSame(x, y);
  }
}

TEST(Wire, EveryTypeRoundTripsThroughAFrame) {
  _variant_t null;
  null.vt = VT_NULL;
  _variant_t error(static_cast<std::int32_t>(0x80020004), VT_ERROR);
  // A null BSTR has its own marker on the wire, apart from text of length zero.
  _variant_t nullText;
  nullText.vt = VT_BSTR;
  nullText.bstrVal = nullptr;
  // Text keeps every UTF-16 unit, a lone surrogate and an inner NUL included.
  static constexpr char16_t kText[] = u"caf\u00e9 \xD800 x\0end";
  // The explicit length drops just the closing NUL of the literal. Building from a plain pointer
  // would stop at the inner NUL and lose "end".
  const _variant_t text(_bstr_t(std::u16string_view(kText, std::size(kText) - 1)));
  // Mostly the edges of each range, such as -32768 for VT_I2, 255 for VT_UI1 and all bits set for
  // VT_UI8. The arrays add lower bounds other than 0, an empty vector, and a VARIANT array that
  // holds another one, which in turn holds a VT_I2 array.
  const std::vector<_variant_t> cases = {
      _variant_t(),
      null,
      _variant_t(static_cast<std::int16_t>(-32768)),
      _variant_t(static_cast<std::int32_t>(-2147483647 - 1)),
      _variant_t(1.5f),
      _variant_t(-2.25e300),
      _variant_t(45000.75, VT_DATE),
      text,
      nullText,
      _variant_t(true),
      _variant_t(false),
      error,
      Typed(VT_I1, _variant_t(static_cast<std::int32_t>(-128))),
      _variant_t(static_cast<std::uint8_t>(255)),
      _variant_t(static_cast<std::uint16_t>(65535)),
      _variant_t(static_cast<std::uint32_t>(0xC0A8010Au)),
      _variant_t(static_cast<long long>(-(1LL << 62))),
      _variant_t(static_cast<unsigned long long>(~0ULL)),
      Typed(VT_INT, _variant_t(static_cast<std::int32_t>(-7))),
      Typed(VT_UINT, _variant_t(static_cast<std::uint32_t>(0xFFFFFFFFu))),
      _variant_t(static_cast<IDispatch*>(nullptr)),
      Vector(VT_I4, -3, {_variant_t(1), _variant_t(2), _variant_t(3)}),
      Vector(VT_UI1, 0, {_variant_t(static_cast<std::uint8_t>(0)), _variant_t(static_cast<std::uint8_t>(200))}),
      Vector(VT_BSTR, 1, {_variant_t("a"), _variant_t(""), _variant_t("long text")}),
      Vector(VT_R8, 0, {}),
      Vector(VT_BOOL, 0, {_variant_t(true), _variant_t(false)}),
      Vector(VT_DATE, 0, {_variant_t(1.0, VT_DATE)}),
      Vector(VT_I8, 5, {_variant_t(static_cast<long long>(1) << 40)}),
      Vector(VT_VARIANT, 2,
             {_variant_t(1), _variant_t("x"), null,
              Vector(VT_VARIANT, -1, {_variant_t(2.5), Vector(VT_I2, 7, {_variant_t(static_cast<std::int16_t>(9))})})}),
  };
  for (const _variant_t& value : cases) {
    SCOPED_TRACE(value.vt);
    Table table;
    wire::Frame frame;
    // The value is written straight into the frame's argument, so the protobuf bytes are tested
    // along with the conversion.
    ASSERT_EQ(VariantToWire(value, frame.mutable_invoke()->add_args(), table.out), S_OK);
    std::string bytes;
    ASSERT_EQ(EncodeFrame(frame, &bytes), S_OK);
    wire::Frame back;
    ASSERT_EQ(DecodeFrame(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &back),
              S_OK);
    _variant_t rebuilt;
    ASSERT_EQ(VariantFromWire(back.invoke().args(0), &rebuilt, table.in), S_OK);
    ExpectSame(value, rebuilt);
  }
}

TEST(Wire, ObjectsTravelAsReferencesOfTheTable) {
  CComPtr<Thing> thing = qm::MakeComObject<Thing>();
  Table table;
  for (VARTYPE vt : {VT_DISPATCH, VT_UNKNOWN}) {
    VARIANT v{};
    v.vt = vt;
    // A borrowed pointer: v takes no reference and is not cleared, and thing keeps the object
    // alive.
    v.punkVal = thing->GetUnknown();
    wire::Variant w;
    ASSERT_EQ(VariantToWire(v, &w, table.out), S_OK);
    EXPECT_EQ(w.value_case(), wire::Variant::kReference);
    EXPECT_NE(w.reference(), 0u);
    _variant_t back;
    ASSERT_EQ(VariantFromWire(w, &back, table.in), S_OK);
    EXPECT_EQ(back.vt, vt);
    EXPECT_EQ(back.punkVal, thing->GetUnknown());
    // Without a table objects are refused, and so is an unknown id.
    EXPECT_EQ(VariantToWire(v, &w, nullptr), DISP_E_BADVARTYPE);
    // The refused call above had already cleared w and set its type again, so adding an id gives a
    // well-formed message whose id is the sole problem.
    w.set_reference(999);
    VARIANT none{};
    EXPECT_EQ(VariantFromWire(w, &none, table.in), E_INVALIDARG);
    EXPECT_EQ(none.vt, VT_EMPTY);
  }
}

// An object that travels by value: a text.
constexpr CLSID kNoteClass = {
    0x5B0C41A3, 0x7E19, 0x4D0B, {0x8C, 0x61, 0x2F, 0x90, 0x11, 0xA4, 0x3D, 0x02}};

class Note final : public qm::ComObject<IMarshalByValue> {
 public:
  explicit Note(std::string text) : text(std::move(text)) {}
  HRESULT GetValueClass(CLSID* clsid) override { return *clsid = kNoteClass, S_OK; }
  HRESULT WriteValue(std::string* bytes) override { return bytes->append(text), S_OK; }
  std::string text;
};

// Hands its single reference to the caller through Detach. The text "refused" gives the test a way
// to make the factory itself fail.
HRESULT MakeNote(std::string_view bytes, IUnknown** object) {
  if (bytes == "refused") return E_INVALIDARG;
  *object = qm::MakeComObject<Note>(std::string(bytes)).Detach()->GetUnknown();
  return S_OK;
}

TEST(Wire, ObjectsWithAValueTravelByValue) {
  CComPtr<Note> note = qm::MakeComObject<Note>("a note");
  VARIANT v{};
  v.vt = VT_UNKNOWN;
  v.punkVal = note->GetUnknown();
  wire::Variant w;
  ASSERT_EQ(VariantToWire(v, &w, nullptr), S_OK);  // no reference table needed
  ASSERT_EQ(w.value_case(), wire::Variant::kByValue);
  VARIANT none{};
  // Has to run before RegisterValueClass below, while the class id is still unknown to this
  // process.
  EXPECT_EQ(VariantFromWire(w, &none, nullptr), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(none.vt, VT_EMPTY);

  RegisterValueClass(kNoteClass, MakeNote);
  EXPECT_EQ(FindValueClass(kNoteClass), &MakeNote);
  _variant_t back;
  ASSERT_EQ(VariantFromWire(w, &back, nullptr), S_OK);
  ASSERT_EQ(back.vt, VT_UNKNOWN);
  EXPECT_NE(back.punkVal, note->GetUnknown()) << "a new object";
  CComPtr<IMarshalByValue> copy = CComPtr<IMarshalByValue>::QueryFrom(back.punkVal);
  ASSERT_TRUE(copy);
  EXPECT_EQ(static_cast<Note*>(copy.get())->text, "a note");

  // What the receiver cannot rebuild is refused, and stays empty.
  wire::Variant bad = w;
  // The class is known here, so the data reaches MakeNote and its own error code comes back
  // unchanged.
  bad.mutable_by_value()->set_data("refused");
  EXPECT_EQ(VariantFromWire(bad, &none, nullptr), E_INVALIDARG);
  // The class id is parsed before the factory is looked up, so the data left over from the
  // previous check plays no part.
  bad.mutable_by_value()->set_clsid("not a class id");
  EXPECT_EQ(VariantFromWire(bad, &none, nullptr), RPC_E_INVALID_DATA);
  // Starts again from the good message, so that the type is the one thing wrong. The note does get
  // built, and is released when it cannot supply IDispatch.
  bad = w;
  bad.set_vt(VT_DISPATCH);  // a Note has no IDispatch
  EXPECT_EQ(VariantFromWire(bad, &none, nullptr), RPC_E_INVALID_DATA);
  EXPECT_EQ(none.vt, VT_EMPTY);

  // A value above the frame limit is refused by the sender, saying why.
  SetMaxFrameBytes(4);
  // Replaces whatever description earlier calls left on this thread, so the text read below comes
  // from the refused send.
  qm::SetThreadErrorInfo("", "");
  EXPECT_EQ(VariantToWire(v, &w, nullptr), RPC_E_CANTTRANSMIT_CALL);
  CComPtr<IErrorInfo> info;
  GetErrorInfo(0, &info);
  EXPECT_EQ(qm::ErrorInfoDescription(info),
            "The value to send is 6 bytes, more than the frame limit of 4 bytes");
  // Zero restores the default; otherwise later tests in this process would run with a limit of 4
  // bytes.
  SetMaxFrameBytes(0);
}

TEST(Wire, ValuesThatCannotTravelAreRefused) {
  std::int32_t n = 5;
  VARIANT byref{};
  byref.vt = VT_BYREF | VT_I4;
  byref.plVal = &n;
  wire::Variant w;
  EXPECT_EQ(VariantToWire(byref, &w, nullptr), DISP_E_BADVARTYPE);

  struct Bad {
    const char* what;
    wire::Variant value;
    HRESULT hr;
  };
  std::vector<Bad> bad;
  // Each entry starts from an empty message which fill then spoils in one way, paired with the
  // code the decoder must return.
  auto add = [&](const char* what, auto fill, HRESULT hr) {
    Bad b{what, {}, hr};
    fill(b.value);
    bad.push_back(b);
  };
  add("byref", [](wire::Variant& v) { v.set_vt(VT_BYREF | VT_I4); v.set_integer(1); }, DISP_E_BADVARTYPE);
  // A VT_I2 ends at 32767. Without the range check 40000 would be cut to 16 bits and arrive as
  // -25536.
  add("I2 out of range", [](wire::Variant& v) { v.set_vt(VT_I2); v.set_integer(40000); }, RPC_E_INVALID_DATA);
  add("UI1 out of range", [](wire::Variant& v) { v.set_vt(VT_UI1); v.set_unsigned_(256); }, RPC_E_INVALID_DATA);
  add("wrong member", [](wire::Variant& v) { v.set_vt(VT_I4); v.set_real(1); }, RPC_E_INVALID_DATA);
  // Text is two bytes per UTF-16 unit, so three bytes cannot be whole units.
  add("odd text", [](wire::Variant& v) { v.set_vt(VT_BSTR); v.set_text("abc"); }, RPC_E_INVALID_DATA);
  add("unknown type", [](wire::Variant& v) { v.set_vt(VT_CY); v.set_integer(1); }, DISP_E_BADVARTYPE);
  add("empty with value", [](wire::Variant& v) { v.set_vt(VT_EMPTY); v.set_integer(1); }, RPC_E_INVALID_DATA);
  add("array without array", [](wire::Variant& v) { v.set_vt(VT_ARRAY | VT_I4); v.set_integer(1); }, RPC_E_INVALID_DATA);
  add("array element type differs", [](wire::Variant& v) {
    v.set_vt(VT_ARRAY | VT_I4);
    v.mutable_array()->set_element_vt(VT_I2);
  }, RPC_E_INVALID_DATA);
  // The text "ab" is one valid unit, so the element decodes by itself, and it is the comparison
  // with the array's element type that refuses it.
  add("array element of another type", [](wire::Variant& v) {
    v.set_vt(VT_ARRAY | VT_I4);
    v.mutable_array()->set_element_vt(VT_I4);
    auto* e = v.mutable_array()->add_elements();
    e->set_vt(VT_BSTR);
    e->set_text("ab");
  }, RPC_E_INVALID_DATA);
  // The two flags combine to plain VT_ARRAY, whose type bits are 0. That differs from the VT_ARRAY
  // given as the element type, so the array is refused.
  add("array of arrays", [](wire::Variant& v) {
    v.set_vt(VT_ARRAY | VT_ARRAY);
    v.mutable_array()->set_element_vt(VT_ARRAY);
  }, RPC_E_INVALID_DATA);
  add("array past the last index", [](wire::Variant& v) {
    v.set_vt(VT_ARRAY | VT_I4);
    v.mutable_array()->set_element_vt(VT_I4);
    // Two elements from 2147483647 would need the index 2147483648, which a LONG cannot hold.
    v.mutable_array()->set_lower_bound(0x7FFFFFFF);
    for (int i = 0; i < 2; ++i) {
      auto* e = v.mutable_array()->add_elements();
      e->set_vt(VT_I4);
      e->set_integer(i);
    }
  }, RPC_E_INVALID_DATA);
  add("nested too deep", [](wire::Variant& v) {
    wire::Variant* at = &v;
    // Makes kMaxValueDepth + 2 nested arrays, at depths 0 to kMaxValueDepth + 1. The innermost
    // array is already one level too deep, before its integer is looked at.
    for (int i = 0; i <= kMaxValueDepth + 1; ++i) {
      at->set_vt(VT_ARRAY | VT_VARIANT);
      at->mutable_array()->set_element_vt(VT_VARIANT);
      at = at->mutable_array()->add_elements();
    }
    at->set_vt(VT_I4);
    at->set_integer(1);
  }, RPC_E_INVALID_DATA);
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    VARIANT out{};
    EXPECT_EQ(VariantFromWire(b.value, &out, nullptr), b.hr);
    // A refused value leaves the output as it was, so a caller has nothing to clear.
    EXPECT_EQ(out.vt, VT_EMPTY);
  }
}

// EncodeFrame stamps its own version on a frame, so a frame with another version has to be
// assembled by hand. Its length goes into the last header byte alone, which suits this very small
// body.
std::string Frame(std::uint32_t version) {
  wire::Frame frame;
  frame.mutable_release()->add_objects(7);
  std::string bytes;
  EncodeFrame(frame, &bytes);
  if (version != kWireVersion) {
    frame.set_version(version);
    std::string body = frame.SerializeAsString();
    bytes = std::string{0, 0, 0, static_cast<char>(body.size())} + body;
  }
  return bytes;
}

TEST(Wire, MalformedFramesEachHaveTheirCode) {
  const std::string good = Frame(kWireVersion);
  std::string garbage = std::string{0, 0, 0, 6} + "\xff\xff\xff\xff\xff\xff";
  struct Case {
    const char* what;
    std::string bytes;
    HRESULT hr;
  };
  // Each case passes the checks before the one it aims at. A cut frame and one with extra bytes
  // get different codes, as do a bad length and a bad body. In "no body" the two bytes 8 and 1 are
  // protobuf for field 1 with the value 1, so the message parses but has nothing to carry.
  const Case cases[] = {
      {"good", good, S_OK},
      {"header cut", good.substr(0, 3), RPC_E_INVALID_DATAPACKET},
      {"body cut", good.substr(0, good.size() - 1), RPC_E_INVALID_DATAPACKET},
      {"oversize length", std::string{'\x7f', '\xff', '\xff', '\xff'} + "x", RPC_E_INVALID_HEADER},
      {"zero length", std::string(4, '\0'), RPC_E_INVALID_HEADER},
      {"trailing bytes", good + "x", RPC_E_INVALID_DATA},
      {"garbage protobuf", garbage, RPC_E_INVALID_DATA},
      {"no body", std::string{0, 0, 0, 2, 8, 1}, RPC_E_INVALID_DATA},
      {"wrong version", Frame(kWireVersion + 1), RPC_E_VERSION_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wire::Frame frame;
    EXPECT_EQ(DecodeFrame(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size(),
                          &frame),
              c.hr);
  }
}

TEST(Wire, TheFrameLimitIsASetting) {
  wire::Frame frame;
  frame.mutable_invoke()->add_args()->set_text(std::string(4096, 'a'));
  std::string bytes;
  // Encoded while the default limit holds, so that the same bytes can be decoded under both limits
  // below.
  ASSERT_EQ(EncodeFrame(frame, &bytes), S_OK);
  SetMaxFrameBytes(1024);
  std::string refused;
  EXPECT_EQ(EncodeFrame(frame, &refused), RPC_E_CANTTRANSMIT_CALL);
  // The size is checked before the output grows, so a refused frame leaves no partial bytes.
  EXPECT_TRUE(refused.empty());
  wire::Frame back;
  EXPECT_EQ(DecodeFrame(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &back),
            RPC_E_INVALID_HEADER);
  SetMaxFrameBytes(0);  // back to the default
  EXPECT_EQ(MaxFrameBytes(), kDefaultMaxFrameBytes);
  EXPECT_EQ(DecodeFrame(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &back),
            S_OK);
}

}  // namespace
