// How notifications, data objects, menus, commands and property changes
// reach the nodes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/CfgAS.h"
#include "console/CfgClass.h"
#include "console/CfgRequest.h"
#include "console/IDS.h"
#include "console/IDSItemComputer.h"
#include "console/IDSItemConfig.h"
#include "console/IDSItemConfigPolicy.h"
#include "console/IDSItemConfigServices.h"
#include "console/IDSItemDB.h"
#include "console/IDSItemLog.h"
#include "console/IDSItemRoot.h"
#include "console/MultiSelectDataObject.h"
#include "console/resource.h"
#include "console/tests/fake_console.h"
#include "platform/base/text.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using console_test::FakeConsole;
using console_test::RecordingMenu;

// A node that writes down every operation the dispatch reaches.
class TestNode : public CIDSItem<TestNode> {
 public:
  // The node template is instantiated with this class, which carries its type id and text as
  // statics like the real nodes do. The values are made up and need only differ from theirs.
  static constexpr GUID kNodeType = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  static constexpr const char16_t* kSzNodeType = u"test";
  // One line of text per operation, with its numeric arguments, so a test can check both that the
  // right one ran and what it was given.
  std::vector<std::string> seen;
  IConsole* console = nullptr;

  // Returning S_OK lets the tests tell an event that reached an operation from one answered with
  // E_NOTIMPL. The console pointer is kept without a reference and serves only for comparison.
  HRESULT Note(const std::string& what, IConsole* c) {
    seen.push_back(what);
    console = c;
    return S_OK;
  }
  HRESULT OnShow(LPARAM a, LPARAM p, IConsole* c) override {
    return Note("OnShow " + std::to_string(a) + " " + std::to_string(p), c);
  }
  HRESULT OnExpand(LPARAM a, LPARAM p, IConsole* c) override {
    return Note("OnExpand " + std::to_string(a) + " " + std::to_string(p), c);
  }
  HRESULT OnAddImages(IImageList*, LPARAM p, IConsole* c) override {
    return Note("OnAddImages " + std::to_string(p), c);
  }
  HRESULT OnDblClick(IConsole* c) override { return Note("OnDblClick", c); }
  // The two flags arrive packed in one argument, scope in the low word and selected in the high
  // word: MAKELONG(0, 1) is logged as "OnSelect 0 1".
  HRESULT OnSelect(BOOL s, BOOL sel, IConsole* c) override {
    return Note("OnSelect " + std::to_string(s) + " " + std::to_string(sel), c);
  }
  HRESULT OnDelete(IConsole* c) override { return Note("OnDelete", c); }
  HRESULT OnPropChange(IConsole* c, LPARAM p) override {
    return Note("OnPropChange " + std::to_string(p), c);
  }
  HRESULT OnViewChange(LPARAM a, LPARAM p, IConsole* c) override {
    return Note("OnViewChange " + std::to_string(a) + " " + std::to_string(p), c);
  }
  HRESULT OnRefresh(IConsole* c) override { return Note("OnRefresh", c); }
  HRESULT OnContextHelp(IConsole* c, const _bstr_t& name) override {
    return Note("OnContextHelp " + std::string(static_cast<const char*>(name)), c);
  }
};

// Nodes of the real classes that write down the property changes they get.
template <class Base>
class Recording : public Base {
 public:
  using Base::Base;
  std::vector<LPARAM> changes;
  // Replaces the real handling, so a change is logged and nothing is reloaded from a server.
  HRESULT OnPropChange(IConsole*, LPARAM param) override {
    changes.push_back(param);
    return S_OK;
  }
};

