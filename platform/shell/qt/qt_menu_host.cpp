/*
 * Turns the item tree into a QMenu, runs it modally and reads the chosen id back from the action's
 * data, where fill stored it.
 */
#include "platform/shell/qt/qt_menu_host.h"

#include <QAction>
#include <QCursor>
#include <QMenu>

namespace qm::shell::qt {

namespace {

void fill(QMenu& menu, const std::vector<MenuItemView>& items) {
  for (const auto& item : items) {
    if (item.separator) {
      menu.addSeparator();
      continue;
    }
    const QString text = QString::fromStdString(item.text);
    if (!item.popup.empty()) {
      // Recurses to any depth. A submenu's own id and default mark are not used, just its text and
      // items.
      fill(*menu.addMenu(text), item.popup);
      continue;
    }
    QAction* action = menu.addAction(text);
    action->setData(item.id);
    if (item.isDefault) menu.setDefaultAction(action);  // shown bold
  }
}

}  // namespace

QtMenuHost::QtMenuHost() { m_previous = BindMenuHost(this); }

QtMenuHost::~QtMenuHost() { BindMenuHost(m_previous); }

UINT QtMenuHost::Track(HWND, const std::vector<MenuItemView>& items, POINT at) {
  QMenu menu;
  menu.setObjectName(QStringLiteral("popup"));
  fill(menu, items);
  const QAction* chosen = menu.exec(QPoint(at.x, at.y));
  // A dismissed menu has no chosen action and answers 0.
  return chosen ? chosen->data().toUInt() : 0;
}

POINT QtMenuHost::CursorPos() {
  const QPoint p = QCursor::pos();
  return POINT{p.x(), p.y()};
}

}  // namespace qm::shell::qt
