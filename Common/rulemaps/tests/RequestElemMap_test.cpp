// The node readers and the rule maps against the recording fake
// administration server: what each operation sends, and what the maps make
// of the answers of a small rules document.
#include "Common/rulemaps/RequestElemMap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "Common/rulemaps/XMLDOMNodeRdr.h"
#include "Common/rulemaps/tests/fake_rules_document.h"

namespace {

using admin_test::CountOf;
using admin_test::LogText;
using namespace RequestElemMap;

// Runs the readers and maps against a recording server state that the test, the activation and the
// document share. Tests either script a failure or a handler in that state, or read the recorded
// calls back from it.
class RuleMaps : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    CONNECTINFO info;
    info.machine = "localhost";
    ASSERT_EQ(client.GetAdminConfig(&info), S_OK);
    BuildDocument();
    // Clears what the setup recorded, so that the call lists and counts in a test start from zero.
    state->calls.clear();
  }

  // The first argument of Add is the parent: 0 is the main list, 1 the allow list, and the
  // returned id serves as parent for children. Several attributes are left out on purpose, because
  // the tests check what the maps make of missing ones.
  void BuildDocument() {
    const int op = doc.Add(0, "Event", {{"rawname", "Operation"}, {"description", "methods"}});
    doc.Add(op, "Allow", {{"name", "Get"}, {"weight", "1"}, {"FtMask", "78"}}, "GET");
    doc.Add(op, "Allow", {{"name", "BMove"}, {"weight", "255"}, {"notify", "no"}}, "BMOVE");
    doc.Add(op, "Deny", {{"name", "Options"}, {"weight", "255"}}, "OPTIONS");
    const int target = doc.Add(0, "Event", {{"rawname", "Target"}, {"enable", "no"}});
    doc.Add(target, "Token", {{"appears", "anywhere"}, {"weight", "65535"}}, "cmd.exe");
    // The only token with every optional attribute except FtMask, which lets the merge test tell
    // which side each value came from.
    doc.Add(target, "Token",
            {{"appears", "right"}, {"weight", "65535"}, {"exeptions", "/x"}, {"notify", "no"},
             {"auto_block_ip", "yes"}, {"release_hours", "5"}},
            ".ida");
    const int header = doc.Add(0, "Event", {{"rawname", "Header"}});
    // The two Header tokens differ in letter case and in the blank after the colon; the mode
    // switch has to recognise both.
    doc.Add(header, "Token", {{"appears", "anywhere"}, {"weight", "65535"}}, "Translate: f");
    doc.Add(header, "Token", {{"appears", "ANYWHERE"}, {"weight", "65535"}}, "translate:F");
    // The token is stored with "right", so the write-back test can see that the map sends
    // "anywhere" instead.
    const int params = doc.Add(0, "Event", {{"rawname", "Parameters"}, {"release_hours", "2"}});
    doc.Add(params, "Token", {{"appears", "right"}, {"weight", "65535"}}, "<script");
    doc.Add(params, "Maxlen", {}, "1024");
    doc.Add(params, "Factor", {}, "3");
    // Differs from the first event only in case. It becomes a plain map without items, which shows
    // that the map class is chosen by the exact rawname.
    doc.Add(0, "Event", {{"rawname", "operation"}});
    const int allowOp = doc.Add(1, "Event", {{"rawname", "Operation"}});
    doc.Add(allowOp, "Allow", {{"name", "Get"}, {"weight", "1"}}, "GET");
    const int allowTarget = doc.Add(1, "Event", {{"rawname", "Target"}});
    doc.Add(allowTarget, "Token", {{"appears", "right"}, {"weight", "1"}}, ".htm");
    // Has no partner in the main list, so it must not add a map: the total stays at the five main
    // events.
    doc.Add(1, "Event", {{"rawname", "Unpaired"}});
  }

  // The pointers lead into the recorded calls, so use them before the record is cleared or further
  // calls are made.
  std::vector<const admin_test::RecordedCall*> CallsOf(const std::string& name) {
    std::vector<const admin_test::RecordedCall*> out;
    for (const auto& c : state->calls)
      if (c.name == name) out.push_back(&c);
    return out;
  }
  // The texts of a call's arguments after the first (the handle).
  static std::vector<std::string> Texts(const admin_test::RecordedCall& c) {
    // Starts at 1 to leave out the handle. For a call without a handle, such as NewModel, this
    // drops the first real argument, which the tests then read from received directly.
    std::vector<std::string> out;
    for (std::size_t i = 1; i < c.received.size(); ++i) out.push_back(_bstr_t(c.received[i]).str());
    return out;
  }
  // The reader is a temporary in expressions such as COperationMap methods(*Event("Operation")):
  // it lives until the map is constructed and no longer.
  std::unique_ptr<XMLDOMNodeRdr> Event(const char* rawname, bool allow = false) {
    return XMLDOMNodeRdr::GetEventNode(&client, _bstr_t(rawname), allow);
  }

  // Declared first because the activation and the document below are initialised from it; members
  // are constructed in declaration order.
  std::shared_ptr<admin_test::FakeServerState> state =
      std::make_shared<admin_test::FakeServerState>();
  admin_test::FakeActivation activation{state};
  rulemaps_test::FakeRulesDocument doc{*state};
  CIDSAdminConfig client;
};