// A snap-in wired to a fake console, set up in the order the console uses: initialize the data,
// let it create the component, initialize the component. The console is declared first and so is
// released last, after the two objects that were given it.
struct Snapin {
  CComPtr<FakeConsole> console = qm::MakeComObject<FakeConsole>();
  CComPtr<IComponentData> data = qm::MakeComObject<CIDS>();
  CComPtr<IComponent> component;
  CIDS* ids() const { return static_cast<CIDS*>(data.get()); }
  CIDSComponent* view() const { return static_cast<CIDSComponent*>(component.get()); }
  Snapin() {
    EXPECT_EQ(data->Initialize(static_cast<IConsole2*>(console.get())), S_OK);
    EXPECT_EQ(console->stripsAdded, 1);
    EXPECT_EQ(data->CreateComponent(&component), S_OK);
    EXPECT_EQ(component->Initialize(console.get()), S_OK);
  }
  // The component learns which node is shown from this call, with the node's address as the
  // cookie. The view type it returns does not matter to the tests.
  void Show(CSnapInItem* node) {
    LPOLESTR type = nullptr;
    LONG options = 0;
    component->GetResultViewType(reinterpret_cast<MMC_COOKIE>(node), &type, &options);
  }
};

// The type, scope or result pane, is stored in the data object along with the node, and the tests
// below depend on it to tell the two panes apart.
CComPtr<IDataObject> DataObjectOf(CSnapInItem* node, DATA_OBJECT_TYPES type) {
  CComPtr<IDataObject> d;
  EXPECT_EQ(node->GetDataObject(&d, type), S_OK);
  return d;
}

TEST(Dispatch, EachEventReachesItsOperationWithTheConsole) {
  Snapin s;
  TestNode node;
  node.m_bstrDisplayName = "Node";
  struct Row {
    MMC_NOTIFY_TYPE event;
    LPARAM arg, param;
    const char* seen;
  };
  const Row rows[] = {
      {MMCN_ADD_IMAGES, 0, 7, "OnAddImages 7"},
      {MMCN_DBLCLICK, 0, 0, "OnDblClick"},
      {MMCN_DELETE, 0, 0, "OnDelete"},
      {MMCN_EXPAND, 1, 42, "OnExpand 1 42"},
      {MMCN_PROPERTY_CHANGE, 0, 3, "OnPropChange 3"},
      {MMCN_REFRESH, 0, 0, "OnRefresh"},
      {MMCN_SELECT, MAKELONG(1, 0), 0, "OnSelect 1 0"},
      {MMCN_SELECT, MAKELONG(0, 1), 0, "OnSelect 0 1"},
      {MMCN_SHOW, 1, 9, "OnShow 1 9"},
      {MMCN_VIEW_CHANGE, 5, 6, "OnViewChange 5 6"},
      {MMCN_CONTEXTHELP, 0, 0, "OnContextHelp Node"},
  };
  for (const Row& row : rows) {
    // Each event is sent twice, once with only the component data and once with only the
    // component. Both ways have to find the same console.
    for (bool throughData : {true, false}) {
      // Emptied before each call, so the size check below also catches an event that reaches two
      // operations.
      node.seen.clear();
      node.console = nullptr;
      const HRESULT hr = throughData ? node.Notify(row.event, row.arg, row.param, s.data, nullptr,
                                                   CCT_SCOPE)
                                     : node.Notify(row.event, row.arg, row.param, nullptr,
                                                   s.component, CCT_RESULT);
      EXPECT_EQ(hr, S_OK) << row.seen;
      ASSERT_EQ(node.seen.size(), 1u) << row.seen;
      EXPECT_EQ(node.seen[0], row.seen);
      EXPECT_EQ(node.console, static_cast<IConsole*>(s.console.get())) << row.seen;
    }
  }
  node.seen.clear();
  // An event without an operation is refused and must not fall through to one of the others.
  EXPECT_EQ(node.Notify(MMCN_BTN_CLICK, 0, 0, s.data, nullptr, CCT_SCOPE), E_NOTIMPL);
  EXPECT_TRUE(node.seen.empty());
}

