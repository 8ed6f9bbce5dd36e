#include "platform/mmc/host/program/main_window.h"

#include <sys/stat.h>

#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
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

#include "platform/base/text.h"
#include "platform/shell/shell_open.h"

namespace qm::mmc {
namespace {

constexpr int kScopeRole = Qt::UserRole + 1;

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }

QPixmap TilePixmap(const ImageTile& tile) {
  QImage image(tile.size, tile.size, QImage::Format_ARGB32);
  for (int y = 0; y < tile.size; ++y)
    for (int x = 0; x < tile.size; ++x)
      image.setPixel(x, y, tile.argb[static_cast<std::size_t>(y) * tile.size + x]);
  return QPixmap::fromImage(image);
}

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
  if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
  const auto& columns = m_model.Columns();
  if (section < 0 || section >= static_cast<int>(columns.size())) return {};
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

MainWindow::MainWindow() {
  setWindowTitle("Console");
  resize(900, 600);

  auto* file = menuBar()->addMenu("&File");
  file->addAction("&Save", QKeySequence::Save, [this] {
    std::string message;
    if (!Save(&message)) QMessageBox::warning(this, "Console", QString::fromStdString(message));
  });
  file->addSeparator();
  file->addAction("E&xit", [this] { close(); });

  auto* splitter = new QSplitter(this);
  m_tree = new QTreeView(splitter);
  m_tree->setModel(&m_treeModel);
  m_tree->setHeaderHidden(true);
  m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
  m_tree->setSelectionMode(QAbstractItemView::SingleSelection);

  auto* right = new QWidget(splitter);
  auto* layout = new QVBoxLayout(right);
  layout->setContentsMargins(0, 0, 0, 0);
  m_description = new QLabel(right);
  layout->addWidget(m_description);
  m_table = new QTableView(right);
  m_table->setModel(&m_resultModel);
  m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_table->setContextMenuPolicy(Qt::CustomContextMenu);
  m_table->verticalHeader()->setVisible(false);
  m_table->horizontalHeader()->setStretchLastSection(true);
  m_table->setShowGrid(false);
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
    if (!index.isValid()) return;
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
}

void MainWindow::Started() {
  setWindowTitle(QString::fromStdString(m_session.path()) + " - Console");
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

void MainWindow::AddTreeChildren(QStandardItem* parent, HSCOPEITEM item) {
  for (HSCOPEITEM child : m_model.Children(item)) {
    auto* row = new QStandardItem(Q(m_model.ScopeName(child)));
    row->setIcon(ImageIcon(m_model, true, m_model.ScopeImage(child, false)));
    row->setEditable(false);
    row->setData(static_cast<qlonglong>(child), kScopeRole);
    parent->appendRow(row);
    if (m_model.WasExpanded(child)) {
      AddTreeChildren(row, child);
    } else if (m_model.HasExpandButton(child)) {
      // A placeholder gives the expand button until the first expand.
      auto* placeholder = new QStandardItem;
      placeholder->setData(0, kScopeRole);
      row->appendRow(placeholder);
    }
  }
}

void MainWindow::RebuildTree() {
  m_treeModel.clear();
  if (!m_model.Root()) return;
  auto* root = new QStandardItem(Q(m_model.ScopeName(m_model.Root())));
  root->setIcon(ImageIcon(m_model, true, m_model.ScopeImage(m_model.Root(), false)));
  root->setEditable(false);
  root->setData(static_cast<qlonglong>(m_model.Root()), kScopeRole);
  m_treeModel.appendRow(root);
  if (m_model.WasExpanded(m_model.Root())) {
    AddTreeChildren(root, m_model.Root());
  } else if (m_model.HasExpandButton(m_model.Root())) {
    root->appendRow(new QStandardItem);
  }
  // Restore what the user had open and the selected item.
  std::function<void(QStandardItem*)> restore = [&](QStandardItem* item) {
    const HSCOPEITEM h = item->data(kScopeRole).toLongLong();
    if (h && m_expandedInView.count(h)) m_tree->expand(item->index());
    if (h && h == m_model.Shown()) m_tree->setCurrentIndex(item->index());
    for (int i = 0; i < item->rowCount(); ++i) restore(item->child(i));
  };
  restore(root);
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
    m_table->selectionModel()->clearSelection();
    for (int row : m_model.SelectedRows())
      m_table->selectionModel()->select(m_resultModel.index(row, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  for (int row : m_model.TakeRedrawnRows()) m_resultModel.RowChanged(row);
  m_description->setText(Q(m_model.DescriptionText()));
  m_description->setVisible(!m_model.DescriptionText().empty());
  if (!m_model.StatusText().empty()) statusBar()->showMessage(Q(m_model.StatusText()));
  m_syncing = false;
  UpdateVisibleRows();
}

// The widths the snap-in gave its columns (InsertColumn): MMCLV_AUTO fits
// the title and the rows shown, 0 hides the column.
void MainWindow::ApplyColumnWidths() {
  QHeaderView* header = m_table->horizontalHeader();
  const auto& columns = m_model.Columns();
  for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
    const int width = columns[c].width;
    header->setSectionHidden(c, width == 0);
    if (width > 0) {
      header->resizeSection(c, width);
    } else if (width == MMCLV_AUTO) {
      m_table->resizeColumnToContents(c);
    }
  }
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
  delete m_menu;
  m_menuEntries = std::move(entries);
  m_menu = new QMenu(this);
  std::map<LONG, QMenu*> submenus;  // a submenu item's id is its items' insertion point
  LONG lastPoint = 0;
  bool first = true;
  for (std::size_t i = 0; i < m_menuEntries.size(); ++i) {
    const MenuEntry& e = m_menuEntries[i];
    QMenu* into = m_menu;
    if (auto it = submenus.find(e.insertionPoint); it != submenus.end()) {
      into = it->second;
    } else {
      if (!first && e.insertionPoint != lastPoint) m_menu->addSeparator();
      lastPoint = e.insertionPoint;
      first = false;
    }
    if (e.flags & MF_SEPARATOR) {
      into->addSeparator();
      continue;
    }
    if (e.flags & MF_POPUP) {
      submenus[e.commandId] = into->addMenu(Q(e.name));
      continue;
    }
    QAction* action = into->addAction(Q(e.name));
    action->setEnabled(!(e.flags & (MF_GRAYED | MF_DISABLED)));
    action->setCheckable(e.flags & MF_CHECKED);
    action->setChecked(e.flags & MF_CHECKED);
    action->setStatusTip(Q(e.statusText));
    connect(action, &QAction::hovered, this,
            [this, tip = Q(e.statusText)] { statusBar()->showMessage(tip); });
    connect(action, &QAction::triggered, this, [this, i] {
      if (i < m_menuEntries.size()) {
        const MenuEntry entry = m_menuEntries[i];
        m_model.RunMenuEntry(entry);
        Sync();
      }
    });
  }
  return m_menu;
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
