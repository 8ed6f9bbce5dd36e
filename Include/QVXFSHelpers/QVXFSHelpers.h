// The identities and interfaces of the helper server "QVXFSHelpers": its
// LIBID and AppID, the five classes with their CLSIDs and ProgIDs, and their
// dual interfaces as abstract classes.
//
// The service creates FSDbUpdater, FSDataAccessor and SMSSender in process;
// the console creates Resolver and Add2TrainDb. Callers in the same process
// use the interfaces below directly (PostEvent and AddEvent take the 8-bit
// packed training record, which never crosses a process); script and
// callers by name use IDispatch, whose members are the contracts in
// Include/QVXFSHelpers/contracts.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/guid.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

struct POST_EVENT;  // Common/mapping/POST_EVENT.h

// {DC385DB2-A4D6-430C-A468-ACCA5DEDF7A8}, version 1.0
inline constexpr GUID LIBID_QVXFSHelpersLib = {
    0xDC385DB2, 0xA4D6, 0x430C, {0xA4, 0x68, 0xAC, 0xCA, 0x5D, 0xED, 0xF7, 0xA8}};
// {F30708F4-6F58-4DF0-A859-99B48C4CA0FC}
inline constexpr GUID APPID_QVXFSHelpers = {
    0xF30708F4, 0x6F58, 0x4DF0, {0xA8, 0x59, 0x99, 0xB4, 0x8C, 0x4C, 0xA0, 0xFC}};

// {3B990CD6-540E-4208-B906-1CECD0FD9954}
inline constexpr CLSID CLSID_Add2TrainDb = {
    0x3B990CD6, 0x540E, 0x4208, {0xB9, 0x06, 0x1C, 0xEC, 0xD0, 0xFD, 0x99, 0x54}};
// {F9B3C878-715D-4DF5-AC8E-EA907A4EDDDD}
inline constexpr CLSID CLSID_FSDataAccessor = {
    0xF9B3C878, 0x715D, 0x4DF5, {0xAC, 0x8E, 0xEA, 0x90, 0x7A, 0x4E, 0xDD, 0xDD}};
// {C42ECACF-918E-493A-912D-480E7577FD3C}
inline constexpr CLSID CLSID_FSDbUpdater = {
    0xC42ECACF, 0x918E, 0x493A, {0x91, 0x2D, 0x48, 0x0E, 0x75, 0x77, 0xFD, 0x3C}};
// {B620A238-91C5-48EF-AE70-5511E719D099}
inline constexpr CLSID CLSID_Resolver = {
    0xB620A238, 0x91C5, 0x48EF, {0xAE, 0x70, 0x55, 0x11, 0xE7, 0x19, 0xD0, 0x99}};
// {59EC3A20-3B2F-41D5-B729-FE5ECF13EB8A}
inline constexpr CLSID CLSID_SMSSender = {
    0x59EC3A20, 0x3B2F, 0x41D5, {0xB7, 0x29, 0xFE, 0x5E, 0xCF, 0x13, 0xEB, 0x8A}};

// {B75DCD06-1AA7-4B86-9B3B-BEC10ADF1DC5}
inline constexpr IID IID_IFSDataAccessor = {
    0xB75DCD06, 0x1AA7, 0x4B86, {0x9B, 0x3B, 0xBE, 0xC1, 0x0A, 0xDF, 0x1D, 0xC5}};
// {D86C965A-B44B-4613-9D01-B5CEC60E7CBB}
inline constexpr IID IID_IFSDbUpdater = {
    0xD86C965A, 0xB44B, 0x4613, {0x9D, 0x01, 0xB5, 0xCE, 0xC6, 0x0E, 0x7C, 0xBB}};
// {9DDBC0BD-E54B-4DA8-AE5F-10F37811C22C}
inline constexpr IID IID_IResolver = {
    0x9DDBC0BD, 0xE54B, 0x4DA8, {0xAE, 0x5F, 0x10, 0xF3, 0x78, 0x11, 0xC2, 0x2C}};
// {04FEA20A-8159-45E8-8F81-17A301C7008E}
inline constexpr IID IID_IAdd2TrainDb = {
    0x04FEA20A, 0x8159, 0x45E8, {0x8F, 0x81, 0x17, 0xA3, 0x01, 0xC7, 0x00, 0x8E}};
// {59561571-07AA-4B94-AAD4-53F7B5601897}
inline constexpr IID IID_ISMSSender = {
    0x59561571, 0x07AA, 0x4B94, {0xAA, 0xD4, 0x53, 0xF7, 0xB5, 0x60, 0x18, 0x97}};

