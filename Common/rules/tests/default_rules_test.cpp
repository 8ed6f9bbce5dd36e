// The built-in rule set against the checked-in golden document.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Common/rules/CMappingModel.h"
#include "Common/rules/tests/text_holder.h"

namespace {

using Node = qm::xml::Node;

// Seed: containers with stale content, address sets and preferences that the
// rebuild must leave alone.
const char* kSeed =
    "<FSMappingRules>"
    "<Events><Event rawname=\"Old\" dim=\"3\" map=\"Hash\"/></Events>"
    "<AllowEvents><Event rawname=\"Old\" dim=\"3\" map=\"Hash\"/></AllowEvents>"
    "<Classifiers><Classifier name=\"AllowRaw\" dim=\"3\"/><Classifier name=\"Raw\" dim=\"3\"/>"
    "</Classifiers>"
    "<ExcludeSets>"
    "<ExcludeSet id=\"internal\" name=\"Internal\" description=\"Internal addresses\">"
    "<Range><Start>10.0.0.0</Start><End>10.255.255.255</End></Range></ExcludeSet>"
    "<ExcludeSet id=\"blocked\" name=\"Blocked\"/>"
    "<ExcludeSet id=\"prevblocked\" name=\"Previously Blocked\" "
    "description=\"Previously IP Blocked Addresses\"/>"
    "</ExcludeSets>"
    "<Preferences><UseHeuristicsFirst>1</UseHeuristicsFirst></Preferences>"
    "</FSMappingRules>";

std::string Golden() {
  std::ifstream f(std::string(QM_RULES_TESTDATA) + "/default_rules.xml", std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  qm::xml::Document d;
  EXPECT_TRUE(d.loadXML(s.str())) << d.parseError().reason;
  return d.xml();  // the golden file is indented; whitespace-only text is not content
}

TEST(DefaultRules, RebuiltDocumentEqualsGolden) {
  Holder h(kSeed);
  CMappingModel m(&h.text);
  ASSERT_EQ(m.RestoreDefaultSettings(), S_OK);
  const std::string golden = Golden();
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(m.Document().xml(), golden);
  // The saved text carries every signature through a reload unchanged.
  qm::xml::Document reloaded;
  ASSERT_TRUE(reloaded.loadXML(h.saved_text()));
  EXPECT_EQ(reloaded.xml(), golden);
  // Rebuilding again gives the same document.
  ASSERT_EQ(m.RestoreDefaultSettings(), S_OK);
  EXPECT_EQ(m.Document().xml(), golden);
}

TEST(DefaultRules, ShapeOfTheBuiltInModel) {
  Holder h(kSeed);
  CMappingModel m(&h.text);
  ASSERT_EQ(m.RestoreDefaultSettings(), S_OK);
  auto& d = m.Document();
  for (const char* model : {"Events", "AllowEvents"}) {
    std::string base = std::string("/FSMappingRules/") + model;
    EXPECT_EQ(d.selectNodes(base + "/Event").length(), 15) << model;
    int dim = 0;
    auto events = d.selectNodes(base + "/Event");
    while (Node e = events.nextNode()) dim += std::stoi(*e.getAttribute("dim"));
    EXPECT_EQ(dim, 41) << model;
  }
  EXPECT_EQ(d.selectNodes("/FSMappingRules/Events/Event[@rawname=\"Operation\"]/*").length(), 27);
  EXPECT_EQ(
      d.selectNodes("/FSMappingRules/Events/Event[@rawname=\"Operation\"]/Allow[@weight=\"1\"]")
          .length(),
      6);
  EXPECT_EQ(d.selectNodes("/FSMappingRules/Events/Event[@rawname=\"Target\"]/*").length(), 29);
  const std::string params = "/FSMappingRules/Events/Event[@rawname=\"Parameters\"]/Token";
  EXPECT_EQ(d.selectNodes(params).length(), 104);
  EXPECT_EQ(d.selectNodes(params + "[@weight=\"65535\"]").length(), 26);
  EXPECT_EQ(d.selectNodes(params + "[.=\"xp_loginconfig\"]").length(), 2);
  EXPECT_EQ(d.selectNodes(params + "[.=\"declare\"]").length(), 2);
  EXPECT_EQ(d.selectNodes("//Classifier[@name=\"Raw\"]/Element").length(), 4);
  EXPECT_EQ(d.selectNodes("//Classifier[@name=\"AllowRaw\"]/Element").length(), 1);
  EXPECT_EQ(d.selectNodes("//Classifier").length(), 2);
}

TEST(DefaultRules, MissingContainers) {
  {
    // No Events: the result is E_POINTER and nothing changes.
    Holder h(
        "<FSMappingRules><AllowEvents/><Classifiers/><ExcludeSets><ExcludeSet "
        "id=\"prevblocked\"/></ExcludeSets></FSMappingRules>");
    CMappingModel m(&h.text);
    std::string before = h.saved_text();
    std::string xml = m.Document().xml();
    EXPECT_EQ(m.RestoreDefaultSettings(), E_POINTER);
    EXPECT_EQ(m.Document().xml(), xml);
    EXPECT_EQ(h.saved_text(), before);
  }
  {
    // No AllowEvents after construction is impossible (the upgrade adds it);
    // without Classifiers the main model is rebuilt in memory and the COM
    // error leaves it unsaved.
    Holder h(
        "<FSMappingRules><Events/><AllowEvents/><ExcludeSets><ExcludeSet "
        "id=\"prevblocked\"/></ExcludeSets></FSMappingRules>");
    CMappingModel m(&h.text);
    std::string before = h.saved_text();
    try {
      m.RestoreDefaultSettings();
      ADD_FAILURE();
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), E_POINTER);
    }
    EXPECT_EQ(m.GetEventNodes(false).length(), 15);
    EXPECT_EQ(h.saved_text(), before);
  }
}

TEST(DefaultRules, AllowClassifierIsNeverDoubled) {
  Holder h(
      "<FSMappingRules><Events/><AllowEvents/><Classifiers><Classifier name=\"AllowRaw\" "
      "dim=\"41\"><Element id=\"9\" index=\"1\">5</Element></Classifier></Classifiers>"
      "<ExcludeSets><ExcludeSet id=\"prevblocked\"/></ExcludeSets></FSMappingRules>");
  CMappingModel m(&h.text);
  m.RestoreClassifiers(true);
  EXPECT_EQ(m.Document().selectNodes("//Classifier").length(), 1);
  EXPECT_EQ(m.Document().selectSingleNode("//Classifier").xml(),
            "<Classifier name=\"AllowRaw\" dim=\"41\"><Element id=\"9\" index=\"1\">5</Element>"
            "</Classifier>");

  // An older document without AllowEvents gets the allow classifier once.
  Holder older(
      "<FSMappingRules><Events/><Classifiers><Classifier name=\"Raw\" dim=\"41\"/></Classifiers>"
      "<ExcludeSets><ExcludeSet id=\"prevblocked\"/></ExcludeSets></FSMappingRules>");
  CMappingModel up(&older.text);
  EXPECT_EQ(up.Document().selectSingleNode("/FSMappingRules/Classifiers").xml(),
            "<Classifiers><Classifier name=\"Raw\" dim=\"41\"/><Classifier name=\"AllowRaw\" "
            "dim=\"41\"><Element id=\"1\" index=\"37\" ExcludeSet=\"internal\">65535</Element>"
            "</Classifier></Classifiers>");
  EXPECT_EQ(up.GetEventNodes(true).length(), 15);
}

}  // namespace
