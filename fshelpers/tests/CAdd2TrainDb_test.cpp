// The add-to-training flows against a fake Vettor.EFSDataAccessor class
// registered in this process, with a scripted retrain dialog.
#include "fshelpers/CAdd2TrainDb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fshelpers/CRetrainDialog.h"
#include "platform/base/text.h"
#include "platform/com/bstr.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/variant.h"

namespace {

// {8D1E5C2A-6B47-4F0E-9A3D-2C5B7E1F4A90}: the fake's class id.
constexpr CLSID kFakeClsid = {0x8D1E5C2A, 0x6B47, 0x4F0E, {0x9A, 0x3D, 0x2C, 0x5B, 0x7E, 0x1F, 0x4A, 0x90}};

// One recorded call. The flag's variant type is kept beside its value, so a test can tell a real
// VT_BOOL from another type whose bits read the same.
struct Call {
  std::string event;
  VARTYPE flagType;
  VARIANT_BOOL flag;
};
// Global because activation creates the fake through the class factory and the tests never hold a
// pointer to it. SetUp empties it before each test.
std::vector<Call> g_calls;

// Answers "Add2TrainDb" (DISPID 8) and records its arguments.
class FakeAccessor final : public qm::ComObject<IDispatch> {
 public:
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // Only the first name is looked up, and without regard to case. The id given here must stay the
  // one that Invoke accepts.
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
    if (!qm::EqualsNoCase(qm::Utf16ToUtf8(names[0]), "Add2TrainDb")) return DISP_E_UNKNOWNNAME;
    ids[0] = 8;
    return S_OK;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                 UINT*) override {
    // Anything but a plain method call with exactly two arguments fails and records nothing, so a
    // wrongly built call shows up both in the HRESULT and in an empty g_calls.
    if (id != 8 || flags != DISPATCH_METHOD || params->cArgs != 2) return DISP_E_MEMBERNOTFOUND;
    // DISPPARAMS holds arguments last to first: rgvarg[1] is the first argument, the event text,
    // and rgvarg[0] the second, the retrain flag.
    g_calls.push_back({qm::BstrToUtf8(params->rgvarg[1].bstrVal), params->rgvarg[0].vt,
                       params->rgvarg[0].boolVal});
    return S_OK;
  }
};

class FakeFactory final : public qm::ComObject<IClassFactory> {
 public:
  // Each activation gets a new object. QueryInterface takes the caller's reference before the
  // local pointer lets go of its own, so the object lives on only if the interface was found.
  HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    CComPtr<IDispatch> object = qm::MakeComObject<FakeAccessor>();
    return object->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

// Answers the dialog as told and records the message boxes.
class ScriptedUi final : public fshelpers::RetrainUi {
 public:
  ScriptedUi(int answer, bool clearBox) : m_answer(answer), m_clearBox(clearBox) {}
  // The caption and the tick are read before anything is changed, so they show how the dialog
  // opens. The box is cleared before the button is pressed, as a user would do it, so that the
  // answer is given with the box in its final state.
  int RunModal(fshelpers::CRetrainDialog& dialog) override {
    caption = dialog.Caption();
    boxTickedAtStart = dialog.IsChecked(fshelpers::kRetrainCheckBox);
    if (m_clearBox) dialog.SetChecked(fshelpers::kRetrainCheckBox, false);
    dialog.OnCommand(m_answer);
    return dialog.EndCode();
  }
  void MessageBox(const std::string& text, const std::string& title, UINT icon) override {
    // Joining text, title and icon lets one string comparison check the whole message box.
    boxes.push_back(text + "|" + title + "|" + std::to_string(icon));
  }
  std::string caption;
  bool boxTickedAtStart = false;
  std::vector<std::string> boxes;

