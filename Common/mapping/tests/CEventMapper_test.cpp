/*
 * Checks how a mapper built from an XML rule document turns a log event into 41 numbers and then
 * classifies it. Rules gives the built-in document, changed by an optional edit; MakeMapper builds
 * a mapper from it, and errors arrive as _com_error. Set-up lays out the positions, the verbs and
 * the threshold table, and mapping fills the positions and compares them with the table. Later
 * tests hold the shortcuts to plainer definitions: the hash to its byte-by-byte form, storage used
 * again to a fresh event, and ClassifyLogEventInto to the whole mapping.
 */
#include "Common/mapping/CEventMapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common/mapping/tests/mapper_fixture.h"
#include "platform/com/com_error.h"

namespace {

using EventMapper::CEventMapper;
using EventMapper::LogEvent_;
using EventMapper::MappedEvent;
using mapper_test::Append;
using mapper_test::MainEvent;
using mapper_test::Rules;

// The document text lives only until this function returns, so the mapper must have taken what it
// needs during construction. The flag selects the allow model in place of the main one.
std::unique_ptr<CEventMapper> MakeMapper(std::u16string text, bool allow = false) {
  return std::make_unique<CEventMapper>(allow, "", &text);
}

// Turns the outcome of a set-up into a value that can be compared. The mapper itself is thrown
// away at once; an exception of another type is not caught and fails the test.
HRESULT SetupError(const mapper_test::Edit& edit) {
  try {
    MakeMapper(Rules(edit));
  } catch (const _com_error& e) {
    return e.Error();
  }
  return S_OK;
}

// Keeps the mapped event together with the exclusion flag, which the mapper hands back through a
// reference.
struct Mapped {
  std::unique_ptr<MappedEvent> event;
  bool excluded = false;
};

Mapped Map(const CEventMapper& mapper, const LogEvent_& event) {
  Mapped m;
  m.excluded = false;
  // MapLogEvent returns an event that the caller owns, so the raw pointer goes straight into a
  // unique_ptr.
  m.event.reset(mapper.MapLogEvent(&event, m.excluded));
  return m;
}

// Sets the four fields that the rules in these tests mostly look at; numbers, ServerIP and Header
// keep their defaults unless a test sets them. The strings must not be null.
LogEvent_ Request(const char* method, const char* target, const char* parameters = "",
                  const char* client = "192.168.0.1") {
  LogEvent_ e;
  e.ClientHost = client;
  e.Operation = method;
  e.Target = target;
  e.Parameters = parameters;
  return e;
}

TEST(EventMapperSetup, BuiltInMainModel) {
  auto mapper = MakeMapper(Rules());
  EXPECT_EQ(mapper->GetDimension(), 41);
  EXPECT_EQ(mapper->Verbs().size(), 27u);
  EXPECT_TRUE(mapper->UseHeuristicsFirst());
  const auto& table = mapper->Classifiers();
  ASSERT_EQ(table.count, 4);
  // Each row is start, end and threshold, with the end not included: 10 to 37 are the 27 method
  // positions and 37 to 38 is the target alone. The order matters, since the first rule that fires
  // names the result.
  const int expected[4][3] = {{10, 37, 255}, {37, 38, 65535}, {38, 39, 65535}, {39, 40, 65535}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(table.elements[i].start, expected[i][0]) << i;
    EXPECT_EQ(table.elements[i].end, expected[i][1]) << i;
    EXPECT_EQ(table.elements[i].threshold, expected[i][2]) << i;
    EXPECT_NE(table.elements[i].excludeSet, nullptr) << i;
  }
  // The widths join up: the method begins at 10 and is 27 wide, so the target follows at 37. Keys
  // are the element names in lower case.
  const std::map<std::u16string, std::pair<int, int>> layout = {
      {u"clienthost", {0, 1}}, {u"serverip", {4, 1}}, {u"operation", {10, 27}},
      {u"target", {37, 1}},    {u"header", {39, 1}},  {u"adminconfig", {40, 1}}};
  for (const auto& [name, startWidth] : layout) {
    const auto& entry = mapper->OutputMap().at(name);
    EXPECT_EQ(entry.start, startWidth.first);
    EXPECT_EQ(entry.width, startWidth.second);
  }
}

TEST(EventMapperSetup, DocumentVariants) {
  using mapper_test::Edit;
  // An event without map counts in the dimension only.
  {
    auto mapper = MakeMapper(Rules([](qm::xml::Document& d) {
      auto events = d.selectSingleNode("/FSMappingRules/Events");
      auto extra = d.createElement("Event");
      extra.setAttribute("rawname", "Extra");
      extra.setAttribute("dim", "2");
      events.insertBefore(extra, events.firstChild());
    }));
    // The added element has a dim of 2 and no map, so the dimension grows from 41 to 43. It stands
    // first in the document, yet clienthost still begins at 0 because such an element gets no
    // positions.
    EXPECT_EQ(mapper->GetDimension(), 43);
    EXPECT_EQ(mapper->OutputMap().at(u"clienthost").start, 0);
    EXPECT_EQ(mapper->OutputMap().count(u"extra"), 0u);
  }
  // Handler names ignore case; unknown ones fail the set-up.
  EXPECT_EQ(SetupError(
                [](qm::xml::Document& d) { MainEvent(d, "Username").setAttribute("map", "hash"); }),
            S_OK);
  // Here the name matches no handler even when case is ignored, so the set-up stops with
  // E_UNEXPECTED instead of leaving the element unmapped.
  EXPECT_EQ(SetupError([](qm::xml::Document& d) {
              MainEvent(d, "Username").setAttribute("map", "Bitmap");
            }),
            E_UNEXPECTED);
  // A training record holds 128 values per element.
  EXPECT_EQ(SetupError(
                [](qm::xml::Document& d) { MainEvent(d, "Operation").setAttribute("dim", "129"); }),
            E_UNEXPECTED);
  // Required parts.
  EXPECT_EQ(SetupError([](qm::xml::Document& d) {
              // A missing child element gives E_POINTER, which tells it apart from a value that is
              // present but not acceptable.
              auto e = MainEvent(d, "ProcessingTime");
              e.removeChild(e.selectSingleNode("Factor"));
            }),
            E_POINTER);
  EXPECT_EQ(SetupError([](qm::xml::Document& d) {
              auto e = MainEvent(d, "Parameters");
              e.removeChild(e.selectSingleNode("Maxlen"));
            }),
            E_POINTER);
}

TEST(EventMapperSetup, ClassifierTable) {
  auto big = MakeMapper(Rules([](qm::xml::Document& d) {
    auto raw = d.selectSingleNode("/FSMappingRules/Classifiers/Classifier[@name=\"Raw\"]");
    // 200 rules are added to the 4 already there. The table takes the first 128 and drops the rest
    // without an error.
    for (int i = 0; i < 200; ++i) Append(d, raw, "Element", {{"index", "0"}}, "1");
  }));
  EXPECT_EQ(big->Classifiers().count, 128);

  auto odd = MakeMapper(Rules([](qm::xml::Document& d) {
    auto raw = d.selectSingleNode("/FSMappingRules/Classifiers/Classifier[@name=\"Raw\"]");
    auto rules = raw.selectNodes("Element");
    // The list holds the nodes found before the removals, so counting upwards reaches each of
    // them. The count of 3 checked below shows that no old rule is left.
    for (int i = 0; i < rules.length(); ++i) raw.removeChild(rules.item(i));
    // Without an index the rule starts at position 0; its range of 3 then gives an end of 3.
    Append(d, raw, "Element", {{"range", "3"}}, "7");
    Append(d, raw, "Element", {{"index", "5"}, {"ExcludeSet", "nosuchset"}}, "9");
    Append(d, raw, "Element", {{"index", "6"}, {"ExcludeSet", "INTERNAL"}}, "9");
  }));
  const auto& t = odd->Classifiers();
  ASSERT_EQ(t.count, 3);
  EXPECT_EQ(t.elements[0].start, 0);
  EXPECT_EQ(t.elements[0].end, 3);
  EXPECT_EQ(t.elements[0].threshold, 7);
  // An unknown set name does not fail the set-up. The rule simply has no exempt clients.
  EXPECT_EQ(t.elements[1].excludeSet, nullptr);
  EXPECT_NE(t.elements[2].excludeSet, nullptr);  // set ids ignore case
}

TEST(EventMapperSetup, Preferences) {
  // Text that is not a number reads as 0 and so turns the preference off. The built-in rules,
  // checked above, leave it on.
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"0", false}, {"abc", false}};
  for (const auto& [text, expected] : cases) {
    auto mapper = MakeMapper(Rules([text = text](qm::xml::Document& d) {
      Append(d, d.selectSingleNode("/FSMappingRules/Preferences"), "UseHeuristicsFirst", {}, text);
    }));
    EXPECT_EQ(mapper->UseHeuristicsFirst(), expected) << text;
  }
}

