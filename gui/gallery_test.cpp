// The gallery: every dialog template and property page of the console, the
// tray and the helper server, opened through the Qt view on an X display,
// pictured into the build folder (gallery/<module>-<id>.png) and checked
// from the widgets' real geometry:
//   - every control inside its dialog or page;
//   - no two controls that show or take something overlapping (group boxes
//     excepted);
//   - closed drop-downs one line high;
//   - every label's, button's and group box's text fits in the font used;
//   - the dialog on the screen when its owner is a window without a size;
//   - a button that shows a picture shows it at its own size, not shrunk.
// Every control is drawn, also those the template hides until the program
// shows them (as the tray's "Classify Event as Trusted" button), as it looks
// when shown: a fault of a hidden control shows too.
// Offscreen the test starts itself again under xvfb-run, where fonts and
// window frames are those of a real display.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/CfgASPages.h"
#include "console/CfgASRange.h"
#include "console/CfgClassDialogs.h"
#include "console/EventDialog.h"
#include "console/HttpDownloadDlg.h"
#include "console/IDSItemDB.h"
#include "console/ImportIISLog.h"
#include "console/dialogs.h"
#include "console/eventpage/EventDetailsView.h"
#include "console/policy/PolicyTemplates.h"
#include "console/resources.h"
#include "console/requests/FrequencyDialog.h"
#include "console/requests/ParameterDialog.h"
#include "console/requests/ParameterPages.h"
#include "console/requests/RuleMapTemplates.h"
#include "console/requests/SignaturePages.h"
#include "console/services/ServiceTemplates.h"
#include "platform/testing/qt_application.h"
#include "platform/testing/xvfb.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/qt/qt_dialog_host.h"
#include "platform/ui/qt/qt_message_loop.h"
#include "tray/core/TrayDialogs.h"
#include "tray/tray_images.h"


