// The rules-document members of the administration class, with a stand-in
// for the service's model proxy (the shared block and its two events) that
// publishes the built-in rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "Common/rules/builtin_rules.h"
#include "platform/base/paths.h"
#include "platform/base/system_group.h"
#include "platform/base/text.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"
#include "platform/testing/other_user.h"
#include "platform/testing/racer.h"
#include "platform/testing/test_env.h"
#include "vettor/CIDSAdmin.h"
#include "vettor/xml_node_dispatch.h"

namespace {

using qm::kernel::MappedView;
using qm::kernel::UniqueHandle;

// Owns the named objects through which the administration object gets its rules. It has to exist
// before a member loads the document, and its handles stay open as long as the struct lives.
struct ModelProxyStandIn {
  ModelProxyStandIn() {
    // The block holds 0x100000 bytes, that is 1 MiB, including the terminating NUL of the text.
    block.reset(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | qm::kernel::kMapGroupReadOnly,
                                  0, 0x100000, "Global\\RMMODELPROXYMEM"));
    // Both events reset themselves and start unsignalled: one signal lets one waiter through, so
    // nobody gets at the block until the constructor has filled it.
    unlockEvent.reset(CreateEvent(nullptr, FALSE, FALSE, "Global\\RMMPMEM_UNLOCK"));
    saveEvent.reset(CreateEvent(nullptr, FALSE, FALSE, "Global\\RMMPMEM_SAVE"));
    const std::string text = qm::Utf16ToUtf8(builtin_rules::Document());
    MappedView v(MapViewOfFile(block.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    // The extra byte is the NUL by which Text finds the end of the document.
    std::memcpy(v.as<char>(), text.c_str(), text.size() + 1);
    // Signalled last, once the text is complete; earlier, a waiter could read a half-written
    // document.
    SetEvent(unlockEvent.get());
  }
  std::string Text() {
    // The block is read without waiting for the unlock event, so call this only when no member is
    // writing to it.
    MappedView v(MapViewOfFile(block.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    return v.as<const char>();
  }
  UniqueHandle block, unlockEvent, saveEvent;
};

// Records each mode switch as text, so a reload in mode 1 appears as "1+reload". GetSysMode
// answers 1, the mode the exclude-set test expects to see again. The other members give fixed
// answers and record nothing.
struct SpyEngine : CIDSAdminEngine {
  std::vector<std::string> switches;
  std::int32_t GetSysMode() override { return 1; }
  HRESULT SetSysMode(std::int32_t m, bool reload) override {
    switches.push_back(std::to_string(m) + (reload ? "+reload" : ""));
    return S_OK;
  }
  bool BlockAddress(std::uint32_t, std::int32_t, std::int32_t) override { return false; }
  bool BlockRange(const ASRange::CRange&) override { return false; }
  void MessagetoBrackwatch(bool) override {}
  HRESULT AddIISLog(std::int32_t, const std::string&) override { return S_OK; }
  HRESULT StopAddIISLog() override { return S_OK; }
  std::string GetStatusAddIISLog() override { return {}; }
  bool FirewallClosed() override { return true; }
  HRESULT FirewallStatusText(std::string&) override { return S_OK; }
};

// The file is opened at its end, so the position is its size. A log that cannot be opened counts
// as 0 bytes.
std::size_t LogSize() {
  std::ifstream in(g_Logger.getLogPath(), std::ios::binary | std::ios::ate);
  return in ? static_cast<std::size_t>(in.tellg()) : 0;
}

// Gives each test a fresh object, spy and published document. The proxy is made before the object
// that reads from it. The engine is set for the whole process, so TearDown removes it, after
// releasing the object.
class IDSAdminRules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_Logger.isOpen()) g_Logger.open("CIDSAdmin_rules_test.log", "rules test", nullptr);
    m_engine = std::make_shared<SpyEngine>();
    SetIDSAdminEngine(m_engine);
    m_proxy = std::make_unique<ModelProxyStandIn>();
    m_rules = qm::RuntimeRoot() + "/rules";
    ::mkdir(m_rules.c_str(), 0770);
    m_admin = qm::MakeComObject<CIDSAdmin>();
  }
  void TearDown() override {
    m_admin.Release();
    SetIDSAdminEngine(nullptr);
  }
  std::string Name(const VARIANT& node) {
    BSTR name = nullptr;
    EXPECT_EQ(m_admin->get_nodeName(node, &name), S_OK);
    // The false hands the returned string to the wrapper, which frees it instead of copying it.
    return _bstr_t(name, false).str();
  }
  std::string Attribute(const VARIANT& node, const char* attribute) {
    BSTR value = nullptr;
    if (m_admin->a2str(node, _bstr_t(attribute), &value) != S_OK) return "<none>";
    return _bstr_t(value, false).str();
  }
  // The rawnames of a list, walked with length and nextNode.
  std::vector<std::string> Walk(const VARIANT& list) {
    // Starting at -1 means a length call that writes nothing cannot match the number of nodes
    // walked.
    std::int32_t n = -1;
    EXPECT_EQ(m_admin->length(list, &n), S_OK);
    std::vector<std::string> names;
    for (;;) {
      _variant_t node;
      EXPECT_EQ(m_admin->nextNode(list, &node), S_OK);
      EXPECT_EQ(node.vt, VT_DISPATCH);
      // The end of a list is not an error: nextNode still answers S_OK and VT_DISPATCH, but with a
      // null pointer. A loop that tested only the result would never stop.
      if (!node.pdispVal) break;
      names.push_back(Attribute(node, "rawname"));
    }
    EXPECT_EQ(static_cast<std::int32_t>(names.size()), n);
    return names;
  }