TEST(EventMapperSetup, OnlyTheFirstDenyCounts) {
  auto mapper = MakeMapper(Rules([](qm::xml::Document& d) {
    auto op = MainEvent(d, "Operation");
    Append(d, op, "Deny", {{"name", "Zzz"}, {"weight", "7"}});
    // The width is set as if a 28th verb had been added, but the set-up counts 27. The two numbers
    // are not compared until an event is mapped, so the constructor succeeds.
    op.setAttribute("dim", "28");
  }));
  EXPECT_EQ(mapper->Verbs().size(), 27u);
  EXPECT_EQ(mapper->Verbs().count(u"Zzz"), 0u);
}

TEST(HashString, SignedBytes) {
  struct Case {
    std::string text;
    std::uint32_t hash;
  };
  // For "abc" the hash starts at the length 3. Shifting by 4 bits and mixing in 97 gives 81,
  // mixing in 98 gives 1,394, and 99 gives 22,339, which is below 32,749 and so stays as it is.
  // The empty text starts and ends at 0.
  const Case cases[] = {
      {"abc", 22339},
      {"", 0},
      {"/index.html", 4357},
      {"\xe9t\xe9", 8534},  // bytes above 0x7F count as negative
      {std::string(2000, 'a'), 2000},
  };
  for (const auto& c : cases) EXPECT_EQ(EventMapper::hashString(c.text), c.hash) << c.text;
  // A null pointer is allowed together with a length of 0 and gives the same result as the empty
  // text.
  EXPECT_EQ(EventMapper::hashString(nullptr, 0), 0u);
}

// The hash taken eight bytes at a time against its byte-by-byte definition,
// at every length around the word size and over all byte values.
TEST(HashString, SameAsByteByByte) {
  const auto byteByByte = [](const std::string& text) {
    auto h = static_cast<std::uint32_t>(text.size());
    for (char c : text) {
      // The byte is widened with its sign. 0xE9 becomes -23 and then 0xFFFFFFE9, so a byte above
      // 0x7F changes the upper 24 bits of the hash as well as the lower 8.
      const auto b = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(c)));
      // The two shifts together rotate the 32 bits left by 4, so the bits pushed out at the top
      // come back at the bottom and no earlier byte is lost.
      h = (h << 4) ^ (h >> 28) ^ b;
    }
    return h % 32749u;
  };
  std::mt19937 rng(52);
  // Lengths up to 79 cover zero to nine whole words of eight bytes, each with every possible
  // remainder from 0 to 7.
  for (std::size_t length = 0; length < 80; ++length) {
    for (int round = 0; round < 20; ++round) {
      std::string text(length, ' ');
      for (char& c : text) c = static_cast<char>(rng());
      ASSERT_EQ(EventMapper::hashString(text), byteByByte(text)) << length;
    }
  }
  // 1,000,003 is 125,000 words of eight bytes and 3 more bytes, so a long run is checked together
  // with a remainder.
  const std::string x(1000003, 'x');
  EXPECT_EQ(EventMapper::hashString(x), byteByByte(x));
}