// ---- node readers ----------------------------------------------------------------

TEST_F(RuleMaps, UnboundReadersCallNothingAndOnlyTheTokenWriteWarns) {
  // The handle holds a value, so the missing connection alone is what keeps the calls from being
  // made.
  XMLDOMNodeRdr node(nullptr, _variant_t(std::int32_t{1}));
  // A non-empty start value shows that a2str empties the string even when it makes no call.
  std::string out = "kept?";
  node.a2str("rawname", out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(node.get_text().str(), "");
  EXPECT_EQ(node.get_nodeName().str(), "");
  EXPECT_EQ(node.GetchildNodes(), nullptr);
  EXPECT_EQ(node.selectSingleNode(_bstr_t("x")), nullptr);
  EXPECT_EQ(node.selectNodes("x"), nullptr);
  EXPECT_EQ(node.GetChildNodeByName(_bstr_t("x")), nullptr);
  EXPECT_EQ(node.put_text(_bstr_t("x")), E_POINTER);
  EXPECT_EQ(node.SetAttribValue(_bstr_t("a"), _bstr_t("b")), E_POINTER);
  EXPECT_EQ(node.RemoveChildren("Token"), E_POINTER);
  // Checked before the token write, which then has to account for the one warning counted after
  // it.
  EXPECT_EQ(CountOf(LogText(), "warning"), 0);
  EXPECT_EQ(node.AddRequestTargetElement("Token", "s", "anywhere", "1", "", "", "", "", "78"),
            E_POINTER);
  EXPECT_EQ(CountOf(LogText(), "* XMLDOMNodeRdr::AddRequestTargetElement warning: m_pAdmCfg==NULL"),
            1);
  EXPECT_EQ(XMLDOMNodeRdr::GetEventNode(nullptr, _bstr_t("Target"), false), nullptr);
  EXPECT_EQ(XMLDOMNodeRdr::GetClassifierNode(nullptr, _bstr_t("c")), nullptr);

  XMLDOMNodeListRdr list(nullptr, _variant_t(std::int32_t{7}));
  EXPECT_EQ(list.length(), 0);
  EXPECT_EQ(list.nextNode(), nullptr);
  EXPECT_EQ(XMLDOMNodeListRdr::GetEventNodes(nullptr, false), nullptr);
  EXPECT_EQ(XMLDOMNodeListRdr::GetExcludeSetsNodes(nullptr), nullptr);
  EXPECT_TRUE(state->calls.empty());
}

TEST_F(RuleMaps, ListReaderWarnsOfAnEmptyHandle) {
  // The two readers trigger the warning for different reasons: this one has a connection but a
  // handle of type 0, the next a usable handle but no connection.
  XMLDOMNodeListRdr empty(&client, _variant_t());
  EXPECT_NE(LogText().find("* XMLDOMNodeListRdr warning: empty varRdr, 0, "), std::string::npos);
  XMLDOMNodeListRdr unbound(nullptr, _variant_t(std::int32_t{3}));
  EXPECT_EQ(CountOf(LogText(), "* XMLDOMNodeListRdr warning: empty varRdr"), 2);
}

TEST_F(RuleMaps, ReadersAreOneCallEachAndMissingThingsReadEmpty) {
  auto target = Event("Target");
  ASSERT_NE(target, nullptr);
  std::string out = "default";
  target->a2str("release_hours", out);  // missing: the default is lost
  EXPECT_EQ(out, "");
  target->a2str("enable", out);
  EXPECT_EQ(out, "no");
  // Nothing selected: still a reader, over the empty handle.
  auto none = target->selectSingleNode(_bstr_t("Maxlen"));
  ASSERT_NE(none, nullptr);
  // The empty handle is still sent to the server, as the get_text entry after selectSingleNode in
  // the call list below shows.
  EXPECT_EQ(none->get_text().str(), "");
  auto tokens = target->selectNodes("Token");
  ASSERT_NE(tokens, nullptr);
  ASSERT_EQ(tokens->length(), 2);
  EXPECT_EQ(tokens->nextNode()->get_text().str(), "cmd.exe");
  // Nine operations, nine calls in the same order: constructing a reader from an answer adds no
  // call of its own.
  EXPECT_EQ(state->Names(), (std::vector<std::string>{"GetEventNode", "a2str", "a2str",
                                                      "selectSingleNode", "get_text",
                                                      "selectNodes", "length", "nextNode",
                                                      "get_text"}));
  // A failing write answers the connection's code.
  state->Script("SetAttribValue", E_ACCESSDENIED);
  // The write passes the scripted code on unchanged, whereas a failing read would only show as an
  // empty value.
  EXPECT_EQ(target->SetAttribValue(_bstr_t("a"), _bstr_t("b")), E_ACCESSDENIED);
}

// ---- the collection ----------------------------------------------------------------

TEST_F(RuleMaps, CollectionBuildsOneMapPerEventAndPairsTheAllowList) {
  CRequest request(&client, false);
  ASSERT_EQ(request.GetTotalRecords(""), 5);
  // One NewModel call is enough when both lists can be read; the failure test below expects a
  // second one.
  EXPECT_EQ(CallsOf("NewModel").size(), 1u);
  struct Row {
    const char* rawname;
    const char* kind;
    MapClass cls;
    std::size_t items;
    bool allowChild;
  };
  // "Operation" also has an event in the allow list, yet its map keeps no allow map; only "Target"
  // does. The last row gets its kind without regard to case but its class by exact case.
  const Row rows[] = {
      {"Operation", "HTTP Methods", MapClass::Operation, 3, false},
      {"Target", "URL Paths", MapClass::TargetRollupPenalty, 2, true},
      {"Header", "HTTP Request Headers", MapClass::HeaderRollupPenalty, 2, false},
      {"Parameters", "Parameters", MapClass::Target, 3, false},
      {"operation", "HTTP Methods", MapClass::Plain, 0, false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].rawname);
    auto map = request.GetAt(i);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->rawname, rows[i].rawname);
    EXPECT_EQ(map->kind, rows[i].kind);
    EXPECT_EQ(map->GetMapClass(), rows[i].cls);
    EXPECT_EQ(map->items.size(), rows[i].items);
    EXPECT_EQ(map->AllowMap() != nullptr, rows[i].allowChild);
    // No event in the document sets notify or auto_block_ip, so these are the defaults for missing
    // attributes: "yes" and "no".
    EXPECT_EQ(map->notify, "yes");
    EXPECT_EQ(map->auto_block_ip, "no");
    EXPECT_FALSE(map->IsAllowMap());
  }
  EXPECT_EQ(request.GetAt(1)->enable, "no");
  EXPECT_EQ(request.GetAt(3)->release_hours, "2");
  EXPECT_EQ(request.GetAt(0)->release_hours, "");

  auto* target = dynamic_cast<CTargetRollupPenalty*>(request.GetAt(1).get());
  ASSERT_NE(target, nullptr);
  ASSERT_NE(target->FrequencyMap(), nullptr);
  // No token in the document has this signature. The map supplies the entry itself, with its own
  // weight format and FtMask "78".
  ASSERT_EQ(target->FrequencyMap()->items.size(), 1u);
  const STokenRule& any = target->FrequencyMap()->items[0];
  EXPECT_EQ(any.signature, "*any_target_pages*");
  EXPECT_EQ(any.weight, "0:0:no");
  EXPECT_EQ(any.auto_block_ip, "yes");
  EXPECT_EQ(any.FtMask, "78");
  auto* allow = dynamic_cast<CTargetRollupPenalty*>(target->AllowMap());
  ASSERT_NE(allow, nullptr);
  EXPECT_TRUE(allow->IsAllowMap());
  // The allow side is of the same class but gets no frequency map.
  EXPECT_EQ(allow->FrequencyMap(), nullptr);
  ASSERT_EQ(allow->items.size(), 1u);
  EXPECT_EQ(allow->items[0].signature, ".htm");

  // The other map of the target: its items as the document holds them.
  const STokenRule& ida = target->items[1];
  // Missing FtMask reads as an empty string here and not as the "78" a fresh rule starts with, so
  // writing the item back does not invent a value.
  EXPECT_EQ(ida.appears, "right");
  EXPECT_EQ(ida.exeptions, "/x");
  EXPECT_EQ(ida.release_hours, "5");
  EXPECT_EQ(ida.FtMask, "");

  // A sheet keeps its map alive past Clear.
  auto kept = request.GetAt(1);
  // Clear gives up the collection's share of the maps; the local copy of the pointer keeps this
  // one usable.
  request.Clear();
  EXPECT_EQ(request.size(), 0u);
  EXPECT_EQ(kept->rawname, "Target");

  CRequest four(&client, true);
  // With true the lower-case "operation" event is left out, and the other four keep their
  // positions.
  ASSERT_EQ(four.GetTotalRecords(""), 4);
  EXPECT_EQ(four.GetAt(3)->rawname, "Parameters");
}