  std::shared_ptr<SpyEngine> m_engine;
  std::unique_ptr<ModelProxyStandIn> m_proxy;
  std::string m_rules;
  CComPtr<CIDSAdmin> m_admin;
};

TEST_F(IDSAdminRules, EventListsWalkToANullHandleInDocumentOrder) {
  _variant_t events, allow;
  ASSERT_EQ(m_admin->GetEventNodes(0, &events), S_OK);
  ASSERT_EQ(m_admin->GetEventNodes(1, &allow), S_OK);
  // The first argument selects the list: 0 must contain Parameters, while 1 only has to hold
  // something.
  const std::vector<std::string> main = Walk(events);
  ASSERT_FALSE(main.empty());
  EXPECT_NE(std::find(main.begin(), main.end(), "Parameters"), main.end());
  EXPECT_FALSE(Walk(allow).empty());
  _variant_t one;
  // A rawname from the walk must lead back to an Event element.
  ASSERT_EQ(m_admin->GetEventNode(_bstr_t(main.front().c_str()), 0, &one), S_OK);
  EXPECT_EQ(Name(one), "Event");
  _variant_t none;
  // An unknown name also answers S_OK, with a null handle. Callers have to test the pointer, not
  // the result.
  ASSERT_EQ(m_admin->GetEventNode(_bstr_t("no such event"), 0, &none), S_OK);
  EXPECT_EQ(none.vt, VT_DISPATCH);
  EXPECT_EQ(none.pdispVal, nullptr);
}

TEST_F(IDSAdminRules, AMissingAttributeIsNotFoundWithoutALogLine) {
  _variant_t events, first;
  ASSERT_EQ(m_admin->GetEventNodes(0, &events), S_OK);
  ASSERT_EQ(m_admin->nextNode(events, &first), S_OK);
  // Comparing the log's size before and after shows whether the lookup wrote a line.
  const std::size_t before = LogSize();
  BSTR value = nullptr;
  // 0x80070490 carries Win32 code 1168, ERROR_NOT_FOUND.
  EXPECT_EQ(m_admin->a2str(first, _bstr_t("nonexistent"), &value),
            static_cast<HRESULT>(0x80070490));
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(LogSize(), before);
  // An empty handle: get_text answers E_FAIL, the others E_POINTER.
  _variant_t empty;
  BSTR text = nullptr;
  EXPECT_EQ(m_admin->get_text(empty, &text), E_FAIL);
  EXPECT_EQ(m_admin->get_nodeName(empty, &text), E_POINTER);
}

TEST_F(IDSAdminRules, MembersThatNeedAWorkingCopyFailOnAFreshObject) {
  _variant_t empty;
  _variant_t out;
  // The arguments are mere filler. The fixture's object has not loaded a document yet, and it is
  // this state that makes each call below fail.
  const _bstr_t x("x");
  EXPECT_EQ(m_admin->Save(), E_FAIL);
  EXPECT_EQ(m_admin->SetAttribValue(empty, x, x), E_FAIL);
  EXPECT_EQ(m_admin->AddRequestTargetElement(empty, x, x, x, x, x, x, x, x, x), E_FAIL);
  EXPECT_EQ(m_admin->GetChildNodeByName(empty, x, &out), E_FAIL);
}

TEST_F(IDSAdminRules, RemoveChildrenBySelectionOrAll) {
  _variant_t events, first, withTokens;
  ASSERT_EQ(m_admin->GetEventNodes(0, &events), S_OK);
  ASSERT_EQ(m_admin->nextNode(events, &first), S_OK);
  // The path starts with a slash, so it is searched from the document root and first only serves
  // as a way into the document. Event[Token] picks the first Event that has a Token child.
  ASSERT_EQ(
      m_admin->selectSingleNode(first, _bstr_t("/FSMappingRules/Events/Event[Token]"), &withTokens),
      S_OK);
  ASSERT_NE(withTokens.pdispVal, nullptr);
  _variant_t tokens, children;
  ASSERT_EQ(m_admin->selectNodes(withTokens, _bstr_t("Token"), &tokens), S_OK);
  std::int32_t nTokens = 0, nChildren = 0;
  m_admin->length(tokens, &nTokens);
  ASSERT_EQ(m_admin->GetchildNodes(withTokens, &children), S_OK);
  m_admin->length(children, &nChildren);
  ASSERT_GT(nTokens, 0);
  // The element needs other children besides its tokens, or removing a selection could not be told
  // from removing everything.
  ASSERT_GT(nChildren, nTokens);
  ASSERT_EQ(m_admin->RemoveChildren(withTokens, _bstr_t("Token")), S_OK);
  _variant_t after;
  m_admin->GetchildNodes(withTokens, &after);
  std::int32_t left = 0;
  m_admin->length(after, &left);
  // With 5 children of which 2 are tokens, 3 would have to be left.
  EXPECT_EQ(left, nChildren - nTokens);
  // A null selection means all children.
  ASSERT_EQ(m_admin->RemoveChildren(withTokens, nullptr), S_OK);
  _variant_t none;
  m_admin->GetchildNodes(withTokens, &none);
  m_admin->length(none, &left);
  EXPECT_EQ(left, 0);
}

TEST_F(IDSAdminRules, AHandleKeptAcrossNewModelStillAnswers) {
  _variant_t events, first;
  ASSERT_EQ(m_admin->GetEventNodes(0, &events), S_OK);
  ASSERT_EQ(m_admin->nextNode(events, &first), S_OK);
  // The edit is made in the working copy only; nothing saves it before the next line replaces that
  // copy.
  ASSERT_EQ(m_admin->SetAttribValue(first, _bstr_t("edited"), _bstr_t("yes")), S_OK);
  ASSERT_EQ(m_admin->NewModel(nullptr, 0), S_OK);
  // The handle belongs to the replaced document and must keep working, so a client may hold nodes
  // across NewModel.
  EXPECT_EQ(Name(first), "Event");
  // The edit was never saved: the new working copy does not have it.
  _variant_t again, firstAgain;
  ASSERT_EQ(m_admin->GetEventNodes(0, &again), S_OK);
  ASSERT_EQ(m_admin->nextNode(again, &firstAgain), S_OK);
  EXPECT_EQ(Attribute(firstAgain, "edited"), "<none>");
}

TEST_F(IDSAdminRules, TwoObjectsEditTheirOwnWorkingCopies) {
  // Both objects load the same published document, so a difference between them can only come from
  // the edit made through one of them.
  auto other = qm::MakeComObject<CIDSAdmin>();
  _variant_t mine, theirs, myFirst, theirFirst;
  ASSERT_EQ(m_admin->GetEventNodes(0, &mine), S_OK);
  ASSERT_EQ(other->GetEventNodes(0, &theirs), S_OK);
  m_admin->nextNode(mine, &myFirst);
  other->nextNode(theirs, &theirFirst);
  ASSERT_EQ(m_admin->SetAttribValue(myFirst, _bstr_t("edited"), _bstr_t("yes")), S_OK);
  EXPECT_EQ(Attribute(myFirst, "edited"), "yes");
  EXPECT_EQ(Attribute(theirFirst, "edited"), "<none>");
}

TEST_F(IDSAdminRules, ImportChecksTheFileOnlyForBExportZeroAndExportWritesUnsavedEdits) {
  const std::string bare = m_rules + "/bare.xml";
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the import reads it.
  std::ofstream(bare) << "<FSMappingRules><Events><Event rawname=\"Target\"/></Events>"
                         "</FSMappingRules>";
  _variant_t events;
  ASSERT_EQ(m_admin->GetEventNodes(0, &events), S_OK);
  const std::vector<std::string> before = Walk(events);
  // With 0 the file is checked before it is taken: this one is well-formed but holds a single
  // event, and it is refused. The working copy must stay as it was, which the second walk
  // confirms.
  EXPECT_EQ(m_admin->ImportExportRules(_bstr_t(bare.c_str()), 0), E_FAIL);
  _variant_t same;
  m_admin->GetEventNodes(0, &same);
  EXPECT_EQ(Walk(same), before);

  // Export: the working copy with its unsaved edit, mode 0640.
  _variant_t first;
  m_admin->GetEventNodes(0, &events);
  m_admin->nextNode(events, &first);
  ASSERT_EQ(m_admin->SetAttribValue(first, _bstr_t("edited"), _bstr_t("yes")), S_OK);
  const std::string exported = m_rules + "/export.xml";
  ::umask(0);
  // The umask is 0 during the export, so the mode found below is the one the export asks for, not
  // one narrowed by the process.
  ASSERT_EQ(m_admin->ImportExportRules(_bstr_t(exported.c_str()), 1), S_OK);
  ::umask(022);
  std::ifstream in(exported);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // Finding the edit in the file shows that the export takes the working copy, not the published
  // document.
  EXPECT_NE(text.find("edited=\"yes\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(exported.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // bExport 2 loads without the check.
  ASSERT_EQ(m_admin->ImportExportRules(_bstr_t(bare.c_str()), 2), S_OK);
  _variant_t imported;
  m_admin->GetEventNodes(0, &imported);
  // The same file that 0 refused is now loaded, so its Target event must be in the list.
  const std::vector<std::string> names = Walk(imported);
  EXPECT_NE(std::find(names.begin(), names.end(), "Target"), names.end());
}

TEST_F(IDSAdminRules, FilesOutsideTheRulesFoldersAreRefused) {
  const std::string outside = qm::RuntimeRoot() + "/outside.xml";
  // The outside file holds the complete built-in rules, so a refusal can only be due to where it
  // lies, not to what it contains.
  std::ofstream(outside) << qm::Utf16ToUtf8(builtin_rules::Document());
  const std::string link = m_rules + "/link.xml";
  ::symlink(outside.c_str(), link.c_str());
  // The paths try a plain file outside, a link inside the folder that leads out, a climb with
  // "..", a system file and an empty path. Import and export must refuse them all.
  for (const std::string& path :
       {outside, link, m_rules + "/../outside.xml", std::string("/etc/passwd"), std::string("")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(m_admin->ImportExportRules(_bstr_t(path.c_str()), 1), E_ACCESSDENIED);
    EXPECT_EQ(m_admin->ImportExportRules(_bstr_t(path.c_str()), 0), E_ACCESSDENIED);
    if (!path.empty()) {
      EXPECT_EQ(m_admin->NewModel(_bstr_t(path.c_str()), 0), E_ACCESSDENIED);
    }
  }
  // Inside the folder, NewModel loads the file.
  const std::string inside = m_rules + "/model.xml";
  std::ofstream(inside) << "<FSMappingRules><Events><Event rawname=\"OnlyOne\"/></Events>"
                           "</FSMappingRules>";
  ASSERT_EQ(m_admin->NewModel(_bstr_t(inside.c_str()), 0), S_OK);
  _variant_t events;
  ASSERT_EQ(m_admin->GetEventNodes(0, &events), S_OK);
  // The list holds this one name only: the file replaces the model and is not merged into it.
  EXPECT_EQ(Walk(events), std::vector<std::string>{"OnlyOne"});
}

// The rules folder as a member could have made it while an earlier layout
// let the group write the runtime root: a link of its own to a folder of
// root's elsewhere, or a folder of its own. Root's export, import and
// NewModel refuse both, and nothing outside the runtime root is written.
// An export replaces a file through a new file of its own (a file of the
// same name that root made is replaced, never written through).
TEST_F(IDSAdminRules, ARulesFolderAMemberMadeIsRefused) {
  // Giving files to another user takes root, so any other user skips the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a member's folder";
  const std::string elsewhere = qm::testing::TestRoot() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  const std::string victim = elsewhere + "/export.xml";
  std::ofstream(victim) << "root's own";
  // The known text and the narrow mode make a write or a change of mode through the link visible
  // afterwards.
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const auto membersLink = [&] {
    // lchown gives away the link itself. chown would follow it and give away root's folder, which
    // would be a different case.
    return ::symlink(elsewhere.c_str(), m_rules.c_str()) == 0 &&
           ::lchown(m_rules.c_str(), qm::testing::kNobody, qm::testing::kNoGroup) == 0;
  };
  const auto membersFolder = [&] {
    return ::mkdir(m_rules.c_str(), 0755) == 0 &&
           ::chown(m_rules.c_str(), qm::testing::kNobody, qm::testing::kNoGroup) == 0;
  };
  for (const auto& [what, plant] :
       {std::pair<const char*, std::function<bool()>>{"a link", membersLink},
        {"a folder", membersFolder}}) {
    SCOPED_TRACE(what);
    // remove_all deletes a link without following it, so clearing the first case leaves the victim
    // file in place.
    std::filesystem::remove_all(m_rules);
    ASSERT_TRUE(plant());
    const std::string exported = m_rules + "/export.xml";
    EXPECT_EQ(m_admin->ImportExportRules(_bstr_t(exported.c_str()), 1), E_ACCESSDENIED);
    EXPECT_EQ(m_admin->ImportExportRules(_bstr_t(exported.c_str()), 0), E_ACCESSDENIED);
    EXPECT_EQ(m_admin->NewModel(_bstr_t(exported.c_str()), 0), E_ACCESSDENIED);
    std::ifstream in(victim);
    // Each round checks both the content and the mode, because an export could change either one.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "root's own");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Root's folder again: an export replaces root's file of that name.
  std::filesystem::remove_all(m_rules);
  // Now root makes the folder itself, so the same export that was refused above has to succeed.
  ASSERT_EQ(::mkdir(m_rules.c_str(), 02750), 0);
  const std::string exported = m_rules + "/export.xml";
  std::ofstream(exported) << "old";
  struct stat before {};
  ASSERT_EQ(::stat(exported.c_str(), &before), 0);
  ASSERT_EQ(m_admin->ImportExportRules(_bstr_t(exported.c_str()), 1), S_OK);
  struct stat after {};
  ASSERT_EQ(::stat(exported.c_str(), &after), 0);
  // A new inode number proves that the old file was replaced by another one; writing into it would
  // have kept the number.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  // Looks at the folder's first entry, which should be the export and not a temporary file left
  // over from the replacement.
  EXPECT_EQ(std::filesystem::directory_iterator(m_rules)->path().filename(), "export.xml");
}

// The rules folder configured through a folder of a member's own: the
// member swaps a link there between root's rules folder and another folder
// of root's, 10,000 times while root exports. Root writes relative to the
// folder it checked, so the member's link is refused every time and
// nothing is written anywhere.
TEST_F(IDSAdminRules, AFolderSwappedWhileItIsCheckedIsNeverWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member of the group";
  // mkdtemp writes the final name into the template, which is why tmpl is a writable string and is
  // copied afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmrulesrace.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string mine = tmpl;
  ASSERT_EQ(::chmod(mine.c_str(), 0755), 0);
  ASSERT_EQ(::chown(mine.c_str(), qm::testing::kNobody, qm::testing::kNoGroup), 0);
  const std::string decoy = qm::testing::TestRoot() + "/decoy";
  ASSERT_EQ(::mkdir(decoy.c_str(), 0755), 0);
  const std::string configured = mine + "/rules";
  qm::registry::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration",
                       KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  // A REG_MULTI_SZ value ends each string with a NUL and the list with one more, hence the two for
  // a single folder.
  const std::string multi = configured + std::string(1, '\0') + std::string(1, '\0');
  ASSERT_EQ(key.SetValue("RulesFolders", REG_MULTI_SZ, multi.data(), multi.size()), ERROR_SUCCESS);
  int turn = 0;
  qm::testing::Racer racer(
      [&] {
        // Odd turns point the link at the real rules folder and even turns at the decoy.
        const std::string& target = ++turn % 2 ? m_rules : decoy;
        const std::string next = mine + "/next";
        ::unlink(next.c_str());
        // The new link is made under another name and renamed over the old one. A rename is
        // atomic, so once the first is in place the exporting side always finds one link or the
        // other, never a gap.
        return ::symlink(target.c_str(), next.c_str()) == 0 &&
               ::rename(next.c_str(), configured.c_str()) == 0;
      },
      qm::SystemGroupId());
  int tries = 0;
  int refused = 0;
  const std::string exported = configured + "/export.xml";
  while (racer.Running()) {
    // Only E_ACCESSDENIED counts as refused. A success or any other error leaves refused behind
    // tries and fails the test.
    if (m_admin->ImportExportRules(_bstr_t(exported.c_str()), 1) == E_ACCESSDENIED) ++refused;
    ++tries;
  }
  // Both minimums guard against an empty result: if the loop never ran, refused and tries would
  // both be 0 and the equality would hold.
  EXPECT_GT(racer.Wait(), 1000) << "the member did not race";
  EXPECT_GT(tries, 100);
  EXPECT_EQ(refused, tries) << "an export through the member's link was not refused";
  EXPECT_TRUE(std::filesystem::is_empty(decoy));
  // Both targets are checked, since an export that got through the link could have landed in
  // either.
  EXPECT_FALSE(std::filesystem::exists(m_rules + "/export.xml"));
  // The setting goes too, or later tests in this process would still look for their rules in the
  // removed folder.
  key.DeleteValue("RulesFolders");
  std::filesystem::remove_all(mine);
}

TEST_F(IDSAdminRules, ExcludeSetsTakeTheRangeListAndReloadTheEngine) {
  m_admin->CreateRange();
  m_admin->AddToRange(0x0A000001, 0x0A0000FF, 0, 0, 0);
  ASSERT_EQ(m_admin->AddExcludeSetRangeWithID(_bstr_t("lab"), _bstr_t("Lab"), _bstr_t("d")), S_OK);
  // This variant takes no ID, so the set is looked for by its name in the stored document.
  ASSERT_EQ(m_admin->AddExcludeSetRange(_bstr_t("Second"), _bstr_t("d")), S_OK);
  BSTR name = nullptr;
  ASSERT_EQ(m_admin->GetExcludeSetNameByID(_bstr_t("lab"), &name), S_OK);
  EXPECT_EQ(_bstr_t(name, false).str(), "Lab");
  // Stored through the model proxy, the range list written into both sets.
  const std::string stored = m_proxy->Text();
  EXPECT_NE(stored.find("id=\"lab\""), std::string::npos);
  EXPECT_NE(stored.find("Second"), std::string::npos);
  EXPECT_NE(stored.find("10.0.0.255"), std::string::npos);
  ASSERT_EQ(m_admin->DeleteExcludeSet(-1), S_OK);
  // Two additions and one deletion make three reloads, all in the mode the spy reports. Looking up
  // the name adds none.
  EXPECT_EQ(m_engine->switches, (std::vector<std::string>{"1+reload", "1+reload", "1+reload"}));
}

}  // namespace
