#include "Common/rules/xml_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(XmlText, WriteAndReadBack) {
  struct Case {
    std::string value;
    std::string written;  // between the tags
  };
  const std::vector<Case> cases = {
      {"<a>&", "&lt;a&gt;&amp;"},
      {"&lt;", "&amp;lt;"},
      {"&amp;gt;", "&amp;amp;gt;"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string xml = fnXmlElement("Target", c.value, "", "\r\n", true);
    EXPECT_EQ(xml, "<Target>" + c.written + "</Target>\r\n");
    EXPECT_EQ(fnGetXmlValue(xml, "Target", true), c.value);
    EXPECT_EQ(fnGetXmlValue(xml, "Target", false), c.written);
  }
  EXPECT_EQ(fnXmlElement("T", "<b>", "pre", "post", false), "pre<T><b></T>post");
  EXPECT_EQ(fnXmlElementInt("Class", -17, "", "\r\n"), "<Class>-17</Class>\r\n");
}

TEST(XmlText, ReadEdgeCases) {
  struct Case {
    const char* xml;
    const char* tag;
    std::string value;
    LONG number;
  };
  const std::vector<Case> cases = {
      {"</Time>", "Time", "", 0},                         // only the closing tag
      {"<Time></Time>", "Time", "", 0},                   // empty element
      {"<time>5</time>", "Time", "", 0},                  // other capitals
      {"<Time>5", "Time", "", 0},                         // no closing tag
      {"<Time a=\"1\">5</Time>", "Time", "", 0},          // attributes are not matched
      {"<Time >5</Time>", "Time", "", 0},                 // nor blanks
      {"<T><T>1</T>2</T>", "T", "<T>1", 0},               // nested: ends at the first close
      {"x<Mode>-42</Mode>y", "Mode", "-42", -42},         // negative number
      {"<Mode>abc</Mode>", "Mode", "abc", 0},             // letters give 0
      {"<Mode>  +7xyz</Mode>", "Mode", "  +7xyz", 7},     // blanks, sign, trailing junk
      {"<Mode>99999999999</Mode>", "Mode", "99999999999", 2147483647},
      {"<Mode>-99999999999</Mode>", "Mode", "-99999999999", -2147483647 - 1},
      {"<A>1</A><B>2</B><A>3</A>", "A", "1", 1},          // the first occurrence wins
      {"", "A", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(fnGetXmlValue(c.xml, c.tag, true), c.value);
    EXPECT_EQ(fnGetXmlValueSz(c.xml, c.tag, true), c.value);
    EXPECT_EQ(fnGetXmlInt(c.xml, c.tag), c.number);
    EXPECT_EQ(fnGetXmlIntSz(c.xml, c.tag), c.number);
  }
  EXPECT_EQ(fnGetXmlValueSz(nullptr, "A", true), "");
  EXPECT_EQ(fnGetXmlIntSz(nullptr, "A"), 0);
  // An escaped number is read after unescaping.
  EXPECT_EQ(fnGetXmlInt("<N>&amp;12</N>", "N"), 0);
}

TEST(XmlText, UnescapeDecodesEachCharacterOnce) {
  std::string text = "&amp;lt; &lt;&gt;&amp; &amp;amp;";
  fnXmlUnescape(text);
  EXPECT_EQ(text, "&lt; <>& &amp;");
}

}  // namespace