TEST_F(RuleMaps, CollectionKeepsTheMainMapsWhenOnlyTheAllowListFails) {
  // The original handler is copied first because its slot is replaced next; the new one forwards
  // to the copy.
  auto lists = state->handlers["GetEventNodes"];
  state->handlers["GetEventNodes"] = [lists](const admin_test::RecordedCall& c) {
    // The first argument is the allow flag. A non-zero flag fails, so the main list still comes
    // through and only the allow list is refused.
    if (static_cast<std::int32_t>(c.received[0])) return admin_test::Answer{E_ACCESSDENIED, {}};
    return lists(c);
  };
  CRequest request(&client, true);
  // The result is 0 although four maps were built, so 0 does not mean an empty collection; size()
  // tells what is there.
  EXPECT_EQ(request.GetTotalRecords("/rules/update.xml"), 0);
  EXPECT_EQ(request.size(), 4u);
  EXPECT_EQ(request.GetAt(1)->AllowMap(), nullptr);
  // The service goes back to the running document all the same.
  auto models = CallsOf("NewModel");
  // The first call loads the named document, the second passes an empty path.
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(Texts(*models[1]).size(), 1u);
  EXPECT_EQ(_bstr_t(models[0]->received[0]).str(), "/rules/update.xml");
  EXPECT_EQ(_bstr_t(models[1]->received[0]).str(), "");

  // Without the main list the collection stays as it was.
  state->handlers["GetEventNodes"] = [](const admin_test::RecordedCall&) {
    return admin_test::Answer{E_FAIL, {}};
  };
  EXPECT_EQ(request.GetTotalRecords(""), 0);
  EXPECT_EQ(request.size(), 4u);
  CRequest none(nullptr, false);
  EXPECT_EQ(none.GetTotalRecords(""), 0);
  // With no maps there is nothing that contradicts the mode, so the answer is true.
  EXPECT_TRUE(none.IsOWAMode());
}

