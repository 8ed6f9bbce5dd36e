// The administration RPC's wire: length-prefixed protobuf frames
// (wire.proto) and VARIANT values in and out of them.
//
// A frame is a 4-byte big-endian length followed by that many bytes of one
// serialized wire::Frame. Lengths above the frame limit (MaxFrameBytes,
// default 256 MiB) are refused from the header alone, before any memory is
// taken for the body. Decoding failures each have their own code:
//   RPC_E_INVALID_HEADER      the length is 0 or above the limit
//   RPC_E_INVALID_DATAPACKET  fewer bytes than the length announced
//   RPC_E_INVALID_DATA        the body is not a Frame, has no body, or holds
//                             a value that cannot be rebuilt
//   RPC_E_VERSION_MISMATCH    the sender speaks another wire version
// A frame this side would send above the limit is RPC_E_CANTTRANSMIT_CALL.
//
// Values: every type the system passes, arrays of them (one dimension, any
// lower bound, VARIANT arrays nested up to kMaxValueDepth). VT_BYREF values
// are refused (DISP_E_BADVARTYPE): a pointer into the caller's memory has no
// meaning on the other side. VT_DISPATCH and VT_UNKNOWN travel as references:
// the sender's ReferenceOut gives each object an id of its connection, and
// the receiver's ReferenceIn turns the id back into an object (a proxy).
// Objects that answer IMarshalByValue travel as their value instead and are
// rebuilt by their class's factory (by_value.h). A frame or value this side
// refuses for its size also sets the thread's error description (both
// sizes), so the caller learns why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/hresult.h"
#include "platform/com/rpc/export.h"
#include "platform/com/rpc/wire.pb.h"
#include "platform/com/variant.h"

namespace qm::com::rpc {

inline constexpr std::uint32_t kWireVersion = 1;
inline constexpr std::size_t kFrameHeaderBytes = 4;
inline constexpr std::size_t kDefaultMaxFrameBytes = std::size_t{256} << 20;
inline constexpr int kMaxValueDepth = 16;

// The frame limit of this process (both directions).
QM_COM_RPC_API std::size_t MaxFrameBytes();
QM_COM_RPC_API void SetMaxFrameBytes(std::size_t bytes);

// The body length a header announces, checked against the limit.
QM_COM_RPC_API HRESULT DecodeFrameHeader(const std::uint8_t header[kFrameHeaderBytes],
                                         std::uint32_t* length);
// Parses one body (the bytes after the header) and checks its version.
QM_COM_RPC_API HRESULT DecodeFrameBody(const std::uint8_t* data, std::size_t size,
                                       wire::Frame* frame);
// Header and body from one buffer that must hold exactly one frame.
QM_COM_RPC_API HRESULT DecodeFrame(const std::uint8_t* data, std::size_t size, wire::Frame* frame);
// Appends the frame (header and body) to *out; sets the frame's version.
QM_COM_RPC_API HRESULT EncodeFrame(wire::Frame& frame, std::string* out);

// Turns an object into the id the receiver will name it by.
using ReferenceOut = std::function<HRESULT(IUnknown* object, std::uint64_t* id)>;
// Turns a received id into an object (an added reference) of type vt.
using ReferenceIn = std::function<HRESULT(std::uint64_t id, VARTYPE vt, IUnknown** object)>;

// A null ReferenceOut/ReferenceIn refuses objects (DISP_E_BADVARTYPE).
QM_COM_RPC_API HRESULT VariantToWire(const VARIANT& value, wire::Variant* out,
                                     const ReferenceOut& refs);
// *out must be empty (VT_EMPTY); on failure it stays empty.
QM_COM_RPC_API HRESULT VariantFromWire(const wire::Variant& value, VARIANT* out,
                                       const ReferenceIn& refs);

}  // namespace qm::com::rpc
