// mmchost's main window: the scope tree, the result pane (a table over the
// console model that asks for cells only as rows are drawn), the
// description bar, context menus with status-bar texts, the status bar and
// the menus File, Action (the selected item's context menu), View and Help
// (help topics, the snap-in's about box). It renders the console model and
// forwards the user's steps to it; the model decides the order of every
// snap-in call.
//
// A menu item runs only from a left click made inside the open menu (or
// from the keyboard): the release of the button that opened a context
// menu, of a press made elsewhere, or a right-click on the open menu runs
// nothing. The tree is rebuilt only between
// the view's own steps, never while it walks its items.
#pragma once

#include <QAbstractTableModel>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QStandardItemModel>
#include <QTableView>
#include <QTreeView>
#include <QPointer>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/mmc/host/console_model.h"
#include "platform/mmc/host/console_session.h"
#include "platform/ui/message_loop.h"

namespace qm::mmc {

// The result pane's rows, asked of the console model when drawn.
class ResultTableModel final : public QAbstractTableModel {
 public:
  explicit ResultTableModel(ConsoleModel& model) : m_model(model) {}
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  void Reset();
  void RowChanged(int row);

 private:
  ConsoleModel& m_model;
};

// A menu whose items run only from a left-button press and release made
// inside it (or from the keyboard).
class ClickMenu final : public QMenu {
 public:
  explicit ClickMenu(QWidget* parent = nullptr) : QMenu(parent) {}
  ClickMenu(const QString& title, QWidget* parent) : QMenu(title, parent) {}

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  bool m_pressedInside = false;
};

class MainWindow final : public QMainWindow {
 public:
  MainWindow();
  ~MainWindow() override;

  // Opens a document, or makes a new one for a snap-in; false with a
  // message box's text in *message.
  bool Open(const std::string& path, std::string* message);
  bool New(const CLSID& snapin, const std::string& path, std::string* message);
  bool Save(std::string* message);

  ConsoleModel& model() { return m_model; }
  ConsoleSession& session() { return m_session; }
  QTreeView* tree() { return m_tree; }
  QTableView* table() { return m_table; }
  QStandardItemModel* treeModel() { return &m_treeModel; }
  ResultTableModel* resultModel() { return &m_resultModel; }
  QLabel* descriptionBar() { return m_description; }

  // The menu of a scope item or of the result pane, as the user would see
  // it (not shown). The window owns it; it is deleted once the next one is
  // built and the event being handled has ended.
  QMenu* BuildScopeMenu(HSCOPEITEM item);
  QMenu* BuildResultMenu();
  // The Action and Help menus, filled as when they are opened (Action with
  // the focused item's commands); the View menu.
  QMenu* actionMenu();
  QMenu* viewMenu() { return m_viewMenu; }
  QMenu* helpMenu();
  // The about box's text for the loaded snap-in; empty when it has none.
  QString AboutText() const;
  // Expands an item of the tree and everything below it (the "*" key).
  void ExpandAllBelow(const QModelIndex& index);
  // Selects a scope item in the tree (as a click would).
  void SelectScopeItem(HSCOPEITEM item);
  // Brings the views up to date with the model.
  void Sync();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QMenu* BuildMenu(std::vector<MenuEntry> entries);
  void FillMenu(QMenu* menu, std::vector<MenuEntry> entries);
  void RestoreStatus();
  void WatchMenu(QMenu* menu);
  void FillActionMenu();
  void FillHelpMenu();
  void ShowAbout();
  bool eventFilter(QObject* watched, QEvent* event) override;
  void RebuildTree();
  QStandardItem* MakeTreeRow(HSCOPEITEM item);
  void SetTreeIcon(QStandardItem* row, HSCOPEITEM item);
  void UpdateTreeChildren(QStandardItem* parent, HSCOPEITEM item);
  HSCOPEITEM ItemOf(const QModelIndex& index) const;
  void UpdateVisibleRows();
  void ApplyColumnWidths();
  int ColumnContentWidth(int column) const;
  void Started();

  ConsoleModel m_model;
  ConsoleSession m_session{m_model};
  QTreeView* m_tree;
  QStandardItemModel m_treeModel;
  QTableView* m_table;
  ResultTableModel m_resultModel{m_model};
  QLabel* m_description;
  std::set<HSCOPEITEM> m_expandedInView;
  int m_treeGeneration = -1;
  HSCOPEITEM m_listShown = 0;  // the item whose list the table shows
  bool m_syncing = false;
  bool m_syncQueued = false;  // a Sync is posted after a snap-in's call
  bool m_showDescription = true;
  QPointer<QMenu> m_menu;
  QMenu* m_actionMenu = nullptr;
  QMenu* m_viewMenu = nullptr;
  QMenu* m_helpMenu = nullptr;
  // The console's main window as the window layer knows it: dialogs and
  // message boxes the snap-in opens over it are modal to this window.
  std::unique_ptr<qm::ui::MessageWindow> m_frameWindow;
};

}  // namespace qm::mmc
