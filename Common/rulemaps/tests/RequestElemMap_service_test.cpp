// The rule maps against the service's own administration class in another
// process, over the local socket, with the built-in rules published through
// a stand-in for the model proxy's shared block.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/admin/tests/admin_test_support.h"
#include "Common/rules/CMappingModel.h"
#include "Common/rules/builtin_rules.h"
#include "Common/rulemaps/RequestElemMap.h"
#include "platform/base/text.h"
#include "platform/kernel/kernel.h"
#include "vettor/tests/admin_service_process.h"

namespace {

using namespace RequestElemMap;
using qm::kernel::MappedView;
using qm::kernel::UniqueHandle;

// The model proxy's block and events, holding the built-in rules.
struct ModelProxyStandIn {
  // The order counts: the text is complete in the block before unlockEvent is signalled, so a
  // process that waits for the event does not read a half-written document.
  ModelProxyStandIn() {
    // INVALID_HANDLE_VALUE makes this shared memory without a file behind it. The size is
    // 0x100000, that is 1,048,576 bytes, and the UTF-8 rules with their final zero must fit into
    // it.
    block.reset(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | qm::kernel::kMapGroupReadOnly,
                                  0, 0x100000, "Global\\RMMODELPROXYMEM"));
    // Both events reset themselves and start unsignalled, so one SetEvent lets a single wait
    // through.
    unlockEvent.reset(CreateEvent(nullptr, FALSE, FALSE, "Global\\RMMPMEM_UNLOCK"));
    saveEvent.reset(CreateEvent(nullptr, FALSE, FALSE, "Global\\RMMPMEM_SAVE"));
    const std::string text = qm::Utf16ToUtf8(builtin_rules::Document());
    MappedView v(MapViewOfFile(block.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    // The extra byte copies the terminating zero, which Text() needs to find the end of the
    // document.
    std::memcpy(v.as<char>(), text.c_str(), text.size() + 1);
    SetEvent(unlockEvent.get());
  }
  // Copies the block up to its first zero while the view is still mapped. It waits for no event,
  // so call it after the write under test has returned.
  std::string Text() {
    MappedView v(MapViewOfFile(block.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    return v.as<const char>();
  }
  UniqueHandle block, unlockEvent, saveEvent;
};

// A document's markup as the rules model writes it.
std::string Canonical(const std::string& text) {
  // The model takes the address of the UTF-16 text, so the text is a named local that lives as
  // long as the model. Sending a document through this parse and write lets it be compared with
  // markup the model wrote itself.
  std::u16string holder = qm::Utf8ToUtf16(text);
  CMappingModel model(&holder);
  return model.Document().node().xml();
}

class RuleMapsOverRpc : public admin_test::LoggedTest {
 protected:
  // The block and events exist before the service process starts, and the client connects only
  // after the process reports ready. A failed ASSERT here makes the test framework skip the test
  // body.
  void SetUp() override {
    LoggedTest::SetUp();
    proxy = std::make_unique<ModelProxyStandIn>();
    service = std::make_unique<admin_service::Process>(admin_test::kAdminAppId);
    ASSERT_TRUE(service->ready());
    ASSERT_EQ(client.GetAdminConfig(nullptr), S_OK);
  }
  void TearDown() override {
    // The process is ended while the shared block still exists; the client and the block are
    // destroyed later with the fixture, in that order.
    service.reset();
    LoggedTest::TearDown();
  }

  std::unique_ptr<ModelProxyStandIn> proxy;
  std::unique_ptr<admin_service::Process> service;
  CIDSAdminConfig client;
};

// Passing false as the second constructor argument gives all 15 events, passing true only the four
// maps in the table below.
TEST_F(RuleMapsOverRpc, CollectionOfTheBuiltInRules) {
  CRequest all(&client, false);
  ASSERT_EQ(all.GetTotalRecords(""), 15);
  CRequest four(&client, true);
  ASSERT_EQ(four.GetTotalRecords(""), 4);
  struct Row {
    const char* rawname;
    const char* kind;
    MapClass cls;
    std::size_t items;
  };
  // Compared by position, so the rows must follow the order in which the collection holds the
  // maps.
  const Row rows[] = {
      {"Operation", "HTTP Methods", MapClass::Operation, 27},
      {"Target", "URL Paths", MapClass::TargetRollupPenalty, 28},
      {"Parameters", "Parameters", MapClass::Target, 106},
      {"Header", "HTTP Request Headers", MapClass::HeaderRollupPenalty, 2},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].rawname);
    auto map = four.GetAt(i);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->rawname, rows[i].rawname);
    EXPECT_EQ(map->kind, rows[i].kind);
    EXPECT_EQ(map->GetMapClass(), rows[i].cls);
    EXPECT_EQ(map->items.size(), rows[i].items);
    // Only the main "Target" keeps its allow counterpart.
    EXPECT_EQ(map->AllowMap() != nullptr, rows[i].cls == MapClass::TargetRollupPenalty);
  }
  // The raw pointer outlives the temporary that GetAt returns because the collection still owns
  // the map; it must not be used after the collection is cleared.
  auto* target = dynamic_cast<CTargetRollupPenalty*>(four.GetAt(1).get());
  ASSERT_NE(target->FrequencyMap(), nullptr);
  ASSERT_EQ(target->FrequencyMap()->items.size(), 1u);
  EXPECT_EQ(target->FrequencyMap()->items[0].signature, "*any_target_pages*");
  EXPECT_EQ(target->FrequencyMap()->items[0].weight, "0:0:no");
  EXPECT_EQ(target->AllowMap()->items.size(), 6u);
  EXPECT_TRUE(target->AllowMap()->IsAllowMap());
  EXPECT_EQ(four.GetAt(2)->enable, "no");
  EXPECT_EQ(four.GetAt(2)->items[0].appears, "Maxlen");
  EXPECT_EQ(four.GetAt(2)->items[0].signature, "1500");
  // The other events: "ProcessingTime" is a target map of its "Factor".
  auto processing = all.GetAt(5);
  EXPECT_EQ(processing->GetMapClass(), MapClass::Target);
  ASSERT_EQ(processing->items.size(), 1u);
  EXPECT_EQ(processing->items[0].signature, "1024");
  EXPECT_EQ(all.GetAt(0)->GetMapClass(), MapClass::Plain);
}

TEST_F(RuleMapsOverRpc, ChangeItemStoresTheChangeAndNothingElse) {
  CRequest request(&client, true);
  ASSERT_EQ(request.GetTotalRecords(""), 4);
  auto header = request.GetAt(3);
  // A write-back without change: the Header's tokens re-added as read.
  SMap same(header.get());
  // The baseline is read after this first write, so whatever rewriting the Header changes in its
  // markup is already part of it and cannot disturb the later comparison.
  ASSERT_EQ(header->ChangeItem(&same), S_OK);
  const std::string before = proxy->Text();
  // Outside the Header nothing moved.
  const auto withoutHeader = [](const std::string& text) {
    // Removes the Header event from a parsed copy, which leaves the rest of the document to be
    // compared as one string.
    std::u16string holder = qm::Utf8ToUtf16(text);
    CMappingModel model(&holder);
    auto node = model.GetEventNode(u"Header", false);
    node.parentNode().removeChild(node);
    return model.Document().node().xml();
  };
  EXPECT_EQ(withoutHeader(before), withoutHeader(qm::Utf16ToUtf8(builtin_rules::Document())));

  // The edits cover a description with markup characters, a changed weight and an added token with
  // non-ASCII text.
  SMap edited(header.get());
  edited.description = "Request headers <edited> & kept";
  edited.items[1].weight = "1";
  STokenRule added;
  added.appears = "anywhere";
  added.signature = "X-Probe: \xC3\xA9t\xC3\xA9";
  added.weight = "65535";
  added.notify = "no";
  edited.items.push_back(added);
  ASSERT_EQ(header->ChangeItem(&edited), S_OK);

  std::u16string holder = qm::Utf8ToUtf16(before);
  // The expected document is the baseline with the same edits made directly in the model.
  // Comparing whole documents makes a stray change anywhere fail the test.
  CMappingModel expected(&holder);
  auto event = expected.GetEventNode(u"Header", false);
  event.setAttribute("description", "Request headers <edited> & kept");
  event.selectNodes("Token").item(1).setAttribute("weight", "1");
  // The last argument is "78" because the added rule leaves FtMask at its default; the empty ones
  // are fields the rule does not set.
  ASSERT_TRUE(expected.AddRequestTargetElement(event, u"Token", u"X-Probe: \u00e9t\u00e9",
                                               u"anywhere", u"65535", u"", u"no", u"", u"",
                                               u"78"));
  EXPECT_EQ(Canonical(proxy->Text()), expected.Document().node().xml());
}

TEST_F(RuleMapsOverRpc, OWAModeSwitchesMethodsAllowTargetAndTranslateHeaders) {
  // The second pass starts from the document the first one stored, so denying has to undo what
  // allowing wrote.
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "allowed" : "denied");
    CRequest request(&client, false);
    ASSERT_EQ(request.GetTotalRecords(""), 15);
    request.SetOWAMode(allowed);
    // The update of a collection returns the number of maps, here 15, and not an HRESULT; the
    // HRESULT is asked for separately.
    EXPECT_EQ(request.Update(&client, false), 15);
    EXPECT_EQ(request.LastUpdateResult(), S_OK);