// ---- writing back --------------------------------------------------------------

TEST_F(RuleMaps, MergeFlagWritesNothingForMethodAndTargetMaps) {
  COperationMap methods(*Event("Operation"));
  CTargetMap params(*Event("Parameters"));
  // Constructing the maps reads from the server, so the record is cleared before the writes are
  // counted.
  state->calls.clear();
  EXPECT_EQ(methods.Update(&client, true), 0);
  EXPECT_EQ(params.Update(&client, true), 0);
  EXPECT_TRUE(state->calls.empty());
}

TEST_F(RuleMaps, MethodMapWritesSixAttributesPerMethodAndKeepsAnEmptyFtMask) {
  COperationMap methods(*Event("Operation"));
  ASSERT_EQ(methods.items.size(), 3u);
  EXPECT_EQ(methods.items[1].appears, "BMove");
  // "BMove" has no FtMask in the document. It is read as empty and must be written back as empty.
  EXPECT_EQ(methods.items[1].FtMask, "");
  EXPECT_EQ(methods.items[1].notify, "no");
  EXPECT_EQ(methods.items[2].notify, "yes");
  EXPECT_EQ(methods.items[2].auto_block_ip, "no");
  EXPECT_EQ(methods.items[2].signature, "OPTIONS");
  state->calls.clear();
  EXPECT_EQ(methods.Update(&client, false), S_OK);
  auto sets = CallsOf("SetAttribValue");
  // One call for the event's description and six for each of the three methods, 19 in all.
  ASSERT_EQ(sets.size(), 1u + 3 * 6);
  EXPECT_EQ(Texts(*sets[0]), (std::vector<std::string>{"description", "methods"}));
  // Index 0 is the description, 1 to 6 belong to "Get" and 7 to 12 to "BMove", so index 11 is the
  // fifth attribute of "BMove".
  EXPECT_EQ(Texts(*sets[6 + 5]), (std::vector<std::string>{"FtMask", ""}));
  EXPECT_EQ(CallsOf("GetChildNodeByName").size(), 3u);
  // Nothing follows the save: a method map does not re-apply the engine mode, unlike the target
  // map in the next test.
  EXPECT_EQ(state->calls.back().name, "Save");
}

