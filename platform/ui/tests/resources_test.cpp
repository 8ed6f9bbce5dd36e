/*
 * Exercises string tables, icon and bitmap handles, module-drawn pictures, HTML page dialogs and
 * the pickers through their public calls. The registries outlive a single call, so the string and
 * page tests undo their registrations at the end; a leftover table could answer a search in
 * another test that names no module. Tests that run dialogs or pickers first make a
 * UiTestEnvironment, then queue scripted clicks or answers, and only then make the call that
 * consumes them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/html_pages.h"
#include "platform/ui/pickers.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/scripted_host.h"

namespace qm::ui {
namespace {

using testing::UiTestEnvironment;

// Ids may repeat across tables. A lookup without a module takes 166 from Console because that
// table was registered first, while a lookup that names a module searches that table alone.
TEST(StringTables, FirstModuleWithTheIdWins) {
  RegisterStringTable("Console", {{166, "%1 from %2"}, {184, "%1% of %2 Completed"}});
  RegisterStringTable("Helpers", {{166, "other"}, {500, "only here"}});
  EXPECT_EQ(LoadStringText(166), "%1 from %2");
  EXPECT_EQ(LoadStringText(500), "only here");
  EXPECT_EQ(LoadStringText("helpers", 166), "other");
  EXPECT_EQ(LoadStringText("Console", 500), std::nullopt);
  EXPECT_EQ(LoadStringText(12345), std::nullopt);
  char buffer[8];
  // Eight bytes hold seven characters and the terminator, so "%1 from %2" is cut to "%1 from" and
  // the result, 7, does not count the terminator.
  EXPECT_EQ(LoadString(nullptr, 166, buffer, sizeof buffer), 7);
  EXPECT_STREQ(buffer, "%1 from");
  // A miss still writes an empty string, so text from the call before does not linger in the
  // buffer.
  EXPECT_EQ(LoadString("Nowhere", 166, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  // Replacing a table keeps its place in the order.
  RegisterStringTable("console", {{500, "replaced"}});
  // The replacement drops the old contents whole. Console now has only 500, so 166 falls through
  // to Helpers.
  EXPECT_EQ(LoadStringText(500), "replaced");
  EXPECT_EQ(LoadStringText(166), "other");
  UnregisterStringTable("Console");
  UnregisterStringTable("Helpers");
  EXPECT_EQ(LoadStringText(500), std::nullopt);
}

// A percent sign with no usable argument number after it is kept as it is. In "%%1" the first sign
// is therefore literal and the second starts the placeholder, which gives "%a".
TEST(StringTables, PositionalFormatting) {
  struct Case {
    const char* pattern;
    std::vector<std::string> args;
    const char* want;
  };
  const Case cases[] = {
      {"%1 from %2", {"a.log", "srv"}, "a.log from srv"},
      {"%2 before %1", {"x", "y"}, "y before x"},
      {"%1% of %2 Completed", {"40", "f.zip"}, "40% of f.zip Completed"},
      {"%1 and %3", {"a", "b"}, "a and %3"},  // no third argument
      {"100%", {}, "100%"},
      {"%%1", {"a"}, "%a"},
      {"%0 stays", {"a"}, "%0 stays"},
      {"%1%1", {"ab"}, "abab"},
      {"%1", {"%2"}, "%2"},  // arguments are not formatted again
  };
  // The pattern goes into the failure message so that a failing row can be told from the others.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatString(c.pattern, c.args), c.want) << c.pattern;
  }
  RegisterStringTable("Fmt", {{1, "Error:%1"}});
  EXPECT_EQ(FormatStringResource(1, {"5"}), "Error:5");
  EXPECT_EQ(FormatStringResource(2, {"5"}), std::nullopt);
  UnregisterStringTable("Fmt");
}

// Loading the same resource twice gives the same handle, so handles can be compared for identity.
// A null or unknown handle maps to nullopt.
TEST(Resources, IconHandlesNameTheirResource) {
  HICON a = LoadIcon("rmapp", 128);
  EXPECT_EQ(LoadIcon("RMAPP", 128), a);
  EXPECT_NE(LoadIcon("rmapp", 129), a);
  EXPECT_EQ(IconResource(a), (ResourceName{"rmapp", 128, ""}));
  EXPECT_EQ(IconResource(nullptr), std::nullopt);
  EXPECT_EQ(IconResource(reinterpret_cast<HICON>(999999)), std::nullopt);
  HBITMAP b = LoadBitmap("console", 7);
  EXPECT_EQ(BitmapResource(b), (ResourceName{"console", 7, ""}));
  // By name, without regard to case.
  HBITMAP named = LoadBitmap("console", "Classify_Button.gif");
  EXPECT_EQ(LoadBitmap("Console", "classify_button.GIF"), named);
  EXPECT_NE(named, b);
  // A bitmap loaded by name reports number 0 and the name in lower case; one loaded by number
  // reports an empty name.
  EXPECT_EQ(BitmapResource(named), (ResourceName{"console", 0, "classify_button.gif"}));
}

// The local static is built on first use and shared by every DetailsPage. Its id, 77, is also the
// key under which the host script below is registered.
const DialogTemplate& DetailsTemplate() {
  static const DialogTemplate tmpl{77, "Event Details and Management", 200, 200,
                                   {{IDOK, ControlKind::PushButton, "Add", BS_DEFPUSHBUTTON, 8, 8, 50, 14}}};
  return tmpl;
}

// The registered factory makes the page and the test never holds the object, so OnInitDialog
// copies what it sees into static members that can be read once the dialog is gone.
class DetailsPage : public HtmlPageDialog {
 public:
  DetailsPage() : HtmlPageDialog(DetailsTemplate()) {}
  static inline std::string seenArgument;
  static inline HtmlDialogFeatures seenFeatures;

 protected:
  BOOL OnInitDialog() override {
    seenArgument = Argument();
    seenFeatures = Features();
    return TRUE;
  }
  void OnOK() override {
    // This text becomes the value ShowHtmlPage hands back, so it has to be set before the dialog
    // ends.
    SetReturnValue("SuccessAdded");
    EndDialog(IDOK);
  }
};

// Pictures a module draws itself: by number or file name, any case; the
// first module that has one answers when none is named.
TEST(Resources, DrawnPicturesByModuleAndName) {
  // An image is its width, its height and then width times height pixels with alpha in the top
  // byte, so the 2 by 1 red picture carries two.
  const ImagePixels red{2, 1, {0xFFFF0000u, 0xFFFF0000u}};
  const ImagePixels blue{1, 1, {0xFF0000FFu}};
  EXPECT_TRUE(RegisterImage("DrawA", "601", red));
  EXPECT_TRUE(RegisterImage("DrawB", "601", blue));
  EXPECT_TRUE(RegisterImage("DrawB", "Warn.gif", blue));
  EXPECT_FALSE(RegisterImage("DrawB", "602", ImagePixels{2, 2, {0u}}));  // fewer pixels than its size
  EXPECT_EQ(FindImage("drawb", "601")->argb, blue.argb);
  EXPECT_EQ(FindImage("", "601")->argb, red.argb);
  EXPECT_EQ(FindImage("", "WARN.GIF")->width, 1);
  EXPECT_FALSE(FindImage("DrawA", "warn.gif"));
  // The refused 602 was not stored, not even in part.
  EXPECT_FALSE(FindImage("", "602"));
  EXPECT_TRUE(RegisterImage("DrawA", "601", blue));  // replaces
  EXPECT_EQ(FindImage("", "601")->argb, blue.argb);
}

TEST(HtmlPages, RegisteredByAddressAndRunModally) {
  UiTestEnvironment ui;
  EXPECT_TRUE(RegisterHtmlPage("res://QVXFSHelpers.dll/EVENTDETAILS.HTM",
                               [] { return std::make_unique<DetailsPage>(); }));
  // Directory, file extension and letter case do not count in an address, so a page registered
  // under one spelling is found under another.
  EXPECT_TRUE(IsHtmlPageRegistered("res:///opt/quillmarch/QVXFSHelpers.so/eventdetails.htm"));
  EXPECT_FALSE(IsHtmlPageRegistered("res://QVXFSHelpers/OTHER.HTM"));
  EXPECT_EQ(NormalizeHtmlPageAddress("http://x/y"), std::nullopt);
  EXPECT_EQ(NormalizeHtmlPageAddress("res://nopage"), std::nullopt);
  EXPECT_FALSE(RegisterHtmlPage("file:///etc/passwd", [] { return std::make_unique<DetailsPage>(); }));

  // Queued before ShowHtmlPage because that call runs the dialog to its end. The click leads to
  // OnOK, which closes it.
  ui.host.Script(77, [](Dialog& d) { d.Item<Button>(IDOK)->UserClick(); });
  std::string value = "untouched";
  EXPECT_EQ(ShowHtmlPage(nullptr, "res://qvxfshelpers/EventDetails.htm", "<params><id>7</id></params>",
                         "status:no;help=no;dialogWidth:400px;dialogHeight:630px", &value),
            S_OK);
  EXPECT_EQ(value, "SuccessAdded");
  EXPECT_EQ(DetailsPage::seenArgument, "<params><id>7</id></params>");
  // Both ":" and "=" separate a name from its value, and the unit is dropped: "dialogWidth:400px"
  // gives 400.
  EXPECT_EQ(DetailsPage::seenFeatures.width, 400);
  EXPECT_EQ(DetailsPage::seenFeatures.height, 630);
  EXPECT_EQ(DetailsPage::seenFeatures.items.at("help"), "no");

  // Closed without OK: an empty return value.
  EXPECT_EQ(ShowHtmlPage(nullptr, "res://qvxfshelpers/EventDetails.htm", "", "", &value), S_OK);
  EXPECT_EQ(value, "");
  EXPECT_EQ(ShowHtmlPage(nullptr, "res://qvxfshelpers/MISSING.HTM", "", "", &value),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(ShowHtmlPage(nullptr, "not an address", "", "", &value), E_INVALIDARG);
  // 0x999 lies below the range from which window handles are given out, so it names no window and
  // cannot be the owner.
  EXPECT_EQ(ShowHtmlPage(reinterpret_cast<HWND>(0x999), "res://qvxfshelpers/EventDetails.htm", "", "", &value),
            E_FAIL);
  UnregisterHtmlPage("res://QVXFSHelpers/EVENTDETAILS.HTM");
  EXPECT_FALSE(IsHtmlPageRegistered("res://QVXFSHelpers/EVENTDETAILS.HTM"));
}

TEST(HtmlPages, FeatureStrings) {
  // Blanks, letter case and units are ignored, so " dialogWidth = 12em " gives 12. Of the five
  // pieces between the semicolons only two become items.
  HtmlDialogFeatures f = HtmlDialogFeatures::Parse(" dialogWidth = 12em ; DIALOGHEIGHT:abc;;=x;resizable");
  EXPECT_EQ(f.width, 12);
  EXPECT_EQ(f.height, std::nullopt);
  EXPECT_EQ(f.items.size(), 2u);
  // A number too large to hold leaves the width unset instead of wrapping round.
  EXPECT_EQ(HtmlDialogFeatures::Parse("dialogWidth:99999999999999px").width, std::nullopt);
}

TEST(Pickers, FileDialogRules) {
  UiTestEnvironment ui;
  auto& p = ui.pickers;
  // Captions and patterns alternate between the bars; a caption with no pattern after it gives no
  // filter.
  EXPECT_EQ(ParseFileFilters("Log Files (*.log)|*.log|All Files (*.*)|*.*||"),
            (std::vector<FileFilter>{{"Log Files (*.log)", "*.log"}, {"All Files (*.*)", "*.*"}}));
  EXPECT_EQ(ParseFileFilters("Dangling|"), std::vector<FileFilter>{});

  FileDialogRequest save;
  save.save = true;
  save.defaultExt = "xml";
  save.flags = OFN_OVERWRITEPROMPT;
  // The name gets the default extension; an existing file is confirmed, No asks again.
  p.existingFiles = {"/tmp/rules.xml"};
  // "/tmp/rules" becomes "/tmp/rules.xml", which exists, so a question is asked. The scripted No
  // brings the dialog back, and the second answer names a new file and passes without a question:
  // one message box, two file requests.
  p.fileAnswers = {FileDialogResult{"/tmp/rules", 1}, FileDialogResult{"/tmp/new.txt", 2}};
  p.messageBoxAnswers = {IDNO};
  auto chosen = RunFileDialog(save);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->path, "/tmp/new.txt");
  EXPECT_EQ(chosen->filterIndex, 2);
  ASSERT_EQ(p.messageBoxes.size(), 1u);
  EXPECT_EQ(p.messageBoxes[0].type & MB_TYPEMASK, MB_YESNO);
  ASSERT_EQ(p.fileRequests.size(), 2u);
  EXPECT_EQ(p.fileRequests[0].title, "Save As");  // a dialog without a title says what it does

  p.fileAnswers = {FileDialogResult{"/tmp/rules", 1}};
  p.messageBoxAnswers = {IDYES};
  EXPECT_EQ(RunFileDialog(save)->path, "/tmp/rules.xml");

  FileDialogRequest open;
  open.flags = OFN_FILEMUSTEXIST;
  p.messageBoxes.clear();
  // The name is not in existingFiles, and the nullopt after it plays the user's cancel.
  p.fileAnswers = {FileDialogResult{"/tmp/missing.log", 1}, std::nullopt};
  EXPECT_EQ(RunFileDialog(open), std::nullopt);  // reported, asked again, cancelled
  EXPECT_EQ(p.messageBoxes.size(), 1u);
  EXPECT_EQ(p.fileRequests.back().title, "Open");
  open.title = "Import Settings";
  p.fileAnswers = {std::nullopt};
  RunFileDialog(open);
  EXPECT_EQ(p.fileRequests.back().title, "Import Settings");

  p.computerAnswers = {std::string("web01")};
  EXPECT_EQ(RunComputerPicker({}), "web01");
  // No folder answer was queued, which counts as a cancel.
  EXPECT_EQ(RunFolderPicker({}), std::nullopt);
  CredentialsRequest proxy;
  proxy.proxy = true;
  proxy.server = "proxy:3128";
  p.credentialAnswers = {Credentials{"u", "secret"}};
  EXPECT_EQ(RunCredentialsPrompt(proxy)->password, "secret");
  EXPECT_TRUE(p.credentialRequests.at(0).proxy);

  p.messageBoxes.clear();
  // With no answer queued a box gives the most cautious reply its buttons allow: IDCANCEL where
  // there is a Cancel button, IDNO for plain Yes and No.
  EXPECT_EQ(MessageBox(nullptr, "Gone", "Caption", MB_YESNOCANCEL | MB_TASKMODAL), IDCANCEL);
  EXPECT_TRUE(p.messageBoxes.at(0).taskModal());
  EXPECT_EQ(MessageBox(nullptr, "Gone", "Caption", MB_YESNO), IDNO);
}

}  // namespace
}  // namespace qm::ui
