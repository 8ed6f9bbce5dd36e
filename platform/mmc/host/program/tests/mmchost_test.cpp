// mmchost with a scripted snap-in library: registration by the program,
// the window over a new and a reopened document (offscreen), refusals, and
// one picture of the window taken under Xvfb.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollBar>
#include <QStatusBar>
#include <QTableView>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/mmc/host/console_session.h"
#include "platform/mmc/host/program/main_window.h"
#include "platform/shell/shell_open.h"
#include "platform/testing/qt_application.h"
#include "platform/testing/test_env.h"
#include "platform/testing/xvfb.h"
#include "platform/ui/qt/qt_dialog_host.h"
#include "platform/ui/qt/qt_message_loop.h"

#if defined(__SANITIZE_ADDRESS__)
// The desktop's font and message-bus libraries keep caches for the life of
// the process, which the leak checker reports at exit; they are not ours.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libdbus\n";
}
#endif

extern char** environ;

namespace {

constexpr CLSID kTestSnapin = {
    0x8E5C3A41, 0x2F7B, 0x4D19, {0xA6, 0xE0, 0x5B, 0x2C, 0x94, 0xD1, 0x7F, 0x38}};

using qm::testing::RunProgram;

std::string Path(const char* name) { return qm::testing::TestRoot() + "/" + name; }

std::vector<QString> ActionTexts(QMenu* menu) {
  std::vector<QString> texts;
  for (QAction* a : menu->actions())
    if (!a->isSeparator()) texts.push_back(a->text());
  return texts;
}

QAction* ActionNamed(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions())
    if (a->text() == text) return a;
  return nullptr;
}

std::vector<QString> ChildNames(qm::mmc::MainWindow& w) {
  std::vector<QString> names;
  QStandardItem* root = w.treeModel()->item(0);
  for (int i = 0; root && i < root->rowCount(); ++i) names.push_back(root->child(i)->text());
  return names;
}

// Sends a mouse event to a widget at a point of its own.
void SendMouse(QWidget* to, QEvent::Type type, QPoint at, Qt::MouseButton button,
               Qt::MouseButtons held) {
  QMouseEvent event(type, QPointF(at), QPointF(to->mapToGlobal(at)), button, held, Qt::NoModifier);
  QApplication::sendEvent(to, &event);
}

void SendKey(QWidget* to, int key, const QString& text = {}) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(to, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QApplication::sendEvent(to, &release);
}

QStandardItem* TreeItemNamed(QStandardItem* from, const QString& name) {
  if (from->text() == name) return from;
  for (int i = 0; i < from->rowCount(); ++i)
    if (QStandardItem* found = TreeItemNamed(from->child(i), name)) return found;
  return nullptr;
}

class MmchostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qm::testing::TestApplication();
    ASSERT_EQ(0, RunProgram({MMCHOST, "--regserver", QM_TEST_SNAPIN}));
  }
  // A new document of the test snap-in, shown.
  static void Start(qm::mmc::MainWindow& window, const char* name) {
    std::string message;
    ASSERT_TRUE(window.New(kTestSnapin, Path(name), &message)) << message;
    window.show();
  }
};

TEST_F(MmchostTest, RegistrationWritesAndRemovesTheStandAloneSnapin) {
  EXPECT_EQ(S_OK, qm::mmc::CheckStandAloneSnapin(kTestSnapin, nullptr));
  // The host that registered a snap-in opens console documents.
  EXPECT_EQ(qm::shell::ConsoleHost(), std::filesystem::canonical(MMCHOST).string());
  EXPECT_EQ(0, RunProgram({MMCHOST, "--unregserver", QM_TEST_SNAPIN}));
  std::string message;
  EXPECT_EQ(REGDB_E_CLASSNOTREG, qm::mmc::CheckStandAloneSnapin(kTestSnapin, &message));
  EXPECT_NE(std::string::npos, message.find("stand-alone"));
  EXPECT_EQ(1, RunProgram({MMCHOST, "--regserver", Path("missing.so")}));
  EXPECT_EQ(2, RunProgram({MMCHOST}));
}

