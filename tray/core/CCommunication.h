// rmapp.Communication: the tray program's COM class, registered with the
// class registry as a local server (the tray program itself) with its type
// library and interface entries, and an AppID that grants no launch rights.
// The tray never registers a class object while it runs, so no client can
// obtain the class; the entries only say that it exists.
#pragma once

#include <functional>
#include <string>

#include "platform/base/guid.h"
#include "platform/com/dispatch.h"
#include "platform/com/rpc/class_registry.h"

// {B74934F7-E321-4114-BD03-0B56ED85547C}
inline constexpr CLSID CLSID_Communication = {
    0xB74934F7, 0xE321, 0x4114, {0xBD, 0x03, 0x0B, 0x56, 0xED, 0x85, 0x54, 0x7C}};
// {9152E0A0-A85D-478B-B962-32A27336137D}, "rmapp 1.0 Type Library", rmappLib
inline constexpr GUID LIBID_rmappLib = {
    0x9152E0A0, 0xA85D, 0x478B, {0xB9, 0x62, 0x32, 0xA2, 0x73, 0x36, 0x13, 0x7D}};
// {FCEE259C-F4CE-4D20-8508-4A7F74C06E08}
inline constexpr IID IID_ICommunication = {
    0xFCEE259C, 0xF4CE, 0x4D20, {0x85, 0x08, 0x4A, 0x7F, 0x74, 0xC0, 0x6E, 0x08}};

inline constexpr const char* kCommunicationProgId = "rmapp.Communication";
inline constexpr const char* kCommunicationDescription = "Communication Class";

struct ICommunication : IDispatch {
  static constexpr const IID& iid = IID_ICommunication;
  virtual HRESULT Dispatch(BSTR inStr) = 0;
};

inline constexpr qm::DispatchContract kICommunicationContract[] = {
    {"Dispatch", 1, qm::DispatchKind::Method, "B", false, qm::Role::Member},
};

class CCommunication final : public qm::DispatchObject<CCommunication, ICommunication> {
 public:
  // Shows a text in a message box (no owner, default caption, OK).
  using MessageBoxFn = std::function<void(const std::string& text)>;
  explicit CCommunication(MessageBoxFn box) : m_box(std::move(box)) {}

  // Shows "Com method called"; S_OK.
  HRESULT Dispatch(BSTR inStr) override;

  static constexpr auto kDispatchTable =
      qm::BindContract<CCommunication>(kICommunicationContract, QM_DISPATCH_METHOD(CCommunication, Dispatch));

 private:
  MessageBoxFn m_box;
};

// The class's registry entries, with programPath as its local server.
qm::com::RegistrationScript CommunicationRegistrationScript(const std::string& programPath);
