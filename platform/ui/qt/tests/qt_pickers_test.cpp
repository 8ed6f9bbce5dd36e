/*
 * Drives the message boxes, pickers and name filter from the caller's side, with a scripted action
 * standing in for the user. A test first queues its action through WhenOpen and then makes the
 * call that opens the dialog; the action runs from the event loop while that call waits, and
 * closes the form so the call can return. Each queued action serves one dialog, so the order must
 * be action first, call second, for every dialog.
 */
#include "platform/ui/qt/qt_pickers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

#include "platform/testing/qt_application.h"
#include "platform/ui/qt/qt_dialog_host.h"
#include "platform/ui/qt/qt_message_loop.h"

namespace {

// Plays the user on the next top-level form that opens.
template <class Form>
void WhenOpen(std::function<void(Form&)> act) {
  // The timer fires only once events are processed, after WhenOpen has returned, so `act` is
  // captured by copy.
  QTimer::singleShot(0, [act] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      // The visibility check passes over hidden forms of the same type; returning here leaves any
      // further match untouched.
      if (auto* form = qobject_cast<Form*>(w); form && form->isVisible()) return act(*form);
    }
    ADD_FAILURE() << "no form open";
  });
}

class QtPickersTest : public ::testing::Test {
 protected:
  QtPickersTest() { qm::testing::TestApplication(); }
  qm::ui::qt::QtMessageLoop loop;
  qm::ui::qt::QtDialogHost host;
  // Takes `host`, so it must stay declared after it: members are built in this order and destroyed
  // in reverse.
  qm::ui::qt::QtPickers pickers{host};
};

TEST_F(QtPickersTest, MessageBoxesAnswerTheButtonPressed) {
  const struct {
    UINT type;
    QMessageBox::StandardButton press;
    int expected;
    Qt::WindowModality modality;
  } cases[] = {
      {MB_OK | MB_ICONWARNING, QMessageBox::Ok, IDOK, Qt::WindowModal},
      {MB_YESNO | MB_ICONQUESTION, QMessageBox::Yes, IDYES, Qt::WindowModal},
      {MB_YESNO | MB_ICONQUESTION, QMessageBox::No, IDNO, Qt::WindowModal},
      {MB_OKCANCEL | MB_TASKMODAL, QMessageBox::Cancel, IDCANCEL, Qt::ApplicationModal},
      {MB_YESNOCANCEL | MB_ICONERROR, QMessageBox::Cancel, IDCANCEL, Qt::WindowModal},
      {MB_RETRYCANCEL, QMessageBox::Retry, IDRETRY, Qt::WindowModal},
  };
  for (const auto& c : cases) {
    // Capturing `c` by reference works because the action runs inside the MessageBox call below,
    // within the same iteration.
    WhenOpen<QMessageBox>([&c](QMessageBox& box) {
      EXPECT_EQ(box.windowModality(), c.modality);
      EXPECT_EQ(box.text(), QStringLiteral("Security Alert Acknowledged."));
      box.button(c.press)->click();
    });
    EXPECT_EQ(MessageBox(nullptr, "Security Alert Acknowledged.", "Quillmarch NX", c.type), c.expected);
  }
}

TEST_F(QtPickersTest, ComputerNameAndCredentials) {
  WhenOpen<QInputDialog>([](QInputDialog& d) {
    // The surrounding blanks are deliberate: the expected answer is the trimmed "web2".
    d.setTextValue(QStringLiteral("  web2 "));
    d.accept();
  });
  EXPECT_EQ(pickers.ChooseComputer({nullptr, "Select Computer", "Computer:", ""}), "web2");
  WhenOpen<QInputDialog>([](QInputDialog& d) { d.reject(); });
  EXPECT_FALSE(pickers.ChooseComputer({}).has_value());

  WhenOpen<QDialog>([](QDialog& d) {
    d.findChild<QLineEdit*>(QStringLiteral("user"))->setText(QStringLiteral("admin"));
    // Key events add to what the field holds, unlike setText above, so the exact match below also
    // needs the password to start empty.
    QTest::keyClicks(d.findChild<QLineEdit*>(QStringLiteral("password")), "s3cret");
    EXPECT_EQ(d.findChild<QLineEdit*>(QStringLiteral("password"))->echoMode(), QLineEdit::Password);
    d.accept();
  });
  const auto credentials = pickers.PromptCredentials({nullptr, "rules.example.test", "updates", false, "ops"});
  // ASSERT leaves the test here on an empty result, before the dereferences below.
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->userName, "admin");
  EXPECT_EQ(credentials->password, "s3cret");
}

TEST(QtNameFilter, PatternsAreSpaceSeparated) {
  // Parentheses already in the label stay, and the patterns follow in a pair of their own.
  EXPECT_EQ(qm::ui::qt::QtNameFilter({"Log Files (*.log)", "*.log;*.txt"}), "Log Files (*.log) (*.log *.txt)");
  EXPECT_EQ(qm::ui::qt::QtNameFilter({"All", "*.*"}), "All (*.*)");
}

}  // namespace
