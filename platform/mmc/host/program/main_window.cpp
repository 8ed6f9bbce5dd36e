#include "platform/mmc/host/program/main_window.h"

#include <sys/stat.h>

#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QPixmap>
#include <QKeySequence>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QStatusBar>
#include <QVBoxLayout>
#include <functional>
#include <utility>

#include "platform/base/text.h"
#include "platform/shell/shell_open.h"
#include "platform/ui/dialog.h"
#include "platform/ui/qt/qt_dialog_host.h"

namespace qm::mmc {
namespace {

constexpr int kScopeRole = Qt::UserRole + 1;
constexpr int kImageRole = Qt::UserRole + 2;  // the image index the row's icon shows

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }

QPixmap TilePixmap(const ImageTile& tile) {
  QImage image(tile.size, tile.size, QImage::Format_ARGB32);
  for (int y = 0; y < tile.size; ++y)
    for (int x = 0; x < tile.size; ++x)
      image.setPixel(x, y, tile.argb[static_cast<std::size_t>(y) * tile.size + x]);
  return QPixmap::fromImage(image);
}

// The result list and its header, with their measures of contents open to
// the window (ApplyColumnWidths).
class ResultHeader final : public QHeaderView {
 public:
  ResultHeader() : QHeaderView(Qt::Horizontal) { setSectionsClickable(true); }
  using QHeaderView::sectionSizeFromContents;
};

class ResultTable final : public QTableView {
 public:
  explicit ResultTable(QWidget* parent) : QTableView(parent) { setHorizontalHeader(new ResultHeader); }
  using QTableView::sizeHintForColumn;
};

}  // namespace

// The picture of an image-list index: the list's 16- and 32-pixel tiles,
// the other list's when the first has none (scope items shown as rows).
static QIcon ImageIcon(const ConsoleModel& model, bool scope, int index) {
  QIcon icon;
  for (bool list : {scope, !scope}) {
    for (bool large : {false, true}) {
      const ImageTile* tile = model.Image(list, index, large);
      if (tile && tile->size > 0 && tile->argb.size() == static_cast<std::size_t>(tile->size) * tile->size)
        icon.addPixmap(TilePixmap(*tile));
    }
    if (!icon.isNull()) break;
  }
  return icon;
}

int ResultTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : m_model.RowCount();
}

int ResultTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_model.Columns().size());
}

QVariant ResultTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  if (role == Qt::DecorationRole && index.column() == 0) {
    const QIcon icon = ImageIcon(m_model, false, m_model.RowImage(index.row()));
    return icon.isNull() ? QVariant() : QVariant(icon);
  }
  if (role != Qt::DisplayRole) return {};
  return Q(m_model.CellText(index.row(), index.column()));
}

QVariant ResultTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  const auto& columns = m_model.Columns();
  if (section < 0 || section >= static_cast<int>(columns.size())) return {};
  // A title stands where the column's texts do (LVCFMT_*): a wide column's
  // title is not pushed out of view by centring.
  if (role == Qt::TextAlignmentRole) {
    const int format = columns[section].format & 3;
    const int horizontal = format == LVCFMT_RIGHT ? Qt::AlignRight : format == LVCFMT_CENTER ? Qt::AlignHCenter
                                                                                             : Qt::AlignLeft;
    return QVariant(horizontal | Qt::AlignVCenter);
  }
  if (role != Qt::DisplayRole) return {};
  return Q(columns[section].title);
}

void ResultTableModel::Reset() {
  beginResetModel();
  endResetModel();
}

void ResultTableModel::RowChanged(int row) {
  if (row < 0 || row >= rowCount()) return;
  emit dataChanged(index(row, 0), index(row, std::max(columnCount() - 1, 0)));
}

void ClickMenu::mousePressEvent(QMouseEvent* event) {
  // Only the left button chooses: a second right-click meant for the row
  // under an open menu lands on the menu and must not run its item.
  m_pressedInside = event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  QMenu::mousePressEvent(event);
}

