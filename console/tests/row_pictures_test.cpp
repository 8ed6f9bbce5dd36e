// The pictures of the training data's and the alert log's rows mean what the
// row is: a trusted event (class 0 or 2) is green, an untrusted one (1 or 3)
// orange; the provisional classes, and the classes changed by hand, each
// have their own picture.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "console/IDSItemLog.h"
#include "console/TrainingDbCache.h"
#include "console/resource.h"
#include "console/resources.h"
#include "platform/mmc/snapin.h"

namespace {

// The pixels of one tile of the strip (mask colour included).
std::vector<COLORREF> Tile(const qm::mmc::Bitmap& strip, int index) {
  const int size = strip.height;
  std::vector<COLORREF> tile;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) tile.push_back(strip.pixels[y * strip.width + index * size + x]);
  return tile;
}

enum class Hue { kGreen, kOrange, kOther };

// The colour most of the tile's drawn pixels lean to.
Hue HueOf(const std::vector<COLORREF>& tile) {
  int green = 0, orange = 0;
  for (const COLORREF c : tile) {
    const int r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF;
    if (r == 0xFF && g == 0xFF && b == 0) continue;  // the mask
    if (g > r + 20 && g > b) ++green;
    if (r > g + 20 && r > b + 40) ++orange;
  }
  if (green > 2 * orange && green > 20) return Hue::kGreen;
  if (orange > 2 * green && orange > 20) return Hue::kOrange;
  return Hue::kOther;
}

TEST(ConsolePictures, EachRowsPictureMeansItsClass) {
  for (const int id : {IDB_STRIP_16, IDB_STRIP_32}) {
    const qm::mmc::Bitmap* strip = console::LoadBitmapResource(id);
    ASSERT_NE(strip, nullptr);
    SCOPED_TRACE(strip->height);
    std::set<std::vector<COLORREF>> seen;
    for (const std::int32_t cls : {0, 1, 2, 3}) {
      const Hue meant = cls == 0 || cls == 2 ? Hue::kGreen : Hue::kOrange;
      const int logImage = alertLogItemImage(cls);
      EXPECT_EQ(HueOf(Tile(*strip, logImage)), meant) << "alert log, class " << cls;
      for (const std::int32_t modified : {0, 1}) {
        const int image = trainingItemImage(cls, modified);
        EXPECT_EQ(HueOf(Tile(*strip, image)), meant) << "training data, class " << cls << ", modified " << modified;
        seen.insert(Tile(*strip, image));
      }
    }
    // Trusted, untrusted, both provisional and both changed by hand: six
    // pictures, no two alike.
    EXPECT_EQ(seen.size(), 6u);
  }
}

}  // namespace
