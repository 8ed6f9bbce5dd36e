/*
 * Exercises CMappingModel against a small rules document held in a string, in a file, or reached
 * through the service proxy. A typical test opens a model on a Holder's text, which also runs the
 * upgrade of older rules, then makes one kind of call. The outcome is read in two places: the live
 * DOM behind Document(), and the holder or file, which shows whether a save took place. The two
 * can differ, because some changes stay in memory until a later save. Failures reported by
 * exception are turned into HRESULT values so that they fit into case tables.
 */
#include "Common/rules/CMappingModel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "Common/rules/tests/text_holder.h"
#include "platform/base/text.h"
#include "platform/testing/test_env.h"

namespace {

using Node = qm::xml::Node;

// A small document in the current form.
const char* kCurrent = R"(<FSMappingRules>
  <Events>
    <Event rawname="ClientHost" mappedname="ClientHost" dim="1" map="IPAddress"/>
    <Event rawname="Operation" mappedname="Operation" dim=" 3x" map="SubVector">
      <Allow name="Get" weight="1"/>
      <Allow name="Post" weight="1"/>
      <Deny name="Unknown" weight="255"/>
    </Event>
    <Event rawname="Target" mappedname="Target" dim="1" map="RollupWithPenalty"/>
  </Events>
  <AllowEvents>
    <Event rawname="ClientHost" mappedname="ClientHost" dim="1" map="IPAddress"/>
    <Event rawname="Operation" mappedname="Operation" dim="27" map="SubVector"/>
  </AllowEvents>
  <Classifiers>
    <Classifier name="Raw" dim="5">
      <Element id="1" index="1">255</Element>
      <Element id="2" index="4" Range="1" ExcludeSet="internal">65535</Element>
      <Element id="3" index="4">65535</Element>
    </Classifier>
    <Classifier name="AllowRaw" dim="5">
      <Element id="1" index="2">65535</Element>
    </Classifier>
  </Classifiers>
  <ExcludeSets>
    <ExcludeSet id="internal" name="Internal"/>
    <ExcludeSet id="blocked"/>
    <ExcludeSet id="prevblocked" name="Previously Blocked" description="Previously IP Blocked Addresses"/>
    <ExcludeSet id="s4" name="Four"/>
    <ExcludeSet id="s5" name="Five"/>
  </ExcludeSets>
  <Preferences>
    <UseHeuristicsFirst>0</UseHeuristicsFirst>
  </Preferences>
</FSMappingRules>
)";

std::string Attr(const Node& n, const char* name) {
  return n.getAttribute(name).value_or("<none>");
}

// Walks the list until nextNode() gives a null node, so the order of the sets is checked along
// with their ids. A comma follows each id, which is why expected strings end in one.
std::string Ids(CMappingModel& m) {
  std::string out;
  auto sets = m.GetExcludeSetsNodes();
  while (Node s = sets.nextNode()) out += Attr(s, "id") + ",";
  return out;
}

// Binary mode keeps line ends as they are, so results can be compared byte for byte. A file that
// cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The stream closes on return, so a model opened right afterwards finds the whole text on disk.
// Previous content is replaced.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// Maps a call to its error code: S_OK when it returns, the carried code when it throws _com_error.
// Other exception types pass through and fail the test. The call's own return value is dropped, so
// tests that need it check it inside the lambda.
HRESULT RaisedCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const _com_error& e) {
    return e.Error();
  }
  return S_OK;
}

// ------------------------------------------------------------------ queries

