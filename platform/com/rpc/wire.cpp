/*
 * Converts VARIANTs to and from protobuf messages, and packs messages into frames of a four-byte
 * length followed by the body. ToWire and FromWire do the conversion and call themselves through
 * the array functions, counting depth from 0. Both choose the message member by InfoOf, which
 * keeps the two directions in step. Objects travel by value if they implement IMarshalByValue,
 * otherwise as ids which the caller's callbacks assign and resolve. The state kept here is the
 * frame limit, which applies to frames in both directions and to single values being sent.
 */
#include "platform/com/rpc/wire.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "platform/base/guid.h"
#include "platform/com/error_info.h"
#include "platform/com/rpc/by_value.h"
#include "platform/com/safearray.h"

namespace qm::com::rpc {

namespace {

// Atomic because it is process-wide and may be set while other threads encode or decode.
std::atomic<std::size_t> g_maxFrameBytes{kDefaultMaxFrameBytes};

// Names the message member that holds a value. kSingle is apart from kReal so that a float travels
// as a float, without widening. Arrays are not a kind: the VT_ARRAY flag is handled before the
// kind is looked up.
enum class Kind { kNone, kSigned, kUnsigned, kReal, kSingle, kText, kReference };

struct TypeInfo {
  Kind kind;
  // Lowest value allowed, read for kSigned.
  long long min;
  unsigned long long max;  // for kUnsigned; for kSigned the max as signed
};

// What the wire carries for each scalar type; kNone for a type not carried.
TypeInfo InfoOf(VARTYPE vt) {
  switch (vt) {
    case VT_I1: return {Kind::kSigned, INT8_MIN, INT8_MAX};
    case VT_I2: return {Kind::kSigned, INT16_MIN, INT16_MAX};
    // A VT_BOOL is carried as its 16-bit integer, so VARIANT_TRUE travels as -1 and other values
    // keep their bits.
    case VT_BOOL: return {Kind::kSigned, INT16_MIN, INT16_MAX};
    // Error codes count as signed: 0x80020004 travels as -2147352572.
    case VT_I4: case VT_INT: case VT_ERROR: return {Kind::kSigned, INT32_MIN, INT32_MAX};
    case VT_I8: return {Kind::kSigned, INT64_MIN, INT64_MAX};
    case VT_UI1: return {Kind::kUnsigned, 0, UINT8_MAX};
    case VT_UI2: return {Kind::kUnsigned, 0, UINT16_MAX};
    case VT_UI4: case VT_UINT: return {Kind::kUnsigned, 0, UINT32_MAX};
    case VT_UI8: return {Kind::kUnsigned, 0, UINT64_MAX};
    case VT_R8: case VT_DATE: return {Kind::kReal, 0, 0};
    case VT_R4: return {Kind::kSingle, 0, 0};
    case VT_BSTR: return {Kind::kText, 0, 0};
    case VT_DISPATCH: case VT_UNKNOWN: return {Kind::kReference, 0, 0};
    default: return {Kind::kNone, 0, 0};
  }
}

// Types with the VT_ARRAY flag have no entry in InfoOf, so an array can hold another array just by
// way of VT_VARIANT elements.
bool IsArrayElementType(VARTYPE vt) { return vt == VT_VARIANT || InfoOf(vt).kind != Kind::kNone; }

// Reads the union member of the type's own width, because the bytes beyond it may hold anything.
// Call it for kSigned types; the default branch is VT_I8.
long long SignedOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1: return v.cVal;
    case VT_I2: case VT_BOOL: return v.iVal;
    case VT_I4: case VT_INT: case VT_ERROR: return v.lVal;
    default: return v.llVal;
  }
}

// The unsigned counterpart, under the same rule; the default branch is VT_UI8.
unsigned long long UnsignedOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_UI1: return v.bVal;
    case VT_UI2: return v.uiVal;
    case VT_UI4: case VT_UINT: return v.ulVal;
    default: return v.ullVal;
  }
}

HRESULT ToWire(const VARIANT& v, wire::Variant* out, const ReferenceOut& refs, int depth);

// Leaves a readable reason in the thread's error info, since the HRESULT returned beside it cannot
// carry the sizes.
void SetTooLargeError(const char* what, std::size_t size) {
  qm::SetThreadErrorInfo(std::string(what) + " is " + std::to_string(size) +
                             " bytes, more than the frame limit of " +
                             std::to_string(MaxFrameBytes()) + " bytes",
                         "qm::com::rpc");
}

