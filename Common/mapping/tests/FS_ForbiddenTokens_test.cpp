// The signature dictionaries as the mapper loads and searches them.
#include "Common/mapping/FS_ForbiddenTokens.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "Common/mapping/CEventMapper.h"
#include "Common/mapping/tests/mapper_fixture.h"

namespace {

using EventMapper::CEventMapper;
using EventMapper::LogEvent_;
using EventMapper::MappedEvent;
using mapper_test::Append;
using mapper_test::MainEvent;
using mapper_test::Rules;

// The pointers are borrowed, so the strings behind them must live until MapperWith has copied them
// into the rules document.
struct TokenRow {
  const char* element;
  const char* text;
  mapper_test::Attributes attributes;
};

// The built-in rules with the element's own tokens replaced by `tokens`.
std::unique_ptr<CEventMapper> MapperWith(const std::vector<TokenRow>& tokens) {
  std::u16string text = Rules([&](qm::xml::Document& d) {
    // Clearing needs its own pass before any row is added. In a single pass, the second row for an
    // element would wipe out the first.
    for (const auto& t : tokens) mapper_test::ClearTokens(d, t.element);
    for (const auto& t : tokens) Append(d, MainEvent(d, t.element), "Token", t.attributes, t.text);
  });
  // The rules text is a local that dies on return, so the mapper must finish reading it inside its
  // constructor.
  return std::make_unique<CEventMapper>(false, "", &text);
}

struct Result {
  double value;
  std::string ruleText;
};

// Maps one event and picks out a single position of the result: 37 for the target, 38 for
// parameters and cookies, 39 for the header. The mapped event is dereferenced unchecked, so the
// event must be one that the mapper returns a result for.
Result MapElement(const CEventMapper& mapper, const LogEvent_& e, int position) {
  bool excluded = false;
  std::unique_ptr<MappedEvent> m(mapper.MapLogEvent(&e, excluded));
  // The rule text is copied into the result before the mapped event is freed at the end of the
  // function.
  return {m->Values[position], m->PosRuleText[position]};
}

LogEvent_ Event(const char* method, const char* target, const char* parameters = "",
                const char* cookies = "", bool https = false) {
  LogEvent_ e;
  e.ClientHost = "1.2.3.4";
  e.Operation = method;
  e.Target = target;
  e.Parameters = parameters;
  e.Cookies = cookies;
  e.Https = https;
  return e;
}

// The value at position 37 is this hash plus the weights of the signatures that hit, so the hash
// alone is the value of a target without hits.
double TargetHash(const char* target) {
  return EventMapper::hashString(std::string(target));  // targets here are lower case
}

// An item is loaded from weight 65535 upwards: 65534 is left out, 65535 and 70000 are kept. An
// item with no "appears" attribute is left out whatever its weight, and "Anywhere" works as well
// as "anywhere".
TEST(ForbiddenTokens, WeightDecidesLoading) {
  auto mapper = MapperWith({
      {"Parameters", "one", {{"appears", "anywhere"}, {"weight", "1"}}},
      {"Parameters", "almost", {{"appears", "anywhere"}, {"weight", "65534"}}},
      {"Parameters", "full", {{"appears", "anywhere"}, {"weight", "65535"}}},
      {"Parameters", "more", {{"appears", "Anywhere"}, {"weight", "70000"}}},
      {"Parameters", "nowhere", {{"weight", "70000"}}},
  });
  const auto& items = mapper->ParametersDictionary().Items();
  EXPECT_EQ(items.size(), 2u);
  EXPECT_EQ(items.count(u"full"), 1u);
  EXPECT_EQ(items.count(u"more"), 1u);
}

TEST(ForbiddenTokens, TargetExceptions) {
  auto mapper = MapperWith({
      {"Target", ".exe", {{"appears", "Right"}, {"weight", "65535"}, {"exeptions", "setup.exe"}}},
      {"Target",
       "cmd.exe",
       {{"appears", "anywhere"}, {"weight", "65535"}, {"exeptions", "cmd.exe.bak"}}},
  });
  struct Case {
    const char* target;
    bool hit;
    const char* ruleText;
  };
  // The last target contains the exception text "cmd.exe.bak" and still hits, because it also ends
  // in a plain "cmd.exe". An exception text standing somewhere in the target is therefore not
  // enough to silence the item. That target hits one suffix item and one substring item, and both
  // are reported, the suffix first.
  const Case cases[] = {
      {"/a/setup.exe", false, ""},
      {"/a/run.exe", true, "'.exe'"},
      {"/x/cmd.exe.bak", false, ""},
      {"/x/cmd.exe.bak/cmd.exe", true, "'.exe', 'cmd.exe'"},
  };
  for (const auto& c : cases) {
    // Suffix and substring weights add up: count the hits by the rule text.
    Result r = MapElement(*mapper, Event("GET", c.target), 37);
    EXPECT_EQ(r.ruleText, c.ruleText) << c.target;
    EXPECT_EQ(r.value > TargetHash(c.target), c.hit) << c.target;
  }
}

// A target is lower-cased (ASCII capitals only, eight bytes at a time and
// the rest one by one) before it is hashed: every byte value at every place
// in a word gives the hash of the target lower-cased byte by byte, in a
// short text and in one past the 2 KB kept on the stack.
TEST(ForbiddenTokens, TargetsHashLowerCasedEveryByte) {
  // Each target built below ends in byte 255, so this suffix item cannot hit and the value stays
  // the bare hash.
  auto mapper = MapperWith({{"Target", "zzzq", {{"appears", "Right"}, {"weight", "65535"}}}});
  // Shifts 0 to 8 move each byte value through all eight places of a word. With the 256 bytes
  // added below, 1792 gives exactly 2048 bytes and 1793 gives one more, the two sides of the stack
  // limit, while 3001 goes well past it.
  for (std::size_t shift : {0, 1, 2, 3, 4, 5, 6, 7, 8, 1792, 1793, 3001}) {
    LogEvent_ e = Event("GET", "");
    e.Target.assign(shift, 'Q');
    // The run starts with a zero byte, so it is appended to the string directly; passed as a C
    // string, it would end there.
    for (int c = 0; c < 256; ++c) e.Target += static_cast<char>(c);
    std::string lowered = e.Target;
    for (char& c : lowered) {
      // Only A to Z change. std::tolower follows the locale and could also alter bytes above 127.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    EXPECT_EQ(MapElement(*mapper, e, 37).value, EventMapper::hashString(lowered)) << shift;
  }
}

TEST(ForbiddenTokens, FirstSubstringInCodeUnitOrderWins) {
  auto mapper = MapperWith({
      {"Target", "cmd.exe", {{"appears", "anywhere"}, {"weight", "65535"}}},
      {"Target", "/script", {{"appears", "anywhere"}, {"weight", "65535"}}},
  });
  // Both signatures occur, but "/" (0x2F) sorts before "c" (0x63), so "/script" is reported
  // although its row was added second. Only one weight is added to the hash, which shows that the
  // search stops at the first substring hit.
  Result r = MapElement(*mapper, Event("GET", "/script/cmd.exe"), 37);
  EXPECT_EQ(r.ruleText, "'/script'");
  EXPECT_EQ(r.value, TargetHash("/script/cmd.exe") + 65535);
}

TEST(ForbiddenTokens, HeaderItemsIgnoreExceptions) {
  auto mapper = MapperWith({
      {"Header", "evil", {{"appears", "anywhere"}, {"weight", "65535"}, {"exeptions", "evil-ok"}}},
  });
  LogEvent_ e = Event("GET", "/");
  e.Header = "X-Test: evil-ok";
  // The header holds the exception text "evil-ok" and the item is reported all the same, unlike
  // the target items above.
  EXPECT_EQ(MapElement(*mapper, e, 39).ruleText, "'evil'");
}

// Signatures outside ASCII are found in request texts as they arrive (UTF-8),
// in small dictionaries and in large ones (which look at the characters of
// the text first), with a suffix test that looks at the last character
// first.
TEST(ForbiddenTokens, SignaturesOutsideAsciiAreFoundInLargeAndSmallDictionaries) {
  // Without filler each dictionary holds one or two items of its own; with 12 filler names it is
  // large enough for the other search path. Both must give the same answers.
  for (const int filler : {0, 12}) {
    // The literal is split before "ber" because "b" and "e" are hex digits and would otherwise be
    // read as part of the \xbc escape.
    std::vector<TokenRow> rows = {
        {"Target", "\xc3\xa9lan", {{"appears", "anywhere"}, {"weight", "65535"}}},
        {"Target", "caf\xc3\xa9", {{"appears", "right"}, {"weight", "65535"}}},
        {"Parameters", "\xc3\xbc" "ber", {{"appears", "anywhere"}, {"weight", "65535"}}},
    };
    std::vector<std::string> names;
    // All names are stored before any pointer to them is taken below. Adding to the vector later
    // could move the strings and leave the rows with dangling pointers.
    for (int i = 0; i < filler; ++i) names.push_back("zz" + std::to_string(i));
    for (const std::string& n : names) {
      rows.push_back({"Target", n.c_str(), {{"appears", "anywhere"}, {"weight", "65535"}}});
      rows.push_back({"Parameters", n.c_str(), {{"appears", "anywhere"}, {"weight", "65535"}}});
    }
    auto mapper = MapperWith(rows);
    SCOPED_TRACE(filler);
    EXPECT_EQ(MapElement(*mapper, Event("GET", "/a/\xc3\xa9lan.html"), 37).ruleText,
              "'\xc3\xa9lan'");
    EXPECT_EQ(MapElement(*mapper, Event("GET", "/menu/caf\xc3\xa9"), 37).ruleText,
              "'caf\xc3\xa9'");
    // "cafe" differs from the signature only in its last character, the one the suffix test looks
    // at first, so it must be turned down there.
    EXPECT_EQ(MapElement(*mapper, Event("GET", "/menu/cafe"), 37).ruleText, "");
    EXPECT_EQ(MapElement(*mapper, Event("GET", "/", "q=\xc3\xbc" "ber"), 38).ruleText,
              "'\xc3\xbc" "ber'");
    EXPECT_EQ(MapElement(*mapper, Event("GET", "/", "q=uber"), 38).ruleText, "");
  }
}

TEST(ForbiddenTokens, ParameterFilters) {
  auto mapper = MapperWith({
      {"Parameters", "postonly", {{"appears", "anywhere"}, {"weight", "65535"}, {"FtMask", "4"}}},
      {"Parameters", "anymethod", {{"appears", "anywhere"}, {"weight", "65535"}, {"FtMask", "0"}}},
      {"Parameters", "defaultmask", {{"appears", "anywhere"}, {"weight", "65535"}}},
      {"Parameters", "plainhttp", {{"appears", "anywhere"}, {"weight", "65535"}, {"FtMask", "6"}}},
      {"Parameters",
       "xp_cmdshell",
       {{"appears", "anywhere"}, {"weight", "65535"}, {"exeptions", "/admin/tools.asp"}}},
      {"Parameters", "%27union", {{"appears", "anywhere"}, {"weight", "65535"}, {"FtMask", "94"}}},
  });
  // With mask 94 the signature is percent-decoded on loading, so "%27union" is stored under
  // "'union". The rule text puts quotes around the decoded form, which is why the expected text
  // below starts with two.
  EXPECT_EQ(mapper->ParametersDictionary().Items().count(u"'union"), 1u);
  struct Case {
    const char* what;
    LogEvent_ event;
    const char* ruleText;
  };
  // For parameter items the exception is compared with the target, not with the parameters. A
  // target that is only a part of the exception text, such as "/admin" in "/admin/tools.asp", is
  // excused as well. Cookies are searched by the same items and reported at the same position, but
  // in their original case, so "DEFAULTMASK" goes unnoticed there.
  const Case cases[] = {
      {"POST-only item on GET", Event("GET", "/", "postonly"), ""},
      {"POST-only item on POST", Event("POST", "/", "postonly"), "'postonly'"},
      {"mask 0 on HEAD", Event("HEAD", "/", "anymethod"), "'anymethod'"},
      {"mask 78 on HEAD", Event("HEAD", "/", "defaultmask"), ""},
      {"no HTTPS bit over HTTPS", Event("GET", "/", "plainhttp", "", true), ""},
      {"no HTTPS bit over HTTP", Event("GET", "/", "plainhttp"), "'plainhttp'"},
      {"allowed target", Event("GET", "/admin/tools.asp", "xp_cmdshell"), ""},
      {"target within the exception text", Event("GET", "/admin", "xp_cmdshell"), ""},
      {"other target", Event("GET", "/other.asp", "xp_cmdshell"), "'xp_cmdshell'"},
      {"decoded signature", Event("GET", "/", "x'union y"), "''union'"},
      {"cookie text, exact case", Event("GET", "/", "", "defaultmask=1"), "'defaultmask'"},
      {"cookie text is not lower-cased", Event("GET", "/", "", "DEFAULTMASK=1"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MapElement(*mapper, c.event, 38).ruleText, c.ruleText) << c.what;
  }
}

// Long parameter texts are searched for the first characters of the
// signatures one character at a time, short ones all at once: in both, and
// wherever the signatures stand in the text (repeated, overlapping, in
// capitals, beside bytes above 127, at either end), the first signature in
// code-unit order that occurs decides, and an item the request's kind leaves
// out is passed over.
TEST(ForbiddenTokens, LongAndShortParameterTextsFindTheFirstSignatureInOrder) {
  std::vector<TokenRow> rows = {
      {"Parameters", "--", {{"appears", "anywhere"}, {"weight", "65535"}}},
      {"Parameters", "/*", {{"appears", "anywhere"}, {"weight", "65535"}}},
      {"Parameters", "' or", {{"appears", "anywhere"}, {"weight", "65535"}}},
      {"Parameters", "'or", {{"appears", "anywhere"}, {"weight", "65535"}}},
      {"Parameters", "sysobjects", {{"appears", "anywhere"}, {"weight", "65535"}}},
      {"Parameters", "sys.user", {{"appears", "anywhere"}, {"weight", "65535"}}},
      {"Parameters", "@@", {{"appears", "anywhere"}, {"weight", "65535"}}},
      {"Parameters", "postonly", {{"appears", "anywhere"}, {"weight", "65535"}, {"FtMask", "4"}}},
      {"Parameters", "\xc3\xbc" "ber", {{"appears", "anywhere"}, {"weight", "65535"}}},
      {"Parameters", "xp_cmdshell", {{"appears", "anywhere"}, {"weight", "65535"}}},
      {"Parameters", "0x", {{"appears", "anywhere"}, {"weight", "65535"}}},
      {"Parameters", "{{", {{"appears", "anywhere"}, {"weight", "65535"}}},
      {"Parameters", "!!", {{"appears", "anywhere"}, {"weight", "65535"}}},
      {"Parameters", "~a", {{"appears", "anywhere"}, {"weight", "65535"}}},
  };
  auto mapper = MapperWith(rows);
  struct Case {
    const char* method;
    std::string parameters;
    const char* ruleText;
  };
  // The filler holds no signature by itself, but it can complete one where it touches the case
  // text without "&" between them: a text ending in "0" would form "0x" with it. New cases must
  // avoid such joins.
  const std::string filler(900, 'x');
  // Where several signatures occur, their sort order decides and not their place in the text:
  // "sys.user" beats "sysobjects" because "." sorts before "o", and "' or" beats "'or" because a
  // space sorts before "o". The cases with an empty rule text hold first characters or near misses
  // without a whole signature, or an item that the method rules out.
  const Case cases[] = {
      {"GET", "marmalade&482113&fjord&", ""},
      {"GET", "sysobjecsysobjec&sys.use&sysobject", ""},
      {"GET", "SYSOBJECTS&--", "'--'"},
      {"GET", "sys.user&SysObjects", "'sys.user'"},
      {"GET", "a' or 1=1&'or", "'' or'"},
      {"GET", "xp_cmdshel&xp_cmdshelL", "'xp_cmdshell'"},
      {"GET", "@-@/-*-", ""},
      {"GET", "@@", "'@@'"},
      {"GET", "postonly", ""},
      {"POST", "postonly", "'postonly'"},
      {"GET", "\xc3\xbc" "ber&--", "'--'"},
      {"GET", "\xc3\xbc" "ber&sysobjects", "'sysobjects'"},
      {"GET", "\xc3\xbc" "ber&@x", "'\xc3\xbc" "ber'"},
      {"GET", "\xc3\xbc" "bex\xc3", ""},
      {"GET", "1q!a0X", "'0x'"},
      {"GET", "[{;{{", "'{{'"},
      {"GET", "1!!", "'!!'"},
      {"GET", "~A", "'~a'"},
      {"GET", "~b{!0\x7f\xfe~", ""},
  };
  for (const Case& c : cases) {
    // Each case runs alone as a short text, then before, after and inside the filler, which makes
    // it longer than 900 bytes. The answer must be the same in all four.
    for (const std::string& text : {c.parameters, c.parameters + "&" + filler,
                                    filler + "&" + c.parameters,
                                    filler + c.parameters + filler}) {
      LogEvent_ e = Event(c.method, "/", "");
      e.Parameters = text;
      EXPECT_EQ(MapElement(*mapper, e, 38).ruleText, c.ruleText)
          << c.method << " " << c.parameters << " in " << text.size() << " bytes";
    }
  }
}

TEST(ForbiddenTokens, RegularExpressionCategories) {
  auto mapper = MapperWith({
      {"Parameters", "(ab", {{"appears", "anywhere"}, {"weight", "65535"}, {"FtMask", "36"}}},
      {"Parameters", "sel.ct", {{"appears", "anywhere"}, {"weight", "65535"}, {"FtMask", "36"}}},
      {"Parameters", "un.on", {{"appears", "anywhere"}, {"weight", "65535"}, {"FtMask", "36"}}},
      {"Parameters",
       "dr.p",
       {{"appears", "anywhere"}, {"weight", "65535"}, {"FtMask", "42"}, {"exeptions", "/safe"}}},
  });
  const auto& dict = mapper->ParametersDictionary();
  EXPECT_EQ(dict.Items().count(u"(ab"), 0u);  // does not parse: left out
  // The two valid items with mask 36 land in category 0, which is searched for POST parameters,
  // and the one with mask 42 in category 2, which is searched for cookies.
  EXPECT_EQ(dict.Groups(0).size(), 2u);
  EXPECT_EQ(dict.Groups(2).size(), 1u);
  struct Case {
    const char* what;
    LogEvent_ event;
    const char* ruleText;
    double value;
  };
  // The reported text is the pattern and not the text it matched. "xUNIONx" hits "un.on" because
  // parameters are lower-cased before the search. The value at this position is the weight alone,
  // with no hash added, so it is 0 without a hit.
  const Case cases[] = {
      {"second item of the category", Event("POST", "/", "xUNIONx"), "'un.on'", 65535},
      {"first item", Event("POST", "/", "select"), "'sel.ct'", 65535},
      {"GET is another category", Event("GET", "/", "select"), "", 0},
      {"HTTPS skips categories 0 and 1", Event("POST", "/", "select", "", true), "", 0},
      {"cookie category", Event("GET", "/", "", "a=drop"), "'dr.p'", 65535},
      {"exception on the target", Event("GET", "/safe", "", "a=drop"), "", 0},
  };
  for (const auto& c : cases) {
    Result r = MapElement(*mapper, c.event, 38);
    EXPECT_EQ(r.ruleText, c.ruleText) << c.what;
    EXPECT_EQ(r.value, c.value) << c.what;
  }
}

// A POST item in category 0 whose search backtracks for long: about a
// thousand "a" before something that is not a "c" use up a whole budget.
constexpr const char* kCostly = "(a+)+c";

// The attributes of a regular-expression item for POST requests.
const mapper_test::Attributes kPostPattern = {
    {"appears", "anywhere"}, {"weight", "65535"}, {"FtMask", "36"}};

TEST(ForbiddenTokens, EveryPatternItemHasItsOwnBudget) {
  // A run of n letters "a" can be divided among the repeated groups in 2^(n-1) ways, and the
  // search tries them one after another when no "c" follows the run. Four letters give 8 ways,
  // while a thousand cannot be worked through within any budget.
  const std::string padding(1000, 'a');
  // The "c" in "select" does not help the costly pattern, which needs it directly after an "a".
  // The costly item can therefore hit here only by running out of its budget.
  const std::string attack = padding + " union select";
  struct Case {
    const char* what;
    std::vector<TokenRow> items;
    std::string parameters;
    const char* ruleText;
  };
  const auto item = [](const char* text) { return TokenRow{"Parameters", text, kPostPattern}; };
  const Case cases[] = {
      {"the signature alone", {item("union.*select")}, attack, "'union.*select'"},
      // Running out of its budget makes the costly item a hit, whether it
      // comes before or after the signature it would otherwise hide.
      {"costly item first", {item(kCostly), item("union.*select")}, attack, "'(a+)+c'"},
      {"costly item last", {item("union.*select"), item(kCostly)}, attack, "'(a+)+c'"},
      {"costly item among others",
       {item("drop.*table"), item(kCostly), item("union.*select")},
       attack,
       "'(a+)+c'"},
      // Within its budget the costly item takes nothing from the others.
      {"short padding",
       {item(kCostly), item("union.*select")},
       "aaaa union select",
       "'union.*select'"},
      {"short padding, no signature", {item(kCostly), item("union.*select")}, "aaaa", ""},
      {"its own match", {item(kCostly), item("union.*select")}, padding + "c", "'(a+)+c'"},
  };
  for (const auto& c : cases) {
    // A new mapper for each case keeps the items, and their order, to those of the case.
    auto mapper = MapperWith(c.items);
    const Result r = MapElement(*mapper, Event("POST", "/", c.parameters.c_str()), 38);
    EXPECT_EQ(r.ruleText, c.ruleText) << c.what;
    // The first character of an empty rule text is the terminating zero, so a case that expects no
    // hit also expects the value 0.
    EXPECT_EQ(r.value, *c.ruleText ? 65535 : 0) << c.what;
  }
}

std::size_t LinesWith(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::size_t n = 0;
  // The comparison adds 0 or 1, so a line counts once however often the text occurs in it. A file
  // that cannot be opened gives 0.
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

TEST(ForbiddenTokens, BudgetHitsAreLoggedWithACountAtMostOnceAMinute) {
  // The log has to be open before the first search runs out of its budget, or the single report
  // would be missing from the file. The test stops here on failure because the later checks read
  // that file.
  ASSERT_EQ(g_Logger.open("tokens.log", "Tokens", nullptr), S_OK);
  auto mapper = MapperWith({{"Parameters", kCostly, kPostPattern}});
  const std::string padding(1000, 'a');
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(MapElement(*mapper, Event("POST", "/", padding.c_str()), 38).ruleText, "'(a+)+c'");
  }
  // The counter takes in all three searches, while the log gets one line, written at the first of
  // them. That is why the line reports a count of 1 and the other two searches show up only here.
  // The three searches have to run within the same minute for this to hold.
  EXPECT_EQ(mapper->ParametersDictionary().ExhaustedSearches(), 3u);
  const std::string path = g_Logger.getLogPath();
  // The log is closed before it is read back, so that the lines are counted in a finished file.
  g_Logger.close();
  EXPECT_EQ(LinesWith(path, "ran out of their step budget"), 1u);
  EXPECT_EQ(LinesWith(path, "since the last report: 1; the last counts as a hit of '(a+)+c'"), 1u);
}

// Each text is put in single quotes, and the comma and space are added only when something is
// already there. The expected rule texts in the tests above have this same form.
TEST(ForbiddenTokens, AppendRuleText) {
  std::string text;
  EventMapper::appendRuleText(text, ".ida");
  EventMapper::appendRuleText(text, "cmd.exe");
  EXPECT_EQ(text, "'.ida', 'cmd.exe'");
}

}  // namespace