TEST(MappingModelQueries, NodesByKey) {
  Holder h(kCurrent);
  CMappingModel m(&h.text);
  // kCurrent already has all that the upgrade looks for, so opening it must leave the holder's
  // text untouched.
  EXPECT_FALSE(h.saved());
  struct Case {
    // The table pairs hits with misses. Keys match case exactly ("operation", "raw" and "Blocked"
    // find nothing), an event is looked up in one list at a time (Target is missing from
    // AllowEvents), and a null id gives no node instead of raising.
    std::function<Node()> query;
    const char* attr;
    const char* expected;  // nullptr: no node
  } cases[] = {
      {[&] { return m.GetEventNode(u"Operation", false); }, "dim", " 3x"},
      {[&] { return m.GetEventNode(u"Operation", true); }, "dim", "27"},
      {[&] { return m.GetEventNode(u"operation", false); }, "dim", nullptr},
      {[&] { return m.GetEventNode(u"Target", true); }, "dim", nullptr},
      {[&] { return m.GetClassifierNode(u"AllowRaw"); }, "dim", "5"},
      {[&] { return m.GetClassifierNode(u"raw"); }, "dim", nullptr},
      {[&] { return m.GetExcludeSetNode(u"s4"); }, "name", "Four"},
      {[&] { return m.GetExcludeSetNode(u"Blocked"); }, "id", nullptr},
      {[&] { return m.GetExcludeSetNode(nullptr); }, "id", nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Node n = cases[i].query();
    if (!cases[i].expected) {
      EXPECT_FALSE(n) << i;
    } else {
      ASSERT_TRUE(n) << i;
      EXPECT_EQ(Attr(n, cases[i].attr), cases[i].expected) << i;
    }
  }
  // A preference is found by its element name, not by a name attribute, and its value is the
  // element's text.
  EXPECT_EQ(m.GetPreferenceNode(u"UseHeuristicsFirst").text(), "0");
  EXPECT_FALSE(m.GetPreferenceNode(u"Missing"));
  EXPECT_EQ(m.GetEventNodes(false).length(), 3);
  EXPECT_EQ(m.GetEventNodes(true).length(), 2);
  EXPECT_EQ(m.GetExcludeSetsNodes().length(), 5);
}

// An unknown key quietly gives no node, but a key holding a double quote, which would end a quoted
// literal in a node query, raises E_INVALIDARG. Preference names are held to more: a slash or an
// empty name is refused too.
TEST(MappingModelQueries, KeysWithDoubleQuotesAreRefused) {
  Holder h(kCurrent);
  CMappingModel m(&h.text);
  std::string name;
  std::vector<std::function<void()>> calls = {
      [&] { m.GetEventNode(u"Op\"eration", false); },
      [&] { m.GetClassifierNode(u"\"] | //*[\""); },
      [&] { m.GetExcludeSetNode(u"x\""); },
      [&] { m.GetExcludeSetNameByID(u"\"", name); },
      [&] { m.DeleteClassifier(u"1\"", false); },
      [&] { m.GetPreferenceNode(u"a/b"); },
      [&] { m.GetPreferenceNode(u""); },
  };
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(RaisedCode(calls[i]), E_INVALIDARG) << i;
  // DeleteClassifier is among the refused calls, so this also shows that the refusal comes before
  // any save.
  EXPECT_FALSE(h.saved());
}

TEST(MappingModelQueries, ExcludeSetNameByID) {
  Holder h(kCurrent);
  CMappingModel m(&h.text);
  // The return value tells whether the set exists, not whether it has a name: "blocked" has no
  // name attribute and still answers true with an empty string.
  struct Case {
    const char16_t* id;
    bool found;
    const char* name;
  } cases[] = {{nullptr, false, ""},
               {u"nothere", false, ""},
               {u"internal", true, "Internal"},
               {u"blocked", true, ""}};
  for (const Case& c : cases) {
    // Starting from "stale" proves that the output is cleared even when the set is not found.
    std::string name = "stale";
    EXPECT_EQ(m.GetExcludeSetNameByID(c.id, name), c.found);
    EXPECT_EQ(name, c.name);
  }
}

TEST(MappingModelQueries, EventElementNameByVectorPosition) {
  Holder h(kCurrent);
  CMappingModel m(&h.text);
  // dims: ClientHost 1 (0), Operation " 3x" = 3 (1..3), Target 1 (4).
  struct Case {
    // A position matches only where an event's span begins. In the main list Operation covers 1 to
    // 3, so 1 names it and 2 gives nothing; 1 + 3 + 1 = 5 is the first position past the end. In
    // the allow list Operation has dim 27 and covers 1 to 27, so 28 is past the end.
    int32_t index;
    bool allow;
    const char16_t* name;  // nullptr: none
  } cases[] = {{0, false, u"ClientHost"}, {1, false, u"Operation"}, {2, false, nullptr},
               {4, false, u"Target"},     {5, false, nullptr},      {-1, false, nullptr},
               {1, true, u"Operation"},   {28, true, nullptr}};
  for (const Case& c : cases) {
    std::u16string name;
    EXPECT_EQ(m.GetEventElementName(c.index, name, c.allow), c.name != nullptr) << c.index;
    if (c.name) {
      EXPECT_EQ(name, c.name) << c.index;
    }
  }
  std::u16string value = u"stale";
  // Target has no description, yet the call answers true and empties the value, so true does not
  // prove that the attribute exists.
  EXPECT_TRUE(m.GetAttribute(m.GetEventNode(u"Target", false), u"description", value));
  EXPECT_EQ(value, u"");
}

// ------------------------------------------------------------------ upgrade

std::string WithoutAllow() {
  std::string t = kCurrent;
  size_t a = t.find("  <AllowEvents>");
  // The 15 is the length of the closing tag, 14 characters, plus its newline. The cut runs from
  // the indentation before the opening tag through that newline, leaving the neighbouring lines
  // whole.
  size_t b = t.find("</AllowEvents>\n") + 15;
  t.erase(a, b - a);
  return t;
}

// Changes the first match only, in a copy. A missing pattern fails the test at once, since
// otherwise a case would run on an unmodified document and prove nothing.
std::string Replace(std::string t, const std::string& from, const std::string& to) {
  size_t p = t.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) t.replace(p, from.size(), to);
  return t;
}