TEST_F(RuleMaps, TargetMapRewritesTokensAnywhereAndSetsValueTexts) {
  CTargetMap params(*Event("Parameters"));
  ASSERT_EQ(params.items.size(), 3u);
  EXPECT_EQ(params.items[1].appears, "Maxlen");
  // The Maxlen item keeps the default "78" of a fresh rule, while the token's missing attribute
  // was read as empty.
  EXPECT_EQ(params.items[1].FtMask, "78");
  EXPECT_EQ(params.items[0].FtMask, "");
  state->calls.clear();
  EXPECT_EQ(params.Update(&client, false), S_OK);
  // The event's own five attributes go first. The old tokens are removed before the map's single
  // token is added, as otherwise it would be stored twice. Maxlen and Factor are not removed; each
  // is looked up and given a new text. The save comes after all of these changes.
  EXPECT_EQ(state->Names(),
            (std::vector<std::string>{"GetEventNode", "SetAttribValue", "SetAttribValue",
                                      "SetAttribValue", "SetAttribValue", "SetAttribValue",
                                      "RemoveChildren", "AddRequestTargetElement",
                                      "selectSingleNode", "put_text", "selectSingleNode",
                                      "put_text", "Save",
                                      // ResetEA(0): the engine mode re-applied
                                      "GetConfigParam", "ChangeEAMode"}));
  EXPECT_EQ(Texts(*CallsOf("RemoveChildren")[0]), std::vector<std::string>{"Token"});
  // The token was read with appears "right" but is sent with "anywhere": this map writes a fixed
  // position.
  EXPECT_EQ(Texts(*CallsOf("AddRequestTargetElement")[0]),
            (std::vector<std::string>{"Token", "<script", "anywhere", "65535", "", "", "", "",
                                      ""}));
  EXPECT_EQ(Texts(*CallsOf("put_text")[0]), std::vector<std::string>{"1024"});
}

