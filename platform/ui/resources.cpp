/*
 * Holds process-wide tables of strings, pictures and clips, and issues icon and bitmap handles
 * that are positions in name lists rather than pointers to data. Public functions take the one
 * shared mutex and then use the unlocked helpers. Module and resource names are lowercased both
 * when stored and when looked up, so ASCII case does not matter. Lookups return copies, so a
 * result stays valid after the lock is released or the entry is replaced.
 */
#include "platform/ui/resources.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/ui/internal/text.h"
#include "platform/ui/internal/window_table.h"

namespace qm::ui {
namespace {

using internal::LowerAscii;

struct Tables {
  // Guards every list below. It is not recursive, so code holding it must not call a public
  // function that locks it again.
  std::mutex mutex;
  std::vector<std::pair<std::string, StringTable>> strings;  // registration order
  // Entries are only appended: removing or reordering one would change what handles already issued
  // refer to. Bitmaps are numbered separately, so handle 1 can exist in both lists.
  std::vector<ResourceName> icons;                            // handle = index + 1
  std::vector<ResourceName> bitmaps;
  // (module, name) -> picture, in registration order.
  std::vector<std::pair<std::pair<std::string, std::string>, ImagePixels>> images;
  std::vector<std::pair<std::pair<std::string, std::string>, Clip>> clips;
};

// Registers `value` under (module, name), replacing an earlier one.
template <class T>
void Put(std::vector<std::pair<std::pair<std::string, std::string>, T>>& list, std::string_view module,
         std::string_view name, T value) {
  std::pair<std::string, std::string> key{LowerAscii(module), LowerAscii(name)};
  for (auto& entry : list) {
    if (entry.first == key) {
      // Overwriting in place keeps the entry's position, and with it its precedence when a lookup
      // names no module.
      entry.second = std::move(value);
      return;
    }
  }
  list.emplace_back(std::move(key), std::move(value));
}

// The value of (module, name); an empty module matches any, first registered first.
template <class T>
std::optional<T> Get(const std::vector<std::pair<std::pair<std::string, std::string>, T>>& list,
                     std::string_view module, std::string_view name) {
  const std::string m = LowerAscii(module);
  const std::string n = LowerAscii(name);
  for (const auto& entry : list) {
    // With "logo" registered under "a" and then "b", an empty module yields the picture from "a",
    // while "b" yields its own.
    if ((m.empty() || entry.first.first == m) && entry.first.second == n) {
      return entry.second;
    }
  }
  return std::nullopt;
}

// A 4 by 3 image needs at least 12 pixels; extra ones are accepted. The sign checks come first so
// no negative size reaches the casts, and widening before multiplying avoids int overflow.
bool WellFormed(const ImagePixels& image) {
  return image.width > 0 && image.height > 0 &&
         image.argb.size() >= static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
}

Tables& TheTables() {
  // Built on first use, so registration also works from static initialisers in other files.
  static Tables tables;
  return tables;
}

// Asking again for the same resource gives the same handle. The first is 1, which leaves 0 free to
// mean null. Nothing checks that a picture exists under that name.
std::size_t Handle(std::vector<ResourceName>& names, std::string_view module, int id, std::string_view name = {}) {
  const ResourceName wanted{LowerAscii(module), id, LowerAscii(name)};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == wanted) {
      return i + 1;
    }
  }
  names.push_back(wanted);
  return names.size();
}

std::optional<ResourceName> NameOf(const std::vector<ResourceName>& names, std::uintptr_t handle) {
  if (handle == 0 || handle > names.size()) {
    return std::nullopt;
  }
  return names[handle - 1];
}

}  // namespace

// A second registration replaces the module's whole table instead of merging the two, and keeps
// its place in the search order.
void RegisterStringTable(std::string_view module, StringTable table) {
  Tables& t = TheTables();
  std::lock_guard lock(t.mutex);
  std::string key = LowerAscii(module);
  for (auto& [name, existing] : t.strings) {
    if (name == key) {
      existing = std::move(table);
      return;
    }
  }
  t.strings.emplace_back(key, std::move(table));
}

void UnregisterStringTable(std::string_view module) {
  Tables& t = TheTables();
  std::lock_guard lock(t.mutex);
  std::string key = LowerAscii(module);
  t.strings.erase(std::remove_if(t.strings.begin(), t.strings.end(), [&](const auto& e) { return e.first == key; }),
                  t.strings.end());
}

// When several modules define the same id, the one registered first wins.
std::optional<std::string> LoadStringText(UINT id) {
  Tables& t = TheTables();
  std::lock_guard lock(t.mutex);
  for (const auto& [name, table] : t.strings) {
    if (auto it = table.find(id); it != table.end()) {
      return it->second;
    }
  }
  return std::nullopt;
}