// Each row makes one part of kCurrent old and states what opening it does. Widening the main
// Operation from dim 15 to 27 happens in memory without a save, while a missing AllowEvents list,
// an allow Operation of dim 15 or a missing prevblocked set makes the model save. The odd dim "
// 3x" is not 15 and stays as it is.
TEST(MappingModelUpdate, UpgradeTable) {
  const std::string mainOld = Replace(kCurrent, "dim=\" 3x\"", "dim=\"15\"");
  const std::string allowOld = Replace(
      kCurrent,
      "<Event rawname=\"Operation\" mappedname=\"Operation\" dim=\"27\" map=\"SubVector\"/>",
      "<Event rawname=\"Operation\" mappedname=\"Operation\" dim=\"15\" map=\"SubVector\">"
      "<Allow name=\"Get\" weight=\"1\"/><Deny name=\"Unknown\" weight=\"1\"/></Event>");
  const std::string noPrev = Replace(
      kCurrent,
      "<ExcludeSet id=\"prevblocked\" name=\"Previously Blocked\" description=\"Previously IP "
      "Blocked Addresses\"/>",
      "");
  struct Case {
    const char* what;
    std::string text;
    bool saved;
    // A missing list is filled with 15 built-in events, whereas an existing one keeps its two.
    int allowEvents;          // events under AllowEvents afterwards
    // Stays at 1 in all rows, so an upgrade that brings in classifiers must not leave a second
    // AllowRaw beside the first.
    int allowRawClassifiers;  // "AllowRaw" classifiers afterwards
    const char* mainOpDim;    // dim of the main Operation afterwards
    // For the widened row: Get and Post stay, twelve methods are added, and one Unknown item
    // closes the list, 15 in all.
    int mainOpItems;
  } cases[] = {
      {"current", kCurrent, false, 2, 1, " 3x", 3},
      {"no AllowEvents", WithoutAllow(), true, 15, 1, " 3x", 3},
      {"main dim 15 only", mainOld, false, 2, 1, "27", 2 + 12 + 1},
      {"allow dim 15", allowOld, true, 2, 1, " 3x", 3},
      {"no prevblocked", noPrev, true, 2, 1, " 3x", 3},
  };
  for (const Case& c : cases) {
    Holder h(c.text);
    CMappingModel m(&h.text);
    EXPECT_EQ(h.saved(), c.saved) << c.what;
    EXPECT_EQ(m.GetEventNodes(true).length(), c.allowEvents) << c.what;
    EXPECT_EQ(m.Document().selectNodes("//Classifier[@name=\"AllowRaw\"]").length(),
              c.allowRawClassifiers)
        << c.what;
    Node op = m.GetEventNode(u"Operation", false);
    EXPECT_EQ(Attr(op, "dim"), c.mainOpDim) << c.what;
    // The count is 3 for the untouched document although its items stand on separate lines, so
    // whitespace between elements does not become child nodes.
    EXPECT_EQ(op.childNodes().length(), c.mainOpItems) << c.what;
    EXPECT_TRUE(m.GetExcludeSetNode(u"prevblocked")) << c.what;
    // Opening the saved text again changes nothing more.
    if (c.saved) {
      Holder again(h.saved_text());
      CMappingModel m2(&again.text);
      EXPECT_FALSE(again.saved()) << c.what;
    }
  }
}