TEST_F(RuleMaps, MergeTableOfTheTargetMap) {
  // The map: ".ida" (present in the node too) and "new.dll" (only here).
  auto node = Event("Target");
  // The map is read from the node and then edited, so that the two sides differ in a known way
  // before they are merged.
  CTargetRollupPenalty target(*node, CTargetRollupPenalty::kToken, false);
  // After the erase ".ida" is item 0, which the next three lines change; "new.dll" becomes item 1.
  target.items.erase(target.items.begin());  // "cmd.exe" stays in the node only
  target.items[0].weight = "1";
  target.items[0].exeptions = "/mine";
  target.items[0].notify = "yes";
  target.AddItem("new.dll", "anywhere", "65535", "", "yes", "78", false);
  state->calls.clear();
  EXPECT_EQ(target.Update(&client, true), S_OK);
  auto adds = CallsOf("AddRequestTargetElement");
  // The union of both sides: ".ida" from both, "new.dll" from the map, "cmd.exe" from the node.
  // The rows below are in the order of writing, with the map's items before those found only in
  // the node.
  ASSERT_EQ(adds.size(), 3u);
  const std::vector<std::vector<std::string>> expected = {
      // in both: the map's weight, the node's exeptions and notify
      {"Token", ".ida", "right", "1", "/x", "no", "yes", "5", ""},
      // only in the map
      {"Token", "new.dll", "anywhere", "65535", "", "yes", "", "", "78"},
      // only in the node: kept, without auto_block_ip and release_hours
      {"Token", "cmd.exe", "anywhere", "65535", "", "yes", "", "", ""},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Texts(*adds[i]), expected[i]);
  // A merge is saved once, at the very end, and does not re-apply the engine mode.
  EXPECT_EQ(state->calls.back().name, "Save");
  EXPECT_EQ(CallsOf("Save").size(), 1u);
  EXPECT_TRUE(CallsOf("ChangeEAMode").empty());
}

TEST_F(RuleMaps, FailedRewriteDropsTheEditingCopyAndSavesNothing) {
  struct Row {
    const char* failing;
    bool targetMap;
  };
  // Each of the two map classes is tried with a failure while removing the old tokens and while
  // adding the new ones.
  const Row rows[] = {{"AddRequestTargetElement", true},
                      {"AddRequestTargetElement", false},
                      {"RemoveChildren", true},
                      {"RemoveChildren", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.failing) + (row.targetMap ? " target map" : " rollup"));
    std::unique_ptr<CRequestElemMap> map;
    if (row.targetMap)
      map = std::make_unique<CTargetMap>(*Event("Parameters"));
    else
      map = std::make_unique<CTargetRollupPenalty>(*Event("Target"), 0, true);
    state->calls.clear();
    // Scripted after the map has been built, so the failure falls into the update.
    state->Script(row.failing, E_ACCESSDENIED);
    EXPECT_EQ(map->Update(&client, false), E_ACCESSDENIED);
    EXPECT_TRUE(CallsOf("Save").empty());
    // By the time a token write fails the old tokens may already be gone from the editing copy.
    // Loading a new model with an empty path abandons that copy, so a later save cannot store the
    // half-finished state.
    auto models = CallsOf("NewModel");
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(_bstr_t(models[0]->received[0]).str(), "");
    EXPECT_EQ(models[0]->object, 1);  // the same connection
  }
}

TEST_F(RuleMaps, FailingSaveIsTheResultOfUpdateAndChangeItem) {
  CTargetRollupPenalty header(*Event("Header"), 0, false);
  state->Script("Save", E_FAIL);
  EXPECT_EQ(header.Update(&client, false), E_FAIL);

  COperationMap methods(*Event("Operation"));
  // The edited copy changes identity fields as well as content, to show which of them ChangeItem
  // takes over.
  SMap edited(&methods);
  edited.rawname = "Renamed";
  edited.kind = "Renamed";
  edited.description = "edited";
  edited.items[0].weight = "255";
  state->calls.clear();
  state->Script("Save", E_FAIL);
  EXPECT_EQ(methods.ChangeItem(&edited), E_FAIL);
  // The rawname and kind stay as they were, while the description and items are taken over. The
  // failed save does not roll them back, so the map in memory can differ from the stored document.
  EXPECT_EQ(methods.rawname, "Operation");
  EXPECT_EQ(methods.kind, "HTTP Methods");
  EXPECT_EQ(methods.description, "edited");
  EXPECT_EQ(methods.items[0].weight, "255");
  // Saved through a new connection made from the map's record.
  EXPECT_EQ(state->calls.front().object, 2);
  // The connection details come from what the map recorded when it was built, as ChangeItem is
  // given no connection.
  EXPECT_EQ(state->activations.back().machine, "localhost");
  EXPECT_EQ(methods.ChangeItem(nullptr), E_POINTER);

  // The Event is gone from the document: S_FALSE only when asking fails.
  state->Script("GetEventNode", E_ACCESSDENIED);
  // S_FALSE passes a SUCCEEDED test, so a caller that must know whether anything was written has
  // to compare with S_OK.
  EXPECT_EQ(methods.Update(&client, false), S_FALSE);
}