void ClickMenu::mouseReleaseEvent(QMouseEvent* event) {
  // The release of a press made elsewhere (the one that opened the menu,
  // held while the menu appeared under the pointer) or of the right button
  // chooses nothing.
  if (!std::exchange(m_pressedInside, false)) {
    event->accept();
    return;
  }
  QMenu::mouseReleaseEvent(event);
}

void ClickMenu::hideEvent(QHideEvent* event) {
  m_pressedInside = false;
  QMenu::hideEvent(event);
}

MainWindow::MainWindow() {
  setWindowTitle("Console");
  resize(900, 600);

  auto* file = new ClickMenu("&File", this);
  menuBar()->addMenu(file);
  WatchMenu(file);
  file->addAction("&Save", QKeySequence::Save, [this] {
    std::string message;
    if (!Save(&message)) QMessageBox::warning(this, "Console", QString::fromStdString(message));
  });
  file->addSeparator();
  file->addAction("E&xit", [this] { close(); });

  m_actionMenu = new ClickMenu("&Action", this);
  menuBar()->addMenu(m_actionMenu);
  WatchMenu(m_actionMenu);
  connect(m_actionMenu, &QMenu::aboutToShow, this, [this] { FillActionMenu(); });

  m_viewMenu = new ClickMenu("&View", this);
  menuBar()->addMenu(m_viewMenu);
  WatchMenu(m_viewMenu);
  QAction* descriptionBar = m_viewMenu->addAction("&Description Bar");
  descriptionBar->setCheckable(true);
  descriptionBar->setChecked(true);
  descriptionBar->setStatusTip("Shows or hides the description bar above the list");
  connect(descriptionBar, &QAction::toggled, this, [this](bool on) {
    m_showDescription = on;
    Sync();
  });
  QAction* statusBarAction = m_viewMenu->addAction("&Status Bar");
  statusBarAction->setCheckable(true);
  statusBarAction->setChecked(true);
  statusBarAction->setStatusTip("Shows or hides the status bar");
  connect(statusBarAction, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });

  m_helpMenu = new ClickMenu("&Help", this);
  menuBar()->addMenu(m_helpMenu);
  WatchMenu(m_helpMenu);
  connect(m_helpMenu, &QMenu::aboutToShow, this, [this] { FillHelpMenu(); });
  FillHelpMenu();

  auto* splitter = new QSplitter(this);
  m_tree = new QTreeView(splitter);
  m_tree->setModel(&m_treeModel);
  m_tree->setHeaderHidden(true);
  m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
  m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
  m_tree->installEventFilter(this);

  auto* right = new QWidget(splitter);
  auto* layout = new QVBoxLayout(right);
  layout->setContentsMargins(0, 0, 0, 0);
  m_description = new QLabel(right);
  layout->addWidget(m_description);
  m_table = new ResultTable(right);
  m_table->setModel(&m_resultModel);
  m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_table->setContextMenuPolicy(Qt::CustomContextMenu);
  m_table->verticalHeader()->setVisible(false);
  m_table->horizontalHeader()->setStretchLastSection(true);
  m_table->setShowGrid(false);
  // Widths fitted to contents look at the rows in view only (an owner-data
  // list may hold a million).
  m_table->horizontalHeader()->setResizeContentsPrecision(0);
  m_table->installEventFilter(this);
  layout->addWidget(m_table);
  splitter->setStretchFactor(1, 3);
  setCentralWidget(splitter);
  statusBar();

  connect(m_tree, &QTreeView::expanded, this, [this](const QModelIndex& index) {
    if (m_syncing) return;
    const HSCOPEITEM item = ItemOf(index);
    m_expandedInView.insert(item);
    m_model.Expand(item);
    Sync();
  });
  connect(m_tree, &QTreeView::collapsed, this,
          [this](const QModelIndex& index) { m_expandedInView.erase(ItemOf(index)); });
  connect(m_tree->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) {
            if (m_syncing || !current.isValid()) return;
            m_model.SelectScopeItem(ItemOf(current));
            Sync();
          });
  connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (m_syncing) return;
    std::vector<int> rows;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
      rows.push_back(index.row());
    m_model.SelectRows(rows);
    Sync();
  });
  connect(m_table, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
    m_model.DoubleClickRow(index.row());
    Sync();
  });
  connect(m_table->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
    m_model.ClickColumnHeader(column);
    Sync();
  });
  connect(m_table->verticalScrollBar(), &QScrollBar::valueChanged, this,
          [this] { UpdateVisibleRows(); });
  connect(m_tree, &QTreeView::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex index = m_tree->indexAt(at);
    if (!index.isValid() || !ItemOf(index)) return;
    if (QMenu* menu = BuildScopeMenu(ItemOf(index))) menu->popup(m_tree->viewport()->mapToGlobal(at));
  });
  connect(m_table, &QTableView::customContextMenuRequested, this, [this](const QPoint& at) {
    if (QMenu* menu = BuildResultMenu()) menu->popup(m_table->viewport()->mapToGlobal(at));
  });
  auto* del = new QShortcut(QKeySequence::Delete, this);
  connect(del, &QShortcut::activated, this, [this] {
    if (m_tree->hasFocus()) m_model.FocusScopePane();
    m_model.PressDelete();
    Sync();
  });
  auto* refresh = new QShortcut(QKeySequence(Qt::Key_F5), this);
  connect(refresh, &QShortcut::activated, this, [this] {
    if (m_tree->hasFocus()) m_model.FocusScopePane();
    m_model.PressRefresh();
    Sync();
  });

  // Property changes are delivered once the current event has finished.
  QPointer<MainWindow> self(this);
  // What a snap-in changes from its own timers (the Services list's refresh)
  // shows without waiting for the user's next input.
  m_model.SetChangeNotifier([self] {
    if (!self || self->m_syncQueued) return;
    self->m_syncQueued = true;
    QMetaObject::invokeMethod(
        qApp,
        [self] {
          if (!self) return;
          self->m_syncQueued = false;
          self->Sync();
        },
        Qt::QueuedConnection);
  });
  m_model.SetQueueWakeup([self] {
    QMetaObject::invokeMethod(
        qApp,
        [self] {
          if (!self) return;
          self->m_model.RunQueued();
          self->Sync();
        },
        Qt::QueuedConnection);
  });
  m_model.SetMessageBoxHandler(
      [this](const std::u16string& text, const std::u16string& title, UINT style) {
        const bool question = (style & 0xF) == 4 || (style & 0xF) == 1;  // yes/no, ok/cancel
        if (!question) {
          QMessageBox::information(this, Q(title), Q(text));
          return 1;
        }
        const auto answer = QMessageBox::question(this, Q(title), Q(text));
        return answer == QMessageBox::Yes ? ((style & 0xF) == 4 ? 6 : 1) : ((style & 0xF) == 4 ? 7 : 2);
      });
  m_model.SetHelpHandler([this](const std::u16string& topic) {
    const std::string text = qm::Utf16ToUtf8(topic);
    const std::string file = text.substr(0, text.find("::"));
    struct stat st {};
    if (!file.empty() && ::stat(file.c_str(), &st) == 0) {
      ShellExecuteA(nullptr, "open", file.c_str(), nullptr, nullptr, 1);
    } else {
      m_model.Log("help topic " + text + " (no such file)");
    }
  });
}

