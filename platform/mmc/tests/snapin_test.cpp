/*
 * Checks how a snap-in item fills a context menu, how its data object leads back to it, and how an
 * image strip is cut into tiles. Node supplies a menu table of four popups and answers one
 * clipboard format, while RecordingCallback takes the console's place and keeps what it is given
 * for comparison. Nodes live on the stack but their data objects are reference counted, so one can
 * outlast its node, which one test relies on.
 */
#include "platform/mmc/snapin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mmc/mmc.h"
#include "platform/mmc/stream.h"

namespace {

// Holds the texts as strings of its own, so they can be checked after AddItem has returned.
struct RecordedItem {
  std::u16string name;
  std::u16string status;
  LONG id;
  LONG point;
  LONG flags;
};

class RecordingCallback final : public qm::ComObject<IContextMenuCallback> {
 public:
  HRESULT AddItem(CONTEXTMENUITEM* item) override {
    items.push_back({item->strName, item->strStatusBarText, item->lCommandID,
                     item->lInsertionPointID, item->fFlags});
    return S_OK;
  }
  std::vector<RecordedItem> items;
};

class Node : public CSnapInItem {
 public:
  Node() {
    m_bstrDisplayName = u"Node";
    // This points into the same object, so a Node has to stay where it was made: a copied pointer
    // would still lead to the first node's table.
    m_pMenu = &menu;
    m_menuStatusText = [](LONG id) { return id == 10 ? u"Adds one" : std::u16string(); };
  }
  HRESULT FillData(CLIPFORMAT cf, LPSTREAM stream) override {
    if (cf == qm::mmc::ClipboardFormat(CCF_DISPLAY_NAME))
      return qm::mmc::WriteText(stream, u"Shown name");
    return DV_E_CLIPFORMAT;
  }
  // A popup's position decides which insertion flag admits it: the tests expect top, new, task and
  // view in this order, whatever the texts say.
  qm::mmc::MenuResource menu{{{
      {{u"Top", 10, MF_STRING}, {u"", 0, MF_SEPARATOR}, {u"Gray", 11, MF_GRAYED}},
      {{u"New", 20, MF_STRING}},
      {{u"Task", 30, MF_STRING}},
      {{u"View", 40, MF_STRING}},
  }}};
};

TEST(SnapInItemTest, MenuTableAddsOnlyAllowedPopupsAndSkipsSeparators) {
  struct Case {
    LONG allowed;
    std::vector<LONG> ids;
  };
  const Case cases[] = {
      {CCM_INSERTIONALLOWED_TOP, {10, 11}},
      {CCM_INSERTIONALLOWED_VIEW, {40}},
      {CCM_INSERTIONALLOWED_TOP | CCM_INSERTIONALLOWED_NEW | CCM_INSERTIONALLOWED_TASK,
       {10, 11, 20, 30}},
      {0, {}},
  };
  for (const Case& c : cases) {
    Node node;
    auto callback = qm::MakeComObject<RecordingCallback>();
    // AddMenuItems takes a pointer to non-const, and the case is const, so it gets a copy.
    LONG allowed = c.allowed;
    ASSERT_EQ(S_OK, node.AddMenuItems(callback, &allowed, CCT_SCOPE));
    std::vector<LONG> ids;
    for (const auto& item : callback->items) ids.push_back(item.id);
    EXPECT_EQ(c.ids, ids) << "allowed " << c.allowed;
  }
  Node node;
  auto callback = qm::MakeComObject<RecordingCallback>();
  LONG all = 15;
  node.AddMenuItems(callback, &all, CCT_SCOPE);
  // Two items come from the first popup, its separator being skipped, and one from each of the
  // other three. The check must stop the test on failure, since the lines below index up to 4.
  ASSERT_EQ(5u, callback->items.size());
  EXPECT_EQ(u"Adds one", callback->items[0].status);
  EXPECT_EQ(CCM_INSERTIONPOINTID_PRIMARY_TOP, callback->items[0].point);
  EXPECT_EQ(MF_GRAYED, callback->items[1].flags);
  EXPECT_EQ(CCM_INSERTIONPOINTID_PRIMARY_VIEW, callback->items[4].point);
}

TEST(SnapInItemTest, MenuTextsAreCut) {
  qm::mmc::MenuResource menu;
  // Both texts are longer than their limits, 300 against 128 and 400 against 256, so each has to
  // be cut.
  menu.popups[0] = {{std::u16string(300, u'x'), 10, MF_STRING}};
  auto callback = qm::MakeComObject<RecordingCallback>();
  LONG allowed = CCM_INSERTIONALLOWED_TOP;
  ASSERT_EQ(S_OK, qm::mmc::AddMenuItemsFromResource(
                      menu, [](LONG) { return std::u16string(400, u'y'); }, callback, &allowed));
  ASSERT_EQ(1u, callback->items.size());
  EXPECT_EQ(128u, callback->items[0].name.size());
  EXPECT_EQ(256u, callback->items[0].status.size());
}

TEST(SnapInItemTest, DataObjectLeadsBackToItsNodeWhileTheNodeLives) {
  // Declared outside the block so that it is still held after the node is destroyed.
  CComPtr<IDataObject> dataObject;
  {
    Node node;
    ASSERT_EQ(S_OK, node.GetDataObject(&dataObject, CCT_RESULT));
    CSnapInItem* found = nullptr;
    DATA_OBJECT_TYPES type = 0;
    ASSERT_EQ(S_OK, CSnapInItem::GetDataClass(dataObject, &found, &type));
    EXPECT_EQ(&node, found);
    EXPECT_EQ(CCT_RESULT, type);
    std::u16string name;
    ASSERT_EQ(S_OK, qm::mmc::ReadTextFormat(dataObject, qm::mmc::ClipboardFormat(CCF_DISPLAY_NAME),
                                            &name));
    EXPECT_EQ(u"Shown name", name);
    std::string bytes;
    // FillData refuses this format, and its error has to reach the reader unchanged.
    EXPECT_EQ(DV_E_CLIPFORMAT,
              qm::mmc::ReadFormat(dataObject, qm::mmc::ClipboardFormat(CCF_NODETYPE), &bytes));
  }
  CSnapInItem* found = nullptr;
  // The node is gone but its data object is not, so the lookup must notice this and give null
  // instead of a stale pointer. The type is optional and left out here.
  EXPECT_EQ(E_UNEXPECTED, CSnapInItem::GetDataClass(dataObject, &found, nullptr));
  EXPECT_EQ(nullptr, found);
}

TEST(SnapInItemTest, SpecialDataObjectsHaveNoNode) {
  // MMC passes these small values in place of a data object as special markers. They are not
  // addresses, so they must be sorted out before a method is called through them.
  for (LONG_PTR v = -10; v <= 0; ++v) {
    CSnapInItem* found = nullptr;
    const HRESULT hr =
        CSnapInItem::GetDataClass(reinterpret_cast<IDataObject*>(v), &found, nullptr);
    EXPECT_EQ(v == 0 ? E_POINTER : E_NOTIMPL, hr) << v;
  }
}

TEST(SnapInItemTest, ImageStripSplitsIntoTilesWithTheMaskTransparent) {
  qm::mmc::Bitmap strip;
  strip.width = 40;
  strip.height = 16;
  strip.pixels.assign(40 * 16, 0x0000FF);  // red
  // Pixels run row by row, so index 16 is column 16 of the first row, the first pixel of tile 1.
  strip.pixels[16] = 0xFFFF00;             // the mask colour (cyan) in tile 1
  const auto tiles = qm::mmc::SplitImageStrip(strip, 0xFFFF00);
  ASSERT_EQ(2u, tiles.size());  // the partial third tile is dropped
  EXPECT_EQ(16, tiles[0].size);
  // The strip keeps red in the low byte, the tile in the third with alpha on top, so 0x0000FF
  // becomes 0xFFFF0000.
  EXPECT_EQ(0xFFFF0000u, tiles[0].argb[0]);
  EXPECT_EQ(0u, tiles[1].argb[0]);
  EXPECT_EQ(0xFFFF0000u, tiles[1].argb[1]);
  EXPECT_TRUE(qm::mmc::SplitImageStrip(qm::mmc::Bitmap{32, 32, {}}, 0).empty());
}

}  // namespace
