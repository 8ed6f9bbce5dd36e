// The process's clipboard bound to the desktop's (QClipboard).
//
// Blocks the system's code puts on the clipboard (platform/shell/clipboard.h)
// reach the desktop as a desktop program shows them: CF_TEXT as plain text,
// "HTML Format" as HTML made of its fragment (TextOfBlock,
// HtmlFragmentOfBlock). Other formats are kept for GetClipboardBytes but not
// shown. Get answers what this process put; another program's later copies
// are not read back.
//
// Threads: the clipboard may be filled from any thread; the desktop's
// clipboard is changed on the GUI thread (queued when the caller is another
// thread). Construct it on the GUI thread after the QApplication.
#pragma once

#include <QObject>
#include <map>
#include <optional>
#include <string>

#include "platform/shell/clipboard.h"
#include "platform/shell/qt/export.h"

namespace qm::shell::qt {

class QM_SHELL_QT_API QtClipboard final : public qm::shell::Clipboard {
 public:
  // Binds itself as the process's clipboard; the destructor gives the
  // previous binding back.
  QtClipboard();
  ~QtClipboard() override;
  QtClipboard(const QtClipboard&) = delete;
  QtClipboard& operator=(const QtClipboard&) = delete;

  void Clear() override;
  void Put(UINT format, std::string_view name, std::string bytes) override;
  std::optional<std::string> Get(UINT format) const override;

 private:
  void Publish();

  std::map<UINT, std::string> m_data;
  UINT m_htmlFormat = 0;
  QObject m_guiContext;  // lives on the GUI thread: queued updates run there
  Clipboard* m_previous = nullptr;
};

}  // namespace qm::shell::qt
