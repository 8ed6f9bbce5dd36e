// The built-in rules document that tools, benchmarks and tests start from.
#include "Common/rules/builtin_rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/text.h"
#include "platform/com/com_error.h"
#include "platform/xml/dom.h"

namespace {

// The built-in text is UTF-16 while the parser is given UTF-8. A failed load is reported with the
// parser's reason, and the test then goes on with the document as it is.
qm::xml::Document Load(const std::u16string& text) {
  qm::xml::Document d;
  EXPECT_TRUE(d.loadXML(qm::Utf16ToUtf8(text))) << d.parseError().reason;
  return d;
}

// The rule sets of a document: everything but its address sets.
std::string RuleSets(qm::xml::Document& d) {
  // The parts are joined in a fixed order, so two documents compare equal only if all three
  // sections serialize alike.
  std::string out;
  for (const char* part : {"Events", "AllowEvents", "Classifiers"}) {
    out += d.selectSingleNode(std::string("/FSMappingRules/") + part).xml();
  }
  return out;
}

TEST(BuiltinRules, RuleSetsAreTheInstalledOnes) {
  std::ifstream f(std::string(QM_RULES_TESTDATA) + "/default_rules.xml", std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  qm::xml::Document golden;
  // Stops the test if the reference file is missing or unreadable, as there would be nothing to
  // compare with.
  ASSERT_TRUE(golden.loadXML(s.str()));
  qm::xml::Document built = Load(builtin_rules::Document());
  EXPECT_EQ(RuleSets(built), RuleSets(golden));
}

TEST(BuiltinRules, AddressSetsAreTheCallers) {
  qm::xml::Document standard = Load(builtin_rules::Document());
  EXPECT_EQ(
      standard.selectNodes("//ExcludeSet[@id=\"internal\"]/Range[Start=\"10.0.0.0\"]").length(), 1);
  EXPECT_EQ(standard.selectNodes("//ExcludeSet[@id=\"blocked\"]").length(), 1);

  // The caller's sets replace the standard ones completely: no default range and no blocked set
  // remain.
  qm::xml::Document empty =
      Load(builtin_rules::Document("<ExcludeSet id=\"internal\" name=\"Internal\"/>"));
  EXPECT_EQ(empty.selectNodes("//ExcludeSet[@id=\"internal\"]/Range").length(), 0);
  EXPECT_EQ(empty.selectNodes("//ExcludeSet[@id=\"blocked\"]").length(), 0);
}

TEST(BuiltinRules, UnusableAddressSetsRaise) {
  // The fragment's tag is never closed, so the call raises instead of returning a broken document.
  EXPECT_THROW(builtin_rules::Document("<ExcludeSet id=\"internal\""), _com_error);
}

}  // namespace