TEST(Dispatch, ComponentDataFindsTheNodeOfTheDataObject) {
  Snapin s;
  TestNode node;
  CComPtr<IDataObject> d = DataObjectOf(&node, CCT_SCOPE);
  EXPECT_EQ(s.data->Notify(d, MMCN_EXPAND, 1, 5), S_OK);
  EXPECT_EQ(node.seen, std::vector<std::string>{"OnExpand 1 5"});
  EXPECT_EQ(s.data->Notify(nullptr, MMCN_EXPAND, 1, 5), E_POINTER);
  // The console passes special values such as -1 in place of a real data object. They must be
  // recognised without being dereferenced, and the component data has no shown node to use
  // instead.
  EXPECT_EQ(s.data->Notify(reinterpret_cast<IDataObject*>(-1), MMCN_EXPAND, 1, 5), E_NOTIMPL);
}

// The rows own their nodes through move-only pointers, which is why the table is filled with
// push_back and not from an initializer list.
struct NodeTypeRow {
  const char* name;
  std::unique_ptr<CIDSItemBase> node;
  GUID type;
  const char16_t* text;
};

TEST(Dispatch, FillDataAnswersTheFourFormatsOfEveryClass) {
  // Declared before the rows, as is the root, so both outlive the nodes that are constructed with
  // them.
  CONNECTINFO info;
  info.machine = "SRV1";
  CIDSItemRoot root;
  std::vector<NodeTypeRow> rows;
  rows.push_back({"computer", std::make_unique<CIDSItemComputer>(&root, info),
                  CIDSItemComputer::kNodeType, u"D46340B6-843A-4B5E-9495-36991E3C3988"});
  rows.push_back({"management", std::make_unique<CIDSItemConfig>(&info), CIDSItemConfig::kNodeType,
                  u"70B30DE7-E475-42c8-A89E-17A65BBD4CA6"});
  rows.push_back({"policy", std::make_unique<Policy::CIDSItemConfigPolicy>(&info),
                  Policy::CIDSItemConfigPolicy::kNodeType, u"651ECA79-51C4-4107-93A7-D953737601EF"});
  rows.push_back({"rules", std::make_unique<CIDSItemConfigProps>(&info),
                  CIDSItemConfigProps::kNodeType, u"0EAE16DD-B2D1-4262-AA37-AC8FB461DA97"});
  rows.push_back({"services", std::make_unique<CIDSItemConfigServices>(&info),
                  CIDSItemConfigServices::kNodeType, u"EFA2BFC8-6AF5-4a82-8DC3-E6F952FD41D9"});
  rows.push_back({"training", std::make_unique<CIDSItemDB>(&info), CIDSItemDB::kNodeType,
                  u"6077CD51-0CFC-4506-85A9-E81D41D81693"});
  rows.push_back({"log", std::make_unique<CIDSItemLog>(&info), CIDSItemLog::kNodeType,
                  u"739619E6-3604-46b6-A0A8-915FAD9481DD"});
  rows.push_back({"requests", std::make_unique<RequestElemMap::CIDSCfgRequest>(&info),
                  RequestElemMap::CIDSCfgRequest::kNodeType, u"4E7A7F5B-9E03-4fab-BF2B-390580F5AB9E"});
  rows.push_back({"addresses", std::make_unique<Helpers_CfgAs::CIDSCfgAS>(&info),
                  Helpers_CfgAs::CIDSCfgAS::kNodeType, u"FE96DCD5-99BB-4545-9AC4-BFB3918D81D0"});
  rows.push_back({"classes", std::make_unique<Helpers_CfgClass::CIDSCfgClass>(&info),
                  Helpers_CfgClass::CIDSCfgClass::kNodeType, u"0ED6B082-4227-454c-8425-12FC96FEFD05"});
  const SnapinFormats& f = Formats();
  for (const NodeTypeRow& row : rows) {
    CComPtr<IDataObject> d = DataObjectOf(row.node.get(), CCT_SCOPE);
    std::string bytes;
    ASSERT_EQ(qm::mmc::ReadFormat(d, f.nodeType, &bytes), S_OK) << row.name;
    // The type id is handed out as the 16 raw bytes of the GUID, while the text format below
    // spells it out.
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(&row.type), 16)) << row.name;
    ASSERT_EQ(qm::mmc::ReadFormat(d, f.szNodeType, &bytes), S_OK);
    std::u16string text(row.text);
    // The text is compared with its NUL, so 36 characters make 74 bytes. The comparison is exact,
    // so the mixed upper and lower case of the ids has to stay as it is.
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(text.c_str()), 2 * text.size() + 2))
        << row.name;
    ASSERT_EQ(qm::mmc::ReadFormat(d, f.displayName, &bytes), S_OK);
    // The product name, not the node's own: 13 characters and a NUL at two bytes each make 28.
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(u"Quillmarch NX"), 28)) << row.name;
    ASSERT_EQ(qm::mmc::ReadFormat(d, f.snapinClassId, &bytes), S_OK);
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(&CLSID_IDS), 16));
    // A format the node does not offer gets the standard clipboard error, even though the format
    // name itself is registered.
    EXPECT_EQ(qm::mmc::ReadFormat(d, qm::mmc::ClipboardFormat("CF_TEXT"), &bytes), DV_E_CLIPFORMAT);
  }
}

