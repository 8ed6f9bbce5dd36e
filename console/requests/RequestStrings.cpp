#include "console/requests/RequestStrings.h"

#include <map>

#include "console/IDSItem.h"
#include "console/helpers.h"
#include "console/resources.h"

namespace RequestElemMap {

namespace {

const std::map<int, const char*>& Texts() {
  // The ids the console's table does not hold.
  static const std::map<int, const char*> texts = {
      {IDS_COL_SIGNATURE, "Signature"},
      {IDS_COL_APPEARS, "Appears"},
      {IDS_COL_EXCEPT, "Except"},
      {IDS_COL_URL_SIGNATURE, "URL Signature"},
      {IDS_COL_REQUESTS, "Requests"},
      {IDS_COL_SECONDS, "Seconds"},
      {IDS_COL_ENABLE, "Enable"},
      {IDS_COL_GET, "GET"},
      {IDS_COL_POST, "POST"},
      {IDS_COL_COOKIE, "Cookie"},
      {IDS_NO_BRACES, "Operator \"{}\" currently is not supported"},
      {IDS_COL_PARAMETER, "Parameter"},
  };
  return texts;
}

}  // namespace

std::string RequestText(int id) {
  std::string text = console::LoadString8(id);
  if (!text.empty()) return text;
  auto it = Texts().find(id);
  return it == Texts().end() ? std::string() : std::string(it->second);
}

int RequestErrorBox(HWND owner, int id) {
  return console::ShowMessageBox(owner, RequestText(id), kProductName8,
                                 MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

}  // namespace RequestElemMap