// The Target, Header and Parameters values, whose hash is taken while the
// text is lowered (of the lowered text for the first two, of the text as it
// came for the parameters), are hashString's, at every length around the
// block sizes, on the stack and in the long texts' buffer, over capitals,
// their neighbours and bytes above 0x7F.
TEST(HashString, TakenWhileLoweringIsTheTextsHash) {
  auto mapper = MakeMapper(Rules([](qm::xml::Document& d) {
    // The signatures are taken out of the three elements. A match would add 65,535 to the value,
    // and then it could no longer be compared with the bare hash.
    for (const char* element : {"Target", "Header", "Parameters"}) mapper_test::ClearTokens(d, element);
    auto p = MainEvent(d, "Parameters");
    p.setAttribute("enable", "yes");
    // Parameters longer than Maxlen get the factor added to their hash. 100,000 is far above the
    // longest text used here, 2,059 bytes.
    p.selectSingleNode("Maxlen").put_text("100000");
  }));
  const auto start = [&](const char16_t* name) {
    return static_cast<std::size_t>(mapper->OutputMap().at(name).start);
  };
  // The characters next to the letters (@ and [, ` and {) catch a range test that is off by one.
  // The bytes above 0x7F must pass through unchanged, since only ASCII capitals are lowered.
  const std::string alphabet = std::string("AZaz@[`{09/%&=.") + "\x80\xc0\xdf\xff\xe9";
  std::mt19937 rng(59);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n < 70; ++n) lengths.push_back(n);
  // These lengths lie on both sides of 2,048, while the first group covers the short texts.
  for (std::size_t n = 2040; n < 2060; ++n) lengths.push_back(n);
  for (const std::size_t length : lengths) {
    for (int round = 0; round < 4; ++round) {
      std::string text(length, ' ');
      for (char& c : text) {
        // Even rounds draw from the chosen alphabet, odd rounds from all 256 byte values.
        c = round % 2 == 0 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
      }
      std::string lowered = text;
      for (char& c : lowered) c = qm::AsciiToLower(c);
      LogEvent_ e = Request("GET", text.c_str());
      // Assigned as std::string because odd rounds can contain zero bytes. The C string given to
      // Request ends at the first of them, so it would shorten the text.
      e.Target = e.Header = e.Parameters = text;
      Mapped m = Map(*mapper, e);
      SCOPED_TRACE(length);
      ASSERT_EQ(m.event->Values[start(u"target")], EventMapper::hashString(lowered));
      ASSERT_EQ(m.event->Values[start(u"header")], EventMapper::hashString(lowered));
      ASSERT_EQ(m.event->Values[start(u"parameters")], EventMapper::hashString(text));
    }
  }
}

