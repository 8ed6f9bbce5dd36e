#include "platform/ui/qt/qt_resources.h"

#include <QApplication>
#include <QStyle>
#include <map>
#include <string>
#include <utility>

#include "platform/base/text.h"
#include "platform/ui/resources.h"

namespace qm::ui::qt {

namespace {

using Key = std::pair<std::string, int>;

std::map<Key, QIcon>& icons() {
  static auto* table = new std::map<Key, QIcon>;
  return *table;
}

std::map<Key, QPixmap>& bitmaps() {
  static auto* table = new std::map<Key, QPixmap>;
  return *table;
}

Key keyOf(std::string_view module, int id) { return {qm::AsciiToLower(std::string(module)), id}; }

}  // namespace

void RegisterIconImage(std::string_view module, int id, const QIcon& icon) {
  icons()[keyOf(module, id)] = icon;
}

void RegisterBitmapImage(std::string_view module, int id, const QPixmap& bitmap) {
  bitmaps()[keyOf(module, id)] = bitmap;
}

QIcon IconOf(HICON icon) {
  const auto name = IconResource(icon);
  if (!name) return {};
  const auto it = icons().find(keyOf(name->module, name->id));
  if (it != icons().end()) return it->second;
  return QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation);
}

QPixmap BitmapOf(HBITMAP bitmap) {
  const auto name = BitmapResource(bitmap);
  if (!name) return {};
  const auto it = bitmaps().find(keyOf(name->module, name->id));
  if (it != bitmaps().end()) return it->second;
  QPixmap stand_in(32, 32);
  stand_in.fill(Qt::lightGray);
  return stand_in;
}

}  // namespace qm::ui::qt