namespace {

using qm::ui::ControlKind;
using qm::ui::ControlTemplate;
using qm::ui::DialogTemplate;
using namespace Helpers_CfgAs;
using namespace Helpers_CfgClass;
using namespace Policy;
using namespace RequestElemMap;
using namespace Services;

struct Entry {
  const char* module;
  const DialogTemplate* tmpl;
  bool page;
};

std::vector<Entry> Gallery() {
  static const DialogTemplate retrain = console::RetrainViewTemplate();
  std::vector<Entry> all = {
      {"console", &kNewComputerTemplate, false},
      {"console", &kAboutTemplate, false},
      {"console", &kImportIISLogTemplate, false},
      {"console", &kTrainingDurationTemplate, false},
      {"console", &kHttpDownloadTemplate, false},
      {"console", &kRetrainTemplate, false},
      {"console", &kEventDialogTemplate, false},
      {"console", ClassifierTemplate(IDD_ADD_CLASSIFIER), false},
      {"console", ClassifierTemplate(IDD_CLASSIFIER_PAGE), true},
      {"console", AddressSetTemplate(IDD_AS_RANGE_TRUSTED), false},
      {"console", AddressSetTemplate(IDD_AS_RANGE_BLOCKED), false},
      {"console", AddressSetTemplate(IDD_AS_RANGE_PREVBLOCKED), false},
      {"console", AddressSetTemplate(IDD_AS_FIND), false},
      {"console", AddressSetPageTemplate(IDD_AS_GENERAL), true},
      {"console", AddressSetPageTemplate(IDD_AS_ADDRESSES), true},
      {"console", &kServicePageTemplate, true},
      {"console", &kFirewallPageTemplate, true},
      {"console", &kEngineSettingsTemplate, false},
      {"console", &kDurationPageTemplate, true},
      {"console", &kCollectPageTemplate, true},
      {"console", &kNotifyPageTemplate, true},
      {"console", &kActionPageTemplate, true},
      {"console", &kEmailTemplate, false},
      {"console", &kPagerTemplate, false},
      {"console", &kNotifyFilterTemplate, false},
      {"console", &kNetSendTemplate, false},
      {"console", &kBASTemplate, false},
      {"console", &kParameterRuleTemplate, false},
      {"console", &kFrequencyRuleTemplate, false},
      {"console", &kRuleListPageTemplate, true},
      {"console", &kLengthPageTemplate, true},
      {"console", &kGeneralMapPageTemplate, true},
      {"console", &kRequestMapPageTemplate, true},
      {"console", &kMethodAdminTemplate, false},
      {"console", &kMethodNormalTemplate, false},
      {"console", &SignatureTemplate(IDD_SIGNATURE_ADMIN), false},
      {"console", &SignatureTemplate(IDD_SIGNATURE_DENY), false},
      {"console", &SignatureTemplate(IDD_SIGNATURE_ALLOW), false},
      {"fshelpers", &console::kEventDetailsTemplate, false},
      {"fshelpers", &retrain, false},
      {"tray", &tray::IISAdminTemplate(), false},
      {"tray", &tray::RecentAlertsTemplate(), false},
      {"tray", &tray::AttentionTemplate(), false},
      {"tray", &tray::LoginTemplate(), false},
      {"tray", &tray::ImportStatusTemplate(), false},
      {"tray", &tray::LogTemplate(), false},
      {"tray", &tray::AboutTemplate(), false},
  };
  return all;
}

std::string Name(const Entry& e) { return std::string(e.module) + "-" + std::to_string(e.tmpl->id); }

// Every control shown, the ones the template hides too; and the pictures a
// program gives its controls once the dialog is made.
void ShowAsUsed(const Entry& e, qm::ui::Dialog& dialog) {
  for (qm::ui::Window* control : dialog.children()) control->SetVisible(true);
  if (std::string(e.module) == "tray" && e.tmpl->id == tray::IDD_IISADMIN) tray::ShowTrustedPicture(dialog);
}

// Controls that show or take something: two of them never overlap.
bool Solid(ControlKind kind) { return kind != ControlKind::Group; }

bool IsInput(ControlKind kind) {
  return kind != ControlKind::Group && kind != ControlKind::Static && kind != ControlKind::Icon &&
         kind != ControlKind::Animation && kind != ControlKind::Progress;
}

// A caption as drawn: "&x" is x underlined, "&&" is "&".
QString Drawn(const std::string& caption) {
  QString out;
  const QString in = QString::fromStdString(caption);
  for (qsizetype i = 0; i < in.size(); ++i) {
    if (in[i] == QLatin1Char('&') && i + 1 < in.size()) ++i;
    out += in[i];
  }
  return out;
}

// What does not fit in one widget, or "".
std::string TextProblem(const ControlTemplate& c, QWidget* w) {
  const QString text = Drawn(c.text);
  if (text.trimmed().isEmpty()) return {};
  const QFontMetrics fm(w->font());
  const QStyle* style = w->style();
  if (auto* label = qobject_cast<QLabel*>(w)) {
    if (c.kind == ControlKind::Icon || !label->pixmap().isNull()) return {};
    const QRect need = fm.boundingRect(QRect(0, 0, w->width(), 100000), Qt::TextWordWrap, text);
    // A word wider than the label is cut, and lines beyond its height are lost.
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
      if (fm.horizontalAdvance(word) > w->width()) return "the word \"" + word.toStdString() + "\" is cut";
    }
    if (need.height() > w->height() + 1) {
      return "needs " + std::to_string(need.height()) + " px of height, has " + std::to_string(w->height());
    }
    return {};
  }
  int need = fm.horizontalAdvance(text);
  if (qobject_cast<QCheckBox*>(w)) {
    need += style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, w) +
            style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, w);
  } else if (qobject_cast<QRadioButton*>(w)) {
    need += style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, w) +
            style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, w);
  } else if (auto* push = qobject_cast<QPushButton*>(w)) {
    if (!push->icon().isNull()) return {};
    need += 2 * style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, w);
  } else if (qobject_cast<QGroupBox*>(w)) {
    need += 16;
  } else {
    return {};
  }
  if (need > w->width()) {
    return "needs " + std::to_string(need) + " px of width, has " + std::to_string(w->width());
  }
  if (!qobject_cast<QGroupBox*>(w) && fm.height() > w->height() + 2) {
    return "one line needs " + std::to_string(fm.height()) + " px of height, has " + std::to_string(w->height());
  }
  return {};
}

std::string Describe(const ControlTemplate& c) {
  return std::to_string(c.id) + " (" + qm::ui::ControlKindName(c.kind) + " \"" + c.text + "\")";
}

