// mmchost with a scripted snap-in library: registration by the program,
// the window over a new and a reopened document (offscreen), refusals, and
// one picture of the window taken under Xvfb.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QHeaderView>
#include <QImage>
#include <QMenu>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/mmc/host/console_session.h"
#include "platform/mmc/host/program/main_window.h"
#include "platform/testing/qt_application.h"
#include "platform/testing/test_env.h"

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

// Runs a program to its end; its exit status, or -1.
int RunProgram(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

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

class MmchostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qm::testing::TestApplication();
    ASSERT_EQ(0, RunProgram({MMCHOST, "--regserver", QM_TEST_SNAPIN}));
  }
};

TEST_F(MmchostTest, RegistrationWritesAndRemovesTheStandAloneSnapin) {
  EXPECT_EQ(S_OK, qm::mmc::CheckStandAloneSnapin(kTestSnapin, nullptr));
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