MainWindow::~MainWindow() {
  m_session.Close();
  delete m_menu;
  if (m_frameWindow) {
    if (auto* host = dynamic_cast<qm::ui::qt::QtDialogHost*>(&qm::ui::CurrentDialogHost()))
      host->BindWidget(m_frameWindow->hwnd(), nullptr);
  }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // The Action menu and the keys act on the pane that has the focus.
  if (watched == m_table && event->type() == QEvent::FocusIn) m_model.FocusResultPane();
  if (watched == m_table && event->type() == QEvent::KeyPress) {
    // Enter on a row does what a double click does: its default verb
    // (Properties, or Open for a scope item's row).
    const int key = static_cast<QKeyEvent*>(event)->key();
    const QModelIndex current = m_table->currentIndex();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && current.isValid()) {
      m_model.DoubleClickRow(current.row());
      Sync();
      return true;
    }
  }
  if (watched == m_tree) {
    if (event->type() == QEvent::FocusIn) m_model.FocusScopePane();
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Asterisk) {
      if (m_tree->currentIndex().isValid()) ExpandAllBelow(m_tree->currentIndex());
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::ExpandAllBelow(const QModelIndex& index) {
  // The console model first opens every item below (the snap-in inserts
  // their children), then the view shows them open in one step; the view
  // never walks items that are being replaced.
  std::function<void(HSCOPEITEM)> open = [&](HSCOPEITEM item) {
    if (!m_model.Exists(item)) return;
    m_model.Expand(item);
    m_expandedInView.insert(item);
    for (HSCOPEITEM child : m_model.Children(item)) open(child);
  };
  open(ItemOf(index));
  Sync();
}

void MainWindow::Started() {
  if (!m_frameWindow && qm::ui::CurrentMessageLoop()) {
    m_frameWindow = std::make_unique<qm::ui::MessageWindow>(
        [](UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    if (auto* host = dynamic_cast<qm::ui::qt::QtDialogHost*>(&qm::ui::CurrentDialogHost()))
      host->BindWidget(m_frameWindow->hwnd(), this);
    m_model.SetMainWindow(m_frameWindow->hwnd());
  }
  setWindowTitle(QString::fromStdString(m_session.path()) + " - Console");
  FillHelpMenu();
  m_treeGeneration = -1;
  Sync();
  m_model.SelectScopeItem(m_model.Root());
  Sync();
}

bool MainWindow::Open(const std::string& path, std::string* message) {
  if (FAILED(m_session.Open(path, message))) return false;
  Started();
  return true;
}

bool MainWindow::New(const CLSID& snapin, const std::string& path, std::string* message) {
  if (FAILED(m_session.New(snapin, path, message))) return false;
  Started();
  return true;
}

bool MainWindow::Save(std::string* message) { return SUCCEEDED(m_session.Save(message)); }

HSCOPEITEM MainWindow::ItemOf(const QModelIndex& index) const {
  return static_cast<HSCOPEITEM>(index.data(kScopeRole).toLongLong());
}

// The item's image on its row, drawn again only when its index changed.
void MainWindow::SetTreeIcon(QStandardItem* row, HSCOPEITEM item) {
  const int image = m_model.ScopeImage(item, false);
  const QVariant shown = row->data(kImageRole);
  if (shown.isValid() && shown.toInt() == image) return;
  row->setData(image, kImageRole);
  row->setIcon(ImageIcon(m_model, true, image));
}

QStandardItem* MainWindow::MakeTreeRow(HSCOPEITEM item) {
  auto* row = new QStandardItem;
  row->setEditable(false);
  row->setData(static_cast<qlonglong>(item), kScopeRole);
  if (item) {
    row->setText(Q(m_model.ScopeName(item)));
    SetTreeIcon(row, item);
  }
  return row;
}

void MainWindow::UpdateTreeChildren(QStandardItem* parent, HSCOPEITEM item) {
  // What the item should hold: its children once opened, else a
  // placeholder (handle 0) that gives the expand button.
  std::vector<HSCOPEITEM> wanted;
  if (m_model.WasExpanded(item))
    wanted = m_model.Children(item);
  else if (m_model.HasExpandButton(item))
    wanted = {0};
  // Rows are changed in place, new ones inserted before old ones are
  // removed, so an open item stays open and untouched rows keep their
  // indexes.
  int position = 0;
  for (HSCOPEITEM child : wanted) {
    int found = -1;
    for (int r = position; r < parent->rowCount(); ++r) {
      if (ItemOf(parent->child(r)->index()) == child) {
        found = r;
        break;
      }
    }
    if (found < 0) {
      parent->insertRow(position, MakeTreeRow(child));
    } else if (found > position) {
      parent->insertRow(position, parent->takeRow(found));
    }
    QStandardItem* row = parent->child(position);
    if (child) {
      const QString name = Q(m_model.ScopeName(child));
      if (row->text() != name) row->setText(name);
      SetTreeIcon(row, child);
      UpdateTreeChildren(row, child);
    }
    ++position;
  }
  if (parent->rowCount() > position) parent->removeRows(position, parent->rowCount() - position);
}

void MainWindow::RebuildTree() {
  const HSCOPEITEM root = m_model.Root();
  QStandardItem* top = m_treeModel.item(0);
  if (!root) {
    m_treeModel.clear();
    return;
  }
  if (!top || ItemOf(top->index()) != root) {
    m_treeModel.clear();
    top = MakeTreeRow(root);
    m_treeModel.appendRow(top);
  } else {
    if (const QString name = Q(m_model.ScopeName(root)); top->text() != name) top->setText(name);
    SetTreeIcon(top, root);
  }
  UpdateTreeChildren(top, root);
  // Show open what the user had open, and the selected item.
  std::function<void(QStandardItem*)> restore = [&](QStandardItem* item) {
    const HSCOPEITEM h = ItemOf(item->index());
    if (h && m_expandedInView.count(h) && !m_tree->isExpanded(item->index()))
      m_tree->expand(item->index());
    if (h && h == m_model.Shown() && m_tree->currentIndex() != item->index())
      m_tree->setCurrentIndex(item->index());
    for (int i = 0; i < item->rowCount(); ++i) restore(item->child(i));
  };
  restore(top);
}

void MainWindow::Sync() {
  if (m_syncing) return;
  m_syncing = true;
  if (m_model.ScopeGeneration() != m_treeGeneration) {
    m_treeGeneration = m_model.ScopeGeneration();
    RebuildTree();
  }
  if (m_model.TakeListChanged()) {
    m_resultModel.Reset();
    ApplyColumnWidths();
    // Another item's list starts at its first row and column, not where
    // the previous list was scrolled to.
    if (m_model.Shown() != m_listShown) {
      m_listShown = m_model.Shown();
      m_table->scrollToTop();
      m_table->horizontalScrollBar()->setValue(0);
    }
    m_table->selectionModel()->clearSelection();
    for (int row : m_model.SelectedRows())
      m_table->selectionModel()->select(m_resultModel.index(row, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  for (int row : m_model.TakeRedrawnRows()) m_resultModel.RowChanged(row);
  m_description->setText(Q(m_model.DescriptionText()));
  m_description->setVisible(m_showDescription && !m_model.DescriptionText().empty());
  RestoreStatus();
  m_syncing = false;
  UpdateVisibleRows();
  // The item shown was deleted (a computer removed): what the tree now has
  // selected is shown, once the snap-in's own call has ended.
  if (!m_model.Shown() && m_model.Root()) {
    QPointer<MainWindow> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (!self || self->m_model.Shown()) return;
          const QModelIndex current = self->m_tree->currentIndex();
          const HSCOPEITEM item = current.isValid() ? self->ItemOf(current) : self->m_model.Root();
          self->SelectScopeItem(self->m_model.Exists(item) ? item : self->m_model.Root());
        },
        Qt::QueuedConnection);
  }
}

// The widths the snap-in gave its columns (InsertColumn): MMCLV_AUTO fits
// the title and the rows shown, 0 hides the column. A given width is a
// least width: a column is widened to its title and to the rows shown, so
// neither is cut ("TTP Metho") nor runs into the next column's text.
void MainWindow::ApplyColumnWidths() {
  QHeaderView* header = m_table->horizontalHeader();
  const auto& columns = m_model.Columns();
  for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
    const int width = columns[c].width;
    header->setSectionHidden(c, width == 0);
    if (width > 0) {
      header->resizeSection(c, std::max(width, ColumnContentWidth(c)));
    } else if (width == MMCLV_AUTO) {
      m_table->resizeColumnToContents(c);
    }
  }
}

// The width the title and the rows in view need, with a gap before the
// next column.
int MainWindow::ColumnContentWidth(int column) const {
  constexpr int kGap = 12;
  const int title =
      static_cast<const ResultHeader*>(m_table->horizontalHeader())->sectionSizeFromContents(column).width();
  const int rows = static_cast<const ResultTable*>(m_table)->sizeHintForColumn(column);
  return std::max(title, rows > 0 ? rows + kGap : 0);
}

void MainWindow::UpdateVisibleRows() {
  const int count = m_model.RowCount();
  if (count == 0) return;
  int first = m_table->rowAt(0);
  int last = m_table->rowAt(m_table->viewport()->height() - 1);
  if (first < 0) first = 0;
  if (last < 0) last = std::min(count - 1, first + std::max(m_table->viewport()->height() / 16, 1));
  m_model.SetVisibleRows(first, last);
}

void MainWindow::SelectScopeItem(HSCOPEITEM item) {
  m_model.SelectScopeItem(item);
  Sync();
}

QMenu* MainWindow::BuildScopeMenu(HSCOPEITEM item) {
  std::vector<MenuEntry> entries;
  if (FAILED(m_model.ScopeMenu(item, &entries))) return nullptr;
  return BuildMenu(std::move(entries));
}

QMenu* MainWindow::BuildResultMenu() {
  std::vector<MenuEntry> entries;
  if (FAILED(m_model.ResultMenu(&entries))) return nullptr;
  return BuildMenu(std::move(entries));
}

QMenu* MainWindow::BuildMenu(std::vector<MenuEntry> entries) {
  // The previous menu may be inside its own event (a command run from it
  // opened a dialog whose loop led here): it goes once that has ended.
  if (m_menu) {
    m_menu->hide();
    m_menu->deleteLater();
  }
  m_menu = new ClickMenu(this);
  WatchMenu(m_menu);
  FillMenu(m_menu, std::move(entries));
  return m_menu;
}

void MainWindow::FillMenu(QMenu* menu, std::vector<MenuEntry> entries) {
  // The entries live as long as the actions that run them.
  auto shared = std::make_shared<const std::vector<MenuEntry>>(std::move(entries));
  std::map<LONG, QMenu*> submenus;  // a submenu item's id is its items' insertion point
  LONG lastPoint = 0;
  bool first = true;
  for (std::size_t i = 0; i < shared->size(); ++i) {
    const MenuEntry& e = (*shared)[i];
    QMenu* into = menu;
    if (auto it = submenus.find(e.insertionPoint); it != submenus.end()) {
      into = it->second;
    } else {
      if (!first && e.insertionPoint != lastPoint) menu->addSeparator();
      lastPoint = e.insertionPoint;
      first = false;
    }
    if (e.flags & MF_SEPARATOR) {
      into->addSeparator();
      continue;
    }
    if (e.flags & MF_POPUP) {
      auto* submenu = new ClickMenu(Q(e.name), into);
      into->addMenu(submenu);
      submenus[e.commandId] = submenu;
      continue;
    }
    QAction* action = into->addAction(Q(e.name));
    action->setEnabled(!(e.flags & (MF_GRAYED | MF_DISABLED)));
    action->setCheckable(e.flags & MF_CHECKED);
    action->setChecked(e.flags & MF_CHECKED);
    action->setStatusTip(Q(e.statusText));
    connect(action, &QAction::hovered, this,
            [this, tip = Q(e.statusText)] { statusBar()->showMessage(tip); });
    connect(action, &QAction::triggered, this, [this, shared, i] {
      const MenuEntry entry = (*shared)[i];
      m_model.RunMenuEntry(entry);
      Sync();
    });
  }
}

// The status bar shows what the snap-in said of the item shown (nothing
// once another item is shown); a menu item's tip shows only while it is
// hovered in an open menu.
void MainWindow::RestoreStatus() {
  if (m_model.StatusText().empty())
    statusBar()->clearMessage();
  else
    statusBar()->showMessage(Q(m_model.StatusText()));
}

void MainWindow::WatchMenu(QMenu* menu) {
  connect(menu, &QMenu::aboutToHide, this, [this] { RestoreStatus(); });
}

QMenu* MainWindow::helpMenu() {
  FillHelpMenu();
  return m_helpMenu;
}

QMenu* MainWindow::actionMenu() {
  FillActionMenu();
  return m_actionMenu;
}

void MainWindow::FillActionMenu() {
  for (QAction* action : m_actionMenu->actions()) {
    m_actionMenu->removeAction(action);
    if (action->parent() == m_actionMenu) action->deleteLater();
  }
  for (QMenu* submenu : m_actionMenu->findChildren<QMenu*>(Qt::FindDirectChildrenOnly))
    submenu->deleteLater();
  std::vector<MenuEntry> entries;
  HRESULT hr = E_UNEXPECTED;
  if (m_model.ResultPaneFocused() && !m_model.SelectedRows().empty())
    hr = m_model.ResultMenu(&entries);
  else if (m_model.Shown())
    hr = m_model.ScopeMenu(m_model.Shown(), &entries);
  if (FAILED(hr) || entries.empty()) {
    m_actionMenu->addAction("(none)")->setEnabled(false);
    return;
  }
  FillMenu(m_actionMenu, std::move(entries));
}

void MainWindow::FillHelpMenu() {
  for (QAction* action : m_helpMenu->actions()) {
    m_helpMenu->removeAction(action);
    if (action->parent() == m_helpMenu) action->deleteLater();
  }
  struct stat st {};
  const std::string help = m_session.HelpFile();
  if (!help.empty() && ::stat(help.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    QAction* topics = m_helpMenu->addAction("&Help Topics");
    topics->setStatusTip("Opens the snap-in's help");
    connect(topics, &QAction::triggered, this,
            [help] { ShellExecuteA(nullptr, "open", help.c_str(), nullptr, nullptr, 1); });
    m_helpMenu->addSeparator();
  }
  SnapinAbout about;
  const bool hasAbout = m_session.About(&about);
  const QString name = QString::fromStdString(about.name.empty() ? "the Snap-in" : about.name);
  QAction* aboutAction = m_helpMenu->addAction("&About " + name + "...");
  aboutAction->setEnabled(hasAbout);
  aboutAction->setStatusTip("Shows the snap-in's description, provider and version");
  connect(aboutAction, &QAction::triggered, this, [this] { ShowAbout(); });
}

QString MainWindow::AboutText() const {
  SnapinAbout about;
  if (!m_session.About(&about)) return {};
  // The name, the description, the version and the provider, each once
  // (a description often says the name and version itself).
  std::string text;
  auto add = [&](const std::string& line) {
    if (line.empty()) return;
    text += (text.empty() ? "" : "\n") + line;
  };
  auto said = [&](const std::string& fact) {
    return about.description.find(fact) != std::string::npos;
  };
  if (!said(about.name)) add(about.name);
  add(about.description);
  if (!about.version.empty() && !said(about.version)) add("Version " + about.version);
  if (!said(about.provider)) add(about.provider);
  return QString::fromStdString(text);
}

void MainWindow::ShowAbout() {
  SnapinAbout about;
  if (!m_session.About(&about)) return;
  QMessageBox box(this);
  box.setWindowTitle("About " + QString::fromStdString(about.name));
  box.setTextFormat(Qt::PlainText);
  box.setText(AboutText());
  if (about.icon && about.icon->width > 0 && about.icon->height > 0 &&
      about.icon->pixels.size() >= static_cast<std::size_t>(about.icon->width) * about.icon->height) {
    // The corner pixel's colour is the icon's transparent background.
    QImage image(about.icon->width, about.icon->height, QImage::Format_ARGB32);
    const COLORREF background = about.icon->pixels.front();
    for (int y = 0; y < about.icon->height; ++y)
      for (int x = 0; x < about.icon->width; ++x) {
        const COLORREF c = about.icon->pixels[static_cast<std::size_t>(y) * about.icon->width + x];
        image.setPixel(x, y, c == background ? qRgba(0, 0, 0, 0)
                                             : qRgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF));
      }
    box.setIconPixmap(QPixmap::fromImage(image));
  }
  box.exec();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (m_session.IsDirty()) {
    const auto answer = QMessageBox::question(
        this, "Console", "Save changes to " + QString::fromStdString(m_session.path()) + "?",
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
    if (answer == QMessageBox::Cancel) {
      event->ignore();
      return;
    }
    if (answer == QMessageBox::Save) {
      std::string message;
      if (!Save(&message)) {
        QMessageBox::warning(this, "Console", QString::fromStdString(message));
        event->ignore();
        return;
      }
    }
  }
  event->accept();
}

}  // namespace qm::mmc