// ---- Outlook Web Access ----------------------------------------------------------

TEST_F(RuleMaps, OWAMethodSet) {
  // The listed names appear in mixed case, so the lookup has to ignore case.
  const struct {
    const char* method;
    bool listed;
  } rows[] = {{"BMove", true},    {"PROPFIND", true}, {"x-ms-enumatts", true}, {"unlock", true},
              {"Options", false}, {"Head", false},    {"Post", false},         {"Trace", false},
              {"Connect", false}};
  EXPECT_EQ(COperationMap::GetOWAMethods().size(), 19u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    SMap map;
    STokenRule item;
    item.appears = row.method;
    item.weight = "255";
    map.items.push_back(item);
    // The check is false only for a listed method that is still denied; a map without listed
    // methods passes. With "BMove" at "255" it gives false, with "Options" at "255" true.
    EXPECT_EQ(COperationMap::CheckOWAMethods(map), !row.listed);
    // Allowing writes "1" and denying writes "255", both only to listed methods. An unlisted
    // method keeps its "255" through both calls.
    COperationMap::ApplyOWAMethods(map, true);
    EXPECT_EQ(map.items[0].weight, row.listed ? "1" : "255");
    EXPECT_TRUE(COperationMap::CheckOWAMethods(map));
    COperationMap::ApplyOWAMethods(map, false);
    EXPECT_EQ(map.items[0].weight, "255");
  }
  CRequest empty(&client, false);
  EXPECT_TRUE(empty.IsOWAMode());
}

TEST_F(RuleMaps, OWASwitchOverTheCollection) {
  CRequest request(&client, true);
  ASSERT_EQ(request.GetTotalRecords(""), 4);
  request.SetOWAMode(true);
  // Switching on a second time must add nothing, so an existing ".eml" entry has to be found
  // before one is appended.
  request.SetOWAMode(true);
  EXPECT_TRUE(request.IsOWAMode());
  auto* allow = request.GetAt(1)->AllowMap();
  ASSERT_NE(allow, nullptr);
  // The document's ".htm" plus the added ".eml".
  ASSERT_EQ(allow->items.size(), 2u);  // one ".eml" however often switched
  EXPECT_EQ(allow->items[1].signature, ".eml");
  EXPECT_EQ(allow->items[1].appears, "right");
  // In memory the added entry carries "65535" together with the allow mark set; the mark is what
  // tells it from a denying rule.
  EXPECT_EQ(allow->items[1].weight, "65535");
  EXPECT_TRUE(allow->items[1].allow);
  for (const auto& item : request.GetAt(2)->items) EXPECT_EQ(item.weight, "1");
  request.SetOWAMode(false);
  EXPECT_FALSE(request.IsOWAMode());
  // Switching off removes just the added entry and leaves ".htm" in place.
  EXPECT_EQ(allow->items.size(), 1u);
  for (const auto& item : request.GetAt(2)->items) EXPECT_EQ(item.weight, "65535");
  // Item 1 is "BMove", which is listed and goes back to "255".
  EXPECT_EQ(request.GetAt(0)->items[1].weight, "255");
  EXPECT_EQ(request.GetAt(0)->items[0].weight, "1");  // "Get" is not listed
}

TEST(RuleMapTexts, DenyAndWeight) {
  EXPECT_EQ(DenyToWeight("yes"), "65535");
  // The comparison is exact: "YES" is not taken for "yes" and so gives the weight of an allowed
  // item.
  EXPECT_EQ(DenyToWeight("YES"), "1");
  EXPECT_EQ(WeightToDeny("1"), "no");
  EXPECT_EQ(WeightToDeny("65535"), "yes");
  SMap a;
  a.rawname = "Target";
  a.items.resize(2);
  SMap b;
  // Assign copies the items, so clearing the source afterwards leaves the two in the copy.
  b.Assign(a);
  a.items.clear();
  EXPECT_EQ(b.items.size(), 2u);
  EXPECT_EQ(b.items[0].FtMask, "78");
  // A null source is ignored and does not empty the items.
  b.CopyItems(nullptr);
  EXPECT_EQ(b.items.size(), 2u);
}

}  // namespace
