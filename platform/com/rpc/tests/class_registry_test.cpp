/*
 * Checks that a class description becomes registry entries, that lookups between CLSID and ProgID
 * find them, and that unregistering takes them away again. TestClass describes the class,
 * ClassScript turns it into a script, and RegisterScript and UnregisterScript apply that script
 * with a map of replacements. Results are checked through the lookup functions and by reading
 * HKEY_CLASSES_ROOT directly with KeyExists, Text and Keys. Other tests use malformed names,
 * faulty scripts and a read-only registry, where the output or the registry must stay as it was.
 */
#include "platform/com/rpc/class_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/registry/registry.h"

namespace {

using namespace qm::com;

// {6E1B2C3D-0A4F-4B7C-9D21-5F0E8A7B3C11}
constexpr CLSID kClsid = {0x6E1B2C3D, 0x0A4F, 0x4B7C, {0x9D, 0x21, 0x5F, 0x0E, 0x8A, 0x7B, 0x3C, 0x11}};
// Differs from kClsid in the last byte, 12 against 11, so a mix-up of the two ids shows.
constexpr char kAppId[] = "{6E1B2C3D-0A4F-4B7C-9D21-5F0E8A7B3C12}";

// A key that cannot be opened for any reason counts as absent.
bool KeyExists(const std::string& path) {
  qm::registry::RegKey k;
  return k.Open(HKEY_CLASSES_ROOT, path, KEY_READ) == ERROR_SUCCESS;
}

std::string Text(const std::string& path, const std::string& value = "") {
  qm::registry::RegKey k;
  // Stays in place when the key cannot be opened, so a failed comparison prints something
  // readable.
  std::string text = "<missing>";
  if (k.Open(HKEY_CLASSES_ROOT, path, KEY_READ) == ERROR_SUCCESS) k.QueryString(value, &text);
  return text;
}

// Every key under path, as "a\b\c" lines, to compare whole trees.
void Keys(HKEY parent, const std::string& path, std::vector<std::string>* out) {
  // Goes depth first and lists a key before its subkeys. The starting key is in the list too, so
  // it counts towards the size.
  qm::registry::RegKey k;
  if (k.Open(parent, path, KEY_READ) != ERROR_SUCCESS) return;
  out->push_back(path);
  for (DWORD i = 0;; ++i) {
    char name[256];
    // In and out parameter: the call replaces the buffer size with the name's length, so it is set
    // afresh in each round.
    DWORD chars = sizeof name;
    if (RegEnumKeyEx(k.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    // The path grows from the same root handle, which is why the recursion passes parent on and
    // not the key just opened.
    Keys(parent, path + "\\" + std::string(name, chars), out);
  }
}

ClassScriptInfo TestClass() {
  ClassScriptInfo info;
  info.clsid = kClsid;
  info.progId = "QmTest.Thing.1";
  info.versionIndependentProgId = "QmTest.Thing";
  // In script text a doubled percent sign stands for one, so the registry is expected to hold
  // "Thing Class (100%)".
  info.description = "Thing Class (100%%)";
  info.inprocServer32 = "%MODULE%";
  info.localServer32 = "/usr/lib/quillmarch/thing";
  info.appId = kAppId;
  return info;
}

TEST(ClassRegistry, RegistersLooksUpAndUnregistersAClassWhole) {
  const std::string clsidText = qm::GuidToString(kClsid);
  const RegistrationScript script = ClassScript(TestClass());
  const ScriptReplacements map = {{"%MODULE%", "/opt/thing.so"}};
  // A neighbour under the shared keys must survive the round trip.
  { qm::registry::RegKey k;
    ASSERT_EQ(k.Create(HKEY_CLASSES_ROOT, "CLSID\\{00000000-0000-0000-0000-0000000000AA}", KEY_WRITE),
              ERROR_SUCCESS); }

  ASSERT_EQ(RegisterScript(script, map), S_OK);
  // A second registration changes nothing: each key is written once.
  std::vector<std::string> first, second;
  Keys(HKEY_CLASSES_ROOT, "CLSID\\" + clsidText, &first);
  ASSERT_EQ(RegisterScript(script, map), S_OK);
  Keys(HKEY_CLASSES_ROOT, "CLSID\\" + clsidText, &second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.size(), 5u);  // the class, ProgID, VersionIndependentProgID, two servers

  CLSID found{};
  EXPECT_EQ(CLSIDFromProgID(u"QmTest.Thing.1", &found), S_OK);
  EXPECT_EQ(found, kClsid);
  // Cleared so that the result of the lookup before cannot satisfy the next comparison.
  found = {};
  EXPECT_EQ(CLSIDFromProgID(u"qmtest.thing", &found), S_OK);  // names ignore case
  EXPECT_EQ(found, kClsid);
  std::string progId;
  EXPECT_EQ(ProgIDFromCLSID(kClsid, &progId), S_OK);
  EXPECT_EQ(progId, "QmTest.Thing.1");
  EXPECT_EQ(Text("QmTest.Thing\\CurVer"), "QmTest.Thing.1");
  EXPECT_EQ(Text("CLSID\\" + clsidText), "Thing Class (100%)");

  ClassRegistration reg;
  ASSERT_EQ(LookupClass(kClsid, &reg), S_OK);
  EXPECT_EQ(reg.progId, "QmTest.Thing.1");
  EXPECT_EQ(reg.inprocServer32, "/opt/thing.so");
  EXPECT_EQ(reg.localServer32, "/usr/lib/quillmarch/thing");
  EXPECT_EQ(reg.appId, kAppId);
  // TestClass names no threading model; ClassScript supplies this value.
  EXPECT_EQ(Text("CLSID\\" + clsidText + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_TRUE(KeyExists(std::string("AppID\\") + kAppId));

  // A key added under the class later goes with it.
  { qm::registry::RegKey k;
    // Creates Extra and Deeper, neither of which the script names, so removal has to take the
    // whole subtree and not just the keys it lists.
    ASSERT_EQ(k.Create(HKEY_CLASSES_ROOT, "CLSID\\" + clsidText + "\\Extra\\Deeper", KEY_WRITE),
              ERROR_SUCCESS); }
  ASSERT_EQ(UnregisterScript(script, map), S_OK);
  EXPECT_FALSE(KeyExists("CLSID\\" + clsidText));
  EXPECT_FALSE(KeyExists("QmTest.Thing.1"));
  EXPECT_FALSE(KeyExists("QmTest.Thing"));
  EXPECT_FALSE(KeyExists(std::string("AppID\\") + kAppId));
  // The script's keys lie under these two, yet unregistering must leave them, since other classes
  // share them.
  EXPECT_TRUE(KeyExists("CLSID"));
  EXPECT_TRUE(KeyExists("AppID"));
  EXPECT_TRUE(KeyExists("CLSID\\{00000000-0000-0000-0000-0000000000AA}"));
  // Removing what is gone is not an error.
  EXPECT_EQ(UnregisterScript(script, map), S_OK);
  EXPECT_EQ(CLSIDFromProgID(u"QmTest.Thing.1", &found), CO_E_CLASSSTRING);
  EXPECT_EQ(ProgIDFromCLSID(kClsid, &progId), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(LookupClass(kClsid, &reg), REGDB_E_CLASSNOTREG);
}

TEST(ClassRegistry, UnknownOrMalformedProgIdsAreClassStrings) {
  { qm::registry::RegKey k;
    ASSERT_EQ(k.Create(HKEY_CLASSES_ROOT, "QmTest.Broken\\CLSID", KEY_WRITE), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString("", "not a guid"), ERROR_SUCCESS); }
  // Starts with a known value, so that a write on the failing path would be noticed.
  CLSID out = kClsid;
  // Covers a name with no key, an empty one, one whose CLSID text does not parse, and two with a
  // backslash, which must not be followed as paths to other keys.
  for (const char16_t* name : {u"QmTest.Nothing", u"", u"QmTest.Broken", u"CLSID\\x",
                               u"..\\QmTest.Broken"}) {
    SCOPED_TRACE(qm::Utf16ToUtf8(name));
    EXPECT_EQ(CLSIDFromProgID(name, &out), CO_E_CLASSSTRING);
    EXPECT_EQ(out, kClsid);  // untouched
  }
  // Null pointers are told apart from unknown names by their error code.
  EXPECT_EQ(CLSIDFromProgID(nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(CLSIDFromProgID(u"x", nullptr), E_INVALIDARG);
}

TEST(ClassRegistry, FaultyScriptsWriteNothing) {
  struct Case {
    const char* what;
    RegistrationScript script;
  } cases[] = {
      {"unknown replacement", {HKEY_CLASSES_ROOT, {{"QmTest.A", {{"", "%NOPE%"}}, {}, false}}}},
      {"unclosed replacement", {HKEY_CLASSES_ROOT, {{"QmTest.A", {{"", "50%"}}, {}, false}}}},
      {"key named twice",
       {HKEY_CLASSES_ROOT, {{"QmTest.A", {}, {}, false}, {"qmtest.a", {}, {}, false}}}},
      {"empty name", {HKEY_CLASSES_ROOT, {{"QmTest.A", {}, {{"", {}, {}, false}}, false}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No replacements are passed, so %NOPE% has nothing to stand for. In the last two cases the
    // first key is valid by itself; its absence afterwards shows that the whole script is checked
    // before anything is written.
    EXPECT_EQ(RegisterScript(c.script), E_INVALIDARG);
    EXPECT_FALSE(KeyExists("QmTest.A"));
  }
}

TEST(ClassRegistry, AReaderWithoutWriteRightsIsDenied) {
  ::setenv("QUILLMARCH_REGISTRY_READONLY", "1", 1);
  // The result is kept and checked after the setting is removed, so the key is then looked up in
  // normal mode.
  const HRESULT hr = RegisterScript(ClassScript(TestClass()), {{"%MODULE%", "/x.so"}});
  ::unsetenv("QUILLMARCH_REGISTRY_READONLY");
  EXPECT_EQ(hr, E_ACCESSDENIED);
  EXPECT_FALSE(KeyExists("QmTest.Thing.1"));
}

}  // namespace
