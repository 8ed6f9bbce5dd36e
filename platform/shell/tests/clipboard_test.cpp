/*
 * Exercises the clipboard calls in three layers: format names to numbers, the open/empty/set/close
 * sequence, and the parsing of text and HTML blocks. The sequence tests share the process's one
 * clipboard, so each closes what it opens. One test binds a recording clipboard in place of the
 * default and takes it away again before the object dies. The block tests need no open clipboard,
 * as they hand byte strings straight to the parsers.
 */
#include "platform/shell/clipboard.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "platform/base/hresult.h"

namespace {

TEST(RegisterClipboardFormat, SameNumberForTheSameNameWithoutCase) {
  const UINT html = RegisterClipboardFormat("HTML Format");
  // Win32 gives registered formats the numbers from 0xC000 up, so they cannot collide with
  // predefined ones such as CF_TEXT.
  EXPECT_GE(html, 0xC000u);
  EXPECT_EQ(RegisterClipboardFormat("html format"), html);
  EXPECT_NE(RegisterClipboardFormat("Rich Text Format"), html);
  EXPECT_EQ(RegisterClipboardFormat(""), 0u);
}

TEST(Clipboard, OneOpenerAtATimeAndDataOnlyAfterEmpty) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_FALSE(SetClipboardData(CF_TEXT, "early"));  // not emptied yet
  // The clipboard is still open on the test thread here, and the join comes before the next step,
  // so the worker meets a clipboard held by another thread for its whole run.
  std::thread([] {
    EXPECT_FALSE(OpenClipboard(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(EmptyClipboard());
  }).join();
  EXPECT_TRUE(EmptyClipboard());
  EXPECT_TRUE(SetClipboardData(CF_TEXT, "text"));
  EXPECT_TRUE(CloseClipboard());
  EXPECT_FALSE(CloseClipboard());
  EXPECT_EQ(qm::shell::GetClipboardBytes(CF_TEXT), "text");
  EXPECT_FALSE(SetClipboardData(CF_TEXT, "closed"));
}

TEST(Clipboard, ABoundClipboardReceivesTheData) {
  struct Recording : qm::shell::Clipboard {
    void Clear() override { data.clear(); }
    void Put(UINT format, std::string_view name, std::string bytes) override {
      // Joining name and bytes in one string lets a single comparison check both.
      data[format] = std::string(name) + "=" + bytes;
    }
    std::optional<std::string> Get(UINT format) const override {
      auto it = data.find(format);
      return it == data.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::map<UINT, std::string> data;
  } recording;
  const UINT html = RegisterClipboardFormat("HTML Format");
  EXPECT_EQ(qm::shell::BindClipboard(&recording), nullptr);
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  SetClipboardData(html, "<b>x</b>");
  CloseClipboard();
  EXPECT_EQ(recording.data[html], "HTML Format=<b>x</b>");
  // The binding is a plain pointer to a local, so it has to go before `recording` leaves scope.
  // The HTML put while it was bound does not show up in the default clipboard.
  EXPECT_EQ(qm::shell::BindClipboard(nullptr), &recording);
  EXPECT_FALSE(qm::shell::GetClipboardBytes(html).has_value());
}

// The blocks as the resolver's copy puts them (offsets from the start of the
// block; four NULs after it), and blocks a careless or hostile writer makes.
TEST(ClipboardBlocks, TextAndHtmlFragmentADesktopClipboardShows) {
  // Header, then "<html><body>\r\n" (14 bytes) from offset 97, the fragment
  // "<b>a&lt;b</b>" from 111 to 124, then the end of the page.
  const std::string good =
      "Version:0.9\r\nStartHTML:00000097\r\nEndHTML:00000140\r\nStartFragment:00000111\r\n"
      "EndFragment:00000124\r\n<html><body>\r\n<b>a&lt;b</b>\r\n</body></html>";
  // The offsets in the header are counted by hand, so an edit to the literal must keep them true:
  // 97 + 14 = 111, 111 + 13 = 124, and 16 closing bytes make 140.
  ASSERT_EQ(good.find("<html>"), 97u);
  ASSERT_EQ(good.size(), 140u);
  const struct {
    const char* name;
    std::string block;
    std::string html;
  } cases[] = {
      {"offsets", good + std::string(4, '\0'), "<b>a&lt;b</b>"},
      {"end past the block", "StartFragment:5\r\nEndFragment:999\r\n<p>x</p>", ""},
      {"end before start", "StartFragment:30\r\nEndFragment:20\r\n<p>x</p>", ""},
      {"huge number", "StartFragment:99999999999999999999999\r\nEndFragment:1\r\n<p>x</p>", ""},
      {"comments when offsets are bad",
       "StartFragment:x\r\n<html><!--StartFragment -->\r\n<i>y</i><!--EndFragment--></html>", "\r\n<i>y</i>"},
      {"no header", "<p>plain</p>", "<p>plain</p>"},
      {"header text inside the html is not a header", "<p>StartFragment:1</p>", "<p>StartFragment:1</p>"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::shell::HtmlFragmentOfBlock(c.block), c.html) << c.name;
  }
  // The four NULs are cut but the line break before them stays; a block with no NUL is taken to
  // its end.
  EXPECT_EQ(qm::shell::TextOfBlock(std::string("line\r\n") + std::string(4, '\0')), "line\r\n");
  EXPECT_EQ(qm::shell::TextOfBlock("no terminator"), "no terminator");
}

}  // namespace