std::optional<std::string> LoadStringText(std::string_view module, UINT id) {
  Tables& t = TheTables();
  std::lock_guard lock(t.mutex);
  std::string key = LowerAscii(module);
  for (const auto& [name, table] : t.strings) {
    if (name == key) {
      auto it = table.find(id);
      // The search ends at the named module: an id missing there is not sought in the others.
      return it != table.end() ? std::optional<std::string>(it->second) : std::nullopt;
    }
  }
  return std::nullopt;
}

// Replaces %1 to %9 in one pass, so markers inside inserted text are not expanded. A marker
// without an argument stays as written: "%1 of %2" with only "3" gives "3 of %2". Just one digit
// is read, so "%10" is the first argument followed by "0".
std::string FormatString(std::string_view pattern, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      std::size_t n = static_cast<std::size_t>(pattern[i + 1] - '1');
      if (n < args.size()) {
        out += args[n];
        // Skips the digit; the loop's own increment skips the percent sign.
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::optional<std::string> FormatStringResource(UINT id, const std::vector<std::string>& args) {
  // The lock is released again before formatting starts, as this works on a copy of the pattern.
  std::optional<std::string> pattern = LoadStringText(id);
  if (!pattern) {
    return std::nullopt;
  }
  return FormatString(*pattern, args);
}

HICON LoadIcon(std::string_view module, int id) {
  Tables& t = TheTables();
  std::lock_guard lock(t.mutex);
  // The handle is a number in pointer form and must never be dereferenced; IconResource turns it
  // back into a name.
  return reinterpret_cast<HICON>(Handle(t.icons, module, id));
}

HBITMAP LoadBitmap(std::string_view module, int id) {
  Tables& t = TheTables();
  std::lock_guard lock(t.mutex);
  return reinterpret_cast<HBITMAP>(Handle(t.bitmaps, module, id));
}

HBITMAP LoadBitmap(std::string_view module, std::string_view name) {
  Tables& t = TheTables();
  std::lock_guard lock(t.mutex);
  // Named bitmaps carry id 0, numbered ones an empty name, and both kinds share one handle
  // sequence.
  return reinterpret_cast<HBITMAP>(Handle(t.bitmaps, module, 0, name));
}

std::optional<ResourceName> IconResource(HICON icon) {
  Tables& t = TheTables();
  std::lock_guard lock(t.mutex);
  return NameOf(t.icons, reinterpret_cast<std::uintptr_t>(icon));
}

std::optional<ResourceName> BitmapResource(HBITMAP bitmap) {
  Tables& t = TheTables();
  std::lock_guard lock(t.mutex);
  return NameOf(t.bitmaps, reinterpret_cast<std::uintptr_t>(bitmap));
}

bool RegisterImage(std::string_view module, std::string_view name, ImagePixels image) {
  // Checked before anything is stored, so a rejected image leaves an earlier one under that name
  // in place.
  if (!WellFormed(image)) {
    return false;
  }
  Tables& t = TheTables();
  std::lock_guard<std::mutex> lock(t.mutex);
  Put(t.images, module, name, std::move(image));
  return true;
}

std::optional<ImagePixels> FindImage(std::string_view module, std::string_view name) {
  Tables& t = TheTables();
  std::lock_guard<std::mutex> lock(t.mutex);
  return Get(t.images, module, name);
}

bool RegisterClip(std::string_view module, std::string_view name, Clip clip) {
  // The empty test is needed because all_of is true for an empty range. One malformed frame
  // rejects the whole clip.
  if (clip.frames.empty() || clip.frameMs <= 0 ||
      !std::all_of(clip.frames.begin(), clip.frames.end(), WellFormed)) {
    return false;
  }
  Tables& t = TheTables();
  std::lock_guard<std::mutex> lock(t.mutex);
  Put(t.clips, module, name, std::move(clip));
  return true;
}

std::optional<Clip> FindClip(std::string_view module, std::string_view name) {
  Tables& t = TheTables();
  std::lock_guard<std::mutex> lock(t.mutex);
  return Get(t.clips, module, name);
}

}  // namespace qm::ui

// A null module searches all tables in registration order. When no text is found the result is 0
// and the buffer, if it has room, becomes an empty string, so a caller ignoring the result does
// not read stale characters.
int LoadString(const char* module, UINT id, char* buffer, int maxCount) {
  std::optional<std::string> text = module != nullptr ? qm::ui::LoadStringText(module, id) : qm::ui::LoadStringText(id);
  if (!text) {
    if (buffer != nullptr && maxCount > 0) {
      buffer[0] = '\0';
    }
    return 0;
  }
  return qm::ui::CopyText(*text, buffer, maxCount);
}
