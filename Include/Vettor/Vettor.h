// The identities of the service's type library "Vettor": its LIBID, the two
// classes with their ProgIDs and CLSIDs, and their dual interfaces.
//
// Clients reach both interfaces only through IDispatch, by name; the member
// tables are the contracts in IDSAdmin.h and EFSDataAccessor.h.
#pragma once

#include <string_view>

#include "platform/base/guid.h"
#include "platform/com/unknown.h"

// {616F3FB4-50E9-47DC-95A8-3AB09FB995B2}, version 1.0
inline constexpr GUID LIBID_Vettor = {
    0x616F3FB4, 0x50E9, 0x47DC, {0x95, 0xA8, 0x3A, 0xB0, 0x9F, 0xB9, 0x95, 0xB2}};

// {031B673A-3F92-4a63-96F9-A6B0402EF3B1}
inline constexpr CLSID CLSID_CIDSAdmin = {
    0x031B673A, 0x3F92, 0x4A63, {0x96, 0xF9, 0xA6, 0xB0, 0x40, 0x2E, 0xF3, 0xB1}};
// {4499FD7F-454A-46D8-90F3-2F1FC22B6CCD}
inline constexpr IID IID_IIDSAdmin = {
    0x4499FD7F, 0x454A, 0x46D8, {0x90, 0xF3, 0x2F, 0x1F, 0xC2, 0x2B, 0x6C, 0xCD}};

// {A396ABFB-9ECC-4FE0-B078-26A8E22C988D}
inline constexpr CLSID CLSID_CEFSDataAccessor = {
    0xA396ABFB, 0x9ECC, 0x4FE0, {0xB0, 0x78, 0x26, 0xA8, 0xE2, 0x2C, 0x98, 0x8D}};
// {506A12E8-3805-46C2-A8DF-87BC58BD24C1}
inline constexpr IID IID_IEFSDataAccessor = {
    0x506A12E8, 0x3805, 0x46C2, {0xA8, 0xDF, 0x87, 0xBC, 0x58, 0xBD, 0x24, 0xC1}};

// The administration interface of the service (contract: IDSAdmin.h).
struct IIDSAdmin : IDispatch {
  static constexpr const IID& iid = IID_IIDSAdmin;
  using BaseInterface = IDispatch;
};

// The data-accessor interface of the service (contract: EFSDataAccessor.h).
struct IEFSDataAccessor : IDispatch {
  static constexpr const IID& iid = IID_IEFSDataAccessor;
  using BaseInterface = IDispatch;
};

namespace vettor {

inline constexpr std::string_view kTypeLibName = "Vettor";
inline constexpr std::string_view kTypeLibHelp = "Vettor 1.0 Type Library";

// Version-independent and current ProgIDs, and the classes' descriptions.
inline constexpr std::string_view kIDSAdminProgId = "Vettor.IDSAdmin";
inline constexpr std::string_view kIDSAdminProgIdVersion = "Vettor.IDSAdmin.1";
inline constexpr std::string_view kIDSAdminDescription = "IDSAdmin Class";
inline constexpr std::string_view kEFSDataAccessorProgId = "Vettor.EFSDataAccessor";
inline constexpr std::string_view kEFSDataAccessorProgIdVersion = "Vettor.EFSDataAccessor.1";
inline constexpr std::string_view kEFSDataAccessorDescription = "EFSDataAccessor Class";

}  // namespace vettor
