/*
 * Runs the form parser and the sieve inside the test process and compares their results with exact
 * expected texts. Most tests build parts with Field, wrap them with Request and pass the result to
 * Sieve; the caller adds the closing "--B--" or leaves it out on purpose. A few call FindParameter
 * or ParseMultipart directly, and two hand the sieved text on to NormalizeParameters, which
 * rewrites it in place. The last tests use large or awkward shapes and check sizes worked out from
 * the encoding rules.
 */
#include "tools/bodysieve/multipart.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "Common/mapping/param_string.h"
#include "tools/bodysieve/form_text.h"

namespace qm::bodysieve {
namespace {

// The program's input as the web module writes it: the raw header lines
// (ALL_RAW), "\r\n", the entity.
std::string Request(const std::string& contentType, const std::string& entity) {
  // The first "\r\n" of the final pair ends the Content-Length line and the second is the empty
  // line at which SplitRequest cuts. contentType goes in as it stands, so a case can add
  // parameters or quotes freely.
  return "Host: example.org\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(entity.size()) + "\r\n\r\n" + entity;
}

// One part with its opening delimiter but no closing one, so calls can be joined with +. The last
// eol belongs to the delimiter that follows, not to the value. With the default eol the opening
// "--B\r\n" is 5 bytes, which is what substr(5) cuts off in the table below. The name is placed in
// quotes unescaped, so a quote in it would end it early.
std::string Field(const std::string& name, const std::string& value,
                  const std::string& eol = "\r\n") {
  return "--B" + eol + "Content-Disposition: form-data; name=\"" + name + "\"" + eol + eol + value +
         eol;
}

// The boundary must stay in step with the "--B" that Field writes.
constexpr const char* kType = "multipart/form-data; boundary=B";

// input and expected are std::string because a case may hold NUL bytes, which a plain C string
// could not carry.
struct SieveCase {
  const char* what;
  std::string input;
  std::string expected;
};

// Bodies as browsers and other clients send them (RFC 7578), then the
// malformed and hostile ones.
const std::vector<SieveCase>& SieveCases() {
  // Built on the first call and kept, so the returned reference stays valid. Two cases differ only
  // slightly. With "name=a\r\n\r\n--B--" the second line end belongs to the delimiter, leaving one
  // complete header line, so BodyStart returns the part's size and the value is empty. With
  // "name=a\r\n--B" the only line end goes to the delimiter, the header line counts as cut off and
  // the part is dropped. The control byte case passes the length 8 because the literal would
  // otherwise end at its NUL.
  static const std::vector<SieveCase> cases = {
      // Boundary sources
      {"two text fields, unquoted boundary",
       Request(kType, Field("a", "1") + Field("b", "two") + "--B--\r\n"), "a=1&b=two"},
      {"quoted boundary with blanks and punctuation",
       Request("multipart/form-data; boundary=\"x y:z'()+_,-./?\"",
               "--x y:z'()+_,-./?\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--x "
               "y:z'()+_,-./?--\r\n"),
       "a=1"},
      {"boundary parameter name in any case, other parameters around it",
       Request("multipart/form-data; charset=utf-8; BOUNDARY=B; x=y", Field("a", "1") + "--B--"),
       "a=1"},
      {"Content-Type header name in any case, folded onto a second line",
       "content-TYPE: multipart/form-data;\r\n boundary=B\r\n\r\n" + Field("a", "1") + "--B--",
       "a=1"},
      {"header lines with bare LF before the module's CRLF",
       "Host: h\nContent-Type: multipart/form-data; boundary=B\n\r\n" + Field("a", "1") + "--B--",
       "a=1"},
      {"no Content-Type", "Host: h\r\n\r\n" + Field("a", "1") + "--B--", ""},
      {"no boundary parameter", Request("multipart/form-data", Field("a", "1") + "--B--"), ""},
      {"empty boundary", Request("multipart/form-data; boundary=\"\"", "--\r\n\r\n--"), ""},
      {"no header lines at all", "\r\n" + Field("a", "1"), ""},
      {"empty input", "", ""},

      // Line ends, preamble, epilogue, padding
      {"LF line ends throughout",
       Request(kType, Field("a", "1", "\n") + Field("b", "2", "\n") + "--B--\n"), "a=1&b=2"},
      {"preamble and epilogue are ignored",
       Request(kType,
               "This is the preamble.\r\n--B\r\nContent-Disposition: form-data; "
               "name=\"a\"\r\n\r\n1\r\n--B--"
               "\r\nepilogue\r\n--B\r\nContent-Disposition: form-data; name=\"late\"\r\n\r\nx\r\n"),
       "a=1"},
      {"blanks after a delimiter",
       Request(kType, "--B \t\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--B--"), "a=1"},
      {"close delimiter only", Request(kType, "--B--\r\n"), ""},
      {"no delimiter at all", Request(kType, "just text"), ""},

      // Missing final boundary
      {"missing close delimiter: last part runs to the end, less its line end",
       Request(kType, Field("a", "1") + Field("b", "2")), "a=1&b=2"},
      {"missing close delimiter without final line end",
       Request(kType, Field("a", "1") + "--B\r\n"
                                        "Content-Disposition: form-data; name=b\r\n\r\ncut"),
       "a=1&b=cut"},
      {"cut off inside the part headers: that part is dropped",
       Request(kType, Field("a", "1") + "--B\r\nContent-Disposition: form-da"), "a=1"},
      {"delimiter at the very end without line end", Request(kType, Field("a", "1") + "--B"),
       "a=1"},

      // Empty parts and parts without a name
      {"empty value", Request(kType, Field("a", "") + Field("b", "2") + "--B--"), "a=&b=2"},
      {"empty file part (no file chosen)",
       Request(kType,
               "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n"
               "Content-Type: application/octet-stream\r\n\r\n\r\n--B--"),
       "f="},
      {"empty value without the line end before the delimiter",
       Request(kType, "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n--B--"), "a="},
      {"header block never ended: the part is dropped",
       Request(kType, "--B\r\nContent-Disposition: form-data; name=a\r\n--B\r\n" +
                          Field("b", "2").substr(5) + "--B--"),
       "b=2"},
      {"part without a name keeps its value under an empty name",
       Request(kType,
               "--B\r\nContent-Disposition: form-data\r\n\r\nv\r\n" + Field("b", "2") + "--B--"),
       "=v&b=2"},
      {"part without Content-Disposition",
       Request(kType, "--B\r\nContent-Type: text/plain\r\n\r\nv\r\n--B--"), "=v"},
      {"part without headers", Request(kType, "--B\r\n\r\nv\r\n--B--"), "=v"},
      {"empty part between delimiters is dropped",
       Request(kType, "--B\r\n--B\r\n" + Field("a", "1").substr(5) + "--B--"), "a=1"},

      // File parts
      {"file part gives its filename, not its content",
       Request(kType,
               "--B\r\nContent-Disposition: form-data; name=\"up\"; filename=\"r.txt\"\r\n"
               "Content-Type: text/plain\r\n\r\nsecret content\r\n" +
                   Field("x", "1") + "--B--"),
       "up=r.txt&x=1"},
      {"Windows path kept, backslashes literal",
       Request(kType,
               "--B\r\nContent-Disposition: form-data; name=\"up\"; "
               "filename=\"C:\\dir\\f.txt\"\r\n\r\nz\r\n--B--"),
       "up=C:\\dir\\f.txt"},
      {"escaped quote inside a filename",
       Request(kType,
               "--B\r\nContent-Disposition: form-data; name=\"up\"; "
               "filename=\"a\\\"b;c.txt\"\r\n\r\nz\r\n--B--"),
       "up=a\"b;c.txt"},
      {"filename* used when there is no plain filename",
       Request(kType,
               "--B\r\nContent-Disposition: form-data; name=up; "
               "filename*=UTF-8''%C3%A9t%C3%A9.txt\r\n\r\nz\r\n--B--"),
       "up=\xC3\xA9t\xC3\xA9.txt"},
      {"plain filename wins over filename*",
       Request(kType,
               "--B\r\nContent-Disposition: form-data; name=up; filename*=UTF-8''b.txt; "
               "filename=a.txt\r\n\r\nz\r\n"
               "--B--"),
       "up=a.txt"},
      {"header and parameter names in any case",
       Request(
           kType,
           "--B\r\ncontent-disposition: form-data; NAME=\"Up\"; FileName=\"f\"\r\n\r\nz\r\n--B--"),
       "Up=f"},
      {"quoted name holding a semicolon",
       Request(kType, "--B\r\nContent-Disposition: form-data; name=\"a;b\"\r\n\r\n1\r\n--B--"),
       "a;b=1"},

      // Hostile bytes
      {"separators and percent signs are escaped",
       Request(kType, Field("n&m=x", "100% & a=b+c") + "--B--"), "n%26m%3Dx=100%25 %26 a%3Db%2Bc"},
      {"control bytes, NUL and line ends inside a value",
       Request(kType, Field("a", std::string("x\0y\x01\t\r\nz", 8)) + "--B--"),
       "a=x%00y%01%09%0D%0Az"},
      {"8-bit bytes pass unchanged", Request(kType, Field("a", "\xff\xfe\x80") + "--B--"),
       "a=\xff\xfe\x80"},
      {"the boundary inside data is data",
       Request(kType, Field("a", "x--B\r\n--Bnot\r\n--B-\r\n --B") + "--B--"),
       "a=x--B%0D%0A--Bnot%0D%0A--B-%0D%0A --B"},
      {"a longer boundary that starts with this one is data",
       Request(kType, Field("a", "--BB") + "--B--"), "a=--BB"},
  };
  return cases;
}

TEST(Bodysieve, SievesBodies) {
  for (const SieveCase& c : SieveCases()) {
    // A failing case is reported by its what text and the loop goes on, so one run shows all the
    // failures.
    EXPECT_EQ(Sieve(c.input), c.expected) << c.what;
  }
}

TEST(Bodysieve, FindParameterCases) {
  struct Case {
    std::string value;
    std::string name;
    // Nothing and an empty text are different results: "form-data; name" has no "=" and gives
    // nothing, while "form-data; name=" gives an empty value.
    std::optional<std::string> expected;
  };
  // The key is compared whole, so "xname" does not match "name". A quoted value is read to its
  // closing quote before the next ";" is sought, which keeps "a; name=evil" one value. Keys
  // without "=", such as "flag" or the gaps in ";;;", are skipped, and only unquoted values are
  // trimmed.
  const Case cases[] = {
      {"form-data; name=\"a\"", "name", "a"},
      {"form-data; name=a ; filename=b", "filename", "b"},
      {"form-data; filename=\"x\"", "name", std::nullopt},
      {"form-data; xname=\"a\"; name=b", "name", "b"},
      {"form-data; name=\"a; name=evil\"", "name", "a; name=evil"},
      {"form-data; name=\"unterminated", "name", "unterminated"},
      {"form-data; flag; name=c", "name", "c"},
      {"form-data; name", "name", std::nullopt},
      {"form-data;;; name=  spaced  ", "name", "spaced"},
      {"form-data; name=", "name", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FindParameter(c.value, c.name), c.expected) << c.value;
}

// The text the module gets must come apart again in the mapping's
// NormalizeParameters: one value per item, each decoded back to its bytes.
TEST(Bodysieve, NormalizeParametersGivesTheValuesBack) {
  // Values whose bytes do not read as a further %XX escape come back
  // exactly, but for NUL, which the mapping turns into byte 1.
  std::mt19937 random(20261213);
  // The NUL is appended separately because the literal would stop at it. The set holds neither "-"
  // nor "B", so a random value can never form a delimiter and split its own part; keep it so when
  // adding characters.
  const std::string alphabet =
      std::string("abcXYZ019 %&=+;,:/\"'\\\r\n\t\x01\x1f\x7f\x80\xc3\xff") + '\0';
  std::string entity;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    std::string value;
    // At least one byte: the separator test below relies on expected being non-empty once the
    // first value is in.
    const int length = 1 + static_cast<int>(random() % 40);
    for (int k = 0; k < length; ++k) value.push_back(alphabet[random() % alphabet.size()]);
    // "%" followed by a hex digit would be decoded again by the mapping.
    for (size_t p = 0; p + 1 < value.size(); ++p) {
      // Sieve writes "%41" as "%2541", which the mapping turns into "%41" and then into "A".
      // Changing the digit after "%" prevents that. The cast is needed because isxdigit is
      // undefined for negative values, and the alphabet has 8-bit bytes.
      if (value[p] == '%' && std::isxdigit(static_cast<unsigned char>(value[p + 1])))
        value[p + 1] = 'x';
    }
    // The name carries the separators too, so an unescaped name would split or shift the items.
    // Names do not appear in expected, which holds the values alone.
    entity += Field("f&=+%" + std::to_string(i), value);
    if (!expected.empty()) expected += '&';
    for (char c : value) expected.push_back(c == '\0' ? '\x01' : c);
  }
  std::string text = Sieve(Request(kType, entity + "--B--"));
  // The count is checked as well as the text, because values may contain "&" themselves and the
  // joined text alone can't show where one item ends.
  EXPECT_EQ(NormalizeParameters(text, "&"), 200);
  EXPECT_EQ(text, expected);
}

TEST(Bodysieve, NormalizeParametersAppliesItsOwnRules) {
  struct Case {
    const char* what;
    std::string name;
    std::string value;
    std::string normalized;
  };
  // The second value leaves Sieve as "%2541%2Bb". The escaped plus comes back as a plus, while
  // "%41" is decoded once more into "A". In the third case the whole item goes, value included, so
  // nothing remains.
  const Case cases[] = {
      {"a percent sign alone comes back", "a", "100%", "100%"},
      {"escapes in the value are decoded again by the mapping", "a", "%41+b", "A+b"},
      {"session identifiers are dropped by name", "ASP.NET_SessionId", "secret", ""},
  };
  for (const Case& c : cases) {
    std::string text = Sieve(Request(kType, Field(c.name, c.value) + "--B--"));
    NormalizeParameters(text, "&");
    EXPECT_EQ(text, c.normalized) << c.what;
  }
}

TEST(Bodysieve, HugePart) {
  // 8 MiB is far more than one output piece of about 64 KiB, so the collected text is right only
  // if the pieces are joined in order without loss. The small fields on both sides show that the
  // neighbours of a huge part survive.
  const std::string big(8u << 20, 'v');
  const std::string out =
      Sieve(Request(kType, Field("a", "1") + Field("big", big) + Field("z", "2") + "--B--"));
  EXPECT_EQ(out, "a=1&big=" + big + "&z=2");
}

TEST(Bodysieve, TenThousandParts) {
  std::string entity;
  for (int i = 0; i < 10000; ++i) entity += Field("p" + std::to_string(i), std::to_string(i));
  std::vector<std::string> names;
  // The request needs a name of its own: SplitRequest returns views into it, and they must stay
  // valid while ParseMultipart runs.
  const std::string text = Request(kType, entity + "--B--");
  ParseMultipart(SplitRequest(text).entity, "B",
                 [&](const FormPart& p) { names.push_back(p.name); });
  // Stops the test on a wrong count, since front() and back() on an empty vector are undefined.
  ASSERT_EQ(names.size(), 10000u);
  EXPECT_EQ(names.front(), "p0");
  EXPECT_EQ(names.back(), "p9999");
}

// Output is bounded by three bytes per entity byte, whatever the entity.
TEST(Bodysieve, OutputBoundedByTheEntity) {
  const std::string controls(4096, '\x01');
  const std::string entity = Field(controls, controls) + "--B--";
  const std::string out = Sieve(Request(kType, entity));
  // Name and value are 4096 bytes each and triple in size: 2 * 3 * 4096 = 24576, plus one "="
  // makes 24577. The entity is only 55 bytes longer than the two together, so its limit of 24741
  // is nearly reached.
  EXPECT_EQ(out.size(), 2 * 3 * controls.size() + 1);
  EXPECT_LE(out.size(), 3 * entity.size());
}

// Inputs built to make a careless parser rescan: a long boundary, many
// near-delimiters, many empty lines, many parameters. Each must finish in
// one pass (the test's time limit catches a quadratic one).
TEST(Bodysieve, AdversarialShapesFinish) {
  const std::string boundary(4000, 'b');
  std::string nearMisses;
  // A near miss agrees with the delimiter up to its last byte, the "X", so the comparison runs the
  // full 4000 bytes before it fails.
  for (int i = 0; i < 1000; ++i)
    nearMisses += "\r\n--" + boundary.substr(0, boundary.size() - 1) + "X";
  const std::string longBoundary =
      Request("multipart/form-data; boundary=" + boundary,
              "--" + boundary + "\r\nContent-Disposition: form-data; name=a\r\n\r\n" + nearMisses +
                  "\r\n--" + boundary + "--");
  // 2 bytes for "a=", then the value. Each of its 1000 near misses holds one CR and one LF, and
  // both grow from one byte to three, adding 2 * 2 * 1000.
  EXPECT_EQ(Sieve(longBoundary).size(), 2 + nearMisses.size() + 2 * 2 * 1000);

  std::string params = "--B\r\nContent-Disposition: form-data";
  // The name comes last, so FindParameter must walk past 200000 others to reach it. The searches
  // for "filename" and "filename*" then go through the whole list and find nothing.
  for (int i = 0; i < 200000; ++i) params += "; x=1";
  params += "; name=last\r\n\r\nv\r\n--B--";
  EXPECT_EQ(Sieve(Request(kType, params)), "last=v");

  // Each of these line ends could start a delimiter, so DelimiterFinder tries them one by one and
  // gives up at the following byte.
  const size_t lines = 4u << 20;
  const std::string out = Sieve(Request(kType, "--B\r\n" + std::string(lines, '\n')));
  // The first line end closes the (empty) header block, the last one would
  // belong to the missing delimiter.
  EXPECT_EQ(out.size(), 1 + 3 * (lines - 2));
  // The part has no Content-Disposition, so its name is empty and the text begins with "=".
  EXPECT_EQ(out.substr(0, 4), "=%0A");
}

}  // namespace
}  // namespace qm::bodysieve
