#include "Common/rules/xml_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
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
  // Numbers as "%d" writes them, both ends of the range included.
  for (const int n : {0, 7, -1, 404, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
    char expected[16];
    std::snprintf(expected, sizeof expected, "%d", n);
    EXPECT_EQ(fnXmlElementInt("N", n, "", ""), std::string("<N>") + expected + "</N>");
  }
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
      {"<>7</>", "", "7", 7},                             // an empty name is a name too
      {"<A>1</A", "A", "", 0},                            // cut inside the closing tag
      {"<A></A><A>2</A>", "A", "", 0},                    // the first, even empty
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
  // A name longer than any the system uses.
  const std::string name(300, 'n');
  const std::string text = "<" + name + "x>1</" + name + "x><" + name + ">v</" + name + ">";
  EXPECT_EQ(fnGetXmlValue(text, name, false), "v");
  // An escaped number is read after unescaping.
  EXPECT_EQ(fnGetXmlInt("<N>&amp;12</N>", "N"), 0);
}

TEST(XmlText, FieldsReadInOnePassAreTheFieldsReadOneByOne) {
  // Each text is read for all tags at once and compared with one reading
  // per tag.
  const std::vector<std::string_view> tags = {"Time", "T", "Class", "ClassName", "Target", "Q"};
  const std::vector<std::string> texts = {
      "",
      "<Time>5</Time><T>x</T>",
      "</Time><Time>1</Time>",                        // a close before the open
      "<Time>5",                                      // no close
      "<T><T>1</T>2</T>",                             // nested: ends at the first close
      "<A>1</A><T>2</T><T>3</T>",                     // the first occurrence wins
      "<Class>1</Class><ClassName>n</ClassName>",     // a tag that starts another
      "<ClassName>n</Class></ClassName><Class>2</Class>",
      "<Target><Class>7</Class></Target>",            // a field inside another's value
      "<<Time>>1<</Time>",                            // runs of brackets
      "<Time >5</Time><time>6</time><Time\n>",       // blanks, capitals
      "<Q>&lt;a&gt;&amp;amp;</Q>",                    // entities stay escaped
      "<Target>\xC3\xA9\xFF\x80 caf\xC3\xA9</Target>",  // non-ASCII and stray bytes
      "<Target>" + std::string(100000, 'a') + "</Target><Q>" + std::string(5000, '<') + "</Q>",
      "<Q></Q",                                       // cut inside the close
      "<Q>1</",
      "<",
      "</",
      "<Q>",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    std::vector<XmlField> fields(tags.size());
    fnGetXmlFields(text, tags, fields);
    for (std::size_t i = 0; i < tags.size(); ++i) {
      SCOPED_TRACE(tags[i]);
      EXPECT_EQ(fields[i].value, fnGetXmlValue(text, tags[i], false));
      const std::string open = "<" + std::string(tags[i]) + ">";
      EXPECT_EQ(fields[i].present, text.find(open) != std::string::npos);
    }
  }
}

TEST(XmlText, UnescapeDecodesEachCharacterOnce) {
  // What "&lt;", then "&gt;", then "&amp;" replaced one after the other give.
  const struct {
    std::string text, decoded;
  } cases[] = {
      {"&amp;lt; &lt;&gt;&amp; &amp;amp;", "&lt; <>& &amp;"},
      {"&", "&"},
      {"&&lt;", "&<"},
      {"&lt", "&lt"},
      {"a&gt;b&", "a>b&"},
      {"&l&lt;t;", "&l<t;"},
      {"&amp", "&amp"},
      {"&&&amp;;", "&&&;"},
      {"&amp;&amp;gt;;", "&&gt;;"},
      {std::string("x&\0&lt;y", 8), std::string("x&\0<y", 5)},
      {"&lt;&lt;&gt;&gt;&amp;&amp;", "<<>>&&"},
      {"&g&amp;t;", "&g&t;"},
      {"no entity", "no entity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    fnXmlUnescape(text);
    EXPECT_EQ(text, c.decoded);
    EXPECT_EQ(fnXmlUnescaped(c.text), c.decoded);
  }
}

TEST(XmlText, EscapedIntValueReadsAsTheUnescapedValue) {
  for (const char* escaped : {"42", " -7x", "&amp;12", "&lt;3", "1&amp;2", "", "&", "99999999999"}) {
    EXPECT_EQ(fnXmlEscapedIntValue(escaped), fnXmlIntValue(fnXmlUnescaped(escaped))) << escaped;
  }
}

}  // namespace