 private:
  int m_answer;
  bool m_clearBox;
};

// The fake's registration under the service class's ProgID.
qm::com::RegistrationScript FakeScript() {
  qm::com::ClassScriptInfo info;
  info.clsid = kFakeClsid;
  info.progId = "Vettor.EFSDataAccessor";
  info.description = "EFSDataAccessor Class";
  // The activation is not meant to start this program: it is served by the class object that SetUp
  // registers in this process.
  info.localServer32 = "/nonexistent/RMsvc";
  return qm::com::ClassScript(info);
}

class Add2TrainDbFlow : public ::testing::Test {
 protected:
  // Two registrations are needed: the script leads from the ProgID to the class id, and the class
  // object leads from the class id to the fake's factory. REGCLS_MULTIPLEUSE keeps the factory
  // usable after the first activation.
  void SetUp() override {
    g_calls.clear();
    ASSERT_EQ(qm::com::RegisterScript(FakeScript()), S_OK);
    ASSERT_EQ(CoRegisterClassObject(kFakeClsid, CComPtr<IClassFactory>(qm::MakeComObject<FakeFactory>()),
                                    CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &m_cookie),
              S_OK);
  }
  // The scripted dialogs are locals of the test bodies and are bound by address, so the binding
  // must be dropped here, before another test could reach a destroyed object.
  void TearDown() override {
    CoRevokeClassObject(m_cookie);
    fshelpers::BindRetrainUi(nullptr);
    fshelpers::BindRemoteActivator(nullptr);
  }
  DWORD m_cookie = 0;
};

// Compares the raw number and not its truth, because 1 and VARIANT_TRUE (-1) both count as true
// and the tests must tell them apart.
void ExpectBool(const VARIANT& v, short value) {
  EXPECT_EQ(v.vt, VT_BOOL);
  EXPECT_EQ(v.boolVal, value);
}

// Yes/No, with the box as left or cleared -> what ConfirmAdd answers and
// what Add2TrainDb then sends.
TEST_F(Add2TrainDbFlow, ConfirmThenAdd) {
  struct Case {
    int answer;
    bool clearBox;
    short confirmed;
    VARIANT_BOOL sent;
  };
  // OK with the box cleared confirms but sends VARIANT_FALSE; OK with the box left ticked sends
  // VARIANT_TRUE. For Cancel the last value is not compared, since the loop goes on before any
  // add.
  const Case cases[] = {{fshelpers::kIdOk, true, 1, VARIANT_FALSE},
                        {fshelpers::kIdOk, false, 1, VARIANT_TRUE},
                        {fshelpers::kIdCancel, false, 0, VARIANT_FALSE}};
  for (const Case& c : cases) {
    // Emptied on each pass, so that the count of one below holds for this case alone.
    g_calls.clear();
    ScriptedUi ui(c.answer, c.clearBox);
    fshelpers::BindRetrainUi(&ui);
    CComPtr<CAdd2TrainDb> adder = qm::MakeComObject<CAdd2TrainDb>();
    _variant_t confirmed;
    ASSERT_EQ(adder->ConfirmAdd(&confirmed), S_OK);
    ExpectBool(confirmed, c.confirmed);
    EXPECT_EQ(ui.caption, "Quillmarch NX");
    EXPECT_TRUE(ui.boxTickedAtStart);
    if (!c.confirmed) {
      // The box was still ticked when Cancel was pressed, so this shows that a cancelled dialog
      // leaves no retrain choice behind.
      EXPECT_FALSE(adder->RetrainFlag());
      continue;  // the page stops here
    }
    _variant_t added;
    // This must be the same object that ran ConfirmAdd: the flag sent here is not an argument but
    // the choice kept from the dialog.
    ASSERT_EQ(adder->Add2TrainDb(_bstr_t(""), _bstr_t("<IntrusionEvent/>"), &added), S_OK);
    ExpectBool(added, 1);  // 1, not VARIANT_TRUE
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].event, "<IntrusionEvent/>");
    EXPECT_EQ(g_calls[0].flagType, VT_BOOL);
    EXPECT_EQ(g_calls[0].flag, c.sent);
  }
}

