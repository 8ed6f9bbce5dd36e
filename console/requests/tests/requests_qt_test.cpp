// The rule-map sheets through the Qt view: offscreen they open, show their
// controls and apply; under Xvfb the HTTP-method page is pictured into the
// build folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "console/requests/OperationPages.h"
#include "console/requests/RuleMapPages.h"
#include "console/requests/RuleMapTemplates.h"
#include "platform/mmc/mmc.h"
#include "platform/testing/qt_application.h"
#include "platform/testing/xvfb.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/qt/qt_dialog_host.h"
#include "platform/ui/qt/qt_message_loop.h"


namespace {

using namespace RequestElemMap;

// Drives the rule-map sheets through real Qt widgets with no service behind them. An in-memory map
// takes the place of the service's map and counts the writes it gets, while a small helper opens
// the sheet, finds widgets by control id and waits until OK has closed the window. A test adds its
// pages before opening, acts with mouse clicks, then reads the map and the values sent through the
// notify handle. The picture test does its work only when an environment variable names an output
// file; the last test starts it that way in a second process and examines the PNG.
class KeptMap : public CRequestElemMap {
 public:
  KeptMap() {
    rawname = "Operation";
    kind = "HTTP Methods";
    description = "The HTTP methods a client may send";
    map = "Operation";
    for (const char* name : {"GET", "HEAD", "POST", "OPTIONS", "PUT", "DELETE", "TRACE", "PROPFIND",
                             "PROPPATCH", "MKCOL", "COPY", "MOVE", "LOCK", "UNLOCK", "SEARCH"}) {
      STokenRule rule;
      rule.appears = name;
      const std::string n = name;
      // GET, HEAD and POST start at "1", the weight an allowed method has, and the rest at "255",
      // so PROPFIND starts blocked and the OWA box opens unchecked.
      rule.weight = n == "GET" || n == "HEAD" || n == "POST" ? "1" : "255";
      rule.notify = "yes";
      rule.auto_block_ip = n == "TRACE" ? "yes" : "no";
      rule.release_hours = "0";
      items.push_back(rule);
    }
  }
  // Takes over just the items and the description and reports success, so OK can close the sheet;
  // the counter tells one write from two.
  long ChangeItem(const SMap* edited) override {
    ++writes;
    items = edited->items;
    description = edited->description;
    return S_OK;
  }
  MapClass GetMapClass() const override { return MapClass::Operation; }
  int writes = 0;
};

struct QtSheet {
  // The loop and the host come before the sheet because members are destroyed in reverse order:
  // the sheet goes while both still exist.
  qm::ui::qt::QtMessageLoop loop;
  qm::ui::qt::QtDialogHost host;
  std::vector<LPARAM> params;
  // The callback captures this, so the struct has to stay where it was built.
  LONG_PTR handle = qm::mmc::CreateNotifyHandle([this](LPARAM p) { params.push_back(p); });
  std::unique_ptr<qm::ui::PropertySheet> sheet = std::make_unique<qm::ui::PropertySheet>("");
  bool closed = false;
  QWidget* frame = nullptr;

  QtSheet() { qm::testing::TestApplication(); }
  // Add the pages before this call. It returns false when the host has no widget for the window,
  // so a test stops before it uses a null frame.
  bool Open() {
    sheet->SetClosedHandler([this](qm::ui::PropertySheet&) { closed = true; });
    if (!sheet->Create()) return false;
    frame = host.WidgetOf(sheet->hwnd());
    return frame != nullptr;
  }
  template <class W>
  W* Control(int id) {
    // The lookup goes by object name, "control" plus the number (id 12 gives "control12"), and by
    // widget type; a miss on either gives null.
    return frame->findChild<W*>(QStringLiteral("control%1").arg(id));
  }
  void PressOk() {
    // A QPointer turns null when its widget is destroyed, so the wait covers both the closed
    // handler and the deletion of the window, which can come in a later turn of the event loop.
    QPointer<QWidget> gone = frame;
    QTest::mouseClick(frame->findChild<QPushButton*>(QStringLiteral("ok")), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed && gone.isNull(); }, 5000));
  }
};