// Writes training records (FSDbUpdater). Results of PostEvent and AddEvent:
// S_OK stored, S_FALSE not stored (record limit reached, duplicate skipped),
// an error when the database failed.
//
// Between BeginBatch and EndBatch the records stored go into one open
// transaction (each record still all or nothing) that EndBatch commits, so
// a busy training stream does not pay a commit per record; readers on other
// connections see them from then on. Without a batch each record commits
// alone. CloseDb and a new DbConnection commit an open batch first.
struct IFSDbUpdater : IDispatch {
  static constexpr const IID& iid = IID_IFSDbUpdater;
  using BaseInterface = IDispatch;
  virtual HRESULT CreateDb(BSTR bstrCatalog) = 0;
  virtual HRESULT PostEvent(POST_EVENT* pEvent, std::int32_t* plimit) = 0;
  virtual HRESULT AddEvent(POST_EVENT* pEvent) = 0;
  virtual HRESULT get_DbConnection(BSTR* pVal) = 0;
  virtual HRESULT put_DbConnection(BSTR newVal) = 0;
  virtual HRESULT get_MaxVectors(std::int32_t* pVal) = 0;
  virtual HRESULT put_MaxVectors(std::int32_t newVal) = 0;
  virtual HRESULT get_Duplicates(std::int32_t* pVal) = 0;
  virtual HRESULT put_Duplicates(std::int32_t newVal) = 0;
  virtual HRESULT BeginBatch() = 0;
  virtual HRESULT EndBatch() = 0;
};

// Reads the stored vectors as nested arrays of VARIANTs (FSDataAccessor).
struct IFSDataAccessor : IDispatch {
  static constexpr const IID& iid = IID_IFSDataAccessor;
  using BaseInterface = IDispatch;
  virtual HRESULT GetVectors(std::int32_t lOffset, std::int32_t lNumberOfVectors,
                             VARIANT_BOOL bNormalize, VARIANT_BOOL bNeedIdentity, BSTR bstrIdCol,
                             VARIANT* aVarResult) = 0;
  virtual HRESULT get_DbConnection(BSTR* pVal) = 0;
  virtual HRESULT put_DbConnection(BSTR newVal) = 0;
  virtual HRESULT get_Dimension(std::int32_t* pVal) = 0;
  virtual HRESULT get_TotalNumberOfVectors(std::int32_t* pVal) = 0;
};

// One HTTP POST to a pager or SMS gateway (SMSSender).
struct ISMSSender : IDispatch {
  static constexpr const IID& iid = IID_ISMSSender;
  using BaseInterface = IDispatch;
  virtual HRESULT NavigateURL(BSTR a_url, BSTR a_post, BSTR a_refer) = 0;
  virtual HRESULT Init() = 0;
  virtual HRESULT Close() = 0;
};

// DNS and WHOIS lookups of a client address and the clipboard copy (Resolver).
struct IResolver : IDispatch {
  static constexpr const IID& iid = IID_IResolver;
  using BaseInterface = IDispatch;
  virtual HRESULT ResolveDNS(BSTR bstrAddress, BSTR* pbstrDNSName) = 0;
  virtual HRESULT ResolveWhoIs(BSTR bstrAddress, BSTR* pbstrWhoIsInfo) = 0;
  virtual HRESULT Put2Clipboard(BSTR bstrText) = 0;
};

// Adds a shown event to a defended computer's training data (Add2TrainDb).
struct IAdd2TrainDb : IDispatch {
  static constexpr const IID& iid = IID_IAdd2TrainDb;
  using BaseInterface = IDispatch;
  virtual HRESULT Add2TrainDb(BSTR bstrServerIP, BSTR bstrEvent, VARIANT* pvar) = 0;
  virtual HRESULT ConfirmAdd(VARIANT* pvar) = 0;
  virtual HRESULT SuccessAdded() = 0;
};

namespace fshelpers {

inline constexpr std::string_view kTypeLibName = "QVXFSHelpersLib";
inline constexpr std::string_view kTypeLibHelp = "QVXFSHelpers 1.0 Type Library";
inline constexpr std::string_view kProjectName = "QVXFSHelpers";  // string 100
inline constexpr std::string_view kModuleFileName = "QVXFSHelpers.so";

// Version-independent ProgIDs (the versioned ones add ".1").
inline constexpr std::string_view kAdd2TrainDbProgId = "QVXFSHelpers.Add2TrainDb";
inline constexpr std::string_view kFSDataAccessorProgId = "QVXFSHelpers.FSDataAccessor";
inline constexpr std::string_view kFSDbUpdaterProgId = "QVXFSHelpers.FSDbUpdater";
inline constexpr std::string_view kResolverProgId = "QVXFSHelpers.Resolver";
inline constexpr std::string_view kSMSSenderProgId = "QVXFSHelpers.SMSSender";

}  // namespace fshelpers
