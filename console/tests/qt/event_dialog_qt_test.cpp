// The Event Details dialog through the Qt view, on the offscreen platform,
// against the fake resolver.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <memory>
#include <set>

#include "console/EventDialog.h"
#include "console/tests/fake_resolver.h"
#include "console/tests/sample_event.h"
#include "platform/testing/qt_application.h"
#include "platform/ui/qt/qt_dialog_host.h"
#include "platform/ui/qt/qt_message_loop.h"

namespace {

// Plays one modal dialog from inside its own event loop. The test queues a callback on a zero
// timer and enters DoModal, whose loop then runs it. The callback finds each control by its object
// name, reads the description and the looked-up host name, switches the radio buttons, starts a
// lookup and clicks OK. That click ends DoModal, and the checks after it read the outcome from the
// dialog object, which outlives its window.
template <class W>
W* Control(QWidget* frame, int id) {
  return frame ? frame->findChild<W*>(QStringLiteral("control%1").arg(id)) : nullptr;
}

TEST(EventDialogQt, ShowsTheEventAndItsLookupsAndReportsTheNewClass) {
  qm::testing::TestApplication();
  qm::ui::qt::QtMessageLoop loop;
  qm::ui::qt::QtDialogHost host;
  console_test::FakeResolver resolver;
  resolver.script.whois = _variant_t("NetName: EXAMPLE-NET");

  CEventDialog dialog(nullptr, 0, std::make_unique<TrainingEvent::POST_EVENT_M>(console_test::SampleEvent("q=1")),
                      false);
  bool played = false;
  // Queued before DoModal because that call blocks until the dialog closes. An ASSERT in here
  // returns from the lambda only, not from the test.
  QTimer::singleShot(0, [&] {
    QWidget* frame = host.WidgetOf(dialog.hwnd());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->windowTitle(), QStringLiteral("Event Details"));
    auto* description = Control<QTextEdit>(frame, IDC_EVENT_DESCRIPTION);
    ASSERT_NE(description, nullptr);
    EXPECT_TRUE(description->isReadOnly());
    EXPECT_TRUE(description->toPlainText().contains(QStringLiteral("Source IP:\t10.0.0.7")));
    EXPECT_EQ(description->document()->defaultTextOption().tabs().size(), 1);
    // Every value starts at the one tab stop, however long its name.
    std::set<int> valueStarts;
    for (QTextBlock line = description->document()->begin(); line.isValid(); line = line.next()) {
      const int tab = static_cast<int>(line.text().indexOf(QLatin1Char('\t')));
      if (tab < 0) continue;
      QTextCursor value(description->document());
      value.setPosition(line.position() + tab + 1);
      valueStarts.insert(description->cursorRect(value).x());
    }
    EXPECT_EQ(valueStarts.size(), 1u) << description->toPlainText().toStdString();
    auto* dns = Control<QLabel>(frame, IDC_EVENT_DNS);
    ASSERT_NE(dns, nullptr);
    // Keeps the event loop running for up to ten seconds and stops as soon as the text matches.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dns->text() == QStringLiteral("host.example.net"); }, 10000));
    auto* trusted = Control<QRadioButton>(frame, IDC_EVENT_TRUSTED);
    auto* untrusted = Control<QRadioButton>(frame, IDC_EVENT_UNTRUSTED);
    ASSERT_TRUE(trusted && untrusted);
    EXPECT_TRUE(trusted->isChecked());
    // QTest clicks the middle of a widget by default; this point, 6 pixels in at half height, aims
    // at the left end, where the round indicator is drawn.
    QTest::mouseClick(untrusted, Qt::LeftButton, {}, QPoint(6, untrusted->height() / 2));
    EXPECT_TRUE(untrusted->isChecked());
    EXPECT_FALSE(trusted->isChecked());
    QTest::mouseClick(Control<QPushButton>(frame, IDC_EVENT_START_LOOKUP), Qt::LeftButton);
    // Read with no wait, so the answer must be in the field by the time the click returns.
    EXPECT_EQ(Control<QTextEdit>(frame, IDC_EVENT_WHOIS)->toPlainText(), QStringLiteral("NetName: EXAMPLE-NET"));
    played = true;
    QTest::mouseClick(Control<QPushButton>(frame, IDOK), Qt::LeftButton);
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_TRUE(played);
  EXPECT_TRUE(dialog.IsChanged());
  EXPECT_EQ(dialog.GetChange(), 0x80000000u | 42u);
  EXPECT_EQ(host.WidgetOf(dialog.hwnd()), nullptr);
}

}  // namespace
