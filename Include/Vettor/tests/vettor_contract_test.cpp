/*
 * Checks the two dispatch contracts against a second, hand-written copy of what callers rely on,
 * then calls the members through IDispatch to show that the tables really route. The
 * administration copy is text that is parsed into rows, and the accessor copy is an array inside
 * its test. Two stub servers bind a C++ function to each contract row and record the DISPID of the
 * one that ran. The reachability tests look names up, invoke by DISPID with arguments made from
 * the parameter letters, and compare the recorded number with the row. A deliberate contract
 * change must therefore be made in the header, in the expected copy and in the stub together.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Include/Vettor/EFSDataAccessor.h"
#include "Include/Vettor/IDSAdmin.h"
#include "Include/Vettor/Vettor.h"
#include "platform/com/dispatch.h"

namespace {

using qm::DispatchContract;
using qm::DispatchKind;
using qm::Role;

// IIDSAdmin as its callers know it: DISPID, name, parameters ("-" for none),
// whether the member runs as its caller.
constexpr const char* kAdminMembers = R"(
0x1 GetConfigParam BBV*V yes
0x2 SetConfigParam BBV yes
0x3 GetPolicyValue BV*V yes
0x4 SetPolicyValue BV yes
0x5 GetVectorRS *D yes
0x6 GetElementRS L*D yes
0x7 Reclassify LL yes
0x8 DeleteVectorID L yes
0x9 GetStatus *L yes
0xA ChangeEAMode LL yes
0xB OperateService I yes
0xC GetServiceStatus B*L yes
0xF GetEventNodes L*V yes
0x10 length V*L yes
0x11 nextNode V*V yes
0x12 a2str VB*B yes
0x13 GetchildNodes V*V yes
0x14 get_text V*B yes
0x15 put_text VB yes
0x16 get_nodeName V*B yes
0x17 GetEventNode BL*V yes
0x18 selectSingleNode VB*V yes
0x19 Save - yes
0x1A SetAttribValue VBB yes
0x1B RemoveChildren VB yes
0x1C AddRequestTargetElement VBBBBBBBBB yes
0x1D GetChildNodeByName VB*V yes
0x1E GetExcludeSetsNodes *V yes
0x1F CreateRange - yes
0x20 AddToRange LLLLL yes
0x21 AddExcludeSetRange BB yes
0x22 DeleteExcludeSet I yes
0x23 SetExcludeSetRange BBB yes
0x24 selectNodes VB*V yes
0x25 NewModel BL yes
0x26 GetClassifierNode B*V yes
0x27 AddClassifier BBBBL yes
0x28 DeleteClassifier BL yes
0x29 SetClassifier BBBBBL yes
0x2A GetEventElementName L*B yes
0x2B GetExcludeSetNameByID B*B yes
0x2F GetManagementMachine *B no
0x30 SetManagementMachine B yes
0x32 GetNotificationMachine *B no
0x33 SetNotificationMachine B yes
0x34 GetIntrusionRS B*D no
0x35 LogIntrusion BB no
0x36 GetHostName *B no
0x37 GetParserRS B*D no
0x38 ParseLog BB*L no
0x39 DeleteParserVector L yes
0x40 GetSQLIntrusionRS B*D no
0x41 GetSQLIntrusionRSet B*D no
0x42 AddExcludeSetRangeWithID BBB yes
0x43 AddClassifierWithID BBBBBL yes
0x44 RestoreDefaultSettings - yes
0x45 GetPFStatus *L yes
0x46 GetPFStatusFull *B yes
0x47 DeleteVectorIDLog L yes
0x48 GetAllPagingCarriers *B no
0x49 CreateIPs - yes
0x4A AddToIPs L yes
0x4B AddToBlocked LL no
0x51 AddIISLog LB yes
0x52 StopAddIISLog - yes
0x53 GetStatusAddIISLog *B yes
0x54 GetTrainingTableRS *D yes
0x55 SetOWAMode L yes
0x56 GetOWAMode *L yes
0x57 AddToBlockedRange - no
0x59 ReleaseInterface V yes
0x61 ImportExportRules BL yes
0x62 PurgeSALDB L yes
0x63 GetSALDBStatus L*L yes
)";

// Holds the administration members whose least role is Member; a name not listed here is expected
// to need Admin. The roles are kept apart because the text above has no role column, so opening a
// member to the system group means adding its name here as well as changing its row.
const std::set<std::string> kAdminMemberRole = {"GetStatus",
                                                "GetServiceStatus",
                                                "GetPFStatus",
                                                "GetManagementMachine",
                                                "GetNotificationMachine",
                                                "GetHostName",
                                                "GetSALDBStatus"};

// One row of the administration text after parsing. It has no kind field because the test expects
// each administration row to be a Method.
struct Expected {
  DISPID dispid;
  std::string name;
  std::string params;
  bool impersonate;
};

// Splits the text purely on whitespace, four words to a row, so line breaks and the blank first
// line carry no meaning. That is why a member without parameters is written "-": an empty column
// would be skipped and would shift the following words into the wrong fields.
std::vector<Expected> parse(const char* text) {
  std::vector<Expected> out;
  std::istringstream in(text);
  std::string id, name, params, imp;
  // The loop ends at the first row that can't supply all four words, so an incomplete last row is
  // dropped and shows up in the row count checked later. Base 0 makes stoi honour the 0x prefix:
  // "0x1A" becomes 26. A "-" turns back into the empty string the contract uses, and a last word
  // other than "yes" means no impersonation.
  while (in >> id >> name >> params >> imp)
    out.push_back({static_cast<DISPID>(std::stoi(id, nullptr, 0)), name,
                   params == "-" ? "" : params, imp == "yes"});
  return out;
}

// A server that implements every IIDSAdmin member and notes which one ran:
// binding it proves the contract's parameter letters fit C++ signatures.
class AdminStub final : public qm::DispatchObject<AdminStub, IIDSAdmin> {
 public:
  // Shows how letters map to C++ types: "BBV*V" is two BSTRs, an input VARIANT by const reference
  // and an output VARIANT by pointer. The stub leaves outputs untouched. The number passed to ran
  // must be the row's DISPID, since that is what the reachability test compares.
  HRESULT GetConfigParam(BSTR, BSTR, const VARIANT&, VARIANT*) { return ran(0x1); }
  HRESULT SetConfigParam(BSTR, BSTR, const VARIANT&) { return ran(0x2); }
  HRESULT GetPolicyValue(BSTR, const VARIANT&, VARIANT*) { return ran(0x3); }
  HRESULT SetPolicyValue(BSTR, const VARIANT&) { return ran(0x4); }
  // "*D" is an object output, bound as IDispatch**. Nothing is stored in it, so the call succeeds
  // without producing an object.
  HRESULT GetVectorRS(IDispatch**) { return ran(0x5); }
  HRESULT GetElementRS(int32_t, IDispatch**) { return ran(0x6); }
  HRESULT Reclassify(int32_t, int32_t) { return ran(0x7); }
  HRESULT DeleteVectorID(int32_t) { return ran(0x8); }
  HRESULT GetStatus(int32_t*) { return ran(0x9); }
  HRESULT ChangeEAMode(int32_t, int32_t) { return ran(0xA); }
  HRESULT OperateService(int32_t) { return ran(0xB); }
  HRESULT GetServiceStatus(BSTR, int32_t*) { return ran(0xC); }
  HRESULT GetEventNodes(int32_t, VARIANT*) { return ran(0xF); }
  HRESULT length(const VARIANT&, int32_t*) { return ran(0x10); }
  HRESULT nextNode(const VARIANT&, VARIANT*) { return ran(0x11); }
  HRESULT a2str(const VARIANT&, BSTR, BSTR*) { return ran(0x12); }
  HRESULT GetchildNodes(const VARIANT&, VARIANT*) { return ran(0x13); }
  // Despite the prefix, this is bound as a method under its full name get_text, because its
  // contract row has kind Method. Compare get_SysMode in the accessor stub, which answers to the
  // property name SysMode.
  HRESULT get_text(const VARIANT&, BSTR*) { return ran(0x14); }
  HRESULT put_text(const VARIANT&, BSTR) { return ran(0x15); }
  HRESULT get_nodeName(const VARIANT&, BSTR*) { return ran(0x16); }
  HRESULT GetEventNode(BSTR, int32_t, VARIANT*) { return ran(0x17); }
  HRESULT selectSingleNode(const VARIANT&, BSTR, VARIANT*) { return ran(0x18); }
  HRESULT Save() { return ran(0x19); }
  HRESULT SetAttribValue(const VARIANT&, BSTR, BSTR) { return ran(0x1A); }
  HRESULT RemoveChildren(const VARIANT&, BSTR) { return ran(0x1B); }
  // The longest signature in the table: one V followed by nine B, ten inputs in all and no output.
  HRESULT AddRequestTargetElement(const VARIANT&, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR,
                                  BSTR) {
    return ran(0x1C);
  }
  HRESULT GetChildNodeByName(const VARIANT&, BSTR, VARIANT*) { return ran(0x1D); }
  HRESULT GetExcludeSetsNodes(VARIANT*) { return ran(0x1E); }
  HRESULT CreateRange() { return ran(0x1F); }
  HRESULT AddToRange(int32_t, int32_t, int32_t, int32_t, int32_t) { return ran(0x20); }
  HRESULT AddExcludeSetRange(BSTR, BSTR) { return ran(0x21); }
  HRESULT DeleteExcludeSet(int32_t) { return ran(0x22); }
  HRESULT SetExcludeSetRange(BSTR, BSTR, BSTR) { return ran(0x23); }
  HRESULT selectNodes(const VARIANT&, BSTR, VARIANT*) { return ran(0x24); }
  HRESULT NewModel(BSTR, int32_t) { return ran(0x25); }
  HRESULT GetClassifierNode(BSTR, VARIANT*) { return ran(0x26); }
  HRESULT AddClassifier(BSTR, BSTR, BSTR, BSTR, int32_t) { return ran(0x27); }
  HRESULT DeleteClassifier(BSTR, int32_t) { return ran(0x28); }
  HRESULT SetClassifier(BSTR, BSTR, BSTR, BSTR, BSTR, int32_t) { return ran(0x29); }
  HRESULT GetEventElementName(int32_t, BSTR*) { return ran(0x2A); }
  HRESULT GetExcludeSetNameByID(BSTR, BSTR*) { return ran(0x2B); }
  // The numbering jumps here from 0x2B to 0x2F. The literals repeat the contract's DISPIDs and
  // don't count the functions, so inserting a function must not renumber those after it.
  HRESULT GetManagementMachine(BSTR*) { return ran(0x2F); }
  HRESULT SetManagementMachine(BSTR) { return ran(0x30); }
  HRESULT GetNotificationMachine(BSTR*) { return ran(0x32); }
  HRESULT SetNotificationMachine(BSTR) { return ran(0x33); }
  HRESULT GetIntrusionRS(BSTR, IDispatch**) { return ran(0x34); }
  HRESULT LogIntrusion(BSTR, BSTR) { return ran(0x35); }
  HRESULT GetHostName(BSTR*) { return ran(0x36); }
  HRESULT GetParserRS(BSTR, IDispatch**) { return ran(0x37); }
  HRESULT ParseLog(BSTR, BSTR, int32_t*) { return ran(0x38); }
  HRESULT DeleteParserVector(int32_t) { return ran(0x39); }
  HRESULT GetSQLIntrusionRS(BSTR, IDispatch**) { return ran(0x40); }
  HRESULT GetSQLIntrusionRSet(BSTR, IDispatch**) { return ran(0x41); }
  HRESULT AddExcludeSetRangeWithID(BSTR, BSTR, BSTR) { return ran(0x42); }
  HRESULT AddClassifierWithID(BSTR, BSTR, BSTR, BSTR, BSTR, int32_t) { return ran(0x43); }
  HRESULT RestoreDefaultSettings() { return ran(0x44); }
  HRESULT GetPFStatus(int32_t*) { return ran(0x45); }
  HRESULT GetPFStatusFull(BSTR*) { return ran(0x46); }
  HRESULT DeleteVectorIDLog(int32_t) { return ran(0x47); }
  HRESULT GetAllPagingCarriers(BSTR*) { return ran(0x48); }
  HRESULT CreateIPs() { return ran(0x49); }
  HRESULT AddToIPs(int32_t) { return ran(0x4A); }
  HRESULT AddToBlocked(int32_t, int32_t) { return ran(0x4B); }
  HRESULT AddIISLog(int32_t, BSTR) { return ran(0x51); }
  HRESULT StopAddIISLog() { return ran(0x52); }
  HRESULT GetStatusAddIISLog(BSTR*) { return ran(0x53); }
  HRESULT GetTrainingTableRS(IDispatch**) { return ran(0x54); }
  HRESULT SetOWAMode(int32_t) { return ran(0x55); }
  HRESULT GetOWAMode(int32_t*) { return ran(0x56); }
  HRESULT AddToBlockedRange() { return ran(0x57); }
  HRESULT ReleaseInterface(const VARIANT&) { return ran(0x59); }
  HRESULT ImportExportRules(BSTR, int32_t) { return ran(0x61); }
  HRESULT PurgeSALDB(int32_t) { return ran(0x62); }
  HRESULT GetSALDBStatus(int32_t, int32_t*) { return ran(0x63); }

  // The functions are listed in the same order as the contract rows, one entry for each. Being
  // constexpr, the table is built during compilation. A new contract row needs both a stub
  // function and an entry at the matching place in this list.
  static constexpr auto kDispatchTable = qm::BindContract<AdminStub>(
      vettor::kIIDSAdminContract, QM_DISPATCH_METHOD(AdminStub, GetConfigParam),
      QM_DISPATCH_METHOD(AdminStub, SetConfigParam), QM_DISPATCH_METHOD(AdminStub, GetPolicyValue),
      QM_DISPATCH_METHOD(AdminStub, SetPolicyValue), QM_DISPATCH_METHOD(AdminStub, GetVectorRS),
      QM_DISPATCH_METHOD(AdminStub, GetElementRS), QM_DISPATCH_METHOD(AdminStub, Reclassify),
      QM_DISPATCH_METHOD(AdminStub, DeleteVectorID), QM_DISPATCH_METHOD(AdminStub, GetStatus),
      QM_DISPATCH_METHOD(AdminStub, ChangeEAMode), QM_DISPATCH_METHOD(AdminStub, OperateService),
      QM_DISPATCH_METHOD(AdminStub, GetServiceStatus), QM_DISPATCH_METHOD(AdminStub, GetEventNodes),
      QM_DISPATCH_METHOD(AdminStub, length), QM_DISPATCH_METHOD(AdminStub, nextNode),
      QM_DISPATCH_METHOD(AdminStub, a2str), QM_DISPATCH_METHOD(AdminStub, GetchildNodes),
      QM_DISPATCH_METHOD(AdminStub, get_text), QM_DISPATCH_METHOD(AdminStub, put_text),
      QM_DISPATCH_METHOD(AdminStub, get_nodeName), QM_DISPATCH_METHOD(AdminStub, GetEventNode),
      QM_DISPATCH_METHOD(AdminStub, selectSingleNode), QM_DISPATCH_METHOD(AdminStub, Save),
      QM_DISPATCH_METHOD(AdminStub, SetAttribValue), QM_DISPATCH_METHOD(AdminStub, RemoveChildren),
      QM_DISPATCH_METHOD(AdminStub, AddRequestTargetElement),
      QM_DISPATCH_METHOD(AdminStub, GetChildNodeByName),
      QM_DISPATCH_METHOD(AdminStub, GetExcludeSetsNodes),
      QM_DISPATCH_METHOD(AdminStub, CreateRange), QM_DISPATCH_METHOD(AdminStub, AddToRange),
      QM_DISPATCH_METHOD(AdminStub, AddExcludeSetRange),
      QM_DISPATCH_METHOD(AdminStub, DeleteExcludeSet),
      QM_DISPATCH_METHOD(AdminStub, SetExcludeSetRange), QM_DISPATCH_METHOD(AdminStub, selectNodes),
      QM_DISPATCH_METHOD(AdminStub, NewModel), QM_DISPATCH_METHOD(AdminStub, GetClassifierNode),
      QM_DISPATCH_METHOD(AdminStub, AddClassifier), QM_DISPATCH_METHOD(AdminStub, DeleteClassifier),
      QM_DISPATCH_METHOD(AdminStub, SetClassifier),
      QM_DISPATCH_METHOD(AdminStub, GetEventElementName),
      QM_DISPATCH_METHOD(AdminStub, GetExcludeSetNameByID),
      QM_DISPATCH_METHOD(AdminStub, GetManagementMachine),
      QM_DISPATCH_METHOD(AdminStub, SetManagementMachine),
      QM_DISPATCH_METHOD(AdminStub, GetNotificationMachine),
      QM_DISPATCH_METHOD(AdminStub, SetNotificationMachine),
      QM_DISPATCH_METHOD(AdminStub, GetIntrusionRS), QM_DISPATCH_METHOD(AdminStub, LogIntrusion),
      QM_DISPATCH_METHOD(AdminStub, GetHostName), QM_DISPATCH_METHOD(AdminStub, GetParserRS),
      QM_DISPATCH_METHOD(AdminStub, ParseLog), QM_DISPATCH_METHOD(AdminStub, DeleteParserVector),
      QM_DISPATCH_METHOD(AdminStub, GetSQLIntrusionRS),
      QM_DISPATCH_METHOD(AdminStub, GetSQLIntrusionRSet),
      QM_DISPATCH_METHOD(AdminStub, AddExcludeSetRangeWithID),
      QM_DISPATCH_METHOD(AdminStub, AddClassifierWithID),
      QM_DISPATCH_METHOD(AdminStub, RestoreDefaultSettings),
      QM_DISPATCH_METHOD(AdminStub, GetPFStatus), QM_DISPATCH_METHOD(AdminStub, GetPFStatusFull),
      QM_DISPATCH_METHOD(AdminStub, DeleteVectorIDLog),
      QM_DISPATCH_METHOD(AdminStub, GetAllPagingCarriers), QM_DISPATCH_METHOD(AdminStub, CreateIPs),
      QM_DISPATCH_METHOD(AdminStub, AddToIPs), QM_DISPATCH_METHOD(AdminStub, AddToBlocked),
      QM_DISPATCH_METHOD(AdminStub, AddIISLog), QM_DISPATCH_METHOD(AdminStub, StopAddIISLog),
      QM_DISPATCH_METHOD(AdminStub, GetStatusAddIISLog),
      QM_DISPATCH_METHOD(AdminStub, GetTrainingTableRS), QM_DISPATCH_METHOD(AdminStub, SetOWAMode),
      QM_DISPATCH_METHOD(AdminStub, GetOWAMode), QM_DISPATCH_METHOD(AdminStub, AddToBlockedRange),
      QM_DISPATCH_METHOD(AdminStub, ReleaseInterface),
      QM_DISPATCH_METHOD(AdminStub, ImportExportRules), QM_DISPATCH_METHOD(AdminStub, PurgeSALDB),
      QM_DISPATCH_METHOD(AdminStub, GetSALDBStatus));

  // DISPID of the member that ran last. Zero can stand for "none ran" because no row of the
  // contract uses DISPID 0. It is public so that the reachability check can clear it before a call
  // and read it afterwards.
  DISPID last = 0;

 private:
  // Common end of all the stub members. Since each returns S_OK, the result alone can't tell which
  // function was reached; the recorded number does.
  HRESULT ran(DISPID id) {
    last = id;
    return S_OK;
  }
};

// Counterpart of AdminStub for the accessor contract. It also covers two cases the administration
// table lacks: a property get and a VARIANT_BOOL parameter.
class AccessorStub final : public qm::DispatchObject<AccessorStub, IEFSDataAccessor> {
 public:
  HRESULT GetRawMatrixMapName(BSTR*) { return ran(1); }
  // Keeps the value as it arrived after conversion, so a test can inspect what the dispatcher made
  // of the caller's argument.
  HRESULT StartDbUpdateMode(VARIANT_BOOL b) {
    flag = b;
    return ran(2);
  }
  HRESULT StopDbUpdateMode() { return ran(3); }
  // Bound through QM_DISPATCH_GET under the name SysMode, without the get_ prefix. It writes
  // through the pointer although callers here pass no argument for "*L", so the storage has to
  // come from the dispatcher. The tests check the result and the recorded DISPID, not the 2.
  HRESULT get_SysMode(int32_t* mode) {
    *mode = 2;
    return ran(4);
  }
  HRESULT IsRunning(int32_t*) { return ran(5); }
  HRESULT OpenRemoteInt(BSTR, BSTR) { return ran(6); }
  HRESULT OpenRemoteIISTool(BSTR, BSTR) { return ran(7); }
  HRESULT Add2TrainDb(BSTR, int32_t) { return ran(8); }
  HRESULT Add2TrainDbQuiet(BSTR) { return ran(9); }
  HRESULT GetVectorCount(int32_t*) { return ran(10); }
  HRESULT GetDimension(int32_t*) { return ran(11); }
  HRESULT NotifyManagMachineChanged(BSTR) { return ran(12); }
  // DISPIDs 13 and 14 are unassigned, so the last of the thirteen members has number 15.
  HRESULT NotifyRemoteIISImport(BSTR, BSTR) { return ran(15); }

  // SysMode is the one entry that uses the GET macro, matching the one PropertyGet row of this
  // contract. As above, entries follow the row order.
  static constexpr auto kDispatchTable = qm::BindContract<AccessorStub>(
      vettor::kIEFSDataAccessorContract, QM_DISPATCH_METHOD(AccessorStub, GetRawMatrixMapName),
      QM_DISPATCH_METHOD(AccessorStub, StartDbUpdateMode),
      QM_DISPATCH_METHOD(AccessorStub, StopDbUpdateMode), QM_DISPATCH_GET(AccessorStub, SysMode),
      QM_DISPATCH_METHOD(AccessorStub, IsRunning), QM_DISPATCH_METHOD(AccessorStub, OpenRemoteInt),
      QM_DISPATCH_METHOD(AccessorStub, OpenRemoteIISTool),
      QM_DISPATCH_METHOD(AccessorStub, Add2TrainDb),
      QM_DISPATCH_METHOD(AccessorStub, Add2TrainDbQuiet),
      QM_DISPATCH_METHOD(AccessorStub, GetVectorCount),
      QM_DISPATCH_METHOD(AccessorStub, GetDimension),
      QM_DISPATCH_METHOD(AccessorStub, NotifyManagMachineChanged),
      QM_DISPATCH_METHOD(AccessorStub, NotifyRemoteIISImport));

  DISPID last = 0;
  // Starts as 0, which is VARIANT_FALSE, so finding VARIANT_TRUE later shows that
  // StartDbUpdateMode received a converted value.
  VARIANT_BOOL flag = 0;

 private:
  HRESULT ran(DISPID id) {
    last = id;
    return S_OK;
  }
};

// Looks one name up as a late-bound client would. A failed lookup gives -1, the value of
// DISPID_UNKNOWN, which no contract row uses, so it can't be mistaken for a match.
DISPID idOf(IDispatch* d, std::string name) {
  // Widens char by char, which is correct for ASCII names such as those in the contracts but would
  // not decode UTF-8. The buffer is a named local because GetIDsOfNames takes a pointer into it,
  // which has to stay valid during the call.
  std::u16string text(name.begin(), name.end());
  LPOLESTR names[] = {text.data()};
  DISPID id = 0;
  return d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id) == S_OK ? id : -1;
}

// Calls a member with one argument of its declared type per parameter.
HRESULT callWith(IDispatch* d, DISPID id, std::string_view params, WORD flags = DISPATCH_METHOD) {
  // Owns the argument values. It has to outlive the Invoke call, because the array built from it
  // below holds plain VARIANT copies that share its strings.
  std::vector<_variant_t> args;
  for (std::size_t i = 0; i < params.size(); ++i) {
    // A star starts the output part, for which a caller passes nothing; the value comes back
    // through the result. In both contracts an output is the last parameter, so stopping here
    // loses no input: "BB*L" yields two arguments.
    if (params[i] == '*') break;
    switch (params[i]) {
      case 'B':
        args.emplace_back("text");
        break;
      case 'b':
        args.emplace_back(true);
        break;
      default:
        args.emplace_back(int32_t{1});
    }
  }
  // COM expects arguments last to first, hence the reverse iterators. For "BL", rgvarg[0] is the
  // integer 1 and rgvarg[1] is the string. In declared order, calls with mixed types would hand
  // each parameter the wrong value.
  std::vector<VARIANT> rgvarg(args.rbegin(), args.rend());
  // All arguments are positional, so the array of named DISPIDs is null and its count is 0. With
  // no parameters the argument count is 0 too.
  DISPPARAMS dp{rgvarg.data(), nullptr, static_cast<UINT>(rgvarg.size()), 0};
  _variant_t result;
  return d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &dp, &result, nullptr, nullptr);
}

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a signed char could produce.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Compares the binary constants with their text form, so a mistyped digit or two swapped bytes in
// an initializer is caught. Clients locate the classes by these identities and ProgIDs, so a
// failure here means that existing clients would no longer find them.
TEST(VettorContract, IdentitiesMatchTheirRegisteredText) {
  struct Case {
    const GUID& id;
    const char* text;
  };
  // The text is in upper case throughout because strings are compared exactly, and GuidToString is
  // expected to produce upper-case digits: 4A63, although the header's comment spells that group
  // 4a63.
  const Case cases[] = {
      {LIBID_Vettor, "{616F3FB4-50E9-47DC-95A8-3AB09FB995B2}"},
      {CLSID_CIDSAdmin, "{031B673A-3F92-4A63-96F9-A6B0402EF3B1}"},
      {IID_IIDSAdmin, "{4499FD7F-454A-46D8-90F3-2F1FC22B6CCD}"},
      {CLSID_CEFSDataAccessor, "{A396ABFB-9ECC-4FE0-B078-26A8E22C988D}"},
      {IID_IEFSDataAccessor, "{506A12E8-3805-46C2-A8DF-87BC58BD24C1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(qm::GuidToString(c.id), c.text);
  EXPECT_EQ(vettor::kIDSAdminProgId, "Vettor.IDSAdmin");
  EXPECT_EQ(vettor::kEFSDataAccessorProgId, "Vettor.EFSDataAccessor");
  // The versioned ProgIDs are separate constants, not built from the short ones, so they are
  // checked separately for the ".1" ending.
  EXPECT_EQ(vettor::kIDSAdminProgIdVersion, "Vettor.IDSAdmin.1");
  EXPECT_EQ(vettor::kEFSDataAccessorProgIdVersion, "Vettor.EFSDataAccessor.1");
}

TEST(VettorContract, AdminTableIsTheContract) {
  const auto expected = parse(kAdminMembers);
  const auto& table = vettor::kIIDSAdminContract;
  // An assertion, not an expectation: the loop below indexes both lists with one counter, so
  // unequal lengths must end the test before it reads past the shorter one.
  ASSERT_EQ(std::size(table), expected.size());
  // The literal guards against a member being removed from both the contract and the text at once,
  // which the comparison of sizes would accept.
  ASSERT_EQ(expected.size(), 74u);
  int yes = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Rows are matched by position, so a reordered table fails even when it holds the same
    // members.
    const DispatchContract& row = table[i];
    // Adds the member's name to any failure in this pass of the loop; otherwise a message would
    // show only two differing values.
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(row.dispid, expected[i].dispid);
    EXPECT_EQ(row.name, expected[i].name);
    EXPECT_EQ(row.params, expected[i].params);
    EXPECT_EQ(row.kind, DispatchKind::Method);
    EXPECT_EQ(row.impersonate, expected[i].impersonate);
    // The expected role comes from the set above: GetHostName is listed and expects Member, while
    // Save is not listed and expects Admin.
    EXPECT_EQ(row.role, kAdminMemberRole.count(expected[i].name) ? Role::Member : Role::Admin);
    // The bool adds 1 for a member that runs as its caller and 0 for one that starts under the
    // service account.
    yes += row.impersonate;
  }
  // These totals pin the split as 62 + 12 = 74. Switching one member's impersonation in both the
  // header and the text would pass the row checks but fail here.
  EXPECT_EQ(yes, 62);
  EXPECT_EQ(static_cast<int>(expected.size()) - yes, 12);
}

// Same comparison for the accessor contract, with the expected rows as typed values instead of
// parsed text. Role and kind can then stand in the row itself, so no separate role set is needed.
TEST(VettorContract, AccessorTableIsTheContract) {
  struct Row {
    DISPID dispid;
    const char* name;
    // Needed here, unlike in Expected, because SysMode is a property get while the other rows are
    // methods.
    DispatchKind kind;
    const char* params;
    bool impersonate;
    Role role;
  };
  constexpr auto M = DispatchKind::Method;
  const Row expected[] = {
      {1, "GetRawMatrixMapName", M, "*B", true, Role::Member},
      {2, "StartDbUpdateMode", M, "b", true, Role::Admin},
      {3, "StopDbUpdateMode", M, "", true, Role::Admin},
      {4, "SysMode", DispatchKind::PropertyGet, "*L", true, Role::Member},
      {5, "IsRunning", M, "*L", true, Role::Member},
      {6, "OpenRemoteInt", M, "BB", false, Role::Member},
      {7, "OpenRemoteIISTool", M, "BB", false, Role::Member},
      {8, "Add2TrainDb", M, "BL", true, Role::Admin},
      {9, "Add2TrainDbQuiet", M, "B", true, Role::Admin},
      {10, "GetVectorCount", M, "*L", true, Role::Member},
      {11, "GetDimension", M, "*L", true, Role::Member},
      {12, "NotifyManagMachineChanged", M, "B", false, Role::Member},
      {15, "NotifyRemoteIISImport", M, "BB", false, Role::Member},
  };
  const auto& table = vettor::kIEFSDataAccessorContract;
  // Stops the test on a size difference, since the loop uses the length of expected to index
  // table.
  ASSERT_EQ(std::size(table), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(table[i].dispid, expected[i].dispid);
    EXPECT_EQ(table[i].name, expected[i].name);
    EXPECT_EQ(table[i].kind, expected[i].kind);
    EXPECT_EQ(table[i].params, expected[i].params);
    EXPECT_EQ(table[i].impersonate, expected[i].impersonate);
    EXPECT_EQ(table[i].role, expected[i].role);
  }
}

// Every member is found by its name in any case and runs under its DISPID;
// every other DISPID is unknown.
template <typename Stub>
void checkReachable(const DispatchContract* table, std::size_t size, DISPID highest) {
  // One stub serves all rows, so its recorded DISPID carries over from call to call unless it is
  // cleared.
  CComPtr<Stub> stub = qm::MakeComObject<Stub>();
  std::set<DISPID> ids;
  std::set<std::string> folded;
  for (std::size_t i = 0; i < size; ++i) {
    const DispatchContract& row = table[i];
    SCOPED_TRACE(std::string(row.name));
    // Collects the assigned numbers, so that the second loop can tell gaps from members.
    ids.insert(row.dispid);
    // Lookup ignores case, so two names with the same lower-case form would be ambiguous to
    // callers. insert reports false for the second of such a pair.
    EXPECT_TRUE(folded.insert(lower(row.name)).second) << "two names differ only in case";
    EXPECT_EQ(idOf(stub, std::string(row.name)), row.dispid);
    EXPECT_EQ(idOf(stub, lower(row.name)), row.dispid);
    // Clearing first makes a call that reaches no stub function show up as 0 instead of the
    // previous row's number.
    stub->last = 0;
    // Uses the default flag DISPATCH_METHOD for every row, including the property get SysMode. The
    // arguments are derived from the row's own letters, so a new row is exercised without further
    // test code.
    EXPECT_EQ(callWith(stub, row.dispid, row.params), S_OK);
    EXPECT_EQ(stub->last, row.dispid);
  }
  // Runs from -1 to one past the highest number, so it covers DISPID_UNKNOWN, the default member
  // number 0, the gaps in between and the first number after the end.
  for (DISPID id = -1; id <= highest + 1; ++id) {
    if (ids.count(id)) continue;
    // No arguments are passed, and the expected error is the one for an unknown member, not one
    // about the argument count. The number is streamed so that a failure tells which gap answered.
    EXPECT_EQ(callWith(stub, id, ""), DISP_E_MEMBERNOTFOUND) << id;
  }
}

TEST(VettorContract, AdminMembersAreReachableAndGapsUnknown) {
  // The last argument must be the highest DISPID in the contract and has to grow with it. With
  // 0x63 the loop tries 102 numbers, -1 to 0x64; 74 are members, which leaves 28 that must be
  // refused.
  checkReachable<AdminStub>(vettor::kIIDSAdminContract, std::size(vettor::kIIDSAdminContract),
                            0x63);
}

TEST(VettorContract, AccessorMembersAreReachableAndGapsUnknown) {
  // With 15 as the highest number, the refused DISPIDs are -1, 0, 13, 14 and 16.
  checkReachable<AccessorStub>(vettor::kIEFSDataAccessorContract,
                               std::size(vettor::kIEFSDataAccessorContract), 15);
  CComPtr<AccessorStub> stub = qm::MakeComObject<AccessorStub>();
  // SysMode answers a property get and a method call, and cannot be set.
  EXPECT_EQ(callWith(stub, 4, "", DISPATCH_PROPERTYGET), S_OK);
  // Script clients often can't tell a property read from a call without arguments, so both forms
  // have to reach the getter.
  EXPECT_EQ(callWith(stub, 4, "", DISPATCH_METHOD), S_OK);
  // The contract has a PropertyGet row for DISPID 4 but no PropertyPut row. The put is therefore
  // answered as an unknown member even though the number itself is assigned.
  EXPECT_EQ(callWith(stub, 4, "L", DISPATCH_PROPERTYPUT), DISP_E_MEMBERNOTFOUND);
  // A VARIANT_BOOL parameter receives -1 for any true value.
  _variant_t two(int32_t{2});
  // Built by hand because callWith would send a real boolean for the letter b, and this case needs
  // an integer that has to be converted. With a single argument there is no order to reverse.
  DISPPARAMS dp{&two, nullptr, 1, 0};
  // Asserted because the flag means nothing if the call failed. The result pointer may be null
  // here, as StartDbUpdateMode has no output.
  ASSERT_EQ(stub->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
  // The integer 2 must arrive as VARIANT_TRUE, which is -1. A plain copy of the number would leave
  // 2, and code that compares with VARIANT_TRUE would then take it for false.
  EXPECT_EQ(stub->flag, VARIANT_TRUE);
}

}  // namespace
