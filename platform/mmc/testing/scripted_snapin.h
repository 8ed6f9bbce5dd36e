// A snap-in whose nodes are scripted by the test: a tree of folders and
// lists, each node answering the console's calls as its script says and
// recording every call it receives as one line ("C.Notify SHOW B 1").
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/mmc/mmc.h"
#include "platform/mmc/property_page.h"
#include "platform/mmc/snapin.h"

namespace qm::mmc::testing {

inline std::string EventName(MMC_NOTIFY_TYPE e) {
  switch (e) {
    case MMCN_ADD_IMAGES: return "ADD_IMAGES";
    case MMCN_DBLCLICK: return "DBLCLICK";
    case MMCN_DELETE: return "DELETE";
    case MMCN_EXPAND: return "EXPAND";
    case MMCN_PROPERTY_CHANGE: return "PROPERTY_CHANGE";
    case MMCN_REFRESH: return "REFRESH";
    case MMCN_SELECT: return "SELECT";
    case MMCN_SHOW: return "SHOW";
    case MMCN_VIEW_CHANGE: return "VIEW_CHANGE";
    default: return std::to_string(e);
  }
}

inline std::string TypeName(DATA_OBJECT_TYPES t) {
  return t == CCT_SCOPE ? "SCOPE" : t == CCT_RESULT ? "RESULT" : "UNINIT";
}

class ScriptNode : public CSnapInItem {
 public:
  explicit ScriptNode(std::string name) : name(std::move(name)) {
    m_bstrDisplayName = this->name.c_str();
  }
  ~ScriptNode() override = default;
  HRESULT FillData(CLIPFORMAT cf, LPSTREAM stream) override {
    if (cf == ClipboardFormat(CCF_DISPLAY_NAME)) return WriteText(stream, qm::Utf8ToUtf16(name));
    return DV_E_CLIPFORMAT;
  }

  std::string name;
  std::vector<std::unique_ptr<ScriptNode>> children;
  // Inserted without SDI_CHILDREN: the host learns at the first expand
  // whether children come.
  bool childCountUnsaid = false;
  HSCOPEITEM hscope = 0;
  // A list node: an owner-data list of this many rows and these columns.
  bool ownerData = false;
  int rows = 0;
  std::vector<std::u16string> columns;
  // The columns' widths in pixels (100 where none is given).
  std::vector<int> widths;
  // Verbs enabled on MMCN_SELECT and the default verb.
  std::vector<MMC_CONSOLE_VERB> verbs;
  MMC_CONSOLE_VERB defaultVerb = MMC_VERB_NONE;
  HRESULT dblclickAnswer = S_OK;
  bool hasPages = false;
};

// A page that keeps its notify handle (and frees it when deleted); its apply
// records itself and, when told to, notifies a property change.
class ScriptPage final : public CSnapInPropertyPage {
 public:
  ScriptPage(std::vector<std::string>& log, std::string owner, LONG_PTR handle);
  ~ScriptPage() override;
  BOOL OnApply() override;
  // The param the next apply notifies (none: no notification).
  std::optional<LPARAM> notifyParam;

 private:
  std::vector<std::string>& m_log;
  std::string m_owner;
};

class ScriptedSnapin {
 public:
  ScriptedSnapin();
  ~ScriptedSnapin();
  IComponentData* componentData();

  ScriptNode root{"Root"};
  ScriptNode multi{"Multi"};
  std::vector<std::string> log;
  int cellsAsked = 0;
  // The pages made (the sheets delete them; see pageLive).
  std::vector<ScriptPage*> pages;
  CComPtr<IConsole2> console;
  CComPtr<IConsoleNameSpace> nameSpace;
  CComPtr<IConsole> componentConsole;
  ScriptNode* shown = nullptr;
  CLSID clsid{};
  bool dirty = false;

  ScriptNode* Node(IDataObject* dataObject, DATA_OBJECT_TYPES* type = nullptr) {
    CSnapInItem* item = nullptr;
    if (FAILED(CSnapInItem::GetDataClass(dataObject, &item, type))) return nullptr;
    return static_cast<ScriptNode*>(item);
  }
  ScriptNode* Find(const std::string& name) { return Find(&root, name); }
  static ScriptNode* Find(ScriptNode* from, const std::string& name) {
    if (from->name == name) return from;
    for (auto& c : from->children)
      if (ScriptNode* n = Find(c.get(), name)) return n;
    return nullptr;
  }
  std::string Describe(IDataObject* dataObject) {
    DATA_OBJECT_TYPES type = 0;
    ScriptNode* n = Node(dataObject, &type);
    return n ? n->name + " " + TypeName(type) : "(none)";
  }

 private:
  class Data;
  class Component;
  CComPtr<IComponentData> m_data;
};

}  // namespace qm::mmc::testing
