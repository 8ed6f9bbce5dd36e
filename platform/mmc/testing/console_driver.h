// What a user does in the console, as steps for node tests: find an item by
// its path of names, expand, select, open a menu and run one of its
// commands, show rows (as a window would: cache hint, then the visible
// cells), open properties and press OK or Apply. Every step runs the queued
// property changes afterwards, as the console's event loop would.
//
//   qm::ui::testing::UiTestEnvironment ui;
//   qm::mmc::testing::ConsoleDriver console(snapin.componentData());
//   console.Select({"Quillmarch NX", "SRV1", "Services"});
//   console.RunCommand(console.ResultMenu(), u"Apply Training Data");
#pragma once

#include <string>
#include <vector>

#include "platform/mmc/host/console_model.h"
#include "platform/mmc/mmc.h"

namespace qm::mmc::testing {

class ConsoleDriver {
 public:
  // Attaches a console model to the snap-in (Attach; InitNew when the
  // snap-in persists itself).
  explicit ConsoleDriver(IComponentData* componentData);
  ~ConsoleDriver();

  ConsoleModel& model() { return m_model; }

  // The scope item at a path of names from the root (the root's own name
  // first), expanding on the way; 0 when a name is missing.
  HSCOPEITEM Find(const std::vector<std::string>& path);
  HRESULT Expand(const std::vector<std::string>& path);
  HRESULT Select(const std::vector<std::string>& path);
  // The names of a scope item's children (asked through GetDisplayInfo).
  std::vector<std::string> ChildNames(const std::vector<std::string>& path);

  // The visible rows [first, first + count): cache hint, then every cell.
  std::vector<std::vector<std::u16string>> ShowRows(int first, int count);
  HRESULT SelectRows(const std::vector<int>& rows) { return Settle(m_model.SelectRows(rows)); }
  HRESULT DoubleClick(int row) { return Settle(m_model.DoubleClickRow(row)); }

  std::vector<MenuEntry> ScopeMenu(const std::vector<std::string>& path);
  std::vector<MenuEntry> ResultMenu();
  // Runs the entry with that name; E_INVALIDARG when there is none.
  HRESULT RunCommand(const std::vector<MenuEntry>& menu, const std::u16string& name);

  HRESULT OpenProperties(const std::vector<std::string>& path);
  HRESULT OpenRowProperties() { return Settle(m_model.OpenRowProperties()); }
  // The last opened sheet that is still open, or null.
  qm::ui::PropertySheet* FrontSheet();
  bool PressOk();
  bool PressApply();
  void PressCancel();

 private:
  HRESULT Settle(HRESULT hr);
  void Pump();
  ConsoleModel m_model;
};

}  // namespace qm::mmc::testing
