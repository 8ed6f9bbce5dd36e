/*
 * Keeps a process-wide map from normalized res: addresses to factories and shows the dialog a
 * factory makes. Registering, removing, querying and showing first pass the address through
 * NormalizeHtmlPageAddress, so different spellings meet at one key. Showing copies the factory out
 * under the mutex, then fills in the page, runs it modally and reads back its return value.
 */
#include "platform/ui/html_pages.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/ui/internal/text.h"

namespace qm::ui {
namespace {

using internal::LowerAscii;

std::string_view Trim(std::string_view s) {
  // The cast matters because isspace is undefined for negative char values, which bytes above 0x7F
  // can be.
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, HtmlPageFactory> pages;
};

Registry& ThePages() {
  // Built on first use, so a page registered from another library's static initializer finds it
  // ready.
  static Registry registry;
  return registry;
}

}  // namespace

HtmlDialogFeatures HtmlDialogFeatures::Parse(std::string_view features) {
  HtmlDialogFeatures out;
  while (!features.empty()) {
    size_t end = features.find(';');
    std::string_view item = features.substr(0, end);
    features = end == std::string_view::npos ? std::string_view() : features.substr(end + 1);
    // Splits at the first separator only, so a value may itself contain ":" or "=".
    size_t sep = item.find_first_of(":=");
    if (sep == std::string_view::npos) {
      continue;
    }
    std::string name = LowerAscii(Trim(item.substr(0, sep)));
    std::string value(Trim(item.substr(sep + 1)));
    if (name.empty()) {
      continue;
    }
    // A repeated name keeps its last value.
    out.items[name] = value;
  }
  auto pixels = [&](const char* name) -> std::optional<int> {
    auto it = out.items.find(name);
    if (it == out.items.end()) {
      return std::nullopt;
    }
    // "400px" or "400": the number before the unit.
    const std::string& v = it->second;
    size_t digits = 0;
    while (digits < v.size() && std::isdigit(static_cast<unsigned char>(v[digits]))) {
      ++digits;
    }
    // The limit also keeps stoi within int. "400px" gives 400, and "px" gives nothing.
    if (digits == 0 || digits > 6) {
      return std::nullopt;  // no number, or none a screen could hold
    }
    return std::stoi(v.substr(0, digits));
  };
  out.width = pixels("dialogwidth");
  out.height = pixels("dialogheight");
  return out;
}

std::optional<std::string> NormalizeHtmlPageAddress(std::string_view address) {
  std::string lower = LowerAscii(Trim(address));
  constexpr std::string_view kScheme = "res://";
  if (lower.compare(0, kScheme.size(), kScheme) != 0) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(lower).substr(kScheme.size());
  // The page is after the last "/"; the module is the base name before it.
  size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view page = rest.substr(slash + 1);
  std::string_view module = rest.substr(0, slash);
  size_t sep = module.find_last_of("/\\");
  if (sep != std::string_view::npos) {
    module = module.substr(sep + 1);
  }
  for (std::string_view ending : {std::string_view(".so"), std::string_view(".dll")}) {
    // The strict size test leaves a module named just ".so" as it is.
    if (module.size() > ending.size() && module.substr(module.size() - ending.size()) == ending) {
      module.remove_suffix(ending.size());
      break;
    }
  }
  if (module.empty() || page.empty()) {
    return std::nullopt;
  }
  return std::string(kScheme) + std::string(module) + "/" + std::string(page);
}

bool RegisterHtmlPage(std::string_view address, HtmlPageFactory factory) {
  std::optional<std::string> key = NormalizeHtmlPageAddress(address);
  // An empty factory is refused here because calling it later would throw.
  if (!key || !factory) {
    return false;
  }
  Registry& r = ThePages();
  std::lock_guard lock(r.mutex);
  r.pages[*key] = std::move(factory);
  return true;
}

void UnregisterHtmlPage(std::string_view address) {
  std::optional<std::string> key = NormalizeHtmlPageAddress(address);
  if (!key) {
    return;
  }
  Registry& r = ThePages();
  std::lock_guard lock(r.mutex);
  r.pages.erase(*key);
}

bool IsHtmlPageRegistered(std::string_view address) {
  std::optional<std::string> key = NormalizeHtmlPageAddress(address);
  if (!key) {
    return false;
  }
  Registry& r = ThePages();
  std::lock_guard lock(r.mutex);
  return r.pages.count(*key) != 0;
}

HRESULT ShowHtmlPage(HWND owner, std::string_view address, std::string_view argument, std::string_view features,
                     std::string* returnValue) {
  std::optional<std::string> key = NormalizeHtmlPageAddress(address);
  if (!key) {
    return E_INVALIDARG;
  }
  HtmlPageFactory factory;
  {
    Registry& r = ThePages();
    std::lock_guard lock(r.mutex);
    auto it = r.pages.find(*key);
    if (it == r.pages.end()) {
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    // Copied so that the lock ends before the page runs: a modal page may stay open for long, and
    // code it runs may use the registry, whose mutex is not recursive.
    factory = it->second;
  }
  std::unique_ptr<HtmlPageDialog> page = factory();
  if (!page) {
    return E_FAIL;
  }
  // Set before DoModal so that OnInitDialog can already read them.
  page->argument_ = std::string(argument);
  page->features_ = HtmlDialogFeatures::Parse(features);
  page->SetOwner(owner);
  // Only -1 counts as failure; a page closed with IDCANCEL still answers S_OK and hands back its
  // value.
  if (page->DoModal() == -1) {
    return E_FAIL;
  }
  if (returnValue != nullptr) {
    *returnValue = page->ReturnValue();
  }
  return S_OK;
}

}  // namespace qm::ui