// Requests mapped by the built-in rules: every position not listed is 0.
TEST(EventMapperMapping, GoldenVectors) {
  auto mapper = MakeMapper(Rules());
  struct Case {
    const char* what;
    LogEvent_ event;
    std::map<int, double> values;
    int cls;
    const char* ruleElement;
    const char* ruleText;
  };
  // Sets the fields that the other requests leave at their defaults, so one case covers the
  // address, smoothed, plain and hashed positions together.
  LogEvent_ benign = Request("GET", "/index.html", "1&2");
  benign.ServerIP = "10.0.0.5";
  benign.ProcessingTime = 15;
  benign.BytesRecvd = 300;
  benign.BytesSent = 5000;
  benign.ServiceStatus = 200;
  benign.Header = "Host: example\r\n";
  benign.AdminConfig = 1;
  LogEvent_ traversal = Request("POST", "/scripts/..%c0%af../winnt/system32/cmd.exe");
  LogEvent_ unknownMethod = Request("PROPFIND2", "/default.asp");
  // This target matches a signature, but the client is in the exempt set. The value at 37 is
  // raised all the same; only the classification passes it over.
  LogEvent_ internalIdq = Request("GET", "/x.idq", "", "10.1.2.3");
  LogEvent_ union_ = Request("GET", "/default.asp", "x' UNION select");
  LogEvent_ translate = Request("GET", "/default.asp");
  translate.Header = "Translate: f\r\n";
  // Addresses are signed 32-bit numbers: a first octet of 192 gives 3,232,235,521, which is
  // -1,062,731,775 after subtracting 2 to the 32nd. A signature adds 65,535 to the hash. A bare
  // hash is at most 32,748, so it cannot reach the threshold of 65,535 alone, while a hash with
  // the addition reaches it even when it is 0. Method positions are 10 plus the verb's place in
  // order.
  const Case cases[] = {
      {"benign GET",
       benign,
       {{0, -1062731775.0},
        {4, 167772165.0},
        {5, 1},
        {6, 1},
        {7, 4},
        {8, 200},
        {10 + 8, 1},
        {37, 4357},
        {39, 23427},
        {40, 1}},
       0,
       "",
       ""},
      {"traversal: first substring item in code-unit order",
       traversal,
       {{0, -1062731775.0}, {5, 1}, {6, 1}, {7, 1}, {10 + 16, 1}, {37, 6384 + 65535}},
       1,
       "target",
       "'..'"},
      {"unknown method takes the last slot",
       unknownMethod,
       {{0, -1062731775.0}, {5, 1}, {6, 1}, {7, 1}, {36, 255}, {37, 25575}},
       1,
       "HTTP Method",
       "Unknown"},
      {"internal client is exempt",
       internalIdq,
       {{0, 167838211.0}, {5, 1}, {6, 1}, {7, 1}, {18, 1}, {37, 15315 + 65535}},
       0,
       "",
       ""},
      {"parameter signature, rollup off",
       union_,
       {{0, -1062731775.0}, {5, 1}, {6, 1}, {7, 1}, {18, 1}, {37, 25575}, {38, 65535}},
       1,
       "parameters",
       "'' union'"},
      {"header signature",
       translate,
       {{0, -1062731775.0}, {5, 1}, {6, 1}, {7, 1}, {18, 1}, {37, 25575}, {39, 4488 + 65535}},
       1,
       "header",
       "'translate: f'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mapped m = Map(*mapper, c.event);
    ASSERT_EQ(m.event->Dimension, 41);
    for (int i = 0; i < 41; ++i) {
      const auto expected = c.values.find(i);
      // A position missing from the table must be exactly 0, so a value written to a wrong place
      // fails the case too.
      EXPECT_EQ(m.event->Values[i], expected == c.values.end() ? 0.0 : expected->second)
          << "position " << i;
    }
    EXPECT_EQ(m.event->Class, c.cls);
    EXPECT_EQ(m.event->RuleElement, c.ruleElement);
    EXPECT_EQ(m.event->RuleText, c.ruleText);
  }
}

TEST(EventMapperMapping, MethodSlotsAndRuleSettings) {
  auto mapper = MakeMapper(Rules());
  Mapped get = Map(*mapper, Request("get", "/"));
  // The method is matched without regard to case, and the recorded text is the verb as the rules
  // spell it, "Get", not as the request does.
  EXPECT_EQ(get.event->Values[10 + 8], 1);
  EXPECT_EQ(get.event->PosRuleText[10 + 8], "Get");
  Mapped unknown = Map(*mapper, Request("PROPFIND2", "/"));
  // A method that no verb matches takes the last of the 27 slots, 10 + 26 = 36. Its weight of 255
  // equals the threshold of the method rule, so that rule fires.
  EXPECT_EQ(unknown.event->Values[36], 255);
  EXPECT_EQ(unknown.event->PosRuleText[36], "Unknown");
  EXPECT_EQ(unknown.event->PosReleaseHours[36], "0");
  // The suffix search records its signature in quotes.
  Mapped ida = Map(*mapper, Request("GET", "/a.IDA"));
  // The target is lowered before it is hashed and searched, so ".IDA" finds the signature written
  // as ".ida".
  EXPECT_EQ(ida.event->Values[37], 15641 + 65535);
  EXPECT_EQ(ida.event->PosRuleText[37], "'.ida'");
  EXPECT_EQ(ida.event->PosNotify[37], 1);
}

TEST(EventMapperMapping, ClassifyTieBreaksAndExemptions) {
  auto mapper = MakeMapper(Rules());
  // Operation and Target both fire: the first rule decides.
  Mapped both = Map(*mapper, Request("PROPFIND2", "/x.idq"));
  EXPECT_EQ(both.event->Class, 1);
  // The target's value is over its threshold too, but the method rule stands first in the table,
  // and the search ends at the first rule that fires.
  EXPECT_EQ(both.event->RuleElement, "HTTP Method");
  EXPECT_FALSE(both.excluded);
  Mapped internal = Map(*mapper, Request("PROPFIND2", "/x.idq", "", "10.9.9.9"));
  EXPECT_EQ(internal.event->Class, 0);
  // The exclude set of each of the four rules covers this client, so no value was compared. That
  // is what the flag reports, beside a class of 0.
  EXPECT_TRUE(internal.excluded);
  // A value equal to the threshold flags, one below does not.
  MappedEvent probe(41);
  bool excluded = false;
  probe.Values[37] = 65535;
  EXPECT_TRUE(mapper->Classify(&probe, "1.2.3.4", excluded));
  // The values are compared as doubles with "at least". 65,534.9 is not rounded up to the
  // threshold, and the flag stays false because the rule was compared and merely did not fire.
  probe.Values[37] = 65534.9;
  EXPECT_FALSE(mapper->Classify(&probe, "1.2.3.4", excluded));
  EXPECT_FALSE(excluded);
}

TEST(EventMapperMapping, RuleElementComesFromTheRuleStart) {
  auto mapper = MakeMapper(Rules([](qm::xml::Document& d) {
    auto raw = d.selectSingleNode("/FSMappingRules/Classifiers/Classifier[@name=\"Raw\"]");
    auto rules = raw.selectNodes("Element");
    for (int i = 0; i < rules.length(); ++i) raw.removeChild(rules.item(i));
    // The rule covers positions 5 to 7. The hit below is at 7, but the name is looked up at the
    // rule's start, position 5, which is the first position of processingtime.
    Append(d, raw, "Element", {{"index", "5"}, {"Range", "3"}}, "3");
    Append(d, raw, "Element", {{"index", "12"}}, "1");
  }));
  MappedEvent hit(41);
  bool excluded = false;
  hit.Values[7] = 3;
  ASSERT_TRUE(mapper->Classify(&hit, "1.2.3.4", excluded));
  EXPECT_EQ(hit.RuleElement, "processingtime");
  MappedEvent inside(41);
  inside.Values[12] = 1;
  ASSERT_TRUE(mapper->Classify(&inside, "1.2.3.4", excluded));
  EXPECT_EQ(inside.RuleElement, "");  // 12 is no element's first position
}

TEST(EventMapperMapping, NoRulesMeansExcluded) {
  auto mapper = MakeMapper(Rules([](qm::xml::Document& d) {
    auto raw = d.selectSingleNode("/FSMappingRules/Classifiers/Classifier[@name=\"Raw\"]");
    auto rules = raw.selectNodes("Element");
    for (int i = 0; i < rules.length(); ++i) raw.removeChild(rules.item(i));
  }));
  Mapped m = Map(*mapper, Request("PROPFIND2", "/x.idq"));
  EXPECT_EQ(m.event->Class, 0);
  // With an empty table no rule is compared, so the result is the same as for a client exempt from
  // every rule: class 0 and the flag set, even for a method the built-in rules would flag.
  EXPECT_TRUE(m.excluded);
}

TEST(EventMapperMapping, RollupEnabledPastMaxlen) {
  auto mapper = MakeMapper(Rules([](qm::xml::Document& d) {
    auto p = MainEvent(d, "Parameters");
    p.setAttribute("enable", "yes");
    p.setAttribute("notify", "no");
    p.selectSingleNode("Maxlen").put_text("1500");
    p.selectSingleNode("Factor").put_text("65535");
  }));
  // 2,000 characters exceed the Maxlen of 1,500, so the Factor is added to the hash. The hash of
  // this text happens to be 2,000 as well, so the 2,000 expected below is the hash and not the
  // length.
  Mapped m = Map(*mapper, Request("GET", "/", std::string(2000, 'a').c_str()));
  EXPECT_EQ(m.event->Values[38], 2000 + 65535);
  EXPECT_EQ(m.event->PosRuleText[38], "max len=1500");
  EXPECT_EQ(m.event->PosDescriptionId[38], 0);
  EXPECT_EQ(m.event->PosNotify[38], 0);
  Mapped shortText = Map(*mapper, Request("GET", "/", "abc"));
  // A text within the limit keeps its bare hash, the same 22,339 that hashString gives for "abc".
  EXPECT_EQ(shortText.event->Values[38], 22339);
}

TEST(EventMapperMapping, DisabledRollupNotifiesWhateverTheAttributeSays) {
  auto mapper = MakeMapper(Rules([](qm::xml::Document& d) {
    auto p = MainEvent(d, "Parameters");
    // With the rollup off the hash is not stored: the position stays 0, where the enabled rollup
    // above gave 22,339 for the same text.
    p.setAttribute("enable", "No");
    p.setAttribute("notify", "no");
  }));
  Mapped m = Map(*mapper, Request("GET", "/", "abc"));
  EXPECT_EQ(m.event->Values[38], 0);
  EXPECT_EQ(m.event->PosNotify[38], 1);
}

// A method finds its verb without regard to ASCII case; of two verbs that
// differ only by case the first in code-unit order keeps the method, and a
// method of no verb's length or bytes takes the last slot as "Unknown".
TEST(EventMapperMapping, MethodsFindTheirVerbWithoutRegardToCase) {
  auto mapper = MakeMapper(Rules([](qm::xml::Document& d) {
    auto op = MainEvent(d, "Operation");
    // "GET" joins the built-in "Get" and sorts before it, because capitals have lower code units.
    // Its weight of 9 shows which of the two was chosen. The width has to grow to 28 to match the
    // number of verbs.
    Append(d, op, "Allow", {{"name", "GET"}, {"weight", "9"}});
    op.setAttribute("dim", "28");
  }));
  struct Case {
    const char* method;
    const char* ruleText;
    double weight;
  };
  // The byte 0xC5 is the letter E with its top bit set and must not be taken for one. "GE" and
  // "GETS" are one byte short and one byte long, so a match on a common beginning is not enough.
  const Case cases[] = {
      {"get", "GET", 9},
      {"GeT", "GET", 9},
      {"POST", "Post", 1},
      {"post", "Post", 1},
      {"x-MS-ENUMATTS", "X-ms-enumatts", 255},
      {"", "Unknown", 255},
      {"GETS", "Unknown", 255},
      {"G\xc5T", "Unknown", 255},
      {"GE", "Unknown", 255},
      {"X-ms-enumattsX", "Unknown", 255},
      {"LOCK\x80", "Unknown", 255},
  };
  for (const Case& c : cases) {
    Mapped m = Map(*mapper, Request(c.method, "/"));
    int hits = 0;
    for (int j = 10; j < 10 + 28; ++j) {
      // A slot that the method did not take has no text. Counting the others shows that exactly
      // one slot is filled, and that neither "GET" nor "Get" is marked twice.
      if (m.event->PosRuleText[j].empty()) continue;
      ++hits;
      EXPECT_EQ(m.event->PosRuleText[j], c.ruleText) << c.method;
      EXPECT_EQ(m.event->Values[j], c.weight) << c.method;
      if (std::string_view(c.ruleText) == "Unknown") {
        // With 28 verbs the last slot moves to 10 + 27 = 37.
        EXPECT_EQ(j, 10 + 27) << c.method;
      }
    }
    EXPECT_EQ(hits, 1) << c.method;
  }
}

// Mapping classifies by the client's address as the first position holds it
// when that is an IPAddress; with another handler it reads the text. Either
// way the answer is what Classify gives for the client's text, for clients
// inside and outside the exempt set, at its edges, and for texts that are no
// address.
TEST(EventMapperMapping, ClassifyingAfterMappingReadsTheClientAsClassifyDoes) {
  for (const char* handler : {"IPAddress", "Hash"}) {
    auto mapper = MakeMapper(Rules([&](qm::xml::Document& d) {
      // With Hash the first position holds a number that says nothing about the address. The
      // mapper then has to read the client's text, or it would test a hash against the exempt
      // range.
      MainEvent(d, "ClientHost").setAttribute("map", handler);
    }));
    // The list has both edges of the exempt range and the addresses just outside them. The address
    // with all bits set has the value that inet_addr also gives for a failure, so it must not be
    // taken for a text that is no address.
    for (const char* client : {"10.9.9.9", "10.0.0.0", "10.255.255.255", "9.255.255.255",
                               "11.0.0.0", "255.255.255.255", "1.2.3.4", "10.1.2", "", "x",
                               "10.1.2.3.4", "010.001.002.003"}) {
      for (bool onlyClassified : {false, true}) {
        const LogEvent_ e = Request("PROPFIND2", "/x.idq", "", client);
        MappedEvent mapped(0);
        bool excluded = false;
        if (onlyClassified) {
          mapper->ClassifyLogEventInto(&e, excluded, mapped);
        } else {
          mapper->MapLogEventInto(&e, excluded, mapped);
        }
        // A second event is mapped and then given to Classify with the client's text. That call is
        // the reference, and the separate flag keeps the mapping's own verdict out of it.
        MappedEvent again(0);
        bool ignored = false;
        mapper->MapLogEventInto(&e, ignored, again);
        bool expectedExcluded = false;
        const bool expected = mapper->Classify(&again, client, expectedExcluded);
        EXPECT_EQ(mapped.Class, expected ? 1 : 0) << handler << " " << client;
        EXPECT_EQ(excluded, expectedExcluded) << handler << " " << client;
      }
    }
  }
}

// The built-in document has 27 verbs, so a width of 26 cannot hold them. The mapper can still be
// built; the mismatch comes up when an event is mapped.
TEST(EventMapperMapping, OperationWidthMustMatchTheVerbs) {
  auto mapper = MakeMapper(
      Rules([](qm::xml::Document& d) { MainEvent(d, "Operation").setAttribute("dim", "26"); }));
  bool excluded = false;
  LogEvent_ e = Request("GET", "/");
  try {
    mapper->MapLogEvent(&e, excluded);
    // Reached only if nothing was thrown, so a mapping that quietly succeeds does not pass the
    // test.
    FAIL() << "mapping must fail";
  } catch (const _com_error& err) {
    EXPECT_EQ(err.Error(), E_UNEXPECTED);
  }
  EXPECT_THROW(mapper->MapLogEvent(nullptr, excluded), _com_error);
}

TEST(EventMapperMapping, GetMappedEventData) {
  auto mapper = MakeMapper(Rules());
  Mapped m = Map(*mapper, Request("GET", "/index.html"));
  // 128 is the greatest width that the set-up accepts for an element, so the buffer holds the
  // values of whichever element is asked for.
  double out[128] = {};
  EXPECT_EQ(mapper->GetMappedEventData(m.event.get(), u"TARGET", out), 1);
  EXPECT_EQ(out[0], 4357);
  EXPECT_EQ(mapper->GetMappedEventData(m.event.get(), u"Operation", out), 27);
  // The copy starts at the element's own first position: index 8 here is position 18 of the event,
  // the slot of "Get".
  EXPECT_EQ(out[8], 1);
  // An element without positions yields a count of 0 and no error.
  EXPECT_EQ(mapper->GetMappedEventData(m.event.get(), u"Cookie", out), 0);
}

TEST(EventMapperMapping, SmoothAndAddresses) {
  auto mapper = MakeMapper(Rules());
  struct Case {
    std::uint32_t bytesSent;
    double value;
  };
  // The number of bytes is divided by 1,024 and rounded down, but never below 1: 5,000 gives 4,
  // while 100 and 0 both give 1. The largest 32-bit number gives 4,194,303, so the value must be
  // treated as unsigned.
  for (const Case& c : {Case{5000, 4}, Case{100, 1}, Case{0, 1}, Case{0xFFFFFFFFu, 4194303}}) {
    LogEvent_ e = Request("GET", "/");
    e.BytesSent = c.bytesSent;
    EXPECT_EQ(Map(*mapper, e).event->Values[7], c.value) << c.bytesSent;
  }
  // A text that is no address gives 0 and does not make the mapping fail.
  for (const auto& [client, value] : std::map<std::string, double>{
           {"10.1.2.3", 167838211.0}, {"192.168.0.1", -1062731775.0}, {"bogus", 0}}) {
    EXPECT_EQ(Map(*mapper, Request("GET", "/", "", client.c_str())).event->Values[0], value)
        << client;
  }
}

// The simple handlers' values, which the mapping works out in place, are
// what the handlers themselves give, for each handler on each element it
// can map (texts, the empty Service and Machine, numbers) and for a
// smoothing factor of 0, which reads as the default.
TEST(EventMapperMapping, ValuesWorkedOutInPlaceAreTheHandlers) {
  struct Choice {
    const char* element;
    const char* map;
    EventMapper::MapHandler handler;
  };
  // Pairs each handler's name in the document with the function it stands for, so that the same
  // element can be mapped by the mapper and by a direct call.
  const Choice choices[] = {
      {"ClientHost", "Hash", &CEventMapper::Hash},
      {"ClientHost", "IPAddress", &CEventMapper::IPAddress},
      {"Username", "IPAddress", &CEventMapper::IPAddress},
      {"Username", "Hash", &CEventMapper::Hash},
      {"Service", "IPAddress", &CEventMapper::IPAddress},
      {"Machine", "Hash", &CEventMapper::Hash},
      {"ServerIP", "Hash", &CEventMapper::Hash},
      {"ProcessingTime", "Default", &CEventMapper::DefaultDW},
      {"BytesSent", "Smooth", &CEventMapper::Smooth},
      {"ServiceStatus", "Smooth", &CEventMapper::Smooth},
      {"Win32Status", "Smooth", &CEventMapper::Smooth},
      {"AdminConfig", "Default", &CEventMapper::DefaultDW},
  };
  LogEvent_ e = Request("GET", "/", "", "203.0.113.250");
  e.Username = "1.2.3.4";
  e.ServerIP = "10.0.0.5";
  // Above the largest signed 32-bit number, so a difference in signedness between the two ways of
  // computing would show.
  e.ProcessingTime = 4000000000u;
  e.BytesSent = 70000;
  e.ServiceStatus = 404;
  e.Win32Status = 5;
  e.AdminConfig = 3;
  const std::u16string kEmpty;
  // The empty entry leaves the Factor of the document as it is; "0" and "7" replace it. Only
  // BytesSent is changed, so the other smoothed elements keep their own.
  for (const char* factor : {"", "0", "7"}) {
    for (const Choice& c : choices) {
      SCOPED_TRACE(std::string(c.element) + " " + c.map + " factor '" + factor + "'");
      auto mapper = MakeMapper(Rules([&](qm::xml::Document& d) {
        MainEvent(d, c.element).setAttribute("map", c.map);
        if (*factor != 0) MainEvent(d, "BytesSent").selectSingleNode("Factor").put_text(factor);
      }));
      const std::int32_t start =
          mapper->OutputMap().at(qm::Utf8ToUtf16(qm::AsciiToLower(c.element))).start;
      MappedEvent expected(mapper->GetDimension());
      EventMapper::MappingParams params(&expected, start, &e);
      static const std::string kNoText;
      // The handler reads either the text or the number, depending on the element. The whole
      // structure starts at zero, so the field that is not used holds nothing left over.
      EventMapper::ProcData data{};
      const std::string name = c.element;
      if (name == "ClientHost") data.text = &e.ClientHost;
      if (name == "Username") data.text = &e.Username;
      // A log event supplies nothing for these two elements, so their handlers work on an empty
      // text.
      if (name == "Service" || name == "Machine") data.text = &kNoText;
      if (name == "ServerIP") data.text = &e.ServerIP;
      if (name == "ProcessingTime") data.number = e.ProcessingTime;
      if (name == "BytesSent") data.number = e.BytesSent;
      if (name == "ServiceStatus") data.number = e.ServiceStatus;
      if (name == "Win32Status") data.number = e.Win32Status;
      if (name == "AdminConfig") data.number = e.AdminConfig;
      // The direct call writes its result into the expected event at the same start. It returns
      // the number of positions filled, which is 1 for each of these handlers.
      ASSERT_EQ(c.handler(*mapper, qm::Utf8ToUtf16(name), data, params), 1);
      Mapped mapped = Map(*mapper, e);
      EXPECT_EQ(mapped.event->Values[static_cast<std::size_t>(start)],
                expected.Values[static_cast<std::size_t>(start)]);
      MappedEvent reused(mapper->GetDimension());
      bool excluded = false;
      // Classifying may fill only part of the positions. The full mapping into the same object
      // must then complete it and leave nothing of the first pass.
      mapper->ClassifyLogEventInto(&e, excluded, reused);
      mapper->MapLogEventInto(&e, excluded, reused);
      EXPECT_EQ(reused.Values, mapped.event->Values);
    }
  }
}

// The allow model has the same 41 positions but a table of its own, with a single rule.
TEST(EventMapperMapping, AllowModel) {
  auto mapper = MakeMapper(Rules(), true);
  EXPECT_EQ(mapper->GetDimension(), 41);
  EXPECT_EQ(mapper->Classifiers().count, 1);
}

}  // namespace

