#include "tray/tray_images.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "platform/ui/qt/qt_resources.h"
#include "platform/ui/resources.h"

namespace rmapp {

namespace {

// A shield with a quill stroke: the product's mark.
QPixmap Shield(int size, const QColor& fill) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  QPainterPath shield;
  shield.moveTo(s * 0.5, s * 0.06);
  shield.lineTo(s * 0.88, s * 0.2);
  shield.cubicTo(s * 0.88, s * 0.62, s * 0.7, s * 0.82, s * 0.5, s * 0.95);
  shield.cubicTo(s * 0.3, s * 0.82, s * 0.12, s * 0.62, s * 0.12, s * 0.2);
  shield.closeSubpath();
  p.setPen(QPen(QColor(20, 40, 70), s * 0.05));
  p.setBrush(fill);
  p.drawPath(shield);
  p.setPen(QPen(Qt::white, s * 0.08, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(s * 0.35, s * 0.7), QPointF(s * 0.65, s * 0.3));
  p.drawLine(QPointF(s * 0.5, s * 0.5), QPointF(s * 0.62, s * 0.56));
  return pixmap;
}

}  // namespace

QIcon TrayIconImage() {
  QIcon icon;
  for (const int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(Shield(size, QColor(40, 110, 190)));
  return icon;
}

QPixmap AlertPicture() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath triangle;
  triangle.moveTo(32, 4);
  triangle.lineTo(61, 58);
  triangle.lineTo(3, 58);
  triangle.closeSubpath();
  p.setPen(QPen(QColor(120, 60, 0), 3));
  p.setBrush(QColor(245, 180, 30));
  p.drawPath(triangle);
  p.setPen(QPen(Qt::black, 6, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(32, 22, 32, 40);
  p.drawPoint(32, 50);
  return pixmap;
}

QFont TrustedCaptionFont() {
  QFont font;
  font.setPointSize(8);
  return font;
}

QPixmap TrustedPicture() {
  // As wide as its caption needs in the font it is drawn with.
  const QFont font = TrustedCaptionFont();
  const int captionLeft = 4 + 22 + 6;
  const int width = captionLeft + QFontMetrics(font).horizontalAdvance(QString::fromLatin1(kTrustedCaption)) + 8;
  QPixmap pixmap(width, 24);
  pixmap.fill(QColor(236, 236, 236));
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.drawPixmap(4, 1, Shield(22, QColor(40, 150, 80)));
  p.setFont(font);
  p.setPen(Qt::black);
  p.drawText(QRect(captionLeft, 0, width - captionLeft, 24), Qt::AlignVCenter | Qt::AlignLeft,
             QString::fromLatin1(kTrustedCaption));
  return pixmap;
}

QPixmap AboutPicture() { return Shield(64, QColor(40, 110, 190)); }

void RegisterTrayImages() {
  const QIcon icon = TrayIconImage();
  qm::ui::qt::RegisterIconImage("rmapp", 103, icon);
  qm::ui::qt::RegisterIconImage("rmapp", 201, icon);
  qm::ui::qt::RegisterIconImage("rmapp", 207, QIcon(AlertPicture()));
  qm::ui::qt::RegisterIconImage("rmapp", 10002, QIcon(AboutPicture()));
  qm::ui::qt::RegisterBitmapImage("rmapp", 207, AlertPicture());
  // The dialogs size button 212 by this picture: it is registered where the
  // window layer can read its size.
  const QImage trusted = TrustedPicture().toImage().convertToFormat(QImage::Format_ARGB32);
  qm::ui::ImagePixels pixels{trusted.width(), trusted.height(), {}};
  pixels.argb.reserve(static_cast<std::size_t>(trusted.width()) * static_cast<std::size_t>(trusted.height()));
  for (int y = 0; y < trusted.height(); ++y) {
    for (int x = 0; x < trusted.width(); ++x) pixels.argb.push_back(trusted.pixel(x, y));
  }
  qm::ui::RegisterImage("rmapp", "213", std::move(pixels));
  qm::ui::qt::RegisterBitmapImage("rmapp", 10002, AboutPicture());
}

}  // namespace rmapp
