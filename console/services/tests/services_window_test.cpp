// The Services list in mmchost's window as it first opens (offscreen, or on
// an X display with QM_PICTURE naming a picture to save): the snap-in
// library as the console loads it, over the service's administration class
// in a second process. Every column stands whole in the list's view.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QImage>
#include <QScrollBar>
#include <QTableView>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "console/policy/tests/service_process.h"
#include "platform/mmc/host/program/main_window.h"
#include "platform/testing/qt_application.h"
#include "platform/testing/test_env.h"
#include "platform/testing/xvfb.h"

namespace {

using qm::testing::RunProgram;

// The snap-in's class, as the module registers it.
constexpr CLSID kPilotdeck = {
    0x5773AF16, 0x74C4, 0x40A9, {0xBA, 0x63, 0x9E, 0x82, 0xDC, 0x71, 0x18, 0x99}};

// The first scope item under `parent` with that name; 0 when none.
HSCOPEITEM ChildNamed(qm::mmc::ConsoleModel& model, HSCOPEITEM parent, const std::u16string& name) {
  model.Expand(parent);
  for (HSCOPEITEM child : model.Children(parent))
    if (model.ScopeName(child) == name) return child;
  return 0;
}

TEST(ServicesWindow, EveryColumnShowsWholeInTheDefaultWindow) {
  qm::testing::TestApplication();
  ASSERT_EQ(g_Logger.open("admin_test.log", "Services window test", nullptr), S_OK);
  ASSERT_EQ(admin_test::RegisterAdminClass(), S_OK);
  ASSERT_EQ(0, RunProgram({MMCHOST, "--regserver", QM_PILOTDECK_MODULE}));
  const pid_t service = StartAdminService();
  ASSERT_GT(service, 0);
  {
    qm::mmc::MainWindow window;
    std::string message;
    ASSERT_TRUE(window.New(kPilotdeck, qm::testing::TestRoot() + "/services.msc", &message))
        << message;
    window.show();
    qm::mmc::ConsoleModel& model = window.model();
    const std::vector<HSCOPEITEM> computers =
        (model.Expand(model.Root()), model.Children(model.Root()));
    ASSERT_FALSE(computers.empty());
    const HSCOPEITEM management = ChildNamed(model, computers.front(), u"Management");
    ASSERT_NE(management, 0u);
    const HSCOPEITEM services = ChildNamed(model, management, u"Services");
    ASSERT_NE(services, 0u);
    window.SelectScopeItem(services);
    QApplication::processEvents();

    QTableView* table = window.table();
    QHeaderView* header = table->horizontalHeader();
    ASSERT_EQ(window.resultModel()->columnCount(), 5);
    EXPECT_EQ(window.resultModel()->headerData(4, Qt::Horizontal, Qt::DisplayRole).toString(),
              "Security Alert Log");
    const int view = table->viewport()->width();
    for (int c = 0; c < header->count(); ++c) {
      const QString title =
          window.resultModel()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
      EXPECT_FALSE(header->isSectionHidden(c)) << title.toStdString();
      EXPECT_LE(header->sectionViewportPosition(c) + header->sectionSize(c), view)
          << title.toStdString() << " ends past the list's view of " << view;
      // Neither its title nor its row is cut.
      EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c)) << title.toStdString();
      const QString cell =
          window.resultModel()->data(window.resultModel()->index(0, c), Qt::DisplayRole).toString();
      EXPECT_GT(header->sectionSize(c), table->fontMetrics().horizontalAdvance(cell))
          << cell.toStdString();
    }
    EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
    // The alert log's longest state fits too.
    EXPECT_LT(header->sectionViewportPosition(4) +
                  table->fontMetrics().horizontalAdvance("Full - new alerts not saved"),
              view);
    if (const char* picture = std::getenv("QM_PICTURE")) {
      EXPECT_TRUE(window.grab().toImage().save(QString::fromUtf8(picture), "PNG"));
    }
    window.close();
  }
  StopAdminService(service);
  g_Logger.close();
}

// The same window on an X display, where fonts are those a person sees.
TEST(ServicesWindow, EveryColumnShowsWholeOnAnXDisplay) {
  if (std::getenv("QM_PICTURE")) GTEST_SKIP() << "already on the X display";
  if (!qm::testing::HaveXvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  EXPECT_EQ(qm::testing::RunUnderXvfb("ServicesWindow.EveryColumnShowsWholeInTheDefaultWindow",
                                      {std::string("QM_PICTURE=") + QM_SERVICES_PICTURE}),
            0);
}

}  // namespace
