// The images behind the icon and bitmap handles of platform/ui/resources.h.
//
// A handle names a module's resource (module, id); a program registers the
// image of each resource it uses at start (its own drawings, from Qt
// resources or files), or draws it without a toolkit (qm::ui::RegisterImage,
// used when no Qt image is registered). A resource without an image shows a
// plain stand-in of the right kind, never nothing.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <string_view>

#include "platform/ui/qt/export.h"
#include "platform/ui/resources.h"
#include "platform/ui/ui_types.h"

namespace qm::ui::qt {

// Module names are compared without regard to case. GUI thread.
QM_UI_QT_API void RegisterIconImage(std::string_view module, int id, const QIcon& icon);
QM_UI_QT_API void RegisterBitmapImage(std::string_view module, int id, const QPixmap& bitmap);

// The image of a handle (a stand-in for one without an image; null for a
// null handle). GUI thread.
QM_UI_QT_API QIcon IconOf(HICON icon);
QM_UI_QT_API QPixmap BitmapOf(HBITMAP bitmap);
// The picture a template names for an icon control or a bitmap button (its
// text: a resource number or a file name), from any module: one a module
// drew (qm::ui::RegisterImage), else an image registered here; null when
// none has it.
QM_UI_QT_API QPixmap TemplateImage(std::string_view name);
// A picture drawn without a toolkit (qm::ui::ImagePixels) as a pixmap.
QM_UI_QT_API QPixmap PixmapOf(const ImagePixels& image);

}  // namespace qm::ui::qt
