// Objects that travel by value.
//
// An object that answers IMarshalByValue is not handed out as a reference
// when it crosses a connection: the sender writes its value (bytes of the
// class's own format) with its class id, and the receiver rebuilds a new,
// independent object from them with the factory registered for that class
// id in its process. The copy lives on when the sender's process ends.
//
// A value larger than the frame limit (wire.h, MaxFrameBytes) is refused
// with RPC_E_CANTTRANSMIT_CALL and an error description that gives both
// sizes; a received value whose class has no factory here is
// REGDB_E_CLASSNOTREG, and bytes the factory cannot rebuild RPC_E_INVALID_DATA.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/rpc/export.h"
#include "platform/com/unknown.h"

inline constexpr IID IID_IMarshalByValue = {
    0x3C7E51D0, 0x9A4B, 0x4E62, {0xB1, 0x5D, 0x08, 0x6F, 0x2A, 0xE4, 0x97, 0x13}};

struct QM_COM_RPC_API IMarshalByValue : IUnknown {
  static constexpr const IID& iid = IID_IMarshalByValue;
  using BaseInterface = IUnknown;

  // The class id whose factory rebuilds the value.
  virtual HRESULT GetValueClass(CLSID* clsid) = 0;
  // Appends the value to *bytes.
  virtual HRESULT WriteValue(std::string* bytes) = 0;
};

namespace qm::com::rpc {

// Rebuilds an object from the bytes its WriteValue wrote; *object receives
// a new reference.
using ValueFactory = HRESULT (*)(std::string_view bytes, IUnknown** object);

// Registers (or replaces) the factory of a class; thread-safe.
QM_COM_RPC_API void RegisterValueClass(REFCLSID clsid, ValueFactory factory);
// The factory of a class; null when none is registered.
QM_COM_RPC_API ValueFactory FindValueClass(REFCLSID clsid);

}  // namespace qm::com::rpc
