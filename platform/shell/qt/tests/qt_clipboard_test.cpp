/*
 * Drives the clipboard through the Win32-style calls and checks both ends: what the desktop's
 * QClipboard shows and which bytes GetClipboardBytes returns. The cases cover a copy on the GUI
 * thread, one from a worker, and the return to the earlier binding once the QtClipboard is
 * destroyed.
 */
#include "platform/shell/qt/qt_clipboard.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QMimeData>
#include <QTest>
#include <string>
#include <thread>

#include "platform/testing/qt_application.h"

namespace {

// What the resolver's copy does: an HTML block and its text, each with the
// four NULs a global memory block ends in.
void copyTextAndHtml(const std::string& text, const std::string& html) {
  const UINT htmlFormat = RegisterClipboardFormat("HTML Format");
  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  ASSERT_TRUE(SetClipboardData(htmlFormat, html + std::string(4, '\0')));
  ASSERT_TRUE(SetClipboardData(CF_TEXT, text + std::string(4, '\0')));
  ASSERT_TRUE(CloseClipboard());
}

// The desktop's clipboard may hold nothing at all (no mime data).
QString desktopText() {
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  return mime ? mime->text() : QString();
}
QString desktopHtml() {
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  return mime ? mime->html() : QString();
}

TEST(QtClipboard, TheDesktopShowsTextAndTheHtmlFragment) {
  qm::testing::TestApplication();
  qm::shell::qt::QtClipboard clipboard;
  // The offsets count bytes from the start of the block: the two header lines take 18 and 16
  // bytes, so the fragment starts at 34, and its 8 bytes end at 42. The word after it must not
  // reach the desktop.
  copyTextAndHtml("Host: 10.0.0.1 \xC3\xA4", "StartFragment:34\r\nEndFragment:42\r\n<b>x</b>tail");
  EXPECT_EQ(desktopText(), QString::fromUtf8("Host: 10.0.0.1 \xC3\xA4"));
  EXPECT_EQ(desktopHtml(), QStringLiteral("<b>x</b>"));
  // The stored block keeps its four NULs; just the desktop's text is cut at the end of the string.
  EXPECT_EQ(qm::shell::GetClipboardBytes(CF_TEXT), "Host: 10.0.0.1 \xC3\xA4" + std::string(4, '\0'));

  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  ASSERT_TRUE(CloseClipboard());
  EXPECT_TRUE(desktopText().isEmpty());
  EXPECT_FALSE(qm::shell::GetClipboardBytes(CF_TEXT).has_value());
}

TEST(QtClipboard, ACopyFromAWorkerReachesTheDesktopOnTheGuiThread) {
  qm::testing::TestApplication();
  qm::shell::qt::QtClipboard clipboard;
  std::thread([] { copyTextAndHtml("from a worker", "<i>w</i>"); }).join();
  // After the join the blocks are stored, but the desktop update is still queued, so events have
  // to be processed before it shows.
  EXPECT_TRUE(QTest::qWaitFor([] { return desktopText() == "from a worker"; }, 5000));
  EXPECT_EQ(desktopHtml(), QStringLiteral("<i>w</i>"));
}

TEST(QtClipboard, UnbindingGivesTheInMemoryClipboardBack) {
  qm::testing::TestApplication();
  {
    qm::shell::qt::QtClipboard clipboard;
    copyTextAndHtml("bound", "<p>bound</p>");
  }
  copyTextAndHtml("memory", "<p>memory</p>");
  EXPECT_EQ(qm::shell::GetClipboardBytes(CF_TEXT), "memory" + std::string(4, '\0'));
  // The second copy went to the earlier binding, so the desktop still holds the first.
  EXPECT_EQ(desktopText(), QStringLiteral("bound"));
}

}  // namespace