TEST(RequestsQt, MethodSheetOpensAndTellsTheOWAChoice) {
  QtSheet s;
  auto map = std::make_shared<KeptMap>();
  s.sheet->AddPage(std::make_unique<CIDSRequestMapPage>(s.handle, map, true, "", false));
  ASSERT_TRUE(s.Open());
  EXPECT_EQ(s.frame->windowTitle(), QStringLiteral("Rules Properties"));
  auto* owa = s.Control<QCheckBox>(IDC_METHOD_OWA);
  ASSERT_NE(owa, nullptr);
  EXPECT_EQ(owa->text(), QStringLiteral("Allow Outlook Web Access Operations"));
  EXPECT_FALSE(owa->isChecked());
  auto* change = s.Control<QPushButton>(IDC_METHOD_CHANGE);
  ASSERT_NE(change, nullptr);
  EXPECT_FALSE(change->isEnabled());
  // The click lands 6 pixels from the left edge at mid-height, on the check mark; the centre of a
  // wide box can lie outside its active area.
  QTest::mouseClick(owa, Qt::LeftButton, {}, QPoint(6, owa->height() / 2));
  EXPECT_TRUE(owa->isChecked());
  s.PressOk();
  EXPECT_EQ(map->writes, 1);
  // The value 1 reports that the OWA methods were switched on.
  EXPECT_EQ(s.params, (std::vector<LPARAM>{1}));
  // Items count from 0 in the order of the constructor's list, so index 7 is the eighth name; it
  // started at "255".
  EXPECT_EQ(map->items[7].weight, "1");  // PROPFIND
}

TEST(RequestsQt, AdministratorSheetOpensWithGeneralAndDeny) {
  QtSheet s;
  auto map = std::make_shared<KeptMap>();
  s.sheet->AddPage(std::make_unique<CIDSItemGenericMapPage>(map, s.handle, true, "General", true));
  s.sheet->AddPage(std::make_unique<CIDSRequestMapPage>(s.handle, map, false, "Deny", true));
  ASSERT_TRUE(s.Open());
  auto* tabs = s.frame->findChild<QTabBar*>(QStringLiteral("tabs"));
  ASSERT_NE(tabs, nullptr);
  ASSERT_EQ(tabs->count(), 2);
  EXPECT_EQ(tabs->tabText(0), QStringLiteral("General"));
  EXPECT_EQ(tabs->tabText(1), QStringLiteral("Deny"));
  QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
  ASSERT_EQ(s.sheet->GetActiveIndex(), 1);
  QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(0).center());
  s.PressOk();
  // Both pages share one map, yet OK on the general page gives one write and one value, 0: the
  // Deny page was visited but not changed.
  EXPECT_EQ(map->writes, 1);
  EXPECT_EQ(s.params, (std::vector<LPARAM>{0}));
}

// Run under Xvfb by the test below: shows the normal-mode HTTP-method page
// and saves its picture where QM_REQUESTS_PICTURE says.
TEST(RequestsQt, MethodPagePicture) {
  const char* out = std::getenv("QM_REQUESTS_PICTURE");
  if (!out) GTEST_SKIP() << "run by MethodPagePictureUnderXvfb";
  QtSheet s;
  auto map = std::make_shared<KeptMap>();
  s.sheet->AddPage(std::make_unique<CIDSRequestMapPage>(s.handle, map, true, "", false));
  ASSERT_TRUE(s.Open());
  // Exposure only says that the window is on screen; the further 200 ms leave time for painting
  // before the grab.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(s.frame));
  QTest::qWait(200);
  const QImage picture = s.frame->grab().toImage();
  ASSERT_TRUE(picture.save(QString::fromUtf8(out), "PNG"));
  s.sheet.reset();
}

TEST(RequestsQt, MethodPagePictureUnderXvfb) {
  if (!qm::testing::HaveXvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  // A picture left by an earlier run is removed first, otherwise it could pass for the new one.
  const std::string png = std::string(QM_REQUESTS_PICTURE_DIR) + "/requests-methods.png";
  ::unlink(png.c_str());
  // A skipped test also ends with exit code 0, so the variable has to be passed, and the picture
  // itself is checked afterwards.
  ASSERT_EQ(qm::testing::RunUnderXvfb("RequestsQt.MethodPagePicture", {"QM_REQUESTS_PICTURE=" + png}), 0);
  QImage picture(QString::fromStdString(png));
  ASSERT_FALSE(picture.isNull());
  std::set<QRgb> colours;
  // Reading each fifth pixel both ways keeps this quick: 400 by 300 pixels take 80 * 60 = 4800
  // reads instead of 120000.
  for (int y = 0; y < picture.height(); y += 5)
    for (int x = 0; x < picture.width(); x += 5) colours.insert(picture.pixel(x, y));
  EXPECT_GT(colours.size(), 3u);  // not blank
}

}  // namespace
