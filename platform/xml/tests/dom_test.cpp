#include "platform/xml/dom.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/test_env.h"

namespace qm::xml {
namespace {

const char* kRules =
    "<FSMappingRules>\n"
    "  <Events>\n"
    "    <Event rawname=\"ClientHost\" dim=\"1\" map=\"IPAddress\"/>\n"
    "    <Event rawname=\"Operation\" dim=\"15\" map=\"SubVector\">\n"
    "      <Allow name=\"Get\" weight=\"1\"/>\n"
    "      <Allow name=\"Post\" weight=\"1\"/>\n"
    "      <Deny name=\"Unknown\" weight=\"255\"/>\n"
    "    </Event>\n"
    "    <Event rawname=\"Parameters\" dim=\"1\" map=\"Rollup\">\n"
    "      <Token weight=\"1\" appears=\"anywhere\"> = </Token>\n"
    "      <Token weight=\"1\" appears=\"anywhere\">=</Token>\n"
    "    </Event>\n"
    "  </Events>\n"
    "  <ExcludeSets/>\n"
    "</FSMappingRules>\n";

Document Load(const std::string& text) {
  Document d;
  EXPECT_TRUE(d.loadXML(text)) << d.parseError().reason;
  return d;
}

TEST(XmlLoad, DropsWhitespaceOnlyTextKeepsOtherTextVerbatim) {
  Document d = Load(kRules);
  NodeList tokens = d.selectNodes("//Token");
  ASSERT_EQ(tokens.length(), 2);
  EXPECT_EQ(tokens.item(0).text(), " = ");
  EXPECT_EQ(tokens.item(1).text(), "=");
  Node events = d.selectSingleNode("/FSMappingRules/Events");
  EXPECT_EQ(events.childNodes().length(), 3);
  EXPECT_EQ(events.firstChild().nodeName(), "Event");
  EXPECT_EQ(d.xml().substr(0, 24), "<FSMappingRules><Events>");
}

TEST(XmlLoad, ParseErrors) {
  struct Case {
    const char* text;
    HRESULT code;
  } cases[] = {
      {"", XML_E_MISSINGROOT},
      {"   ", XML_E_MISSINGROOT},
      {"<?xml version=\"1.0\"?>", XML_E_MISSINGROOT},
      {"<a><b></a>", XML_E_PARSEFAILED},
      {"<a>", XML_E_PARSEFAILED},
      {"<a x=1/>", XML_E_PARSEFAILED},
      {"<a/><b/>", XML_E_PARSEFAILED},
  };
  for (const Case& c : cases) {
    Document d;
    d.loadXML("<old/>");
    EXPECT_FALSE(d.loadXML(c.text)) << c.text;
    EXPECT_EQ(d.parseError().errorCode, c.code) << c.text;
    EXPECT_FALSE(d.parseError().reason.empty()) << c.text;
    EXPECT_FALSE(d.hasChildNodes()) << c.text;
    EXPECT_EQ(d.xml(), "") << c.text;
  }
  Document ok;
  EXPECT_TRUE(ok.loadXML("<a/>"));
  EXPECT_EQ(ok.parseError().errorCode, 0);
}

// Rules documents never need a DTD, and a DTD's entities can make a small
// document expand without bound: any document type declaration is refused,
// from text and from a file alike, before its subset is read.
TEST(XmlLoad, DocumentTypeDeclarationsAreRefused) {
  std::string expansion = "<!DOCTYPE a [<!ENTITY e \"" + std::string(100 * 1024, 'x') + "\">]><a>";
  for (int i = 0; i < 2000; ++i) expansion += "&e;";
  expansion += "</a>";
  const std::string cases[] = {
      expansion,
      "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
      "<?xml version=\"1.0\"?>\n<!-- rules -->\n<!DOCTYPE a [<!ELEMENT a ANY>]>\n<a/>",
      "<!DOCTYPE a SYSTEM \"http://127.0.0.1:1/rules.dtd\"><a/>",
      "<!DOCTYPE a PUBLIC \"-//X//DTD Y//EN\" \"rules.dtd\"><a/>",
      "<!DOCTYPE a><a/>",
      "<!DOCTYPE a [",  // cut short: still the declaration that is refused
  };
  const std::string file = qm::testing::TestRoot() + "/doctype.xml";
  for (const std::string& text : cases) {
    const std::string shown = text.substr(0, 60);
    for (bool fromFile : {false, true}) {
      Document d;
      d.loadXML("<old/>");
      bool ok;
      if (fromFile) {
        std::ofstream(file, std::ios::binary) << text;
        ok = d.load(file);
      } else {
        ok = d.loadXML(text);
      }
      EXPECT_FALSE(ok) << shown;
      EXPECT_EQ(d.parseError().errorCode, XML_E_DTDPROHIBITED) << shown;
      EXPECT_EQ(d.parseError().reason, "DTD is prohibited.") << shown;
      EXPECT_GE(d.parseError().line, 1) << shown;
      EXPECT_FALSE(d.hasChildNodes()) << shown;
    }
  }
  // The same words inside a comment or a CDATA section are only text.
  Document d = Load("<a><!-- <!DOCTYPE b> --><![CDATA[<!DOCTYPE c [<!ENTITY e 'x'>]>]]></a>");
  EXPECT_EQ(d.documentElement().text(), "<!DOCTYPE c [<!ENTITY e 'x'>]>");
  // A parse after a refused one starts afresh.
  EXPECT_FALSE(d.loadXML("<!DOCTYPE a><a/>"));
  EXPECT_TRUE(d.loadXML("<a>&amp;&lt;&#65;</a>"));
  EXPECT_EQ(d.documentElement().text(), "&<A");
  EXPECT_EQ(d.parseError().errorCode, 0);
}

TEST(XmlXPath, QueriesRelativeAndAbsolute) {
  Document d = Load(kRules);
  struct Case {
    const char* context;  // XPath from the document, or "" for the document
    const char* xpath;
    int count;
    const char* firstName;  // name attribute or rawname of the first match
  } cases[] = {
      {"", "/FSMappingRules/Events/Event", 3, "ClientHost"},
      {"", "/FSMappingRules/Events/Event[@rawname=\"Operation\"]", 1, "Operation"},
      {"", "/FSMappingRules/Events/Event[@rawname=\"operation\"]", 0, nullptr},
      {"", "/FSMappingRules/AllowEvents", 0, nullptr},
      {"/FSMappingRules/Events/Event[@rawname=\"Operation\"]", "Allow", 2, "Get"},
      {"/FSMappingRules/Events/Event[@rawname=\"Operation\"]", "Deny|Allow", 3, "Get"},
      {"/FSMappingRules/Events/Event[@rawname=\"Operation\"]", "*[@weight=\"255\"]", 1, "Unknown"},
      {"/FSMappingRules/Events/Event[@rawname=\"Operation\"]", "../Event[last()]", 1, "Parameters"},
  };
  for (const Case& c : cases) {
    Node ctx = *c.context ? d.selectSingleNode(c.context) : d.node();
    ASSERT_TRUE(ctx) << c.context;
    NodeList list = ctx.selectNodes(c.xpath);
    EXPECT_EQ(list.length(), c.count) << c.xpath;
    Node first = ctx.selectSingleNode(c.xpath);
    EXPECT_EQ(static_cast<bool>(first), c.count > 0) << c.xpath;
    if (first) {
      auto name = first.getAttribute("name");
      if (!name) name = first.getAttribute("rawname");
      EXPECT_EQ(*name, c.firstName) << c.xpath;
    }
  }
}

TEST(XmlXPath, BadExpressionRaisesEFail) {
  Document d = Load(kRules);
  for (const char* bad :
       {"/FSMappingRules/Events/Event[@rawname=\"a\"\"]", "///", "count(/*)", "/a["}) {
    try {
      d.selectNodes(bad);
      ADD_FAILURE() << bad;
    } catch (const XmlError& e) {
      EXPECT_EQ(e.hr(), E_FAIL) << bad;
    }
  }
}

TEST(XmlNodeList, LengthItemNextNode) {
  Document d = Load(kRules);
  NodeList list = d.selectNodes("//Event");
  EXPECT_FALSE(list.item(-1));
  EXPECT_FALSE(list.item(3));
  std::vector<std::string> seen;
  while (Node n = list.nextNode()) seen.push_back(*n.getAttribute("rawname"));
  EXPECT_EQ(seen, (std::vector<std::string>{"ClientHost", "Operation", "Parameters"}));
  EXPECT_FALSE(list.nextNode());
  list.reset();
  EXPECT_EQ(*list.nextNode().getAttribute("rawname"), "ClientHost");
}

TEST(XmlAttributes, InsertionOrderAndReplaceInPlace) {
  Document d = Load("<r/>");
  Node e = d.createElement("Event");
  d.documentElement().appendChild(e);
  e.setAttribute("rawname", "Operation");
  e.setAttribute("dim", "15");
  e.setAttribute("map", "SubVector");
  EXPECT_EQ(e.xml(), "<Event rawname=\"Operation\" dim=\"15\" map=\"SubVector\"/>");
  e.setAttribute("dim", "16");
  EXPECT_EQ(e.xml(), "<Event rawname=\"Operation\" dim=\"16\" map=\"SubVector\"/>");

  Node dim = d.createAttribute("dim");
  dim.put_text("27");
  Node old = e.setAttributeNode(dim);
  ASSERT_TRUE(old);
  EXPECT_EQ(old.text(), "16");
  EXPECT_EQ(e.xml(), "<Event rawname=\"Operation\" dim=\"27\" map=\"SubVector\"/>");

  Node extra = d.createAttribute("description");
  EXPECT_FALSE(e.setAttributeNode(extra));
  EXPECT_EQ(*e.getAttribute("description"), "");
  EXPECT_EQ(e.attributes().length(), 4);
  EXPECT_EQ(e.attributes().item(3).nodeName(), "description");

  e.removeAttribute("map");
  EXPECT_FALSE(e.getAttribute("map"));
  EXPECT_FALSE(e.getAttributeNode("map"));
  EXPECT_EQ(e.getAttributeNode("dim").text(), "27");
}

TEST(XmlText, SpecialCharactersRoundTrip) {
  const std::vector<std::string> values = {"<",   ">",      "\"",   "'",   "&",          "\\n",
                                           " = ", "a\r\nb", "a\tb", "]]>", "caf\xC3\xA9"};
  Document d = Load("<r/>");
  Node root = d.documentElement();
  for (const std::string& v : values) {
    Node t = d.createElement("Token");
    root.appendChild(t);
    t.put_text(v);
    t.setAttribute("exeptions", v);
  }
  Document back = Load(d.xml());
  NodeList tokens = back.selectNodes("/r/Token");
  ASSERT_EQ(tokens.length(), static_cast<int32_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    Node t = tokens.item(static_cast<int32_t>(i));
    EXPECT_EQ(t.text(), values[i]) << i;
    EXPECT_EQ(*t.getAttribute("exeptions"), values[i]) << i;
  }
}

TEST(XmlText, TextsThatCouldNotBeReadBackAreRefused) {
  Document d = Load("<r a=\"1\">keep</r>");
  Node r = d.documentElement();
  for (std::string bad :
       {std::string("\x80"), std::string("caf\xE9"), std::string("\x01"), std::string("a\0b", 3),
        std::string("\xED\xA0\x80"), std::string("\xC0\xAF"), std::string("\xEF\xBF\xBE")}) {
    EXPECT_THROW(r.put_text(bad), XmlError);
    EXPECT_THROW(r.setAttribute("a", bad), XmlError);
    EXPECT_THROW(d.createTextNode(bad), XmlError);
  }
  EXPECT_EQ(d.xml(), "<r a=\"1\">keep</r>\r\n");
  Document back = Load(d.xml());
  EXPECT_EQ(back.documentElement().text(), "keep");
}

TEST(XmlText, PutTextReplacesChildrenAndKeepsOldHandlesValid) {
  Document d = Load("<r><a>x<b>y</b>z</a></r>");
  Node a = d.selectSingleNode("/r/a");
  EXPECT_EQ(a.text(), "xyz");
  Node b = a.selectSingleNode("b");
  a.put_text("new");
  EXPECT_EQ(a.xml(), "<a>new</a>");
  EXPECT_EQ(b.text(), "y");  // detached, still usable
  EXPECT_FALSE(b.parentNode());
  a.put_text("");
  EXPECT_FALSE(a.hasChildNodes());
  EXPECT_EQ(a.xml(), "<a/>");
}

TEST(XmlTree, AppendRemoveReplace) {
  Document d = Load("<s><x id=\"1\"/><x id=\"2\"/><x id=\"3\"/><x id=\"4\"/><x id=\"5\"/></s>");
  Node s = d.documentElement();
  auto ids = [&] {
    std::string out;
    NodeList l = s.childNodes();
    while (Node n = l.nextNode()) out += *n.getAttribute("id");
    return out;
  };
  // Replace the third with a node just appended to the same parent.
  Node fresh = d.createElement("x");
  s.appendChild(fresh);
  fresh.setAttribute("id", "N");
  EXPECT_EQ(ids(), "12345N");
  Node third = s.childNodes().item(2);
  Node old = s.replaceChild(fresh, third);
  EXPECT_EQ(old, third);
  EXPECT_EQ(ids(), "12N45");
  EXPECT_FALSE(third.parentNode());

  // Replace with the following sibling and with the node itself.
  s.replaceChild(s.childNodes().item(3), s.childNodes().item(2));
  EXPECT_EQ(ids(), "1245");
  s.replaceChild(s.firstChild(), s.firstChild());
  EXPECT_EQ(ids(), "1245");

  // Re-inserting a removed node, and moving a node.
  s.appendChild(third);
  EXPECT_EQ(ids(), "12453");
  s.insertBefore(s.lastChild(), s.firstChild());
  EXPECT_EQ(ids(), "31245");
  s.removeChild(s.firstChild());
  EXPECT_EQ(ids(), "1245");

  // A node that is not a child, and a cycle, are refused.
  Node inner = s.firstChild();
  EXPECT_THROW(s.removeChild(third), XmlError);
  EXPECT_THROW(inner.appendChild(s), XmlError);
  EXPECT_THROW(Node().appendChild(inner), XmlError);
  EXPECT_TRUE(s.hasChildNodes());
  EXPECT_FALSE(inner.hasChildNodes());
}

TEST(XmlTree, NodeKeepsItsDocumentAlive) {
  Node kept;
  Node detached;
  {
    Document d = Load(kRules);
    kept = d.selectSingleNode("//Event[@rawname=\"Operation\"]");
    detached = d.createElement("Loose");
    d.loadXML("<other/>");  // the old tree lives on through the handles
    EXPECT_EQ(d.documentElement().nodeName(), "other");
  }
  EXPECT_EQ(kept.childNodes().length(), 3);
  EXPECT_EQ(*kept.selectSingleNode("Deny").getAttribute("name"), "Unknown");
  kept.appendChild(detached);
  EXPECT_EQ(kept.lastChild().nodeName(), "Loose");
}

TEST(XmlTree, NodesOfAnotherDocumentAreRefused) {
  Document a = Load("<a/>");
  Document b = Load("<b/>");
  EXPECT_THROW(a.documentElement().appendChild(b.createElement("x")), XmlError);
}

TEST(XmlTree, NamesAreChecked) {
  Document d;
  EXPECT_THROW(d.createElement(""), XmlError);
  EXPECT_THROW(d.createElement("a b"), XmlError);
  EXPECT_THROW(d.createAttribute("1x"), XmlError);
  EXPECT_EQ(d.createElement("X-ms").nodeName(), "X-ms");
}

TEST(XmlDocument, BuildSaveAndLoadFile) {
  Document d;
  EXPECT_FALSE(d.hasChildNodes());
  Node root = d.createElement("FSMappingRules");
  d.appendChild(root);
  root.appendChild(d.createElement("Events"));
  root.appendChild(d.createComment(" note "));
  EXPECT_EQ(d.xml(), "<FSMappingRules><Events/><!-- note --></FSMappingRules>\r\n");
  EXPECT_EQ(d.node().nodeName(), "#document");
  EXPECT_EQ(d.node().nodeType(), NodeType::Document);
  EXPECT_EQ(root.nodeType(), NodeType::Element);

  std::string path = qm::testing::TestRoot() + "/doc.xml";
  d.save(path);
  Document back;
  ASSERT_TRUE(back.load(path));
  EXPECT_EQ(back.xml(), d.xml());

  EXPECT_FALSE(back.load(qm::testing::TestRoot() + "/missing.xml"));
  EXPECT_EQ(back.parseError().errorCode, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(back.hasChildNodes());

  try {
    d.save(qm::testing::TestRoot() + "/no/such/folder/doc.xml");
    ADD_FAILURE();
  } catch (const XmlError& e) {
    EXPECT_TRUE(FAILED(e.hr()));
  }
}

TEST(XmlDocument, DeclarationAndEncodingFromFile) {
  Document d = Load("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<a>x</a>");
  EXPECT_EQ(d.xml(), "<?xml version=\"1.0\"?>\r\n<a>x</a>\r\n");

  std::string path = qm::testing::TestRoot() + "/latin1.xml";
  {
    std::ofstream f(path, std::ios::binary);
    f << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>";
  }
  Document f;
  ASSERT_TRUE(f.load(path)) << f.parseError().reason;
  EXPECT_EQ(f.documentElement().text(), "caf\xC3\xA9");
}

}  // namespace
}  // namespace qm::xml
