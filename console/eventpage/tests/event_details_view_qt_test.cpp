// The event-details page through the Qt view, on the offscreen platform,
// opened as the alert log opens it, against the fake helper classes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <string>

#include "console/HtmlDialog.h"
#include "console/eventpage/EventDetailsView.h"
#include "console/eventpage/tests/fake_adder.h"
#include "console/tests/fake_resolver.h"
#include "platform/testing/qt_application.h"
#include "platform/ui/qt/qt_dialog_host.h"
#include "platform/ui/qt/qt_message_loop.h"

namespace {

// Finds a control's Qt widget by its object name, "control" followed by the dialog id in decimal.
// The answer is null without a frame, or when the child of that name is not a W, so a wrong widget
// type shows up as a missing control.
template <class W>
W* Control(QWidget* frame, int id) {
  return frame ? frame->findChild<W*>(QStringLiteral("control%1").arg(id)) : nullptr;
}

// Recognises the page by its title among the visible top-level widgets, since the dialog gives the
// test no pointer to its frame. Null means that the page is not on screen.
QWidget* PageFrame() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == QStringLiteral("Event Details and Management")) return w;
  return nullptr;
}

TEST(EventDetailsViewQt, ShowsTheEventResolvesItAndAddsItToTraining) {
  qm::testing::TestApplication();
  qm::ui::qt::QtMessageLoop loop;
  qm::ui::qt::QtDialogHost host;
  console_test::FakeResolver resolver;
  console_test::FakeAdder adder;
  ASSERT_TRUE(adder.registered);
  console::RegisterEventDetailsPage();

  CHtmlDialog dialog(console::kEventDetailsPageAddress, nullptr);
  // The argument is XML, so the target's "&amp;amp;" has to reach the URL field as a plain
  // "&amp;". Class 1 makes this an untrusted event.
  dialog.SetDlgArgument(
      "<params><Class>1</Class><Time>3/25/2011 2:05:07 PM</Time><Target>/admin?a=1&amp;b=2</Target>"
      "<ClientHost>10.1.2.3</ClientHost><CompNameD>web01</CompNameD></params>");
  bool played = false;
  // DoModal blocks, so the operator's part is queued beforehand and runs from the modal loop, once
  // the page is up.
  QTimer::singleShot(0, [&] {
    QWidget* frame = PageFrame();
    ASSERT_NE(frame, nullptr);
    auto* header = Control<QLabel>(frame, console::kEventHeader);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->text(), QStringLiteral("Untrusted Event"));
    auto* url = Control<QLineEdit>(frame, console::kEventUrl);
    ASSERT_NE(url, nullptr);
    EXPECT_TRUE(url->isReadOnly());
    EXPECT_EQ(url->text(), QStringLiteral("/admin?a=1&b=2"));
    auto* dns = Control<QLineEdit>(frame, console::kEventDns);
    ASSERT_NE(dns, nullptr);
    // qWaitFor keeps processing events while it waits, so the lookup's answer can still reach the
    // field.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dns->text() == QStringLiteral("host.example.net"); }, 10000));
    // The untrusted event's pictures: the warning sign, the classify
    // button's image and its tip.
    auto* sign = Control<QLabel>(frame, console::kEventIcon);
    ASSERT_NE(sign, nullptr);
    EXPECT_FALSE(sign->pixmap().isNull());
    auto* classify = Control<QPushButton>(frame, console::kEventClassify);
    ASSERT_NE(classify, nullptr);
    EXPECT_FALSE(classify->icon().isNull());
    EXPECT_EQ(classify->text(), QStringLiteral("Classify"));
    EXPECT_EQ(classify->toolTip(), QStringLiteral("Add to training base as trusted event"));
    QTest::mouseClick(classify, Qt::LeftButton);
    played = true;
    QTest::mouseClick(Control<QPushButton>(frame, IDCANCEL), Qt::LeftButton);
  });
  EXPECT_EQ(dialog.DoModal(), 0);
  EXPECT_TRUE(played);
  EXPECT_EQ(dialog.GetReturnString(), "SuccessAdded");
  ASSERT_EQ(adder.script.calls.size(), 3u);
  // The calls are ConfirmAdd, Add2TrainDb and SuccessAdded, in that order; rfind with position 0
  // tests for a prefix.
  EXPECT_EQ(adder.script.calls[1].rfind("Add2TrainDb web01 <IntrusionEvent>", 0), 0u);
  console::UnregisterEventDetailsPage();
  // A lookup can outlive its page. Any held one is let go and given up to 1000 x 10 ms to end
  // before the fakes on this stack are destroyed.
  resolver.script.Release();
  for (int i = 0; i < 1000 && console::CEventDetailsView::LookupsRunning() > 0; ++i) QTest::qWait(10);
}

}  // namespace