    std::u16string holder = qm::Utf8ToUtf16(proxy->Text());
    CMappingModel stored(&holder);
    auto methods = stored.GetEventNode(u"Operation", false);
    for (const char* name : {"BMove", "Propfind", "MKCol", "Delete"}) {
      SCOPED_TRACE(name);
      // The star matches by name attribute whatever the element is called, since methods can be
      // stored under different element names.
      auto method = methods.selectSingleNode(std::string("*[@name=\"") + name + "\"]");
      ASSERT_TRUE(method);
      EXPECT_EQ(method.getAttribute("weight").value_or(""), allowed ? "1" : "255");
    }
    // "Options" is not one of the switched methods, so it stays at 255 in both passes.
    EXPECT_EQ(methods.selectSingleNode("*[@name=\"Options\"]").getAttribute("weight").value_or(""),
              "255");
    auto eml = stored.GetEventNode(u"Target", true)
                   .selectNodes("Token[text()=\".eml\" and @appears=\"right\"]");
    EXPECT_EQ(eml.length(), allowed ? 1 : 0);
    auto translate = stored.GetEventNode(u"Header", false).selectNodes("Token");
    ASSERT_EQ(translate.length(), 2);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(translate.item(i).getAttribute("weight").value_or(""), allowed ? "1" : "65535");

    // A fresh collection shows that the mode can be derived from the stored rules and is not just
    // remembered by the object that set it.
    CRequest reread(&client, false);
    ASSERT_EQ(reread.GetTotalRecords(""), 15);
    EXPECT_EQ(reread.IsOWAMode(), allowed);
  }
}

}  // namespace
