#include "platform/shell/clipboard.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "platform/base/hresult.h"

namespace {

TEST(RegisterClipboardFormat, SameNumberForTheSameNameWithoutCase) {
  const UINT html = RegisterClipboardFormat("HTML Format");
  EXPECT_GE(html, 0xC000u);
  EXPECT_EQ(RegisterClipboardFormat("html format"), html);
  EXPECT_NE(RegisterClipboardFormat("Rich Text Format"), html);
  EXPECT_EQ(RegisterClipboardFormat(""), 0u);
}

TEST(Clipboard, OneOpenerAtATimeAndDataOnlyAfterEmpty) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_FALSE(SetClipboardData(CF_TEXT, "early"));  // not emptied yet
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
  EXPECT_EQ(qm::shell::BindClipboard(nullptr), &recording);
  EXPECT_FALSE(qm::shell::GetClipboardBytes(html).has_value());
}

}  // namespace
