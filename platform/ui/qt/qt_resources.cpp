#include "platform/ui/qt/qt_resources.h"

#include <QApplication>
#include <QImage>
#include <algorithm>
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
  // Never freed, so no icon is destroyed during static destruction, after the QApplication has
  // gone.
  static auto* table = new std::map<Key, QIcon>;
  return *table;
}

std::map<Key, QPixmap>& bitmaps() {
  static auto* table = new std::map<Key, QPixmap>;
  return *table;
}

Key keyOf(std::string_view module, int id) { return {qm::AsciiToLower(std::string(module)), id}; }

QPixmap DrawnImage(std::string_view module, int id) {
  const auto image = FindImage(module, std::to_string(id));
  return image ? PixmapOf(*image) : QPixmap();
}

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
  const QPixmap drawn = DrawnImage(name->module, name->id);
  if (!drawn.isNull()) return QIcon(drawn);
  return QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation);
}

QPixmap BitmapOf(HBITMAP bitmap) {
  const auto name = BitmapResource(bitmap);
  if (!name) return {};
  const auto it = bitmaps().find(keyOf(name->module, name->id));
  if (it != bitmaps().end()) return it->second;
  // A bitmap without a name is looked up by its number as text, so id 103 asks for "103".
  const auto image = name->name.empty() ? FindImage(name->module, std::to_string(name->id))
                                        : FindImage(name->module, name->name);
  if (image) return PixmapOf(*image);
  QPixmap stand_in(32, 32);
  stand_in.fill(Qt::lightGray);
  return stand_in;
}

QPixmap TemplateImage(std::string_view name) {
  if (name.empty()) return {};
  if (const auto drawn = FindImage("", name)) return PixmapOf(*drawn);
  int id = 0;
  const bool number = std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  // At most eight digits, so std::stoi cannot overflow an int. Names such as "12a" skip the
  // tables.
  if (number && name.size() < 9) {
    id = std::stoi(std::string(name));
    // Only the number is compared; if several modules registered it, the first module name in
    // sorted order wins.
    for (const auto& [key, pixmap] : bitmaps()) {
      if (key.second == id) return pixmap;
    }
    for (const auto& [key, icon] : icons()) {
      if (key.second == id) return icon.pixmap(icon.availableSizes().isEmpty() ? QSize(64, 64)
                                                                                : icon.availableSizes().last());
    }
  }
  return {};
}

QPixmap PixmapOf(const ImagePixels& image) {
  // Multiplied as size_t so large dimensions do not overflow int. Too few pixels give a null
  // pixmap instead of a read past the end.
  if (image.width <= 0 || image.height <= 0 ||
      image.argb.size() < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height)) {
    return {};
  }
  QImage out(image.width, image.height, QImage::Format_ARGB32);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // Pixels are stored row by row: in an image 8 wide, x 2 and y 1 is element 10.
      out.setPixel(x, y, image.argb[static_cast<std::size_t>(y) * image.width + x]);
    }
  }
  return QPixmap::fromImage(out);
}

}  // namespace qm::ui::qt