// The object's value, written straight into the message.
HRESULT ValueToWire(IMarshalByValue* object, wire::Variant* out) {
  CLSID clsid{};
  HRESULT hr = object->GetValueClass(&clsid);
  if (FAILED(hr)) return hr;
  wire::Value* value = out->mutable_by_value();
  value->set_clsid(GuidToString(clsid));
  // The object appends to the message's own buffer, which saves a copy, so the size is known after
  // the write and not before.
  hr = object->WriteValue(value->mutable_data());
  const std::size_t size = value->data().size();
  // Counts the data alone, which catches an oversized value early. EncodeFrame still measures the
  // whole message.
  if (SUCCEEDED(hr) && size > MaxFrameBytes()) {
    SetTooLargeError("The value to send", size);
    hr = RPC_E_CANTTRANSMIT_CALL;
  }
  if (FAILED(hr)) out->clear_by_value();  // its memory goes at once
  return hr;
}

// On success the caller owns one reference in *object. Nothing is built unless the class id parses
// and has a registered factory.
HRESULT ValueFromWire(const wire::Value& value, VARTYPE vt, IUnknown** object) {
  CLSID clsid{};
  if (!ParseGuid(value.clsid(), clsid)) return RPC_E_INVALID_DATA;
  const ValueFactory factory = FindValueClass(clsid);
  if (!factory) return REGDB_E_CLASSNOTREG;
  CComPtr<IUnknown> made;
  const HRESULT hr = factory(value.data(), &made);
  if (FAILED(hr)) return hr;
  // Covers a factory that reports success without supplying an object.
  if (!made) return RPC_E_INVALID_DATA;
  // A VT_DISPATCH value must hold an IDispatch pointer, not just any IUnknown. QueryInterface adds
  // the caller's reference, and made drops its own on return, which also destroys an object that
  // lacks the interface.
  if (vt == VT_DISPATCH) {
    return made->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(object)) == S_OK
               ? S_OK
               : RPC_E_INVALID_DATA;
  }
  *object = made.Detach();
  return S_OK;
}
HRESULT FromWire(const wire::Variant& w, VARIANT* out, const ReferenceIn& refs, int depth);

