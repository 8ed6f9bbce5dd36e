/*
 * Checks the tray's COM class from both sides: what its registration script writes to the registry
 * and takes away again, and what a late-bound Dispatch call does. The first test works on
 * HKEY_CLASSES_ROOT, so it ends by unregistering the same script it registered.
 */
#include "tray/core/CCommunication.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/admin/admin_activation.h"
#include "platform/registry/registry.h"

namespace {

// Reads a key's unnamed value. The two marker strings tell a key that cannot be opened from one
// without a readable value, and the check after unregistering relies on "<missing>".
std::string DefaultValue(const std::string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "<missing>";
  char buf[256] = {};
  DWORD size = sizeof buf;
  DWORD type = 0;
  const LONG rc = RegQueryValueEx(h, "", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(h);
  return rc == ERROR_SUCCESS ? std::string(buf) : "<no value>";
}

TEST(CCommunication, RegistrationNamesTheTrayAsLocalServerWithoutLaunchRights) {
  ASSERT_EQ(qm::com::RegisterScript(CommunicationRegistrationScript("/opt/qm/rmapp")), S_OK);
  CLSID clsid{};
  ASSERT_EQ(qm::com::ClsidFromProgId("rmapp.Communication", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_Communication);
  qm::com::ClassRegistration reg;
  ASSERT_EQ(qm::com::LookupClass(CLSID_Communication, &reg), S_OK);
  EXPECT_EQ(reg.progId, "rmapp.Communication");
  EXPECT_EQ(reg.localServer32, "/opt/qm/rmapp");
  EXPECT_EQ(reg.appId, "{9152E0A0-A85D-478B-B962-32A27336137D}");
  EXPECT_EQ(DefaultValue("rmapp.Communication"), "Communication Class");
  EXPECT_EQ(DefaultValue("CLSID\\{B74934F7-E321-4114-BD03-0B56ED85547C}\\TypeLib"),
            "{9152E0A0-A85D-478B-B962-32A27336137D}");
  EXPECT_EQ(DefaultValue("AppID\\{9152E0A0-A85D-478B-B962-32A27336137D}"), "rmapp");
  EXPECT_EQ(DefaultValue("TypeLib\\{9152E0A0-A85D-478B-B962-32A27336137D}\\1.0"), "rmapp 1.0 Type Library");
  EXPECT_EQ(DefaultValue("Interface\\{FCEE259C-F4CE-4D20-8508-4A7F74C06E08}"), "ICommunication");
  HKEY app = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "AppID\\{9152E0A0-A85D-478B-B962-32A27336137D}", 0, KEY_READ, &app),
            ERROR_SUCCESS);
  DWORD type = 0;
  DWORD size = 0;
  // With no buffer the query asks just whether the value exists; not found means the script sets
  // no launch permission of its own for the AppID.
  EXPECT_EQ(RegQueryValueEx(app, "LaunchPermission", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(app);

  ASSERT_EQ(qm::com::UnregisterScript(CommunicationRegistrationScript("/opt/qm/rmapp")), S_OK);
  EXPECT_NE(qm::com::LookupClass(CLSID_Communication, &reg), S_OK);
  EXPECT_EQ(DefaultValue("Interface\\{FCEE259C-F4CE-4D20-8508-4A7F74C06E08}"), "<missing>");
}

TEST(CCommunication, DispatchByNameShowsItsBox) {
  std::vector<std::string> boxes;
  // The lambda holds boxes by reference, so boxes is declared before the object and outlives it.
  CComPtr<CCommunication> object = qm::MakeComObject<CCommunication>([&](const std::string& t) { boxes.push_back(t); });
  EXPECT_EQ(admin_link::InvokeByName(object, "Dispatch", {_variant_t("hello")}, nullptr), S_OK);
  // The box shows a fixed text; the "hello" passed in does not appear in it.
  EXPECT_EQ(boxes, (std::vector<std::string>{"Com method called"}));
  EXPECT_EQ(admin_link::InvokeByName(object, "Dispatch", {}, nullptr), DISP_E_BADPARAMCOUNT);
}

}  // namespace
