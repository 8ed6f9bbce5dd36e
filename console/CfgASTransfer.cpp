// Import and export of address sets: the node's two menu commands and the
// record model's side of them, over a rules document bound to the file.
#include <strings.h>

#include <cstdio>
#include <optional>
#include <string>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/util.h"
#include "Common/rules/CMappingModel.h"
#include "console/CfgAS.h"
#include "console/helpers.h"
#include "platform/com/com_error.h"
#include "platform/ui/pickers.h"

namespace Helpers_CfgAs {
namespace {

// What an export file starts with, line breaks as CR LF.
constexpr const char kExportStart[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<FSMappingRules type=\"IIS\">\r\n"
    "\t<ExcludeSets>\r\n\t</ExcludeSets>\r\n</FSMappingRules>";

// The format must take an unsigned value and then a string, in that order, as the "0x%x %s" of the
// callers does.
void LogError(const char* format, HRESULT hr) {
  g_Logger.logEvent(ProLogger::eError, format, static_cast<unsigned>(hr),
                    qm::ComErrorText(_com_error(hr)).c_str());
}

// The file to export to (save) or import from (open); none for Cancel.
std::optional<std::string> AskFile(HWND owner, bool save) {
  qm::ui::FileDialogRequest request;
  request.owner = owner;
  request.save = save;
  request.filters = {{"*.*", "*.*"}, {"*.Xml", "*.Xml"}};
  request.filterIndex = 2;
  request.defaultExt = "xml";
  // Saving asks before it replaces an existing file, while opening accepts only a path and a file
  // that exist.
  request.flags = save ? OFN_OVERWRITEPROMPT : OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
  std::optional<qm::ui::FileDialogResult> result = qm::ui::RunFileDialog(request);
  if (!result || result->path.empty()) return std::nullopt;
  return result->path;
}

// Creates (truncates) the file with the starting text; false when it could
// not be written whole.
bool WriteExportStart(const std::string& path) {
  // Binary mode keeps each CR LF of the text as it is; a Windows text mode would turn its LF into
  // another CR LF.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  // The array's size counts the closing null, which must not reach the file.
  const std::size_t length = sizeof(kExportStart) - 1;
  const bool written = std::fwrite(kExportStart, 1, length, file) == length;
  // The close comes first in the expression so that it runs after a short write too. Its result
  // counts because buffered bytes may fail to reach the disk only then.
  return std::fclose(file) == 0 && written;
}

// The text of a Range's child element; E_POINTER (raised) when it is missing.
std::string RequiredChild(const CMappingModel::Node& range, const char* name) {
  CMappingModel::Node child = range.selectSingleNode(name);
  if (!child) throw _com_error(E_POINTER);
  return child.text();
}

// A missing child reads as empty text, which SignedLeadingDecimal turns into 0, so the three
// fields read this way may be left out of a file.
std::string OptionalChild(const CMappingModel::Node& range, const char* name) {
  CMappingModel::Node child = range.selectSingleNode(name);
  return child ? child.text() : std::string();
}

}  // namespace

// A failed read skips the loop through its condition but still reaches the logging and the false
// result below.
bool CAS::Export(CMappingModel& doc) {
  HRESULT hr = ReadSets();
  try {
    for (std::size_t i = 0; SUCCEEDED(hr) && i < m_sets.size(); ++i) {
      const CASDef& def = m_sets[i];
      // A refused set makes hr a failure, which ends the loop before the next set.
      if (!doc.AddExcludeSetWithID(def.id.c_str(), def.name.c_str(), def.description.c_str(),
                                   def.ranges))
        hr = E_FAIL;
    }
  } catch (const _com_error& e) {
    hr = e.Error();
  }
  if (FAILED(hr)) LogError("CAS::Export error 0x%x %s", hr);
  return SUCCEEDED(hr);
}

HRESULT CAS::Import(CMappingModel& doc) {
  HRESULT hr = ReadSets();
  if (FAILED(hr)) {
    LogError("CAS::Import error 0x%x %s", hr);
    return hr;
  }
  // The server's sets and those this import added, as they now stand.
  std::vector<CASDef> known = m_sets;
  // The helpers raise _com_error from inside the nested loops, so one handler ends the whole
  // import and answers the code that was raised.
  try {
    CMappingModel::NodeList list = doc.GetExcludeSetsNodes();
    for (int32_t i = 0; i < list.length(); ++i) {
      CMappingModel::Node node = list.item(i);
      if (!node) continue;
      CASDef record;
      record.id = node.getAttribute("id").value_or("");
      record.name = node.getAttribute("name").value_or("");
      record.description = node.getAttribute("description").value_or("");
      int match = -1;
      // A set with an empty id skips this search and is added as new, even when another set has an
      // empty id too.
      for (std::size_t k = 0; !record.id.empty() && k < known.size(); ++k)
        if (strcasecmp(known[k].id.c_str(), record.id.c_str()) == 0) {
          match = static_cast<int>(k);
          break;
        }
      // A known set keeps its own id, name and description and gains the
      // file's ranges that it lacks.
      if (match >= 0) {
        // The record takes the known id as well, so a file's "ABC" that matches "abc" is written
        // back as "abc". The ranges are copied to be extended here; the known entry changes only
        // after the service has accepted the write.
        const CASDef& into = known[static_cast<std::size_t>(match)];
        record.id = into.id;
        record.name = into.name;
        record.description = into.description;
        record.ranges = into.ranges;
      }
      CMappingModel::NodeList ranges = node.selectNodes("Range");
      for (int32_t r = 0; r < ranges.length(); ++r) {
        CMappingModel::Node rangeNode = ranges.item(r);
        ASRange::CRange range;
        range.Start = toAddress(RequiredChild(rangeNode, "Start").c_str());
        range.End = toAddress(RequiredChild(rangeNode, "End").c_str());
        // Equal ends pass and make a range of one address. The error comes before this set is
        // written, so a set with one bad range contributes none of its ranges.
        if (range.End < range.Start) throw _com_error(E_UNEXPECTED);
        range.put_time = SignedLeadingDecimal(OptionalChild(rangeNode, "put_time"));
        range.release_hours = SignedLeadingDecimal(OptionalChild(rangeNode, "release_hours"));
        range.notify = SignedLeadingDecimal(OptionalChild(rangeNode, "notify"));
        record.AddRange(range, true);
      }
      if (match < 0) {
        if (!AddItem(&record, true)) throw _com_error(E_FAIL);
        // Remembered so that a later element with the same id finds it: the second "x1" of a file
        // extends the first instead of being added again.
        known.push_back(record);
      } else {
        // The write sends the merged record, and happens even when the file brought no new range.
        if (!ChangeItem(&record)) throw _com_error(E_FAIL);
        known[static_cast<std::size_t>(match)] = record;
      }
    }
  } catch (const _com_error& e) {
    LogError("CAS::Import error 0x%x %s", e.Error());
    return e.Error();
  }
  return S_OK;
}

HRESULT CIDSCfgAS::OnExportSet(bool& bHandled, CSnapInObjectRootBase* pObj) {
  bHandled = true;
  if (!m_pCAS) return E_UNEXPECTED;
  CComPtr<IConsole> console = GetConsoleFromRoot(pObj);
  if (!console) return E_POINTER;
  const HWND owner = MainWindowOf(console);
  const std::optional<std::string> path = AskFile(owner, true);
  if (!path) return S_OK;
  // The starting text must be on disk before the document is built, because the document loads
  // this same file and then saves into it.
  bool exported = WriteExportStart(*path);
  if (exported) {
    try {
      CMappingModel doc(path->c_str(), false,
                        CMappingModel::kLoadFromFile | CMappingModel::kSaveToFile);
      exported = m_pCAS->Export(doc);
    } catch (const _com_error& e) {
      LogError("CAS::Export error 0x%x %s", e.Error());
      // A document that cannot be opened ends in the same message as an export that failed.
      exported = false;
    }
  } else {
    g_Logger.logEvent(ProLogger::eError, "CIDSCfgAS::OnExportSet: cannot write \"%s\"",
                      path->c_str());
  }
  console::ShowMessageBox(owner, exported ? "Export success" : "Export failed", kProductName8,
                          MB_OK | MB_TASKMODAL | (exported ? MB_ICONINFORMATION : MB_ICONERROR));
  // The command counts as done even after a failure, since the user has already been told.
  return S_OK;
}

HRESULT CIDSCfgAS::OnImportSet(bool& bHandled, CSnapInObjectRootBase* pObj) {
  bHandled = true;
  if (!m_pCAS) return E_UNEXPECTED;
  CComPtr<IConsole> console = GetConsoleFromRoot(pObj);
  if (!console) return E_POINTER;
  const HWND owner = MainWindowOf(console);
  const std::optional<std::string> path = AskFile(owner, false);
  // Cancel ends the command quietly, with no message and no re-read.
  if (!path) return S_OK;
  HRESULT hr = S_OK;
  try {
    CMappingModel doc(path->c_str(), false, CMappingModel::kLoadFromFile);
    hr = m_pCAS->Import(doc);
  } catch (const _com_error& e) {
    LogError("CAS::Import error 0x%x %s", e.Error());
    hr = e.Error();
  }
  if (FAILED(hr)) {
    console::ShowMessageBox(owner, "Operation failed!", kProductName8,
                            MB_OK | MB_ICONERROR | MB_TASKMODAL);
    return S_OK;
  }
  // Type 1 is a command started from the scope side; selecting the node shows its list anew.
  // Otherwise the open list is refilled in place.
  if (pObj->m_nType == 1) {
    SelectOwnScopeItem(console);
    return S_OK;
  }
  return Refill(console);
}

}  // namespace Helpers_CfgAs
