// Native pages in place of HTML dialogs: no HTML engine, but a registry of
// dialogs keyed by their "res://<module>/<PAGE>" address. The library that
// carries a page registers it; ShowHtmlPage runs it modally with the
// caller's argument and feature string, and reads back its return value.
//
// Addresses are compared without regard to case, and the module part by its
// base name without a ".so" or ".dll" ending, so
// "res://QVXFSHelpers.dll/EVENTDETAILS.HTM" and
// "res:///opt/x/QVXFSHelpers.so/eventdetails.htm" name the same page.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/hresult.h"
#include "platform/ui/dialog.h"
#include "platform/ui/export.h"

namespace qm::ui {

// The feature string ("status:no;help=no;dialogWidth:400px;dialogHeight:630px"):
// items separated by ";", each "name:value" or "name=value"; names without
// regard to case.
struct QM_UI_API HtmlDialogFeatures {
  std::map<std::string, std::string> items;  // lower-case names
  std::optional<int> width;   // dialogWidth in pixels
  std::optional<int> height;  // dialogHeight in pixels
  static HtmlDialogFeatures Parse(std::string_view features);
};

// A page: a dialog that receives the argument and the features and may set a
// return value.
class QM_UI_API HtmlPageDialog : public Dialog {
 public:
  explicit HtmlPageDialog(const DialogTemplate& tmpl) : Dialog(tmpl) {}
  const std::string& Argument() const { return argument_; }
  const HtmlDialogFeatures& Features() const { return features_; }
  void SetReturnValue(std::string value) { returnValue_ = std::move(value); }
  const std::string& ReturnValue() const { return returnValue_; }

 private:
  friend QM_UI_API HRESULT ShowHtmlPage(HWND, std::string_view, std::string_view, std::string_view,
                                        std::string*);
  std::string argument_;
  HtmlDialogFeatures features_;
  std::string returnValue_;
};

using HtmlPageFactory = std::function<std::unique_ptr<HtmlPageDialog>()>;

// The normal form of an address ("res://<module>/<page>" in lower case), or
// nothing when it is not a res: address of that shape.
QM_UI_API std::optional<std::string> NormalizeHtmlPageAddress(std::string_view address);
// Registers (or replaces) the page at an address; false for a malformed address.
QM_UI_API bool RegisterHtmlPage(std::string_view address, HtmlPageFactory factory);
QM_UI_API void UnregisterHtmlPage(std::string_view address);
QM_UI_API bool IsHtmlPageRegistered(std::string_view address);

// Runs the page modally over `owner`: S_OK with its return value (empty when
// it set none); E_INVALIDARG for a malformed address; HRESULT_FROM_WIN32
// (ERROR_FILE_NOT_FOUND) when no page is registered there; E_FAIL when the
// window could not be made.
QM_UI_API HRESULT ShowHtmlPage(HWND owner, std::string_view address, std::string_view argument,
                               std::string_view features, std::string* returnValue);

}  // namespace qm::ui