TEST_F(MmchostTest, ShowsTheTreeAndAListOpensAMenuSavesAndReloads) {
  const std::string doc = Path("test.msc");
  {
    qm::mmc::MainWindow window;
    std::string message;
    ASSERT_TRUE(window.New(kTestSnapin, doc, &message)) << message;
    window.show();
    QStandardItem* root = window.treeModel()->item(0);
    ASSERT_NE(nullptr, root);
    EXPECT_EQ("Test Console", root->text());
    window.tree()->expand(root->index());
    EXPECT_EQ((std::vector<QString>{"Folder", "List"}), ChildNames(window));

    // The list: 1,000 rows in three columns, cells asked as they are drawn.
    window.SelectScopeItem(window.model().Children(window.model().Root())[1]);
    EXPECT_EQ(1000, window.resultModel()->rowCount());
    EXPECT_EQ(3, window.resultModel()->columnCount());
    EXPECT_EQ("r7c2", window.resultModel()->data(window.resultModel()->index(7, 2), Qt::DisplayRole)
                          .toString());
    // The widths the snap-in gave; a column of width 0 is hidden.
    QHeaderView* header = window.table()->horizontalHeader();
    EXPECT_EQ(140, header->sectionSize(0));
    EXPECT_LE(260, header->sectionSize(1));  // the last one shown fills the pane
    EXPECT_TRUE(header->isSectionHidden(2));
    QMenu* menu = window.BuildResultMenu();
    ASSERT_NE(nullptr, menu);
    EXPECT_EQ((std::vector<QString>{"c-item", "Refresh"}), ActionTexts(menu));

    // The root's menu adds a folder (the scripted snap-in's command).
    menu = window.BuildScopeMenu(window.model().Root());
    ASSERT_NE(nullptr, ActionNamed(menu, "cd-item"));
    ActionNamed(menu, "cd-item")->trigger();
    EXPECT_EQ((std::vector<QString>{"Folder", "List", "New 3"}), ChildNames(window));
    EXPECT_TRUE(window.session().IsDirty());
    ASSERT_TRUE(window.Save(&message)) << message;
    EXPECT_FALSE(window.session().IsDirty());
  }
  qm::mmc::MainWindow reopened;
  std::string message;
  ASSERT_TRUE(reopened.Open(doc, &message)) << message;
  reopened.tree()->expand(reopened.treeModel()->item(0)->index());
  EXPECT_EQ((std::vector<QString>{"Folder", "List", "New 3"}), ChildNames(reopened));
}

// The menu opens where the right button was pressed; the release of that
// press, even after the pointer moved over an item, runs nothing, nor does
// a second right-click that lands on the open menu. A left click made
// inside the open menu runs the item.
TEST_F(MmchostTest, OnlyAClickInsideTheOpenMenuRunsAnItem) {
  qm::mmc::MainWindow window;
  ASSERT_NO_FATAL_FAILURE(Start(window, "menu.msc"));
  const std::vector<QString> before = ChildNames(window);
  QMenu* menu = window.BuildScopeMenu(window.model().Root());
  ASSERT_NE(nullptr, menu);
  menu->popup(window.mapToGlobal(QPoint(40, 40)));
  QAction* item = ActionNamed(menu, "cd-item");
  ASSERT_NE(nullptr, item);
  const QPoint over = menu->actionGeometry(item).center();
  for (const QPoint step : {over - QPoint(6, 6), over - QPoint(3, 3), over})
    SendMouse(menu, QEvent::MouseMove, step, Qt::NoButton, Qt::RightButton);
  SendMouse(menu, QEvent::MouseButtonRelease, over, Qt::RightButton, Qt::NoButton);
  EXPECT_EQ(before, ChildNames(window)) << "the release of the opening press ran the item";
  EXPECT_TRUE(menu->isVisible());
  SendMouse(menu, QEvent::MouseButtonPress, over, Qt::RightButton, Qt::RightButton);
  SendMouse(menu, QEvent::MouseButtonRelease, over, Qt::RightButton, Qt::NoButton);
  EXPECT_EQ(before, ChildNames(window)) << "a right-click on the open menu ran the item";

  SendMouse(menu, QEvent::MouseButtonPress, over, Qt::LeftButton, Qt::LeftButton);
  SendMouse(menu, QEvent::MouseButtonRelease, over, Qt::LeftButton, Qt::NoButton);
  ASSERT_EQ(before.size() + 1, ChildNames(window).size());
  EXPECT_EQ("New 3", ChildNames(window).back());
}