// The checks of one shown template; each problem is one failure.
void Check(const Entry& e, const qm::ui::Dialog& dialog, QWidget* area, QWidget* window) {
  const std::string name = Name(e);
  struct Shown {
    const ControlTemplate* c;
    QWidget* w;
  };
  // The widget of each control, by its handle (ids repeat).
  std::map<quintptr, QWidget*> widgets;
  for (QWidget* w : area->findChildren<QWidget*>()) {
    const QVariant hwnd = w->property("hwnd");
    if (hwnd.isValid()) widgets[hwnd.value<quintptr>()] = w;
  }
  std::vector<Shown> shown;
  ASSERT_EQ(dialog.children().size(), e.tmpl->controls.size()) << name;
  for (size_t i = 0; i < e.tmpl->controls.size(); ++i) {
    const ControlTemplate& c = e.tmpl->controls[i];
    QWidget* w = widgets[reinterpret_cast<quintptr>(dialog.children()[i]->hwnd())];
    EXPECT_NE(w, nullptr) << name << ": no widget for " << Describe(c);
    if (!w || !w->isVisible()) continue;
    shown.push_back({&c, w});
  }
  const QRect inside = area->rect();
  for (const Shown& s : shown) {
    const QRect g = s.w->geometry();
    EXPECT_TRUE(inside.contains(g)) << name << ": " << Describe(*s.c) << " at " << g.x() << "," << g.y() << " "
                                    << g.width() << "x" << g.height() << " leaves the " << inside.width() << "x"
                                    << inside.height() << " dialog";
    if (s.c->kind == ControlKind::ComboBox) {
      EXPECT_LT(g.height(), 2 * s.w->fontMetrics().height()) << name << ": " << Describe(*s.c) << " is "
                                                             << g.height() << " px high when closed";
    }
    const std::string problem = TextProblem(*s.c, s.w);
    EXPECT_EQ(problem, "") << name << ": the text of " << Describe(*s.c);
    if (auto* push = qobject_cast<QPushButton*>(s.w); push && !push->icon().isNull()) {
      const QSize drawn = push->icon().availableSizes().value(0);
      EXPECT_TRUE(drawn.isEmpty() ||
                  (push->iconSize().width() >= drawn.width() && push->iconSize().height() >= drawn.height()))
          << name << ": " << Describe(*s.c) << " shows its " << drawn.width() << "x" << drawn.height()
          << " picture at " << push->iconSize().width() << "x" << push->iconSize().height();
    }
  }
  for (size_t i = 0; i < shown.size(); ++i) {
    for (size_t j = i + 1; j < shown.size(); ++j) {
      const Shown& a = shown[i];
      const Shown& b = shown[j];
      if (!Solid(a.c->kind) || !Solid(b.c->kind)) continue;
      // Labels may touch labels; anything that takes input stands alone.
      if (!IsInput(a.c->kind) && !IsInput(b.c->kind)) continue;
      const QRect overlap = a.w->geometry().intersected(b.w->geometry());
      EXPECT_TRUE(overlap.isEmpty()) << name << ": " << Describe(*a.c) << " and " << Describe(*b.c) << " overlap by "
                                     << overlap.width() << "x" << overlap.height();
    }
  }
  const QScreen* screen = window->screen();
  ASSERT_NE(screen, nullptr);
  const QRect frame = window->frameGeometry();
  EXPECT_TRUE(screen->availableGeometry().contains(frame))
      << name << ": the window at " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
      << frame.height() << " leaves the screen";
}

