/*
 * Turns steps written as paths of names into calls on one ConsoleModel. A scope step resolves its
 * path with Find, calls the model on the item found, and passes the result through Settle, which
 * runs pending work before handing the result back. The sheet buttons act on the last open sheet
 * and pump afterwards in the same way. An unknown path gives E_INVALIDARG or an empty list.
 */
#include "platform/mmc/testing/console_driver.h"

#include "platform/base/text.h"
#include "platform/mmc/stream.h"
#include "platform/ui/message_loop.h"

namespace qm::mmc::testing {

ConsoleDriver::ConsoleDriver(IComponentData* componentData) {
  m_model.Attach(componentData);
  if (CComPtr<IPersistStreamInit> persist = CComPtr<IPersistStreamInit>::QueryFrom(componentData))
    persist->InitNew();
}

ConsoleDriver::~ConsoleDriver() { m_model.Detach(); }

// The model call is evaluated as the argument, so the action is complete before Pump starts, and
// its result comes back whatever the pumped work does.
HRESULT ConsoleDriver::Settle(HRESULT hr) {
  Pump();
  return hr;
}

void ConsoleDriver::Pump() {
  // What the console's event loop does after each event: the posted work
  // (a closing sheet's last step), then the queued property changes.
  if (auto* loop = dynamic_cast<qm::ui::HeadlessLoop*>(qm::ui::CurrentMessageLoop()))
    loop->RunPending();
  m_model.RunQueued();
}

// Each level is expanded before its children are compared, and the first child with a matching
// name wins. The last item on the path is not expanded here, which is why ChildNames calls Expand
// itself.
HSCOPEITEM ConsoleDriver::Find(const std::vector<std::string>& path) {
  if (path.empty()) return 0;
  HSCOPEITEM item = m_model.Root();
  if (qm::Utf16ToUtf8(m_model.ScopeName(item)) != path[0]) return 0;
  for (std::size_t i = 1; i < path.size(); ++i) {
    m_model.Expand(item);
    HSCOPEITEM next = 0;
    for (HSCOPEITEM child : m_model.Children(item)) {
      if (qm::Utf16ToUtf8(m_model.ScopeName(child)) == path[i]) {
        next = child;
        break;
      }
    }
    if (!next) return 0;
    item = next;
  }
  m_model.RunQueued();
  return item;
}

HRESULT ConsoleDriver::Expand(const std::vector<std::string>& path) {
  const HSCOPEITEM item = Find(path);
  return item ? Settle(m_model.Expand(item)) : E_INVALIDARG;
}

HRESULT ConsoleDriver::Select(const std::vector<std::string>& path) {
  const HSCOPEITEM item = Find(path);
  return item ? Settle(m_model.SelectScopeItem(item)) : E_INVALIDARG;
}

std::vector<std::string> ConsoleDriver::ChildNames(const std::vector<std::string>& path) {
  std::vector<std::string> names;
  const HSCOPEITEM item = Find(path);
  if (!item) return names;
  m_model.Expand(item);
  for (HSCOPEITEM child : m_model.Children(item))
    names.push_back(qm::Utf16ToUtf8(m_model.ScopeName(child)));
  return names;
}

std::vector<std::vector<std::u16string>> ConsoleDriver::ShowRows(int first, int count) {
  std::vector<std::vector<std::u16string>> rows;
  // Clips to the list's end: with 10 rows, first 8 and count 5 give last = min(13, 10) - 1 = 9, so
  // two rows come back.
  const int last = std::min(first + count, m_model.RowCount()) - 1;
  m_model.SetVisibleRows(first, last);
  const int columns = static_cast<int>(m_model.Columns().size());
  for (int r = first; r <= last; ++r) {
    std::vector<std::u16string> cells;
    for (int c = 0; c < columns; ++c) cells.push_back(m_model.CellText(r, c));
    rows.push_back(std::move(cells));
  }
  return rows;
}

std::vector<MenuEntry> ConsoleDriver::ScopeMenu(const std::vector<std::string>& path) {
  std::vector<MenuEntry> entries;
  if (const HSCOPEITEM item = Find(path)) m_model.ScopeMenu(item, &entries);
  return entries;
}

std::vector<MenuEntry> ConsoleDriver::ResultMenu() {
  std::vector<MenuEntry> entries;
  m_model.ResultMenu(&entries);
  return entries;
}

HRESULT ConsoleDriver::RunCommand(const std::vector<MenuEntry>& menu, const std::u16string& name) {
  for (const MenuEntry& e : menu)
    if (e.name == name) return Settle(m_model.RunMenuEntry(e));
  return E_INVALIDARG;
}

HRESULT ConsoleDriver::OpenProperties(const std::vector<std::string>& path) {
  const HSCOPEITEM item = Find(path);
  return item ? Settle(m_model.OpenScopeProperties(item)) : E_INVALIDARG;
}

// The pointer is borrowed from the model. Fetch it again after a Pump, which can finish closing a
// sheet.
qm::ui::PropertySheet* ConsoleDriver::FrontSheet() {
  auto sheets = m_model.Sheets();
  return sheets.empty() ? nullptr : sheets.back()->sheet.get();
}

bool ConsoleDriver::PressOk() {
  qm::ui::PropertySheet* sheet = FrontSheet();
  // The answer is taken before Pump, and the sheet is not touched after it. No open sheet also
  // gives false.
  const bool done = sheet && sheet->UserOk();
  Pump();
  return done;
}

bool ConsoleDriver::PressApply() {
  qm::ui::PropertySheet* sheet = FrontSheet();
  const bool done = sheet && sheet->UserApply();
  Pump();
  return done;
}

void ConsoleDriver::PressCancel() {
  if (qm::ui::PropertySheet* sheet = FrontSheet()) sheet->UserCancel();
  Pump();
}

}  // namespace qm::mmc::testing