TEST(Dispatch, ComponentDataObjectsByCookie) {
  Snapin s;
  CIDSItemRoot& root = *s.ids()->Root();
  CIDSItemComputer* computer = root.Computers().front().get();
  IDataObject* raw = nullptr;
  // The missing out pointer is reported ahead of the cookie 0, which on its own gives E_UNEXPECTED
  // below.
  EXPECT_EQ(s.component->QueryDataObject(0, CCT_RESULT, nullptr), E_POINTER);
  // Nothing shown yet: a cookie is its node; 0 is no node.
  EXPECT_EQ(s.component->QueryDataObject(0, CCT_RESULT, &raw), E_UNEXPECTED);
  ASSERT_EQ(s.component->QueryDataObject(reinterpret_cast<MMC_COOKIE>(computer), CCT_RESULT, &raw),
            S_OK);
  CComPtr<IDataObject> d;
  // QueryDataObject returns a reference that the caller owns. Attach takes it over without adding
  // another, so it is released once.
  d.Attach(raw);
  DATA_OBJECT_TYPES type = 0;
  EXPECT_EQ(NodeOf(d, &type), computer);
  EXPECT_EQ(type, static_cast<DATA_OBJECT_TYPES>(CCT_RESULT));
  // The component data's cookie 0 is the root.
  ASSERT_EQ(s.data->QueryDataObject(0, CCT_SCOPE, &raw), S_OK);
  CComPtr<IDataObject> rootData;
  rootData.Attach(raw);
  EXPECT_EQ(NodeOf(rootData), &root);

  // A shown list node: every cookie is a row of it.
  CONNECTINFO info;
  CIDSItemDB training(&info);
  s.Show(&training);
  // With a list node shown, 17 is a row number and not an address. The data object belongs to the
  // node, and the row is remembered in m_nCurrentRow for the operation that follows.
  ASSERT_EQ(s.component->QueryDataObject(17, CCT_RESULT, &raw), S_OK);
  CComPtr<IDataObject> row;
  row.Attach(raw);
  EXPECT_EQ(NodeOf(row), &training);
  EXPECT_EQ(training.m_nCurrentRow, 17);

  // The multi-selection's own data object names the training rows.
  ASSERT_EQ(s.component->QueryDataObject(MMC_MULTI_SELECT_COOKIE, CCT_RESULT, &raw), S_OK);
  CComPtr<IDataObject> multi;
  multi.Attach(raw);
  FORMATETC format{qm::mmc::ClipboardFormat(CCF_OBJECT_TYPES_IN_MULTI_SELECT), nullptr,
                   DVASPECT_CONTENT, -1, TYMED_ISTREAM};
  STGMEDIUM medium{};
  ASSERT_EQ(multi->GetData(&format, &medium), S_OK);
  // The buffer is larger than the expected answer, so extra bytes would show up in the size check
  // instead of being cut off.
  std::string bytes(64, '\0');
  ULONG read = 0;
  medium.pstm->Read(bytes.data(), 64, &read);
  bytes.resize(read);
  // Done only after the bytes are copied, since the stream belongs to the medium.
  ReleaseStgMedium(&medium);
  // 4 bytes for the count of types, 16 for the one type id and 16 zero bytes after it.
  ASSERT_EQ(bytes.size(), 36u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(bytes.substr(4, 16),
            std::string(reinterpret_cast<const char*>(&CIDSItemDB::kNodeType), 16));
  EXPECT_EQ(bytes.substr(20), std::string(16, '\0'));
  EXPECT_EQ(static_cast<CDataObject*>(multi.get())->ShownNode(), &training);
}

TEST(Dispatch, MultiSelectNeedsTwoSelectedRows) {
  struct Row {
    std::set<int> selected;
    bool multi;
    int calls;
  };
  // The number of console calls shows that the search stops at the second selected row: none
  // selected takes one call, one takes two, and both two and three selected rows take three.
  const Row rows[] = {{{}, false, 1}, {{4}, false, 2}, {{1, 2}, true, 3}, {{0, 5, 9}, true, 3}};
  for (const Row& row : rows) {
    Snapin s;
    s.console->pane->selectedRows = row.selected;
    // Setting up the snap-in already called the console; only the calls made by IsMultiSelect are
    // counted.
    s.console->calls.clear();
    EXPECT_EQ(s.view()->IsMultiSelect(s.console.get()), row.multi) << row.selected.size();
    EXPECT_EQ(static_cast<int>(s.console->calls.size()), row.calls) << row.selected.size();
  }
}

TEST(Dispatch, SelectedTrainingRowsEnableDeleteAndRefresh) {
  Snapin s;
  CONNECTINFO info;
  CIDSItemDB training(&info);
  s.Show(&training);
  CComPtr<IDataObject> row = DataObjectOf(&training, CCT_RESULT);
  s.console->pane->selectedRows = {3};
  EXPECT_EQ(s.component->Notify(row, MMCN_SELECT, MAKELONG(0, 1), 0), S_OK);
  EXPECT_TRUE(s.console->enabledVerbs[MMC_VERB_DELETE]);
  // Cleared so that the verbs checked next come from the selection of two rows and not from the
  // single one before.
  s.console->enabledVerbs.clear();
  s.console->pane->selectedRows = {3, 4};
  EXPECT_EQ(s.component->Notify(row, MMCN_SELECT, MAKELONG(0, 1), 0), S_OK);
  EXPECT_TRUE(s.console->enabledVerbs[MMC_VERB_DELETE]);
  EXPECT_TRUE(s.console->enabledVerbs[MMC_VERB_REFRESH]);
}

TEST(Dispatch, MenusComeFromTheResourceTables) {
  CIDSItemRoot root;
  CIDSItemComputer& computer = *root.Computers().front();
  struct Row {
    CSnapInItem* node;
    LONG allowed;
    std::vector<std::string> names;
    std::vector<LONG> flags;
  };
  // Entries are added only where the console allows the top position: the computer gets three with
  // it and none with just the task and new positions. The last row allows all four positions on a
  // folder, which has no entries of its own.
  const Row rows[] = {
      {&root, CCM_INSERTIONALLOWED_TOP, {"&About", "New Server to Defend..."}, {0, 0}},
      {&computer,
       CCM_INSERTIONALLOWED_TOP | CCM_INSERTIONALLOWED_TASK,
       {"Apply Settings to All Servers", "Purge Older Security Alerts", "Import Existing IIS Log"},
       {MF_GRAYED, 0, 0}},
      {&computer, CCM_INSERTIONALLOWED_TASK | CCM_INSERTIONALLOWED_NEW, {}, {}},
      {computer.Children()[0].get(), 0xF, {}, {}},
  };
  for (const Row& row : rows) {
    CComPtr<RecordingMenu> menu = qm::MakeComObject<RecordingMenu>();
    // AddMenuItems takes the mask by pointer, so it works on a copy and the table row stays
    // constant.
    LONG allowed = row.allowed;
    EXPECT_EQ(row.node->AddMenuItems(menu, &allowed, CCT_SCOPE), S_OK);
    std::vector<std::string> names;
    std::vector<LONG> flags;
    for (const auto& item : menu->items) {
      names.push_back(item.name);
      flags.push_back(item.flags);
      EXPECT_EQ(item.point, CCM_INSERTIONPOINTID_PRIMARY_TOP);
    }
    EXPECT_EQ(names, row.names);
    EXPECT_EQ(flags, row.flags);
  }
}

TEST(Dispatch, CommandMapRunsTheHandlerOfTheIdOnly) {
  qm::ui::testing::UiTestEnvironment ui;
  Snapin s;
  CComPtr<IDataObject> d;
  ASSERT_EQ(s.data->QueryDataObject(0, CCT_SCOPE, &d), S_OK);
  EXPECT_EQ(s.ids()->Command(ID_ABOUT, d), S_OK);
  EXPECT_EQ(ui.host.ModalRuns(), std::vector<int>{IDD_ABOUT});
  // An unknown command id still returns S_OK, but no dialog is opened, which is why the number of
  // modal runs is checked again.
  EXPECT_EQ(s.ids()->Command(12345, d), S_OK);
  EXPECT_EQ(ui.host.ModalRuns().size(), 1u);
  // Without a data object there is no node whose command map could be searched.
  EXPECT_EQ(s.ids()->Command(ID_ABOUT, nullptr), E_NOTIMPL);
}

// Property changes go to the node whose sheet sent them, whatever is shown.
TEST(Dispatch, PropertyChangesReachTheSheetsNode) {
  // The nodes live outside the loop and are shared by the rows, so their logs have to be cleared
  // for each row.
  CONNECTINFO info;
  CIDSItemRoot root;
  Recording<RequestElemMap::CIDSCfgRequest> requests(&info);
  Recording<CIDSItemDB> training(&info);
  Recording<CIDSItemConfigServices> services(&info);
  Recording<Policy::CIDSItemConfigPolicy> policy(&info);
  CIDSItemComputer& computer = *root.Computers().front();
  struct Row {
    const char* name;
    CSnapInItem* shown;
    CSnapInItem* sheet;  // null: no data object
    LPARAM param;
    HRESULT result;
    std::vector<LPARAM> requestsGet, trainingGets, servicesGet, policyGets;
  };
  // The value 4 from a rules page reaches its node as 0, while 2 passes unchanged and a training
  // page's 4 stays 4. The translation therefore depends on the node that owns the sheet, not on
  // the value alone or on the node being shown.
  const Row rows[] = {
      {"rules page while training shown", &training, &requests, 4, S_OK, {0}, {}, {}, {}},
      {"rules page keeps its other params", &training, &requests, 2, S_OK, {2}, {}, {}, {}},
      {"training page 4 stays 4", &requests, &training, 4, S_OK, {}, {4}, {}, {}},
      {"services page while policy shown", &policy, &services, 3, S_OK, {}, {}, {3}, {}},
      {"policy page while services shown", &services, &policy, 1, S_OK, {}, {}, {}, {1}},
      {"no data object while a folder is shown", &computer, nullptr, 0, E_NOTIMPL, {}, {}, {}, {}},
      {"no data object while rules shown", &requests, nullptr, 4, E_NOTIMPL, {}, {}, {}, {}},
  };
  for (const Row& row : rows) {
    Snapin s;
    requests.changes.clear(), training.changes.clear(), services.changes.clear();
    policy.changes.clear();
    s.Show(&requests);  // a request-rules node was shown before
    s.Show(row.shown);
    CComPtr<IDataObject> d;
    // Rows without a sheet leave the data object null, and such a change is refused even when a
    // rules node is shown.
    if (row.sheet) d = DataObjectOf(row.sheet, CCT_SCOPE);
    EXPECT_EQ(s.component->Notify(d, MMCN_PROPERTY_CHANGE, 0, row.param), row.result) << row.name;
    // All four logs are compared in every row, so a change that also reaches the shown node is
    // caught.
    EXPECT_EQ(requests.changes, row.requestsGet) << row.name;
    EXPECT_EQ(training.changes, row.trainingGets) << row.name;
    EXPECT_EQ(services.changes, row.servicesGet) << row.name;
    EXPECT_EQ(policy.changes, row.policyGets) << row.name;
  }
}

TEST(Dispatch, NodesDeletedBeforeDeliveryAreForgotten) {
  Snapin s;
  CONNECTINFO info;
  // Held by pointer so that the node can be destroyed in the middle of the test, while the snap-in
  // and the data object still remember it.
  auto requests = std::make_unique<Recording<RequestElemMap::CIDSCfgRequest>>(&info);
  s.Show(requests.get());
  CComPtr<IDataObject> d = DataObjectOf(requests.get(), CCT_SCOPE);
  EXPECT_TRUE(s.view()->IsResultListNode());
  requests.reset();
  // The sheet's node is gone: nothing receives the change.
  EXPECT_EQ(s.component->Notify(d, MMCN_PROPERTY_CHANGE, 0, 4), E_NOTIMPL);
  // The shown node is gone: no result owner is used.
  EXPECT_EQ(s.view()->ShownNode(), nullptr);
  EXPECT_FALSE(s.view()->IsResultListNode());
  EXPECT_EQ(s.view()->CacheHint(0, 10), E_NOTIMPL);
  EXPECT_EQ(s.view()->SortItems(0, 1, 0), E_NOTIMPL);
}

TEST(Dispatch, NodeKindsAreRecognisedByClassOfTheShownNode) {
  Snapin s;
  CIDSItemRoot& root = *s.ids()->Root();
  CONNECTINFO named;
  // The computer carries the name of the Services folder on purpose: the check below must go by
  // the node's class, and a comparison of display names would be fooled.
  named.machine = "Services";
  // The computer is added to the snap-in's own root, and the pointer is borrowed from there.
  CIDSItemComputer* computer = root.AddComputer(named);
  CONNECTINFO info;
  CIDSItemConfigServices services(&info);

  s.Show(computer);
  CComPtr<IDataObject> scope = DataObjectOf(computer, CCT_SCOPE);
  EXPECT_FALSE(s.view()->IsServicesNode(scope, nullptr));
  CSnapInItem* out = nullptr;
  EXPECT_TRUE(s.view()->IsComputerNode(scope, &out));
  EXPECT_EQ(out, computer);
  // The console's special data objects stand for the shown node.
  EXPECT_TRUE(s.view()->IsComputerNode(reinterpret_cast<IDataObject*>(-1), &out));
  EXPECT_EQ(out, computer);
  // A result-pane object is not a scope object.
  CComPtr<IDataObject> result = DataObjectOf(computer, CCT_RESULT);
  // The same node as before; only the pane stored in the data object differs, and that is enough
  // to refuse it.
  EXPECT_FALSE(s.view()->IsComputerNode(result, nullptr));

  s.Show(&services);
  EXPECT_TRUE(s.view()->IsServicesNode(DataObjectOf(&services, CCT_SCOPE), nullptr));

  // A computer listed in the root's pane is not the shown node.
  s.Show(&root);
  EXPECT_FALSE(s.view()->IsComputerNode(scope, nullptr));
  CComPtr<RecordingMenu> menu = qm::MakeComObject<RecordingMenu>();
  LONG allowed = CCM_INSERTIONALLOWED_VIEW;
  // The scope object still names the computer, but the root is shown, so the view menu gets no
  // entries although the view position is allowed.
  EXPECT_EQ(s.view()->AddMenuItems(scope, menu, &allowed), S_FALSE);
  EXPECT_TRUE(menu->items.empty());
}

TEST(Dispatch, AlertLogMenusFollowTheDataObjectsPane) {
  Snapin s;
  CONNECTINFO info;
  CIDSItemLog log(&info);
  s.Show(&log);
  // Scope and result objects of the same log node are told apart by the pane they were made for,
  // so for a real data object exactly one of the two tests holds.
  EXPECT_TRUE(s.view()->IsSecurityAlertLogScope(DataObjectOf(&log, CCT_SCOPE), nullptr));
  EXPECT_FALSE(s.view()->IsSecurityAlertLogNode(DataObjectOf(&log, CCT_SCOPE), nullptr));
  EXPECT_TRUE(s.view()->IsSecurityAlertLogNode(DataObjectOf(&log, CCT_RESULT), nullptr));
  EXPECT_FALSE(s.view()->IsSecurityAlertLogScope(DataObjectOf(&log, CCT_RESULT), nullptr));
  // Special data objects: both tests hold, so the row menu wins.
  EXPECT_TRUE(s.view()->IsSecurityAlertLogNode(reinterpret_cast<IDataObject*>(0), nullptr));
}

TEST(Dispatch, FolderViewsAndHelp) {
  Snapin s;
  CIDSItemRoot& root = *s.ids()->Root();
  EXPECT_EQ(root.Notify(MMCN_SHOW, 1, 0, s.data, nullptr, CCT_SCOPE), S_OK);
  EXPECT_EQ(s.console->pane->viewStyleAdded, MMC_NOSORTHEADER);
  // The argument 0 means the view is being hidden, and a folder has nothing to do then.
  EXPECT_EQ(root.Notify(MMCN_SHOW, 0, 0, s.data, nullptr, CCT_SCOPE), E_NOTIMPL);
  EXPECT_EQ(root.Notify(MMCN_VIEW_CHANGE, 0, 0, s.data, nullptr, CCT_SCOPE), S_OK);
  EXPECT_EQ(s.console->calls.back(), "DeleteAllRsltItems");
  // Fixes the installation directory so the help paths can be compared exactly. The last argument
  // overwrites an existing value, and the setting stays for the rest of the process.
  setenv("QUILLMARCH_PREFIX", "/opt/qm", 1);
  EXPECT_EQ(root.Notify(MMCN_CONTEXTHELP, 0, 0, s.data, nullptr, CCT_SCOPE), S_OK);
  // The context topic is the help file followed by "::/" and a page inside it, whereas
  // GetHelpTopic below returns the file alone.
  EXPECT_EQ(s.console->helpTopics,
            std::vector<std::string>{"/opt/qm/HELP/rm_help.chm::/Documentation.htm"});
  LPOLESTR topic = nullptr;
  ASSERT_EQ(static_cast<ISnapinHelp2*>(s.ids())->GetHelpTopic(&topic), S_OK);
  EXPECT_EQ(qm::Utf16ToUtf8(topic), "/opt/qm/HELP/rm_help.chm");
  // The topic string is allocated for the caller, who has to free it with the COM allocator.
  CoTaskMemFree(topic);
}

TEST(Dispatch, SharedTextHelpers) {
  EXPECT_EQ(AllowToWeightText("allow"), "1");
  // Only the exact lower-case word gives "1". Any other text, the empty one included, becomes
  // "255", which reads back as deny.
  EXPECT_EQ(AllowToWeightText("Allow"), "255");
  EXPECT_EQ(AllowToWeightText(""), "255");
  EXPECT_EQ(WeightToAllowText("1"), "allow");
  // The weight is compared as text and not as a number, so "01" is not "1" and falls to deny.
  EXPECT_EQ(WeightToAllowText("01"), "deny");
  EXPECT_EQ(WeightToAllowText("255"), "deny");
  TestNode node;
  // The address is passed by reference and may be rewritten. One that is not a file address is
  // refused but left alone.
  std::u16string url = u"http://x/";
  EXPECT_FALSE(node.CheckResultViewUrl(url));
  EXPECT_EQ(url, u"http://x/");
  // A file that exists on any Linux system, so the accepted case needs no test data.
  url = u"file:///proc/self/status";
  EXPECT_TRUE(node.CheckResultViewUrl(url));
  url = u"file:///no/such/file.html";
  EXPECT_FALSE(node.CheckResultViewUrl(url));
  // For a missing file the address is replaced by the built-in empty page. Only its start and end
  // are checked, since the part between them is not fixed by this test.
  EXPECT_EQ(url.substr(0, 6), u"res://");
  EXPECT_EQ(url.substr(url.size() - 11), u"/empty.html");
}

}  // namespace