// Shown on the X display by GalleryTest.EveryTemplateOnAnXDisplay.
TEST(GalleryTest, Pictures) {
  const char* dir = std::getenv("QM_GALLERY_PICTURES");
  if (!dir) GTEST_SKIP() << "run on an X display by EveryTemplateOnAnXDisplay";
  qm::testing::TestApplication();
  QDir().mkpath(QString::fromUtf8(dir));
  qm::ui::qt::QtMessageLoop loop;
  qm::ui::qt::QtDialogHost host;
  // The pictures the programs register at start.
  console::RegisterPictures();
  rmapp::RegisterTrayImages();
  // The console's frame window as the snap-ins see it: a window without a size.
  static const DialogTemplate kFrame{1, "", 0, 0, {}, WS_POPUP};
  qm::ui::Dialog owner(kFrame);
  ASSERT_TRUE(owner.Create());
  owner.SetRect(RECT{0, 0, 0, 0});

  for (const Entry& e : Gallery()) {
    ASSERT_NE(e.tmpl, nullptr);
    SCOPED_TRACE(Name(e));
    std::unique_ptr<qm::ui::Dialog> dialog;
    std::unique_ptr<qm::ui::PropertySheet> sheet;
    QWidget* window = nullptr;
    QWidget* area = nullptr;
    qm::ui::Dialog* shownDialog = nullptr;
    if (e.page) {
      sheet = std::make_unique<qm::ui::PropertySheet>(e.tmpl->caption, owner.hwnd());
      auto page = std::make_unique<qm::ui::PropertyPage>(*e.tmpl, e.tmpl->caption);
      qm::ui::PropertyPage* shownPage = page.get();
      sheet->AddPage(std::move(page));
      ASSERT_TRUE(sheet->Create());
      ShowAsUsed(e, *shownPage);
      window = host.WidgetOf(sheet->hwnd());
      area = host.WidgetOf(shownPage->hwnd());
      shownDialog = shownPage;
    } else {
      dialog = std::make_unique<qm::ui::Dialog>(*e.tmpl, owner.hwnd());
      ASSERT_TRUE(dialog->Create(owner.hwnd()));
      ShowAsUsed(e, *dialog);
      dialog->SetVisible(true);
      window = area = host.WidgetOf(dialog->hwnd());
      shownDialog = dialog.get();
      // The download dialog is pictured with its clip playing.
      if (auto* clip = dialog->Item<qm::ui::Animation>(IDC_DL_ANIMATE); clip && e.tmpl->id == IDD_HTTP_DOWNLOAD) {
        clip->Open("busy");
        clip->Play(5, 5, 1);
      }
    }
    ASSERT_NE(window, nullptr);
    ASSERT_NE(area, nullptr);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QCoreApplication::processEvents();
    Check(e, *shownDialog, area, window);
    const QString png = QString::fromUtf8(dir) + QLatin1Char('/') + QString::fromStdString(Name(e)) + ".png";
    EXPECT_TRUE(window->grab().toImage().save(png, "PNG")) << png.toStdString();
    if (sheet) sheet->UserCancel();
    if (dialog) dialog->EndDialog(IDCANCEL);
    QCoreApplication::processEvents();
  }

  // A question asked from a dialog blocks that dialog from the moment it
  // shows, on a real display too: the retrain question over the event page.
  qm::ui::Dialog page(console::kEventDetailsTemplate, owner.hwnd());
  ASSERT_TRUE(page.Create(owner.hwnd()));
  page.SetVisible(true);
  QWidget* pageWindow = host.WidgetOf(page.hwnd());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(pageWindow));
  CRetrainDalog question(page.hwnd());
  bool blocked = false;
  QTimer::singleShot(0, [&] {
    QWidget* asked = host.WidgetOf(question.hwnd());
    blocked = asked && QApplication::activeModalWidget() == asked && asked->parentWidget() == pageWindow;
    if (asked) (void)QTest::qWaitForWindowExposed(asked);
    if (QScreen* screen = QGuiApplication::primaryScreen())
      screen->grabWindow(0).save(QString::fromUtf8(dir) + QStringLiteral("/console-150-over-2101.png"), "PNG");
    question.EndDialog(IDCANCEL);
  });
  question.DoModal();
  EXPECT_TRUE(blocked) << "the retrain question is not modal to the page that asked";
  page.EndDialog(IDCANCEL);
  QCoreApplication::processEvents();
}

// Runs the test above under xvfb-run (a free display of its own).
TEST(GalleryTest, EveryTemplateOnAnXDisplay) {
  if (std::getenv("QM_GALLERY_PICTURES")) GTEST_SKIP() << "the run on the display itself";
  if (!qm::testing::HaveXvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  QDir(QStringLiteral(QM_GALLERY_DIR)).removeRecursively();  // no picture of an earlier run counts
  EXPECT_EQ(qm::testing::RunUnderXvfb("GalleryTest.Pictures", {std::string("QM_GALLERY_PICTURES=") + QM_GALLERY_DIR}),
            0)
      << "see the failures printed above";
  for (const Entry& e : Gallery()) {
    const std::string png = std::string(QM_GALLERY_DIR) + "/" + Name(e) + ".png";
    struct stat st {};
    EXPECT_EQ(::stat(png.c_str(), &st), 0) << png;
  }
}

}  // namespace
