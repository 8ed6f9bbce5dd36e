// One console document and the snap-in it opens: finding the snap-in by its
// class id (it must be registered as a stand-alone snap-in under
// HKEY_LOCAL_MACHINE "Software\Microsoft\MMC\Snapins\{CLSID}" and as an
// in-process class), creating it, Initialize, Load or InitNew, and saving
// the snap-in's stream back into the document. The console model drives the
// snap-in once it is open.
//
// Also the installer's step: running a snap-in library's registration entry
// points (DllRegisterServer, DllUnregisterServer).
#pragma once

#include <string>

#include "platform/mmc/console_file.h"
#include "platform/mmc/host/console_model.h"
#include "platform/mmc/host/export.h"
#include "platform/mmc/mmc.h"

namespace qm::mmc {

// The snap-in as its about object describes it.
struct SnapinAbout {
  std::string name;  // the registration's "NameString"
  std::string description;
  std::string provider;
  std::string version;
  const Bitmap* icon = nullptr;  // owned by the snap-in's module
};

class QM_MMC_HOST_API ConsoleSession {
 public:
  explicit ConsoleSession(ConsoleModel& model) : m_model(model) {}
  ~ConsoleSession();

  // Opens an existing document. On failure *message says why.
  HRESULT Open(const std::string& path, std::string* message);
  // Makes a new document for a registered stand-alone snap-in (saved to
  // path on Save).
  HRESULT New(const CLSID& snapin, const std::string& path, std::string* message);
  // Saves the snap-in's stream into the document.
  HRESULT Save(std::string* message);
  // Whether the snap-in has unsaved changes (IPersistStreamInit::IsDirty).
  bool IsDirty();
  void Close();

  const std::string& path() const { return m_path; }
  const CLSID& snapin() const { return m_clsid; }

  // What the snap-in's about object says of it (the class registered as
  // "About" beside the snap-in, ISnapinAbout); false when it has none.
  bool About(SnapinAbout* about) const;
  // The snap-in's help file (ISnapinHelp::GetHelpTopic); empty when it names
  // none.
  std::string HelpFile() const;

 private:
  HRESULT Start(const CLSID& snapin, const std::string* stream, std::string* message);
  ConsoleModel& m_model;
  CComPtr<IComponentData> m_componentData;
  std::string m_path;
  CLSID m_clsid{};
};

// The snap-in's registration under HKEY_LOCAL_MACHINE: present with its
// "StandAlone" key. S_OK, or REGDB_E_CLASSNOTREG with *message.
QM_MMC_HOST_API HRESULT CheckStandAloneSnapin(const CLSID& snapin, std::string* message);

// Loads the library at path (the named file itself) and runs its
// DllRegisterServer (or DllUnregisterServer). Its result, or an error with
// *message when the library or the entry point is missing.
QM_MMC_HOST_API HRESULT RunRegistration(const std::string& path, bool unregister,
                                        std::string* message);

}  // namespace qm::mmc
