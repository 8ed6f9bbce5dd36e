// String tables, icons and bitmaps of the modules, and "%1 %2" formatting.
//
// Each module registers its string table at start (its texts byte for byte);
// a look-up without a module takes the first module, in registration order,
// whose table has the id. Icons and bitmaps are handles naming a module's
// resource (module, id); the binding maps them to images. Thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui/export.h"
#include "platform/ui/ui_types.h"

namespace qm::ui {

using StringTable = std::map<UINT, std::string>;

// Registers (or replaces, keeping its place) the table of a module; module
// names are compared without regard to case.
QM_UI_API void RegisterStringTable(std::string_view module, StringTable table);
QM_UI_API void UnregisterStringTable(std::string_view module);
// The text of an id from the first module that has it.
QM_UI_API std::optional<std::string> LoadStringText(UINT id);
// The text of an id from one module.
QM_UI_API std::optional<std::string> LoadStringText(std::string_view module, UINT id);

// Replaces %1 .. %9 by the arguments (a missing argument leaves the "%n" as
// it is); every other "%" is kept ("%1% of %2" keeps its "%").
QM_UI_API std::string FormatString(std::string_view pattern, const std::vector<std::string>& args);
inline std::string FormatString(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::vector<std::string> owned;
  for (std::string_view a : args) {
    owned.emplace_back(a);
  }
  return FormatString(pattern, owned);
}
// The string-table text of `id` formatted with the arguments; nothing when
// no module has it.
QM_UI_API std::optional<std::string> FormatStringResource(UINT id, const std::vector<std::string>& args);

// A resource of a module: by number, or by name (a file name such as
// "Classify_Button.gif"; the number is then 0).
struct ResourceName {
  std::string module;
  int id = 0;
  std::string name;
  friend bool operator==(const ResourceName&, const ResourceName&) = default;
};
// The same handle for the same (module, id), for the life of the process.
QM_UI_API HICON LoadIcon(std::string_view module, int id);
QM_UI_API HBITMAP LoadBitmap(std::string_view module, int id);
// A bitmap resource by name (names are compared without regard to case).
QM_UI_API HBITMAP LoadBitmap(std::string_view module, std::string_view name);
// What a handle names; nothing for a null or unknown handle.
QM_UI_API std::optional<ResourceName> IconResource(HICON icon);
QM_UI_API std::optional<ResourceName> BitmapResource(HBITMAP bitmap);

// A picture a module draws itself, without a toolkit: width x height
// pixels, 0xAARRGGBB, row by row.
struct ImagePixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;
};
// Registers (or replaces) the picture of a module's icon or bitmap resource
// `name`: a number ("201") or a file name ("warnImg.gif"). A picture with
// fewer pixels than its size is refused.
QM_UI_API bool RegisterImage(std::string_view module, std::string_view name, ImagePixels image);
// The picture of (module, name); an empty module takes the first module, in
// registration order, that has one. Names are compared without regard to case.
QM_UI_API std::optional<ImagePixels> FindImage(std::string_view module, std::string_view name);

// A clip of an animation control: its frames, shown one after the other.
struct Clip {
  std::vector<ImagePixels> frames;
  int frameMs = 100;
};
// Registers (or replaces) a module's clip by name (ACM_OPEN's resource
// name); a clip without frames is refused.
QM_UI_API bool RegisterClip(std::string_view module, std::string_view name, Clip clip);
// The clip of (module, name); an empty module takes the first module that has one.
QM_UI_API std::optional<Clip> FindClip(std::string_view module, std::string_view name);

}  // namespace qm::ui

// LoadString: copies at most maxCount-1 bytes and a NUL; answers the bytes
// copied, 0 when the id is in no table (module null: every module).
QM_UI_API int LoadString(const char* module, UINT id, char* buffer, int maxCount);
