// mmchost's main window: the scope tree, the result pane (a table over the
// console model that asks for cells only as rows are drawn), the
// description bar, context menus with status-bar texts, the status bar and
// the "File" menu. It renders the console model and forwards the user's
// steps to it; the model decides the order of every snap-in call.
#pragma once

#include <QAbstractTableModel>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QStandardItemModel>
#include <QTableView>
#include <QTreeView>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/mmc/host/console_model.h"
#include "platform/mmc/host/console_session.h"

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
  // it (not shown); the entries behind its actions stay valid until the
  // next menu is built.
  QMenu* BuildScopeMenu(HSCOPEITEM item);
  QMenu* BuildResultMenu();
  // Selects a scope item in the tree (as a click would).
  void SelectScopeItem(HSCOPEITEM item);
  // Brings the views up to date with the model.
  void Sync();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QMenu* BuildMenu(std::vector<MenuEntry> entries);
  void RebuildTree();
  void AddTreeChildren(QStandardItem* parent, HSCOPEITEM item);
  HSCOPEITEM ItemOf(const QModelIndex& index) const;
  void UpdateVisibleRows();
  void ApplyColumnWidths();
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
  bool m_syncing = false;
  std::vector<MenuEntry> m_menuEntries;
  QMenu* m_menu = nullptr;
};

}  // namespace qm::mmc
