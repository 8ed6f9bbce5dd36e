// Vettor.EFSDataAccessor through its dispatch table.
#include "vettor/CEFSDataAccessor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <tuple>
#include <vector>

#include "platform/base/text.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/registry/registry.h"

namespace {

// The defaulted comparison covers kind and both texts, so a whole list of notices can be checked
// with one EXPECT_EQ, order included.
struct Notice {
  std::int32_t kind;
  std::string text1, text2;
  bool operator==(const Notice&) const = default;
};

// Stands in for the services behind CVettorState: tray notices are stored in the order they come,
// mode notices are only counted.
class SpyServices : public VettorServices {
 public:
  void TrayNotice(std::int32_t kind, const std::string& t1, const std::string& t2) override {
    std::lock_guard<std::mutex> l(m);
    notices.push_back({kind, t1, t2});
  }
  void ModeNotice() override { modeSwitches++; }  // the first step of SetSysMode
  // Gives the state workers that do nothing: start and stop succeed at once, and each reports
  // itself active. IsRunning can then answer 1 without a real crawler or database updater.
  CFSDataWorkerFactory FSDataWorkers(CVettorState&) override {
    class Idle : public CFSDataWorker {
     public:
      HRESULT start() override { return S_OK; }
      HRESULT stop(DWORD) override { return S_OK; }
      bool IsActive() override { return active; }
      bool active = true;
    };
    CFSDataWorkerFactory f;
    f.crawler = [](CFSData*) { return std::make_unique<Idle>(); };
    f.dbUpdater = [](CFSData*, short) { return std::make_unique<Idle>(); };
    return f;
  }
  std::mutex m;
  std::vector<Notice> notices;
  std::atomic<int> modeSwitches{0};
};

// Resolves one name through GetIDsOfNames. A failed lookup gives -1, the value of DISPID_UNKNOWN,
// so a misspelt name reaches Invoke as an unknown member.
DISPID IdOf(IDispatch* d, const char* name) {
  std::u16string text = qm::Utf8ToUtf16(name);
  LPOLESTR names[] = {text.data()};
  DISPID id = -1;
  return d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id) == S_OK ? id : -1;
}

