// The clipboard: the calls the system's code makes to put text on it, kept
// in their Win32 shapes (OpenClipboard, EmptyClipboard, SetClipboardData,
// CloseClipboard, RegisterClipboardFormat), over a Clipboard the process
// binds.
//
// What it reproduces: formats by number, CF_TEXT (1) and registered formats
// (0xC000 and up, the same number for the same name, without regard to case,
// for the life of the process); one opener at a time (a second open fails
// with ERROR_ACCESS_DENIED until the first closes); SetClipboardData only
// while open and after EmptyClipboard by the same opener; the data handed
// over belongs to the clipboard.
//
// What it leaves out: owner windows, delayed rendering, global memory
// handles (data is passed as bytes), clipboard viewers.
//
// Binding: the process's clipboard is an in-memory one until a user
// interface binds its own (the console binds Qt's clipboard). Tests read it
// back with GetClipboardBytes. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/shell/export.h"

inline constexpr UINT CF_TEXT = 1;

namespace qm::shell {

// Where the bytes of each format go.
class QM_SHELL_API Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Removes every format.
  virtual void Clear() = 0;
  // Stores the bytes of one format (replacing what it held).
  virtual void Put(UINT format, std::string_view name, std::string bytes) = 0;
  // The bytes of one format, when it holds them.
  virtual std::optional<std::string> Get(UINT format) const = 0;
};

// Binds the process's clipboard (null: the in-memory one again); answers the
// previous binding. The caller keeps `clipboard` alive while bound.
QM_SHELL_API Clipboard* BindClipboard(Clipboard* clipboard);

// The bytes of a format on the process's clipboard.
QM_SHELL_API std::optional<std::string> GetClipboardBytes(UINT format);

// What a desktop clipboard shows of the blocks the system's code puts there:
// the text of a CF_TEXT block (up to its first NUL), and the HTML of an
// "HTML Format" block (its fragment, between the StartFragment and
// EndFragment offsets of its header; the text between the fragment comments
// when the offsets are missing or point outside the block; the whole block,
// up to its first NUL, when it has no header).
QM_SHELL_API std::string TextOfBlock(std::string_view block);
QM_SHELL_API std::string HtmlFragmentOfBlock(std::string_view block);

}  // namespace qm::shell

// The number of a named format (0xC000..0xFFFF), the same for the same name;
// 0 for an empty name (ERROR_INVALID_PARAMETER).
QM_SHELL_API UINT RegisterClipboardFormat(const char* name);
// Opens the clipboard for the calling thread; FALSE with ERROR_ACCESS_DENIED
// while another opener has it.
QM_SHELL_API BOOL OpenClipboard(void* ownerWindow);
// Empties the clipboard; FALSE with ERROR_CLIPBOARD_NOT_OPEN unless the
// calling thread opened it.
QM_SHELL_API BOOL EmptyClipboard();
// Puts the bytes under the format; FALSE (ERROR_CLIPBOARD_NOT_OPEN) unless
// the calling thread opened and emptied it.
QM_SHELL_API BOOL SetClipboardData(UINT format, std::string bytes);
// Closes it; FALSE (ERROR_CLIPBOARD_NOT_OPEN) unless the calling thread has it open.
QM_SHELL_API BOOL CloseClipboard();