// An event mapped into storage that held another, flagged request reads
// exactly as a freshly allocated mapping of it, field by field.
TEST(EventMapperMapping, MappingIntoAReusedEventEqualsAFreshOne) {
  auto mapper = MakeMapper(Rules());
  const LogEvent_ flagged = Request("PROPFIND2", "/x.idq", "a=1&b=%27or%271%27=%271");
  const LogEvent_ benign = Request("GET", "/index.html", "1&2");
  const LogEvent_ internal = Request("PROPFIND2", "/x.idq", "", "10.9.9.9");
  // Every handler that writes a position's texts: the method, the target
  // (suffix and substring), the parameters and the header.
  const LogEvent_ everywhere = [] {
    LogEvent_ e = Request("PROPFIND2", "/cgi-bin/x.idq", "a=%27or%271%27=%271");
    e.Header = "Translate: f\n";
    return e;
  }();
  const std::pair<const LogEvent_*, const LogEvent_*> pairs[] = {
      {&flagged, &benign},    {&flagged, &internal},    {&flagged, &flagged},
      {&everywhere, &benign}, {&everywhere, &internal}, {&everywhere, &flagged},
      {&flagged, &everywhere}};
  for (const auto& [first, second] : pairs) {
    MappedEvent reused(3);  // another dimension first: Reset sizes it
    bool excluded = false;
    // The storage goes through a flagged, a benign and again a flagged request, so texts are
    // written, cleared and written once more before the comparison.
    mapper->MapLogEventInto(first, excluded, reused);
    mapper->MapLogEventInto(&benign, excluded, reused);
    mapper->MapLogEventInto(first, excluded, reused);
    // These fields are set by hand to values that the mapping below must not leave in place,
    // whether or not the request itself writes them.
    reused.MatchedVectorId = 7;
    reused.Notify = reused.AutoBlockIp = 1;
    reused.ReleaseHours = "24";
    reused.DescriptionId = 9;
    bool reusedExcluded = false;
    mapper->MapLogEventInto(second, reusedExcluded, reused);
    const Mapped fresh = Map(*mapper, *second);
    const MappedEvent& f = *fresh.event;
    EXPECT_EQ(reusedExcluded, fresh.excluded);
    EXPECT_EQ(reused.Class, f.Class);
    EXPECT_EQ(reused.Dimension, f.Dimension);
    EXPECT_EQ(reused.MatchedVectorId, f.MatchedVectorId);
    EXPECT_EQ(reused.Notify, f.Notify);
    EXPECT_EQ(reused.AutoBlockIp, f.AutoBlockIp);
    EXPECT_EQ(reused.ReleaseHours, f.ReleaseHours);
    EXPECT_EQ(reused.RuleElement, f.RuleElement);
    EXPECT_EQ(reused.RuleText, f.RuleText);
    EXPECT_EQ(reused.DescriptionId, f.DescriptionId);
    EXPECT_EQ(reused.Values, f.Values);
    // The vectors hold one entry per position. Comparing them whole finds a setting left behind
    // even at positions where both requests have the value 0.
    EXPECT_EQ(reused.PosNotify, f.PosNotify);
    EXPECT_EQ(reused.PosAutoBlockIp, f.PosAutoBlockIp);
    EXPECT_EQ(reused.PosReleaseHours, f.PosReleaseHours);
    EXPECT_EQ(reused.PosRuleText, f.PosRuleText);
    EXPECT_EQ(reused.PosDescriptionId, f.PosDescriptionId);
  }
}