TEST(MappingModelUpdate, WidenedOperationItemsAndClassifierRebuild) {
  // The second Deny item is there to show what happens to entries other than Unknown when the list
  // is widened.
  const std::string allowOld = Replace(
      kCurrent,
      "<Event rawname=\"Operation\" mappedname=\"Operation\" dim=\"27\" map=\"SubVector\"/>",
      "<Event rawname=\"Operation\" mappedname=\"Operation\" dim=\"15\" map=\"SubVector\">"
      "<Allow name=\"Get\" weight=\"1\"/><Deny name=\"Unknown\" weight=\"1\"/>"
      "<Deny name=\"Second\" weight=\"1\"/></Event>");
  Holder h(allowOld);
  CMappingModel m(&h.text);
  // Widening keeps Get and Second in place, appends twelve Allow items, and leaves Unknown at the
  // very end instead of in its old second place. The dim grows by the same twelve, from 15 to 27.
  // The whole element is compared because the order of the items matters here.
  Node op = m.GetEventNode(u"Operation", true);
  EXPECT_EQ(op.xml(),
            "<Event rawname=\"Operation\" mappedname=\"Operation\" dim=\"27\" map=\"SubVector\">"
            "<Allow name=\"Get\" weight=\"1\"/><Deny name=\"Second\" weight=\"1\"/>"
            "<Allow name=\"BCopy\" weight=\"1\"/><Allow name=\"BPropfind\" weight=\"1\"/>"
            "<Allow name=\"BProppatch\" weight=\"1\"/><Allow name=\"Copy\" weight=\"1\"/>"
            "<Allow name=\"Lock\" weight=\"1\"/><Allow name=\"Move\" weight=\"1\"/>"
            "<Allow name=\"Notify\" weight=\"1\"/><Allow name=\"Poll\" weight=\"1\"/>"
            "<Allow name=\"Subscribe\" weight=\"1\"/><Allow name=\"Unlock\" weight=\"1\"/>"
            "<Allow name=\"Unsubscribe\" weight=\"1\"/><Allow name=\"X-ms-enumatts\" "
            "weight=\"1\"/><Deny name=\"Unknown\" weight=\"1\"/></Event>");
  // The classifier rules were rebuilt from the built-in set.
  EXPECT_EQ(m.Document().selectNodes("/FSMappingRules/Classifiers/Classifier").length(), 2);
  // kCurrent has three Raw rules and dim 5, so 4 and 41 can only come from the replacement.
  // Upgrading this allow Operation therefore discards the classifier rules that the document came
  // with.
  EXPECT_EQ(m.Document().selectNodes("//Classifier[@name=\"Raw\"]/Element").length(), 4);
  EXPECT_EQ(Attr(m.GetClassifierNode(u"Raw"), "dim"), "41");
}

// ------------------------------------------------------------------ loading and saving

// A text that does not load leaves an empty document that is never saved;
// the parser's reason is kept and logged.
TEST(MappingModelStorage, MalformedOrEmptyTextNeverSaves) {
  // The logger is shared by the whole process and may already be open, so it is opened here only
  // when needed and its path is asked for later.
  if (!g_Logger.isOpen()) {
    ASSERT_EQ(g_Logger.open("mappingmodel.log", "MappingModel", nullptr), S_OK);
  }
  for (const char* text : {"", "<FSMappingRules><Events>", "not xml"}) {
    Holder h(text);
    CMappingModel m(&h.text);
    // The reference points into the model's document, so the parse error must still be readable
    // after the constructor has returned.
    const qm::xml::ParseError& error = m.Document().parseError();
    EXPECT_NE(error.errorCode, 0) << text;
    EXPECT_FALSE(error.reason.empty()) << text;
    EXPECT_NE(ReadFile(g_Logger.getLogPath())
                  .find("CMappingModel::CMappingModel() ERROR: unable to load xml with errorcode " +
                        std::to_string(static_cast<int>(error.errorCode)) + ", " + error.reason),
              std::string::npos)
        << text;
    EXPECT_FALSE(m.Document().hasChildNodes()) << text;
    // Without a loaded document, saving and adding answer false and queries give no node; none of
    // them raises. The holder so keeps its unreadable text instead of having it overwritten by an
    // empty document.
    EXPECT_FALSE(m.Save()) << text;
    EXPECT_FALSE(m.AddExcludeSetWithID("x", "n", "", {})) << text;
    EXPECT_FALSE(m.GetEventNode(u"Operation", false)) << text;
    EXPECT_FALSE(h.saved()) << text;
  }
}

TEST(MappingModelStorage, WideTextHolder) {
  // The model keeps the pointer and writes saves back through it, so the string must outlive the
  // model.
  std::u16string text = qm::Utf8ToUtf16(kCurrent);
  CMappingModel m(&text);
  // Names are passed as UTF-8 while this holder is UTF-16: the bytes C3 A9 must arrive as the
  // single unit U+00E9.
  EXPECT_TRUE(m.AddExcludeSetWithID("w", "Wide \xC3\xA9", "", {}));
  EXPECT_NE(text.find(u"Wide \u00E9"), std::u16string::npos);
  // A typed null pointer is accepted as well. There is no text to bind to, and the document stays
  // empty.
  std::u16string* none = nullptr;
  CMappingModel proxy(none);
  EXPECT_FALSE(proxy.Document().hasChildNodes());
}