// "*" on the root opens everything below it, twice over, while the
// snap-in inserts the children of every item the view opens.
TEST_F(MmchostTest, StarKeyOpensTheWholeTree) {
  qm::mmc::MainWindow window;
  ASSERT_NO_FATAL_FAILURE(Start(window, "star.msc"));
  QStandardItem* root = window.treeModel()->item(0);
  ASSERT_NE(nullptr, root);
  window.tree()->setCurrentIndex(root->index());
  window.tree()->setFocus();
  SendKey(window.tree(), Qt::Key_Asterisk, "*");
  SendKey(window.tree(), Qt::Key_Asterisk, "*");
  QCoreApplication::processEvents();
  root = window.treeModel()->item(0);
  ASSERT_NE(nullptr, root);
  QStandardItem* folder = TreeItemNamed(root, "Folder");
  ASSERT_NE(nullptr, folder);
  EXPECT_TRUE(window.tree()->isExpanded(root->index()));
  EXPECT_TRUE(window.tree()->isExpanded(folder->index()));
  ASSERT_EQ(1, folder->rowCount());
  EXPECT_EQ("Leaf", folder->child(0)->text());
  EXPECT_EQ((std::vector<QString>{"Folder", "List"}), ChildNames(window));
}

// An item that did not say how many children it has shows an expand
// button; selecting it opens it, and once it turns out to have none the
// button and the row under it go (no blank row to select).
TEST_F(MmchostTest, AnItemWithoutChildrenLosesItsButtonWhenOpened) {
  qm::mmc::MainWindow window;
  ASSERT_NO_FATAL_FAILURE(Start(window, "leaf.msc"));
  QStandardItem* root = window.treeModel()->item(0);
  ASSERT_NE(nullptr, root);
  window.tree()->expand(root->index());
  QStandardItem* folder = TreeItemNamed(root, "Folder");
  ASSERT_NE(nullptr, folder);
  window.tree()->expand(folder->index());
  QStandardItem* leaf = TreeItemNamed(window.treeModel()->item(0), "Leaf");
  ASSERT_NE(nullptr, leaf);
  EXPECT_EQ(1, leaf->rowCount()) << "the button of an item not opened yet";
  window.tree()->setCurrentIndex(leaf->index());
  QCoreApplication::processEvents();
  leaf = TreeItemNamed(window.treeModel()->item(0), "Leaf");
  ASSERT_NE(nullptr, leaf);
  EXPECT_EQ(0, leaf->rowCount());
  EXPECT_FALSE(window.model().HasExpandButton(window.model().Shown()));
  // The list items say they have none: no button from the start.
  QStandardItem* list = TreeItemNamed(window.treeModel()->item(0), "List");
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(0, list->rowCount());
}

// Enter on a row of the list does what a double click does: the row of a
// scope item opens it.
TEST_F(MmchostTest, EnterOnARowRunsItsDefaultVerb) {
  qm::mmc::MainWindow window;
  ASSERT_NO_FATAL_FAILURE(Start(window, "enter.msc"));
  ASSERT_EQ(2, window.resultModel()->rowCount());  // the root shows Folder and List
  window.table()->setFocus();
  window.table()->setCurrentIndex(window.resultModel()->index(0, 0));
  SendKey(window.table(), Qt::Key_Return, "\r");
  EXPECT_EQ(window.model().Children(window.model().Root())[0], window.model().Shown());
}