// Each failure has its own code, which must come back unchanged. The result variant is written
// even when the call fails, so a caller that looks only at the result sees 0.
TEST_F(Add2TrainDbFlow, ActivationFailureIsReturnedWithResultZero) {
  CComPtr<CAdd2TrainDb> adder = qm::MakeComObject<CAdd2TrainDb>();
  _variant_t added;
  // Another computer that cannot be reached.
  EXPECT_EQ(adder->Add2TrainDb(_bstr_t("FARAWAY"), _bstr_t("e"), &added),
            RPC_S_SERVER_UNAVAILABLE_HR);
  ExpectBool(added, 0);
  // With one, it is asked for that computer.
  static std::string s_asked;
  // The activator captures nothing, which is why the computer name goes out through a static. Its
  // E_ACCESSDENIED differs from the code above, which proves that the answer came from this
  // function.
  fshelpers::BindRemoteActivator([](REFCLSID, const std::string& computer, REFIID, void**) {
    s_asked = computer;
    return E_ACCESSDENIED;
  });
  EXPECT_EQ(adder->Add2TrainDb(_bstr_t("FARAWAY"), _bstr_t("e"), &added), E_ACCESSDENIED);
  EXPECT_EQ(s_asked, "FARAWAY");
  // The ProgID unknown here.
  ASSERT_EQ(qm::com::UnregisterScript(FakeScript()), S_OK);
  // The class object from SetUp is still registered here; only the step from the ProgID to the
  // class id fails.
  EXPECT_EQ(adder->Add2TrainDb(_bstr_t(""), _bstr_t("e"), &added), CO_E_CLASSSTRING);
  ExpectBool(added, 0);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(Add2TrainDbFlow, WithoutAUserInterfaceNothingIsConfirmed) {
  CComPtr<CAdd2TrainDb> adder = qm::MakeComObject<CAdd2TrainDb>();
  _variant_t confirmed;
  // A missing dialog is not an error: the call succeeds with 0, so callers must look at the result
  // and not only at the HRESULT.
  ASSERT_EQ(adder->ConfirmAdd(&confirmed), S_OK);
  ExpectBool(confirmed, 0);
  EXPECT_EQ(adder->SuccessAdded(), S_OK);  // logged only

  ScriptedUi ui(fshelpers::kIdOk, false);
  // The adder was made before this binding and still uses it, so the user interface is looked up
  // at each call and not kept from construction.
  fshelpers::BindRetrainUi(&ui);
  EXPECT_EQ(adder->SuccessAdded(), S_OK);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0], "Trusted event has been added to training database|Quillmarch NX|48");
}

TEST(RetrainDialog, TemplateAndMessages) {
  const auto& t = fshelpers::kRetrainDialogTemplate;
  EXPECT_EQ(t.id, 108);
  EXPECT_EQ(t.caption, "Ravelmoor");
  EXPECT_EQ(t.width, 248);
  EXPECT_EQ(t.height, 79);
  ASSERT_EQ(t.controls.size(), 5u);
  EXPECT_EQ(t.controls[2].text, "Retrain Metabase Now");

  // A new dialog starts unticked. OnInitDialog sets the tick and replaces the template's caption,
  // so it must run before the dialog is shown or read.
  fshelpers::CRetrainDialog dialog;
  EXPECT_FALSE(dialog.IsChecked(fshelpers::kRetrainCheckBox));
  EXPECT_TRUE(dialog.OnInitDialog());
  EXPECT_EQ(dialog.Caption(), "Quillmarch NX");
  EXPECT_TRUE(dialog.IsChecked(fshelpers::kRetrainCheckBox));
  dialog.OnCommand(7);  // not a command of the dialog
  // 0 means that the dialog has not ended; an unknown command leaves it open.
  EXPECT_EQ(dialog.EndCode(), 0);
  dialog.OnCancel();
  EXPECT_EQ(dialog.EndCode(), fshelpers::kIdCancel);
  EXPECT_FALSE(dialog.Answered());
  // False although the box is still ticked from OnInitDialog: the tick counts only together with
  // an OK.
  EXPECT_FALSE(dialog.RetrainNow());
}

TEST(IsThisComputer, NamesOfThisComputer) {
  // The comparison ignores case, and the loopback address and the single dot count as this
  // computer too.
  for (const char* name : {"", "localhost", "LOCALHOST", "127.0.0.1", "."})
    EXPECT_TRUE(fshelpers::IsThisComputer(name)) << name;
  EXPECT_FALSE(fshelpers::IsThisComputer("faraway.example"));
}

}  // namespace