HRESULT ArrayToWire(const VARIANT& v, wire::Variant* out, const ReferenceOut& refs, int depth) {
  SAFEARRAY* psa = v.parray;
  if (!psa) return E_INVALIDARG;
  VARTYPE elementVt = VT_EMPTY;
  HRESULT hr = SafeArrayGetVartype(psa, &elementVt);
  if (FAILED(hr)) return hr;
  // The array's own element type must agree with the VARIANT's flag, because the type written to
  // the message and the reading of each slot both follow it.
  if (elementVt != (v.vt & VT_TYPEMASK) || !IsArrayElementType(elementVt))
    return DISP_E_BADVARTYPE;
  wire::SafeArray* array = out->mutable_array();
  array->set_element_vt(elementVt);
  array->set_lower_bound(psa->rgsabound[0].lLbound);
  const ULONG count = psa->rgsabound[0].cElements;
  array->mutable_elements()->Reserve(static_cast<int>(count));
  auto* base = static_cast<const unsigned char*>(psa->pvData);
  for (ULONG i = 0; i < count; ++i) {
    const unsigned char* slot = base + static_cast<std::size_t>(i) * psa->cbElements;
    wire::Variant* element = array->add_elements();
    if (elementVt == VT_VARIANT) {
      hr = ToWire(*reinterpret_cast<const VARIANT*>(slot), element, refs, depth + 1);
    } else {
      // A borrowed view of the element: nothing is freed through it.
      VARIANT view{};
      view.vt = elementVt;
      // The scalar and pointer types accepted above are at most 8 bytes wide, so an element fits
      // into llVal; a VT_I2, for example, fills the first two bytes.
      std::memcpy(&view.llVal, slot, psa->cbElements);
      hr = ToWire(view, element, refs, depth + 1);
    }
    // Elements already added stay in the message, so after a failure the caller must not send it.
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT ToWire(const VARIANT& v, wire::Variant* out, const ReferenceOut& refs, int depth) {
  // Bounds the recursion, so deeply nested arrays end in an error and not in an exhausted stack.
  // FromWire applies the same limit.
  if (depth > kMaxValueDepth) return RPC_E_INVALID_DATA;
  // A by-reference value is an address in this process and would mean nothing to the receiver.
  if (v.vt & VT_BYREF) return DISP_E_BADVARTYPE;
  out->set_vt(v.vt);
  if (v.vt & VT_ARRAY) return ArrayToWire(v, out, refs, depth);
  // The type says it all; FromWire refuses these two types if a value is present.
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return S_OK;
  switch (InfoOf(v.vt).kind) {
    case Kind::kSigned: out->set_integer(SignedOf(v)); return S_OK;
    case Kind::kUnsigned: out->set_unsigned_(UnsignedOf(v)); return S_OK;
    case Kind::kReal: out->set_real(v.dblVal); return S_OK;
    case Kind::kSingle: out->set_single(v.fltVal); return S_OK;
    case Kind::kText: {
      // Null and empty text are told apart on the wire, so each comes back as it was sent.
      if (!v.bstrVal) {
        out->set_null_text(true);
        return S_OK;
      }
      const std::u16string_view text = BstrView(v.bstrVal);
      std::string* bytes = out->mutable_text();
      // Two bytes per UTF-16 unit, low byte first whatever the machine's byte order: 0x00E9
      // becomes E9 00. Units are not checked, so a lone surrogate passes unchanged.
      bytes->resize(text.size() * 2);
      for (std::size_t i = 0; i < text.size(); ++i) {
        (*bytes)[2 * i] = static_cast<char>(text[i] & 0xFF);
        (*bytes)[2 * i + 1] = static_cast<char>(text[i] >> 8);
      }
      return S_OK;
    }
    case Kind::kReference: {
      // Stays 0 for a null pointer, so a null object needs no reference table.
      std::uint64_t id = 0;
      if (v.punkVal) {
        // Asked before refs is looked at, so an object with a value travels even when the caller
        // has no table.
        if (auto byValue = CComPtr<IMarshalByValue>::QueryFrom(v.punkVal)) {
          return ValueToWire(byValue, out);
        }
        if (!refs) return DISP_E_BADVARTYPE;
        const HRESULT hr = refs(v.punkVal, &id);
        if (FAILED(hr)) return hr;
      }
      out->set_reference(id);
      return S_OK;
    }
    case Kind::kNone: break;
  }
  return DISP_E_BADVARTYPE;
}

// Called from FromWire, which has already limited the type to 16 bits and refused flags other than
// VT_ARRAY.
HRESULT ArrayFromWire(const wire::Variant& w, VARIANT* out, const ReferenceIn& refs, int depth) {
  if (w.value_case() != wire::Variant::kArray) return RPC_E_INVALID_DATA;
  const wire::SafeArray& array = w.array();
  const VARTYPE elementVt = static_cast<VARTYPE>(w.vt() & VT_TYPEMASK);
  if (array.element_vt() != elementVt || !IsArrayElementType(elementVt)) return RPC_E_INVALID_DATA;
  const auto count = static_cast<ULONG>(array.elements_size());
  // Computed in 64 bits so that the sum cannot wrap. From 2147483646, two elements end at
  // 2147483647 and pass, while three are refused. An empty array has no last index to check.
  const long long last = static_cast<long long>(array.lower_bound()) + count - 1;
  if (count > 0 && last > std::numeric_limits<LONG>::max()) return RPC_E_INVALID_DATA;
  SAFEARRAY* psa = SafeArrayCreateVector(elementVt, array.lower_bound(), count);
  if (!psa) return E_OUTOFMEMORY;
  auto* base = static_cast<unsigned char*>(psa->pvData);
  for (ULONG i = 0; i < count; ++i) {
    VARIANT element{};
    HRESULT hr = FromWire(array.elements(static_cast<int>(i)), &element, refs, depth + 1);
    // Slots are sized, and later freed, by the array's element type, so an element of another type
    // must not get in. It may already own a string or object and is cleared first.
    if (SUCCEEDED(hr) && elementVt != VT_VARIANT && element.vt != elementVt) {
      VariantClear(&element);
      hr = RPC_E_INVALID_DATA;
    }
    if (FAILED(hr)) {
      // Destroying the array also frees the elements already moved into it.
      SafeArrayDestroy(psa);
      return hr;
    }
    // The slot takes the value over (text, reference, nested array).
    unsigned char* slot = base + static_cast<std::size_t>(i) * psa->cbElements;
    // The bytes are moved, not duplicated: clearing element after this would free what the slot
    // now owns.
    if (elementVt == VT_VARIANT)
      std::memcpy(slot, &element, sizeof(VARIANT));
    else
      std::memcpy(slot, &element.llVal, psa->cbElements);
  }
  // Written once every element is in place, so the earlier returns leave out untouched.
  out->vt = static_cast<VARTYPE>(VT_ARRAY | elementVt);
  out->parray = psa;
  return S_OK;
}

HRESULT FromWire(const wire::Variant& w, VARIANT* out, const ReferenceIn& refs, int depth) {
  if (depth > kMaxValueDepth) return RPC_E_INVALID_DATA;
  // The message field is wider than a VARTYPE. Without this test 0x10003 would be cut to 3 and
  // pass as VT_I4.
  if (w.vt() > 0xFFFF) return RPC_E_INVALID_DATA;
  const auto vt = static_cast<VARTYPE>(w.vt());
  if (vt & VT_BYREF) return DISP_E_BADVARTYPE;
  if (vt & VT_ARRAY) {
    // Refuses other flag bits; 0x3003, for instance, has 0x1000 set besides VT_ARRAY and VT_I4.
    if (vt & ~(VT_ARRAY | VT_TYPEMASK)) return RPC_E_INVALID_DATA;
    return ArrayFromWire(w, out, refs, depth);
  }
  if (vt == VT_EMPTY || vt == VT_NULL) {
    if (w.value_case() != wire::Variant::VALUE_NOT_SET) return RPC_E_INVALID_DATA;
    out->vt = vt;
    return S_OK;
  }
  const TypeInfo info = InfoOf(vt);
  // The value is built aside and copied to out at the end, so a failure on the way leaves out as
  // the caller passed it.
  VARIANT v{};
  v.vt = vt;
  switch (info.kind) {
    case Kind::kSigned: {
      if (w.value_case() != wire::Variant::kInteger) return RPC_E_INVALID_DATA;
      const long long n = w.integer();
      // The range is checked before narrowing; for VT_I1, 200 is refused and does not turn into
      // -56. The signed maxima all fit into long long, so the cast keeps their value.
      if (n < info.min || n > static_cast<long long>(info.max)) return RPC_E_INVALID_DATA;
      // Stores into the member of the type's own width; the default branch serves VT_I4, VT_INT
      // and VT_ERROR.
      switch (vt) {
        case VT_I1: v.cVal = static_cast<CHAR>(n); break;
        case VT_I2: case VT_BOOL: v.iVal = static_cast<SHORT>(n); break;
        case VT_I8: v.llVal = n; break;
        default: v.lVal = static_cast<LONG>(n); break;
      }
      break;
    }
    case Kind::kUnsigned: {
      if (w.value_case() != wire::Variant::kUnsigned) return RPC_E_INVALID_DATA;
      const unsigned long long n = w.unsigned_();
      if (n > info.max) return RPC_E_INVALID_DATA;
      switch (vt) {
        case VT_UI1: v.bVal = static_cast<BYTE>(n); break;
        case VT_UI2: v.uiVal = static_cast<USHORT>(n); break;
        case VT_UI8: v.ullVal = n; break;
        default: v.ulVal = static_cast<ULONG>(n); break;
      }
      break;
    }
    case Kind::kReal:
      if (w.value_case() != wire::Variant::kReal) return RPC_E_INVALID_DATA;
      v.dblVal = w.real();
      break;
    case Kind::kSingle:
      if (w.value_case() != wire::Variant::kSingle) return RPC_E_INVALID_DATA;
      v.fltVal = w.single();
      break;
    case Kind::kText: {
      if (w.value_case() == wire::Variant::kNullText) {
        v.bstrVal = nullptr;
        break;
      }
      if (w.value_case() != wire::Variant::kText || w.text().size() % 2 != 0)
        return RPC_E_INVALID_DATA;
      const std::string& bytes = w.text();
      std::u16string text(bytes.size() / 2, u'\0');
      // The casts to unsigned char matter where char is signed: the byte E9 would otherwise extend
      // to 0xFFE9 and overwrite the upper half of the unit.
      for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                        (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
      v.bstrVal = AllocBstr(text);
      if (!v.bstrVal) return E_OUTOFMEMORY;
      break;
    }
    case Kind::kReference: {
      // The sender chooses between value and reference for each object, so both forms are accepted
      // for the same types.
      if (w.value_case() == wire::Variant::kByValue) {
        IUnknown* object = nullptr;
        const HRESULT hr = ValueFromWire(w.by_value(), vt, &object);
        if (FAILED(hr)) return hr;
        v.punkVal = object;
        break;
      }
      if (w.value_case() != wire::Variant::kReference) return RPC_E_INVALID_DATA;
      v.punkVal = nullptr;
      // Id 0 is a null pointer and is not looked up, so it decodes even without a table.
      if (w.reference() != 0) {
        if (!refs) return DISP_E_BADVARTYPE;
        IUnknown* object = nullptr;
        // The callback must return a pointer that carries its own reference, since the VARIANT
        // releases it when cleared. It also gets vt, to tell a wanted IDispatch from an IUnknown.
        const HRESULT hr = refs(w.reference(), vt, &object);
        if (FAILED(hr)) return hr;
        v.punkVal = object;
      }
      break;
    }
    case Kind::kNone:
      return DISP_E_BADVARTYPE;
  }
  *out = v;
  return S_OK;
}

}  // namespace

// Relaxed order is enough, because the limit is a lone number and no other data is published with
// it.
std::size_t MaxFrameBytes() { return g_maxFrameBytes.load(std::memory_order_relaxed); }

void SetMaxFrameBytes(std::size_t bytes) {
  g_maxFrameBytes.store(bytes ? bytes : kDefaultMaxFrameBytes, std::memory_order_relaxed);
}

// The length is big-endian and leaves out the header itself: 00 00 10 00 announces 4096 bytes of
// body. A reader can refuse a zero or oversized length from these four bytes, before it makes room
// for the body.
HRESULT DecodeFrameHeader(const std::uint8_t header[kFrameHeaderBytes], std::uint32_t* length) {
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (n == 0 || n > MaxFrameBytes()) return RPC_E_INVALID_HEADER;
  *length = n;
  return S_OK;
}

HRESULT DecodeFrameBody(const std::uint8_t* data, std::size_t size, wire::Frame* frame) {
  // ParseFromArray takes an int, so a larger size is refused before the cast.
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !frame->ParseFromArray(data, static_cast<int>(size)))
    return RPC_E_INVALID_DATA;
  // Checked before the body, so a peer with another version gets the mismatch code even if its
  // body is of a kind not known here.
  if (frame->version() != kWireVersion) return RPC_E_VERSION_MISMATCH;
  if (frame->body_case() == wire::Frame::BODY_NOT_SET) return RPC_E_INVALID_DATA;
  return S_OK;
}

HRESULT DecodeFrame(const std::uint8_t* data, std::size_t size, wire::Frame* frame) {
  if (size < kFrameHeaderBytes) return RPC_E_INVALID_DATAPACKET;
  std::uint32_t length = 0;
  const HRESULT hr = DecodeFrameHeader(data, &length);
  if (FAILED(hr)) return hr;
  // The subtraction cannot wrap, as size is at least kFrameHeaderBytes by now. For a length of 10,
  // 13 bytes in all count as cut short, 14 fit, and 15 have something left over.
  if (size - kFrameHeaderBytes < length) return RPC_E_INVALID_DATAPACKET;
  if (size - kFrameHeaderBytes > length) return RPC_E_INVALID_DATA;
  return DecodeFrameBody(data + kFrameHeaderBytes, length, frame);
}

// Appends one frame to out, so several can be gathered in one string. The frame is not const
// because the version is stamped into it.
HRESULT EncodeFrame(wire::Frame& frame, std::string* out) {
  frame.set_version(kWireVersion);
  // Measured after the version is set, since that field is part of the size.
  const std::size_t size = frame.ByteSizeLong();
  if (size == 0) return RPC_E_CANTTRANSMIT_CALL;
  if (size > MaxFrameBytes() || size > std::numeric_limits<std::uint32_t>::max()) {
    SetTooLargeError("The message to send", size);
    return RPC_E_CANTTRANSMIT_CALL;
  }
  const std::size_t at = out->size();
  out->resize(at + kFrameHeaderBytes + size);
  auto* p = reinterpret_cast<std::uint8_t*>(out->data() + at);
  // High byte first, the order DecodeFrameHeader reads.
  p[0] = static_cast<std::uint8_t>(size >> 24);
  p[1] = static_cast<std::uint8_t>(size >> 16);
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  if (!frame.SerializeToArray(p + kFrameHeaderBytes, static_cast<int>(size))) {
    // Drops the partly written frame and keeps the ones that were in the string before.
    out->resize(at);
    return RPC_E_CANTTRANSMIT_CALL;
  }
  return S_OK;
}

HRESULT VariantToWire(const VARIANT& value, wire::Variant* out, const ReferenceOut& refs) {
  // A reused message may still hold an old value. VT_EMPTY and VT_NULL set none, so without this
  // the old one would travel along and be refused.
  out->Clear();
  return ToWire(value, out, refs, 0);
}

// out is overwritten without being cleared, so it must not own anything on entry. On success the
// caller owns the result and frees it with VariantClear.
HRESULT VariantFromWire(const wire::Variant& value, VARIANT* out, const ReferenceIn& refs) {
  return FromWire(value, out, refs, 0);
}

}  // namespace qm::com::rpc