// Calls by name with the arguments in order; the result in *result.
HRESULT Call(IDispatch* d, const char* name, std::vector<_variant_t> args, VARIANT* result = nullptr,
             WORD flags = DISPATCH_METHOD) {
  // Invoke expects its arguments last first, so ("PC1", "x") goes in as "x", "PC1". These are
  // plain VARIANT copies that share their strings with args; args keeps ownership and outlives the
  // call, so the copies must not be cleared.
  std::vector<VARIANT> reversed;
  for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(*it);
  DISPPARAMS dp{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  return d->Invoke(IdOf(d, name), IID_NULL, LOCALE_USER_DEFAULT, flags, &dp, result, nullptr, nullptr);
}

// Reads a member that takes no arguments and gives a 32-bit integer. A result of another type
// comes back as -1, which keeps it apart from a real 0.
std::int32_t Long(IDispatch* d, const char* name, WORD flags = DISPATCH_METHOD) {
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(Call(d, name, {}, &r, flags), S_OK) << name;
  const std::int32_t v = r.vt == VT_I4 ? r.lVal : -1;
  VariantClear(&r);
  return v;
}

TEST(EFSDataAccessor, NamesAndDispids) {
  // The source hands out a null state, so the object exists but has no engine behind it.
  auto object = qm::MakeComObject<CEFSDataAccessor>([] { return std::shared_ptr<CVettorState>(); });
  // Clients may keep these numbers instead of looking up the names, so a member must hold on to
  // its number. The list jumps from 12 to 15.
  const std::pair<const char*, DISPID> names[] = {
      {"GetRawMatrixMapName", 1}, {"StartDbUpdateMode", 2}, {"StopDbUpdateMode", 3},
      {"SysMode", 4}, {"IsRunning", 5}, {"OpenRemoteInt", 6}, {"OpenRemoteIISTool", 7},
      {"Add2TrainDb", 8}, {"Add2TrainDbQuiet", 9}, {"GetVectorCount", 10}, {"GetDimension", 11},
      {"NotifyManagMachineChanged", 12}, {"NotifyRemoteIISImport", 15}};
  for (const auto& [name, id] : names) EXPECT_EQ(IdOf(object.get(), name), id) << name;
  EXPECT_EQ(IdOf(object.get(), "Dispid13"), -1);
  // Without the engine state.
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(Call(object.get(), "GetRawMatrixMapName", {}, &r), E_UNEXPECTED);
  EXPECT_EQ(Call(object.get(), "SysMode", {}, &r, DISPATCH_PROPERTYGET), E_UNEXPECTED);
  EXPECT_EQ(Call(object.get(), "OpenRemoteInt", {_variant_t("pc"), _variant_t("x")}), E_UNEXPECTED);
  EXPECT_EQ(Long(object.get(), "GetVectorCount"), 0);  // nothing cached yet
}

// Each test gets a fresh spy and state. The state is not initialised here; a test that needs
// feature-space data calls Init itself. The source holds its own shared pointer to the state.
class WithState : public ::testing::Test {
 protected:
  void SetUp() override {
    spy = std::make_shared<SpyServices>();
    state = std::make_shared<CVettorState>(spy);
    source = [s = state] { return s; };
  }
  std::shared_ptr<SpyServices> spy;
  std::shared_ptr<CVettorState> state;
  CEFSDataAccessor::StateSource source;
};

TEST_F(WithState, NoticesToTheTray) {
  auto object = qm::MakeComObject<CEFSDataAccessor>(source);
  IDispatch* d = object.get();
  // Kind 3 carries only the second argument; the machine name PC1 does not show up in the notice.
  // An empty text is still passed on.
  EXPECT_EQ(Call(d, "OpenRemoteInt", {_variant_t("PC1"), _variant_t("<Class>1</Class>")}), S_OK);
  EXPECT_EQ(Call(d, "OpenRemoteInt", {_variant_t("PC1"), _variant_t("")}), S_OK);
  // Here both arguments arrive, but swapped: the text comes first and the machine second.
  // NotifyRemoteIISImport does the same with kind 7.
  EXPECT_EQ(Call(d, "OpenRemoteIISTool", {_variant_t("PC2"), _variant_t("intrusion")}), S_OK);
  EXPECT_EQ(Call(d, "NotifyManagMachineChanged", {_variant_t("MGMT")}), S_OK);
  EXPECT_EQ(Call(d, "NotifyRemoteIISImport", {_variant_t("PC3"), _variant_t("Ok")}), S_OK);
  const std::vector<Notice> expected = {{3, "<Class>1</Class>", ""},
                                        {3, "", ""},
                                        {9, "intrusion", "PC2"},
                                        {2, "MGMT", ""},
                                        {7, "Ok", "PC3"}};
  EXPECT_EQ(spy->notices, expected);
  // The mode read from a state on which Init was not called.
  EXPECT_EQ(Long(d, "SysMode", DISPATCH_PROPERTYGET), 2);
}

TEST_F(WithState, AddWithAndWithoutRetraining) {
  std::vector<std::u16string> added;
  // Captured by reference below, so changing it later makes the same object's next add fail.
  HRESULT answer = S_OK;
  auto object = qm::MakeComObject<CEFSDataAccessor>(source, [&](const std::u16string& alert) {
    added.push_back(alert);
    return answer;
  });
  IDispatch* d = object.get();
  EXPECT_EQ(Call(d, "Add2TrainDbQuiet", {_variant_t("<Target>/q</Target>")}), S_OK);
  EXPECT_EQ(spy->modeSwitches.load(), 0);
  // The second argument asks for retraining: 1 raises the count of mode notices, 0 further down
  // leaves it alone.
  EXPECT_EQ(Call(d, "Add2TrainDb", {_variant_t("<Target>/r</Target>"), _variant_t(std::int32_t{1})}), S_OK);
  EXPECT_EQ(spy->modeSwitches.load(), 1);  // SetSysMode with the current mode and reload
  EXPECT_EQ(Call(d, "Add2TrainDb", {_variant_t("<Target>/n</Target>"), _variant_t(std::int32_t{0})}), S_OK);
  EXPECT_EQ(spy->modeSwitches.load(), 1);
  answer = E_FAIL;
  EXPECT_EQ(Call(d, "Add2TrainDb", {_variant_t("x"), _variant_t(std::int32_t{1})}), E_FAIL);
  EXPECT_EQ(spy->modeSwitches.load(), 1);  // no retraining after a failure
  // The failed add counts too, since the callback stores the text before it returns its answer.
  ASSERT_EQ(added.size(), 4u);
  EXPECT_EQ(added[0], u"<Target>/q</Target>");
}

TEST_F(WithState, EachObjectCachesItsOwnMatrixSize) {
  auto first = qm::MakeComObject<CEFSDataAccessor>(source);
  auto second = qm::MakeComObject<CEFSDataAccessor>(source);
  VARIANT r;
  VariantInit(&r);
  // No feature-space data before the state's Init.
  EXPECT_EQ(Call(first.get(), "GetRawMatrixMapName", {}, &r), E_UNEXPECTED);
  EXPECT_EQ(Long(first.get(), "GetDimension"), 0);
  {
    qm::registry::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration",
                         KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("Database", "Database=Accessor"), ERROR_SUCCESS);
  }
  ASSERT_EQ(state->Init(), S_OK);
  CFSData& fs = *state->FSData();
  // The dimension matches the three values of v and is set before the first vector goes in.
  fs.SetDimension(3);
  const double v[3] = {1, 2, 3};
  ASSERT_TRUE(fs.AddVector(v, 0, 7));
  // This call also takes the size into the object's cache: one vector of dimension 3 at this
  // point.
  ASSERT_EQ(Call(first.get(), "GetRawMatrixMapName", {}, &r), S_OK);
  ASSERT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(qm::BstrToUtf8(r.bstrVal), kFSBlockName);
  // Frees the returned string before r is used for another result.
  VariantClear(&r);
  // Added after the first object cached its size, so the two objects can be told apart: the first
  // stays at 1, while the second answers 0 until its own GetRawMatrixMapName call and 2
  // afterwards.
  ASSERT_TRUE(fs.AddVector(v, 1, 8));
  EXPECT_EQ(Long(first.get(), "GetVectorCount"), 1);  // cached by its own call
  EXPECT_EQ(Long(first.get(), "GetDimension"), 3);
  EXPECT_EQ(Long(second.get(), "GetVectorCount"), 0);
  ASSERT_EQ(Call(second.get(), "GetRawMatrixMapName", {}, &r), S_OK);
  VariantClear(&r);
  EXPECT_EQ(Long(second.get(), "GetVectorCount"), 2);
  EXPECT_EQ(Long(first.get(), "GetVectorCount"), 1);
  EXPECT_EQ(Long(first.get(), "IsRunning"), 1);  // the crawler slot says it runs
}

// Creates an object through the class factory and checks by one late DISPID that it is the
// accessor; the reference received is released by the test.
TEST_F(WithState, ClassFactoryMakesObjects) {
  CComPtr<IClassFactory> factory = MakeEFSDataAccessorFactory(source);
  IEFSDataAccessor* raw = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IEFSDataAccessor, reinterpret_cast<void**>(&raw)), S_OK);
  EXPECT_EQ(IdOf(raw, "NotifyRemoteIISImport"), 15);
  raw->Release();
  // Any non-null outer object means aggregation is requested, so the factory itself serves as one.
  IUnknown* outer = factory.get();
  EXPECT_EQ(factory->CreateInstance(outer, IID_IEFSDataAccessor, reinterpret_cast<void**>(&raw)),
            CLASS_E_NOAGGREGATION);
}

}  // namespace
