/*
 * Answers the COM method Dispatch with a fixed message, and builds the registry script that
 * describes the class. The script starts from what ClassScript makes of the class's ids and the
 * program path; the library's own keys are then added to its CLSID and AppID branches, and the
 * TypeLib and Interface branches follow.
 */
#include "tray/core/CCommunication.h"

#include <utility>

// The argument is ignored, and without a box function the call still succeeds.
HRESULT CCommunication::Dispatch(BSTR /*inStr*/) {
  if (m_box) m_box("Com method called");
  return S_OK;
}

qm::com::RegistrationScript CommunicationRegistrationScript(const std::string& programPath) {
  const std::string clsid = qm::GuidToString(CLSID_Communication);
  const std::string libid = qm::GuidToString(LIBID_rmappLib);
  const std::string iid = qm::GuidToString(IID_ICommunication);
  qm::com::ClassScriptInfo info;
  info.clsid = CLSID_Communication;
  info.progId = kCommunicationProgId;
  info.versionIndependentProgId = kCommunicationProgId;
  info.description = kCommunicationDescription;
  info.localServer32 = programPath;
  // The type library's GUID serves as the AppID too, so libid must stay the same in all the
  // entries below.
  info.appId = libid;
  qm::com::RegistrationScript script = qm::com::ClassScript(info);
  for (qm::com::ScriptKey& top : script.keys) {
    if (top.name == "CLSID") {
      for (qm::com::ScriptKey& cls : top.keys) {
        cls.keys.push_back({"Programmable", {}, {}, false});
        cls.keys.push_back({"TypeLib", {{"", libid}}, {}, false});
      }
    } else if (top.name == "AppID") {
      // The AppID is named after the program and carries no launch or
      // access permission values: nobody may start the tray through it.
      for (qm::com::ScriptKey& app : top.keys) app.values = {{"", std::string("rmapp")}};
      // Added after the loop, which would otherwise replace this key's AppID value with the plain
      // name.
      top.keys.push_back({"rmapp.EXE", {{"AppID", libid}}, {}, false});
    }
  }
  script.keys.push_back(
      {"TypeLib", {}, {{libid, {}, {{"1.0", {{"", std::string("rmapp 1.0 Type Library")}}, {}, false}}, false}}, true});
  // The proxy class is Automation's own, which marshals from the type library; the Version here
  // must match the "1.0" key above.
  script.keys.push_back({"Interface",
                         {},
                         {{iid,
                           {{"", std::string("ICommunication")}},
                           {{"ProxyStubClsid32", {{"", std::string("{00020424-0000-0000-C000-000000000046}")}}, {}, false},
                            {"TypeLib", {{"", libid}, {"Version", std::string("1.0")}}, {}, false}},
                           false}},
                         true});
  return script;
}