// Another item's list starts at its first row and column, and its scroll
// bars say so.
TEST_F(MmchostTest, AnotherItemsListStartsAtItsFirstRowAndColumn) {
  qm::mmc::MainWindow window;
  ASSERT_NO_FATAL_FAILURE(Start(window, "scroll.msc"));
  window.resize(420, 300);
  const HSCOPEITEM list = window.model().Children(window.model().Root())[1];
  window.SelectScopeItem(list);
  QCoreApplication::processEvents();
  QTableView* table = window.table();
  table->horizontalHeader()->resizeSection(1, 900);
  QCoreApplication::processEvents();
  ASSERT_GT(table->horizontalScrollBar()->maximum(), 0);
  table->horizontalScrollBar()->setValue(table->horizontalScrollBar()->maximum());
  table->verticalScrollBar()->setValue(table->verticalScrollBar()->maximum() / 2);
  window.SelectScopeItem(window.model().Root());
  QCoreApplication::processEvents();
  window.SelectScopeItem(list);
  QCoreApplication::processEvents();
  EXPECT_EQ(0, table->verticalScrollBar()->value());
  EXPECT_EQ(0, table->horizontalScrollBar()->value());
  EXPECT_EQ(0, table->horizontalHeader()->offset());
  EXPECT_EQ(0, table->rowAt(0));
}

// A command run from a menu may lead to a new menu before the first one's
// own event has ended (a dialog's loop runs inside it): the first menu
// lives on until then.
TEST_F(MmchostTest, AMenuOutlivesTheEventThatRanItsCommand) {
  qm::mmc::MainWindow window;
  ASSERT_NO_FATAL_FAILURE(Start(window, "nested.msc"));
  QPointer<QMenu> first = window.BuildScopeMenu(window.model().Root());
  ASSERT_TRUE(first);
  first->popup(window.mapToGlobal(QPoint(40, 40)));
  QAction* item = ActionNamed(first, "cd-item");
  ASSERT_NE(nullptr, item);
  first->setActiveAction(item);
  bool firstAliveInside = false;
  QObject::connect(item, &QAction::triggered, &window, [&] {
    QMenu* second = window.BuildScopeMenu(window.model().Root());
    second->popup(window.mapToGlobal(QPoint(60, 60)));
    firstAliveInside = !first.isNull();
  });
  SendKey(first, Qt::Key_Return, "\r");
  EXPECT_TRUE(firstAliveInside);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull()) << "the replaced menu is deleted once its event has ended";
  EXPECT_EQ("New 3", ChildNames(window).back());
}

// The host's menus: Action holds the commands of what has the focus (the
// shown scope item, or the selected rows), View the bars, Help the snap-in's
// about box.
TEST_F(MmchostTest, ActionViewAndHelpMenus) {
  qm::mmc::MainWindow window;
  ASSERT_NO_FATAL_FAILURE(Start(window, "menus.msc"));
  std::vector<QString> titles;
  for (QAction* a : window.menuBar()->actions()) titles.push_back(a->text());
  EXPECT_EQ((std::vector<QString>{"&File", "&Action", "&View", "&Help"}), titles);

  QMenu* action = window.actionMenu();
  ASSERT_NE(nullptr, ActionNamed(action, "cd-item"));
  ActionNamed(action, "cd-item")->trigger();
  EXPECT_EQ("New 3", ChildNames(window).back());

  window.SelectScopeItem(window.model().Children(window.model().Root())[1]);  // the list
  EXPECT_EQ((std::vector<QString>{"cd-item", "c-item", "Refresh"}), ActionTexts(window.actionMenu()));
  window.model().SelectRows({4});
  action = window.actionMenu();
  EXPECT_EQ(nullptr, ActionNamed(action, "cd-item"));
  ASSERT_NE(nullptr, ActionNamed(action, "c-item"));
  // The focus moves to the tree and back to the list.
  QFocusEvent toTree(QEvent::FocusIn);
  QApplication::sendEvent(window.tree(), &toTree);
  EXPECT_EQ((std::vector<QString>{"cd-item", "c-item", "Refresh"}), ActionTexts(window.actionMenu()));
  QFocusEvent toList(QEvent::FocusIn);
  QApplication::sendEvent(window.table(), &toList);
  EXPECT_EQ(nullptr, ActionNamed(window.actionMenu(), "cd-item"));

  std::vector<QString> view = ActionTexts(window.viewMenu());
  EXPECT_EQ((std::vector<QString>{"&Description Bar", "&Status Bar"}), view);
  ActionNamed(window.viewMenu(), "&Status Bar")->trigger();
  EXPECT_FALSE(window.statusBar()->isVisible());

  // No help file is named: only the about box.
  EXPECT_EQ((std::vector<QString>{"&About Test Console..."}), ActionTexts(window.helpMenu()));
  EXPECT_TRUE(ActionNamed(window.helpMenu(), "&About Test Console...")->isEnabled());
  EXPECT_EQ("Test Console\nScripted nodes for the console host's tests\nVersion 1.2.3\nQuillmarch tests",
            window.AboutText());
}

