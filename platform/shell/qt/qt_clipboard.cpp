/*
 * Keeps the process's clipboard blocks in a map by format and mirrors them to the desktop. Clear
 * and Put both change the map and then call Publish, which rebuilds the desktop's content from the
 * whole map, so text and HTML put one after the other end up there together. Publish decodes the
 * blocks on the calling thread; just the decoded copy crosses to the GUI thread.
 */
#include "platform/shell/qt/qt_clipboard.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QThread>

namespace qm::shell::qt {

namespace {

// An unset member leaves that format out; with neither set, the desktop gets empty mime data,
// which is how Clear empties it.
struct Shown {
  std::optional<QString> text;
  std::optional<QString> html;
};

void showOnDesktop(const Shown& shown) {
  auto* mime = new QMimeData;
  if (shown.text) mime->setText(*shown.text);
  if (shown.html) mime->setHtml(*shown.html);
  QGuiApplication::clipboard()->setMimeData(mime);  // takes the data
}

}  // namespace

QtClipboard::QtClipboard() : m_htmlFormat(RegisterClipboardFormat("HTML Format")) {
  m_previous = BindClipboard(this);
}

QtClipboard::~QtClipboard() { BindClipboard(m_previous); }

void QtClipboard::Clear() {
  m_data.clear();
  Publish();
}

void QtClipboard::Put(UINT format, std::string_view, std::string bytes) {
  m_data[format] = std::move(bytes);
  Publish();
}

std::optional<std::string> QtClipboard::Get(UINT format) const {
  const auto it = m_data.find(format);
  if (it == m_data.end()) return std::nullopt;
  return it->second;
}

void QtClipboard::Publish() {
  Shown shown;
  if (const auto it = m_data.find(CF_TEXT); it != m_data.end()) {
    shown.text = QString::fromStdString(TextOfBlock(it->second));
  }
  if (const auto it = m_data.find(m_htmlFormat); it != m_data.end()) {
    shown.html = QString::fromStdString(HtmlFragmentOfBlock(it->second));
  }
  if (QThread::currentThread() == m_guiContext.thread()) {
    showOnDesktop(shown);
    return;
  }
  // Dropped when the clipboard goes first: the context object goes with it.
  QMetaObject::invokeMethod(&m_guiContext, [shown] { showOnDesktop(shown); }, Qt::QueuedConnection);
}

}  // namespace qm::shell::qt