namespace {

// The classifier verdict of an event: what ClassifyLogEventInto must give
// exactly as the whole mapping does.
struct Verdict {
  bool threw = false;
  bool excluded = false;
  std::int32_t eventClass = 0;
  std::int32_t notify = 0, autoBlock = 0, descriptionId = 0;
  std::string releaseHours, ruleElement, ruleText;
  std::vector<double> ruleValues;  // the values at the positions the rules read

  // Compares the members one by one, the rule values included, so a new field of the verdict takes
  // part without further changes here.
  bool operator==(const Verdict&) const = default;
};

// GoogleTest finds this function by its argument type and uses it for the message of a failed
// comparison, in place of raw bytes.
void PrintTo(const Verdict& v, std::ostream* out) {
  *out << (v.threw ? "threw" : "mapped") << " excluded=" << v.excluded << " class=" << v.eventClass
       << " notify=" << v.notify << " autoBlock=" << v.autoBlock << " id=" << v.descriptionId
       << " hours=" << v.releaseHours << " element=" << v.ruleElement << " text=" << v.ruleText
       << " values=";
  for (double x : v.ruleValues) *out << x << ' ';
}

// The last argument is a pointer to one of the mapper's two member functions with the same
// signature, so both verdicts are collected by the same steps.
template <typename MapFunction>
Verdict VerdictOf(const CEventMapper& mapper, const LogEvent_& event, MapFunction map) {
  Verdict v;
  MappedEvent mapped(3);
  // Storage that held another, flagged event first, as the processor's pool
  // gives it.
  const LogEvent_ before = Request("PROPFIND2", "/x.idq", "a=%27or%271%27=%271");
  bool ignored = false;
  // On a document whose mapping fails this first call throws as well. That is not the result under
  // test, so it is swallowed.
  try {
    mapper.MapLogEventInto(&before, ignored, mapped);
  } catch (const _com_error&) {
  }
  // If the call throws, the other fields keep their starting values, and two failing mappings can
  // compare as equal.
  try {
    (mapper.*map)(&event, v.excluded, mapped);
  } catch (const _com_error&) {
    v.threw = true;
    return v;
  }
  v.eventClass = mapped.Class;
  v.notify = mapped.Notify;
  v.autoBlock = mapped.AutoBlockIp;
  v.descriptionId = mapped.DescriptionId;
  v.releaseHours = mapped.ReleaseHours;
  v.ruleElement = mapped.RuleElement;
  v.ruleText = mapped.RuleText;
  // The rules read the mapped values only when they run first.
  const auto& table = mapper.Classifiers();
  // Each rule's range is cut to the event's positions before it is read, so a rule that reaches
  // past the last one does not index outside the vector. With heuristics first turned off nothing
  // is collected, as the short form need not have filled those values.
  for (int r = 0; mapper.UseHeuristicsFirst() && r < table.count; ++r) {
    for (int j = std::max(table.elements[r].start, 0);
         j < std::min(table.elements[r].end, mapper.GetDimension()); ++j) {
      v.ruleValues.push_back(mapped.Values[j]);
    }
  }
  return v;
}

// Mapping only the elements the classifier rules read gives the verdict of
// the whole mapping, on the built-in allow and main models and on documents
// whose rules read other elements, none, or whose mapping fails.
TEST(EventMapperMapping, ClassifyingMapsWhatTheRulesReadAndAgreesWithTheWholeMapping) {
  using mapper_test::Edit;
  const auto allowRules = [](qm::xml::Document& d) {
    return d.selectSingleNode("/FSMappingRules/Classifiers/Classifier[@name=\"AllowRaw\"]");
  };
  // Each document changes which positions the rules read. That set decides what the short form may
  // leave out: a single element, the 27 method positions, all 41, or none.
  const struct {
    const char* name;
    bool allow;
    Edit edit;
  } documents[] = {
      {"built-in allow", true, {}},
      {"built-in main", false, {}},
      {"allow rules on the method, the address and the header", true,
       [&](qm::xml::Document& d) {
         auto raw = allowRules(d);
         // A range of 27 from index 10 takes in every verb slot, so the method has to be mapped
         // although the built-in allow rule may not ask for it.
         Append(d, raw, "Element", {{"index", "10"}, {"Range", "27"}}, "1");
         Append(d, raw, "Element", {{"index", "0"}, {"ExcludeSet", "internal"}}, "1");
         Append(d, raw, "Element", {{"index", "39"}}, "1");
       }},
      {"an allow rule over every position", true,
       [&](qm::xml::Document& d) {
         Append(d, allowRules(d), "Element", {{"index", "0"}, {"Range", "41"}}, "1");
       }},
      {"no heuristics first", true,
       [&](qm::xml::Document& d) {
         // The rule spans every position but does not count, because the preference added next
         // keeps the rules from running first.
         Append(d, allowRules(d), "Element", {{"index", "0"}, {"Range", "41"}}, "1");
         Append(d, d.selectSingleNode("/FSMappingRules/Preferences"), "UseHeuristicsFirst", {},
                "0");
       }},
      {"an allow rollup without a length", true,
       [](qm::xml::Document& d) {
         // A length limit of 0 passes the set-up and makes the mapping throw. The short form has
         // to throw too, even though it maps fewer elements.
         d.selectSingleNode("/FSMappingRules/AllowEvents/Event[@rawname=\"Parameters\"]/Maxlen")
             .put_text("0");
       }},
  };
  LogEvent_ header = Request("GET", "/a.asp", "x=1");
  header.Header = "HTTP_HOST:www.example.test\nTranslate: f\n";
  LogEvent_ post = Request("POST", "/login.aspx", "user=a&pass=%27or%271%27=%271");
  post.BytesRecvd = 4096;
  // The first two entries are used again by index after the loop, so new events belong at the end.
  const LogEvent_ events[] = {
      Request("GET", "/index.html"),
      Request("GET", "/picture.PNG", "", "10.1.2.3"),
      Request("PROPFIND2", "/x.idq", "a=1"),
      Request("get", "/scripts/..%c1%1c../cmd.exe", "/c+dir"),
      Request("GET", "/", std::string(2000, 'a').c_str(), "::1"),
      header,
      post,
      Request("", "", ""),
  };
  for (const auto& doc : documents) {
    auto mapper = MakeMapper(Rules(doc.edit), doc.allow);
    for (const LogEvent_& event : events) {
      const Verdict whole = VerdictOf(*mapper, event, &CEventMapper::MapLogEventInto);
      const Verdict classified = VerdictOf(*mapper, event, &CEventMapper::ClassifyLogEventInto);
      EXPECT_EQ(classified, whole) << doc.name << ": " << event.Operation << ' ' << event.Target
                                   << " from " << event.ClientHost;
      // Makes sure that this document really fails. Two verdicts that were equal because both
      // succeeded would otherwise pass unnoticed.
      if (std::string_view(doc.name) == "an allow rollup without a length") {
        EXPECT_TRUE(whole.threw);
      }
    }
  }
  // The built-in allow model flags a page by its ending unless the client
  // is internal.
  auto allow = MakeMapper(Rules(), true);
  // This page comes from an outside client and is classed as 1; the picture comes from an internal
  // one, so the rule is passed over, giving class 0 and the exclusion flag.
  EXPECT_EQ(VerdictOf(*allow, events[0], &CEventMapper::ClassifyLogEventInto).eventClass, 1);
  const Verdict internal = VerdictOf(*allow, events[1], &CEventMapper::ClassifyLogEventInto);
  EXPECT_EQ(internal.eventClass, 0);
  EXPECT_TRUE(internal.excluded);
}

}  // namespace