// The window the snap-in asks for (its message boxes' and dialogs' owner)
// is the console's own, so they are modal to it and placed over it.
TEST_F(MmchostTest, TheSnapinsOwnerWindowIsTheConsole) {
  qm::ui::qt::QtMessageLoop loop;
  qm::ui::qt::QtDialogHost dialogs;
  std::string message;
  {
    qm::mmc::MainWindow window;
    ASSERT_TRUE(window.New(kTestSnapin, Path("owner.msc"), &message)) << message;
    window.show();
    HWND owner = nullptr;
    ASSERT_EQ(S_OK, window.model().CnGetMainWindow(&owner));
    EXPECT_EQ(&window, dialogs.WidgetOf(owner));
  }
  qm::mmc::MainWindow second;
  ASSERT_TRUE(second.New(kTestSnapin, Path("owner2.msc"), &message)) << message;
  HWND owner = nullptr;
  ASSERT_EQ(S_OK, second.model().CnGetMainWindow(&owner));
  EXPECT_EQ(&second, dialogs.WidgetOf(owner));
}

TEST_F(MmchostTest, BadDocumentsAndUnregisteredSnapinsAreRefused) {
  const std::string bad = Path("bad.msc");
  std::ofstream(bad) << "not a console";
  EXPECT_EQ(3, RunProgram({MMCHOST, bad}));
  EXPECT_EQ(3, RunProgram({MMCHOST, "--new", "{00000000-1111-2222-3333-444444444444}", Path("x.msc")}));
  EXPECT_EQ(2, RunProgram({MMCHOST, "--new", "not-a-guid", Path("x.msc")}));
}

TEST_F(MmchostTest, PictureOfTheWindowUnderXvfb) {
  if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
  const std::string doc = Path("shot.msc");
  {
    qm::mmc::MainWindow window;
    std::string message;
    ASSERT_TRUE(window.New(kTestSnapin, doc, &message)) << message;
    ASSERT_TRUE(window.Save(&message)) << message;
  }
  const std::string png = Path("mmchost.png");
  ASSERT_EQ(0, RunProgram({"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "env",
                    "QT_QPA_PLATFORM=xcb", MMCHOST, "--screenshot", png, doc}));
  QImage picture(QString::fromStdString(png));
  ASSERT_FALSE(picture.isNull());
  EXPECT_EQ(900, picture.width());
  EXPECT_EQ(600, picture.height());
  std::set<QRgb> colours;
  for (int y = 0; y < picture.height(); y += 7)
    for (int x = 0; x < picture.width(); x += 7) colours.insert(picture.pixel(x, y));
  EXPECT_GT(colours.size(), 3u);  // not blank
  if (const char* keep = std::getenv("QM_KEEP_SCREENSHOT")) picture.save(keep, "PNG");
}

}  // namespace