TEST(MappingModelStorage, WithoutTheServiceTheProxyModelIsEmpty) {
  // A null holder makes the model read through ClientModelProxy. No shared block exists in this
  // test, so nothing is loaded and Save() answers false.
  CMappingModel m(nullptr);
  EXPECT_FALSE(m.Document().hasChildNodes());
  EXPECT_FALSE(m.Save());
  // Flags 0 with an empty path also goes through the proxy. Path() still reports the default file
  // under the test prefix, although that file is not what gets loaded.
  CMappingModel byPath("", true, 0);
  EXPECT_EQ(byPath.Path(), qm::testing::TestPrefix() + "/MappingRules.xml");
  EXPECT_FALSE(byPath.Document().hasChildNodes());
}

TEST(MappingModelStorage, FileFlags) {
  const std::string dir = qm::testing::TestRoot();
  // Bit 1 of the flags loads the file and bit 2 lets Save() write it. With 3 both happen; with 2
  // the document stays empty although the file exists; with 9 the file is loaded and Save()
  // answers true while the file stays as it was.
  struct Case {
    const char* what;
    uint32_t flags;
    bool fileExists;
    bool loaded;
    bool saveResult;
    bool fileRewritten;
  } cases[] = {
      {"load and save", 3, true, true, true, true}, {"missing file", 3, false, false, false, false},
      {"save only", 2, true, false, false, false},  {"read only", 9, true, true, true, false},
      {"neither", 4, true, false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A number per case gives each its own file, so the "missing file" case cannot pick up one
    // written earlier.
    std::string path = dir + "/rules" + std::to_string(n++) + ".xml";
    if (c.fileExists) WriteFile(path, kCurrent);
    CMappingModel m(path.c_str(), true, c.flags);
    EXPECT_EQ(m.Document().hasChildNodes(), c.loaded) << c.what;
    if (!c.loaded) {
      // An empty document gets nothing written anywhere.
      EXPECT_EQ(m.Save(), false) << c.what;
    } else {
      EXPECT_EQ(m.Save(), c.saveResult) << c.what;
    }
    std::string now = c.fileExists ? ReadFile(path) : "";
    // A rewrite shows as a change of bytes even though no rule was edited, because the saved
    // document is not laid out like kCurrent.
    EXPECT_EQ(c.fileExists && now != kCurrent, c.fileRewritten) << c.what;
    if (c.fileRewritten) {
      // Flags 1 loads without the save bit, so reading the result back cannot alter the file being
      // checked.
      CMappingModel back(path.c_str(), false, 1);
      EXPECT_EQ(back.Document().xml(), m.Document().xml()) << c.what;
    }
  }
}

TEST(MappingModelStorage, FailedFileSaveRaises) {
  std::string path = qm::testing::TestRoot() + "/ok.xml";
  WriteFile(path, kCurrent);
  CMappingModel m(path.c_str(), false, 1);
  // Flags 2 loads nothing, so the document is filled by hand. Left empty, Save() would answer
  // false without ever trying the path, and the missing directory would go untested.
  CMappingModel w((qm::testing::TestRoot() + "/no/such/dir/x.xml").c_str(), false, 2);
  w.Document().loadXML(kCurrent);
  EXPECT_TRUE(FAILED(RaisedCode([&] { w.Save(); })));
}

// ------------------------------------------------------------------ address sets

TEST(MappingModelExcludeSets, RangeChildrenDependOnTheSetId) {
  ASRange::CRange r;
  // Addresses are host-order numbers with the first octet in the top byte: C0 A8 00 01 becomes
  // 192.168.0.1.
  r.Start = 0xC0A80001u;
  r.End = 0xC0A800FFu;
  r.put_time = 1700000000;
  r.release_hours = 48;
  r.notify = 1;
  // The id decides what a Range records: Blocked gets all five children, PrevBlocked leaves out
  // notify, and other ids, generated ones included, get just the two addresses. The spelling
  // prevblocked gets put_time too, as SetReplacesInPlace shows, although looking up a set by id is
  // case-sensitive.
  struct Case {
    const char* id;  // nullptr: generated
    const char* children;
  } cases[] = {
      {"Blocked",
       "<Start>192.168.0.1</Start><End>192.168.0.255</End><put_time>1700000000</put_time>"
       "<release_hours>48</release_hours><notify>1</notify>"},
      {"PrevBlocked",
       "<Start>192.168.0.1</Start><End>192.168.0.255</End>"
       "<put_time>1700000000</put_time><release_hours>48</release_hours>"},
      {"internal", "<Start>192.168.0.1</Start><End>192.168.0.255</End>"},
      {nullptr, "<Start>192.168.0.1</Start><End>192.168.0.255</End>"},
  };
  for (const Case& c : cases) {
    Holder h(kCurrent);
    CMappingModel m(&h.text);
    // The same range is passed twice to show that duplicates are written as given, not merged.
    bool ok = c.id ? m.AddExcludeSetWithID(c.id, "Name", "", {r, r})
                   : m.AddExcludeSet("Name", "", {r, r});
    EXPECT_TRUE(ok);
    EXPECT_TRUE(h.saved());
    // kCurrent holds five sets at 0 to 4, so index 5 is the new one, appended at the end.
    Node set = m.GetExcludeSetsNodes().item(5);
    ASSERT_TRUE(set);
    std::string id = Attr(set, "id");
    if (c.id) {
      EXPECT_EQ(id, c.id);
    } else {
      // A generated id is "0x" followed by 32 lowercase hex digits, 34 characters in all.
      EXPECT_EQ(id.size(), 34u);
      EXPECT_EQ(id.substr(0, 2), "0x");
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    }
    std::string range = std::string("<Range>") + c.children + "</Range>";
    // The empty description is left out entirely rather than written as an empty attribute.
    EXPECT_EQ(set.xml(),
              "<ExcludeSet name=\"Name\" id=\"" + id + "\">" + range + range + "</ExcludeSet>");
  }
}

TEST(MappingModelExcludeSets, SetReplacesInPlace) {
  Holder h(kCurrent);
  CMappingModel m(&h.text);
  ASRange::CRange r;
  r.Start = 0x01020304u;
  r.End = 0x01020305u;
  // Replacing must keep the set's place, since DeleteExcludeSet addresses sets by position. Name,
  // description and ranges are all exchanged, and the result is saved.
  EXPECT_EQ(m.SetExcludeSet("prevblocked", "New name", "New description", {r}), S_OK);
  EXPECT_EQ(Ids(m), "internal,blocked,prevblocked,s4,s5,");
  Node third = m.GetExcludeSetsNodes().item(2);
  EXPECT_EQ(Attr(third, "name"), "New name");
  EXPECT_EQ(Attr(third, "description"), "New description");
  EXPECT_EQ(third.selectNodes("Range").length(), 1);
  EXPECT_EQ(third.selectSingleNode("Range/Start").text(), "1.2.3.4");
  EXPECT_TRUE(third.selectSingleNode("Range/put_time"));
  EXPECT_NE(h.saved_text().find("New description"), std::string::npos);

  // Setting never creates: an unknown id raises E_FAIL.
  EXPECT_EQ(RaisedCode([&] { m.SetExcludeSet("nothere", "x", "", {}); }), E_FAIL);
}

TEST(MappingModelExcludeSets, DeleteByIndex) {
  struct Case {
    // Valid positions are 0 to 4. A negative index is accepted as nothing to do and saves nothing,
    // while one past the end raises E_POINTER with the list intact.
    int32_t index;
    HRESULT raised;
    const char* ids;
    bool saved;
  } cases[] = {
      {-1, S_OK, "internal,blocked,prevblocked,s4,s5,", false},
      {0, S_OK, "blocked,prevblocked,s4,s5,", true},
      {4, S_OK, "internal,blocked,prevblocked,s4,", true},
      {5, E_POINTER, "internal,blocked,prevblocked,s4,s5,", false},
  };
  for (const Case& c : cases) {
    Holder h(kCurrent);
    CMappingModel m(&h.text);
    // When the call raises, the inner check is skipped and RaisedCode supplies the code; when it
    // returns, the inner check covers the result.
    HRESULT hr = RaisedCode([&] { EXPECT_EQ(m.DeleteExcludeSet(c.index), S_OK); });
    EXPECT_EQ(hr, c.raised) << c.index;
    EXPECT_EQ(Ids(m), c.ids) << c.index;
    EXPECT_EQ(h.saved(), c.saved) << c.index;
  }
}

TEST(MappingModelExcludeSets, MissingContainerAndLongIds) {
  Holder noSets("<FSMappingRules><Events/><AllowEvents/><Classifiers/></FSMappingRules>");
  CMappingModel m(&noSets.text);
  // Taking the upgraded text as the new baseline makes saved() report only what the calls below
  // do.
  noSets.original = noSets.saved_text();  // the upgrade's own save
  // A missing ExcludeSets element gives false, unlike a missing classifier, which raises E_POINTER
  // in AllowRawMissing.
  EXPECT_FALSE(m.AddExcludeSetWithID("x", "n", "d", {}));
  EXPECT_FALSE(noSets.saved());

  Holder ok(kCurrent);
  CMappingModel m2(&ok.text);
  // The limit is 34 characters, exactly the length of a generated id, so 35 is the first length
  // refused.
  std::string id35(35, 'a');
  EXPECT_EQ(RaisedCode([&] { m2.AddExcludeSetWithID(id35.c_str(), "n", "", {}); }), E_INVALIDARG);
  std::string id34(34, 'a');
  EXPECT_TRUE(m2.AddExcludeSetWithID(id34.c_str(), "n", "", {}));
}

// ------------------------------------------------------------------ classifier rules

TEST(MappingModelClassifiers, AddSetDelete) {
  Holder h(kCurrent);
  CMappingModel m(&h.text);
  // The arguments are id, index, range, value and exclude set; the last flag picks AllowRaw over
  // Raw. Empty range and exclude set produce no attributes.
  EXPECT_TRUE(m.AddClassifierWithID(u"7", u"10", u"", u"300", u"", false));
  Node added = m.GetClassifierNode(u"Raw").lastChild();
  EXPECT_EQ(added.xml(), "<Element id=\"7\" index=\"10\">300</Element>");
  EXPECT_TRUE(h.saved());

  EXPECT_TRUE(m.AddClassifier(u"11", u"2", u"9", u"blocked", true));
  Node generated = m.GetClassifierNode(u"AllowRaw").lastChild();
  EXPECT_EQ(Attr(generated, "id").size(), 34u);
  EXPECT_EQ(Attr(generated, "Range"), "2");
  EXPECT_EQ(Attr(generated, "ExcludeSet"), "blocked");

  // Replace the second rule: same place, same id, empty values left out.
  EXPECT_EQ(m.SetClassifier(u"2", u"5", u"", u"1", u"", false), S_OK);
  Node second = m.GetClassifierNode(u"Raw").childNodes().item(1);
  EXPECT_EQ(second.xml(), "<Element id=\"2\" index=\"5\">1</Element>");

  EXPECT_EQ(m.DeleteClassifier(u"1", false), S_OK);
  EXPECT_EQ(Attr(m.GetClassifierNode(u"Raw").firstChild(), "id"), "2");
  // The rule was removed two lines earlier; deleting it again raises instead of passing silently.
  EXPECT_EQ(RaisedCode([&] { m.DeleteClassifier(u"1", false); }), E_FAIL);
  EXPECT_EQ(RaisedCode([&] { m.SetClassifier(u"99", u"1", u"", u"1", u"", true); }), E_FAIL);
}

TEST(MappingModelClassifiers, AllowRawMissing) {
  std::string text = Replace(kCurrent, "<Classifier name=\"AllowRaw\" dim=\"5\">",
                             "<Classifier name=\"Other\" dim=\"5\">");
  Holder h(text);
  CMappingModel m(&h.text);
  // Opening does not restore a missing AllowRaw classifier, so the add finds no parent, raises
  // E_POINTER and saves nothing.
  EXPECT_EQ(RaisedCode([&] { m.AddClassifier(u"1", u"", u"1", u"", true); }), E_POINTER);
  EXPECT_FALSE(h.saved());
}

// ------------------------------------------------------------------ rule items

TEST(MappingModelItems, AddRequestTargetElement) {
  Holder h(kCurrent);
  CMappingModel m(&h.text);
  Node target = m.GetEventNode(u"Target", false);
  struct Case {
    const char16_t* tag;
    // An empty mask leaves the FtMask attribute out. A tag with a space is not a valid XML name,
    // so the call answers false and adds nothing.
    const char16_t* ftMask;
    bool ok;
    const char* xml;
  } cases[] = {
      {u"Token", u"", true,
       "<Token weight=\"65535\" appears=\"anywhere\" exeptions=\"a;b\" notify=\"no\" "
       "auto_block_ip=\"yes\" release_hours=\"4\">&lt;script&gt;</Token>"},
      {u"Token", u"94", true,
       "<Token weight=\"65535\" appears=\"anywhere\" exeptions=\"a;b\" notify=\"no\" "
       "auto_block_ip=\"yes\" release_hours=\"4\" FtMask=\"94\">&lt;script&gt;</Token>"},
      {u"Bad Tag", u"", false, nullptr},
  };
  for (const Case& c : cases) {
    // Read anew in each round, because the cases add to the same Target node.
    int before = target.childNodes().length();
    EXPECT_EQ(m.AddRequestTargetElement(target, c.tag, u"<script>", u"anywhere", u"65535", u"a;b",
                                        u"no", u"yes", u"4", c.ftMask),
              c.ok);
    EXPECT_EQ(target.childNodes().length(), before + (c.ok ? 1 : 0));
    if (c.ok) {
      EXPECT_EQ(target.lastChild().xml(), c.xml);
    }
  }
  EXPECT_FALSE(h.saved());  // the caller saves
  Node none;
  EXPECT_EQ(RaisedCode([&] {
              m.AddRequestTargetElement(none, u"Token", u"", u"", u"", u"", u"", u"", u"", u"");
            }),
            E_POINTER);
}

TEST(MappingModelItems, ChildByName) {
  Holder h(kCurrent);
  CMappingModel m(&h.text);
  Node op = m.GetEventNode(u"Operation", false);
  // Items are matched by their name attribute with exact case, whether they are Allow or Deny
  // elements.
  EXPECT_EQ(m.GetChildNodeByName(op, u"Get").xml(), "<Allow name=\"Get\" weight=\"1\"/>");
  EXPECT_FALSE(m.GetChildNodeByName(op, u"get"));
  EXPECT_EQ(m.GetChildNodeByName(op, u"Unknown").nodeName(), "Deny");
  // A null parent raises E_UNEXPECTED here, but E_POINTER in AddRequestTargetElement.
  EXPECT_EQ(RaisedCode([&] { m.GetChildNodeByName(Node(), u"Get"); }), E_UNEXPECTED);
}

TEST(MappingModelItems, NewAttribute) {
  Holder h(kCurrent);
  CMappingModel m(&h.text);
  // An empty value is allowed; a null name or a null value raises.
  Node a = m.AddNewAttribute(u"description", u"");
  EXPECT_EQ(a.nodeName(), "description");
  EXPECT_EQ(a.text(), "");
  EXPECT_EQ(RaisedCode([&] { m.AddNewAttribute(nullptr, u"x"); }), E_POINTER);
  EXPECT_EQ(RaisedCode([&] { m.AddNewAttribute(u"x", nullptr); }), E_POINTER);
}

// ------------------------------------------------------------------ import and export

TEST(MappingModelImportExport, Import) {
  const std::string dir = qm::testing::TestRoot();
  const std::string older = dir + "/older.xml";
  // This file is old in two ways. The missing AllowEvents list forces a save, and that save
  // carries the widened main Operation along, which would not be saved by itself.
  WriteFile(older, Replace(WithoutAllow(), "dim=\" 3x\"", "dim=\"15\""));
  const std::string broken = dir + "/broken.xml";
  WriteFile(broken, "<FSMappingRules><Events></FSMappingRules>");
  struct Case {
    std::string path;
    HRESULT hr;
    bool saved;
  } cases[] = {
      {older, S_OK, true},
      {broken, E_FAIL, false},
      {dir + "/missing.xml", E_FAIL, false},
  };
  for (const Case& c : cases) {
    // The prevblocked set and the empty AllowEvents element keep the upgrade from saving at
    // opening, so saved() below speaks for the import alone.
    Holder h(
        "<FSMappingRules><Events/><AllowEvents/><Classifiers/><ExcludeSets>"
        "<ExcludeSet id=\"prevblocked\"/></ExcludeSets></FSMappingRules>");
    CMappingModel m(&h.text);
    std::string before = m.Document().xml();
    EXPECT_EQ(m.ImportExportData(c.path.c_str(), false), c.hr) << c.path;
    EXPECT_EQ(h.saved(), c.saved) << c.path;
    if (c.saved) {
      // Saved, then upgraded and saved again: the holder has the upgraded text.
      Holder back(h.saved_text());
      CMappingModel check(&back.text);
      EXPECT_FALSE(back.saved());
      EXPECT_EQ(check.GetEventNodes(true).length(), 15);
      EXPECT_EQ(Attr(check.GetEventNode(u"Operation", false), "dim"), "27");
    } else {
      // A file that is broken or missing is reported by E_FAIL, without raising, and the document
      // already loaded stays in use.
      EXPECT_EQ(m.Document().xml(), before) << c.path;
    }
  }
}

TEST(MappingModelImportExport, ExportWritesTheGivenFile) {
  std::string own = qm::testing::TestRoot() + "/own.xml";
  WriteFile(own, kCurrent);
  CMappingModel m(own.c_str(), false, 3);
  std::string out = qm::testing::TestRoot() + "/export.xml";
  EXPECT_EQ(m.ImportExportData(out.c_str(), true), S_OK);
  EXPECT_EQ(ReadFile(out), m.Document().xml());
  // Exporting must not save to the model's own file. Even an unedited save would change its bytes,
  // so equality with kCurrent rules one out.
  EXPECT_EQ(ReadFile(own), kCurrent);
  // Unlike a failed import, which returns its code, a failed export raises.
  EXPECT_TRUE(FAILED(RaisedCode(
      [&] { m.ImportExportData((qm::testing::TestRoot() + "/none/x.xml").c_str(), true); })));
}

}  // namespace
