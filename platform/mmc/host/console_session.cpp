/*
 * Runs one snap-in as a session: finds its registration, creates its component data, attaches that
 * to the console model and loads or initialises its document. Open and New both go through Start,
 * which closes any earlier session first; Save writes the class and the snap-in's bytes back to
 * the path they remembered. Failures come back as an HRESULT, with a text for the user where the
 * caller wants one. RunRegistration stands apart and calls a library's registration entry point
 * without a session.
 */
#include "platform/mmc/host/console_session.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/base/trusted_files.h"
#include "platform/com/rpc/activation.h"
#include "platform/mmc/stream.h"
#include "platform/registry/registry.h"

namespace qm::mmc {
namespace {

// A null message means the caller wants only the HRESULT.
void SetMessage(std::string* message, std::string text) {
  if (message) *message = std::move(text);
}

// The cast to unsigned makes a negative HRESULT print as eight digits: E_FAIL gives 0x80004005.
// That is ten characters and the terminator, 11 of the 16 bytes.
std::string HrText(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

}  // namespace

// Only the presence of the StandAlone key counts; no value in it is read. Whatever keeps the key
// from opening gives the same REGDB_E_CLASSNOTREG.
HRESULT CheckStandAloneSnapin(const CLSID& snapin, std::string* message) {
  const std::string key =
      "Software\\Microsoft\\MMC\\Snapins\\" + qm::GuidToString(snapin) + "\\StandAlone";
  qm::registry::RegKey standAlone;
  if (standAlone.Open(HKEY_LOCAL_MACHINE, key, KEY_READ) != ERROR_SUCCESS) {
    SetMessage(message, "The snap-in " + qm::GuidToString(snapin) +
                            " is not registered as a stand-alone snap-in.");
    return REGDB_E_CLASSNOTREG;
  }
  return S_OK;
}

ConsoleSession::~ConsoleSession() { Close(); }

// A null stream asks for a new document (InitNew); a given one, even if empty, is loaded. Since
// Close comes first, a failed Start leaves no session open, not even the earlier one.
HRESULT ConsoleSession::Start(const CLSID& snapin, const std::string* stream,
                              std::string* message) {
  Close();
  HRESULT hr = CheckStandAloneSnapin(snapin, message);
  if (FAILED(hr)) return hr;
  hr = CoCreateInstance(snapin, nullptr, CLSCTX_INPROC_SERVER, IComponentData::iid,
                        reinterpret_cast<void**>(&m_componentData));
  if (FAILED(hr) || !m_componentData) {
    SetMessage(message, "The snap-in " + qm::GuidToString(snapin) + " could not be created (" +
                            HrText(hr) + ").");
    // A creation that reports success but gives no object must not pass S_OK on, so it becomes
    // E_UNEXPECTED.
    return FAILED(hr) ? hr : E_UNEXPECTED;
  }
  hr = m_model.Attach(m_componentData);
  if (FAILED(hr)) {
    SetMessage(message, "The snap-in did not start (" + HrText(hr) + ").");
    m_componentData.Release();
    return hr;
  }
  // Persistence is optional: a snap-in without this interface starts with no document step at all.
  CComPtr<IPersistStreamInit> persist = CComPtr<IPersistStreamInit>::QueryFrom(m_componentData);
  if (persist) {
    if (stream) {
      CComPtr<IStream> in = CreateMemoryStream(*stream);
      hr = persist->Load(in);
    } else {
      hr = persist->InitNew();
    }
    if (FAILED(hr)) {
      SetMessage(message, "The snap-in could not read its data (" + HrText(hr) + ").");
      Close();
      return hr;
    }
  }
  // Set only once everything has worked, as Save and About take the class from here.
  m_clsid = snapin;
  return S_OK;
}

// The file is read before Start closes anything, so an unreadable file leaves the running session
// as it was.
HRESULT ConsoleSession::Open(const std::string& path, std::string* message) {
  ConsoleDocument document;
  HRESULT hr = ReadConsoleFile(path, &document, message);
  if (FAILED(hr)) return hr;
  hr = Start(document.snapinClsid, &document.stream, message);
  if (SUCCEEDED(hr)) m_path = path;
  return hr;
}

// The path is only remembered here; the file is written by Save.
HRESULT ConsoleSession::New(const CLSID& snapin, const std::string& path, std::string* message) {
  const HRESULT hr = Start(snapin, nullptr, message);
  if (SUCCEEDED(hr)) m_path = path;
  return hr;
}

// The snap-in writes into memory first, so if its Save fails, the file at m_path has not been
// touched. Without IPersistStreamInit the document still records the class, with an empty stream.
HRESULT ConsoleSession::Save(std::string* message) {
  if (!m_componentData) return E_UNEXPECTED;
  ConsoleDocument document;
  document.snapinClsid = m_clsid;
  if (CComPtr<IPersistStreamInit> persist =
          CComPtr<IPersistStreamInit>::QueryFrom(m_componentData)) {
    auto stream = qm::MakeComObject<MemoryStream>();
    const HRESULT hr = persist->Save(stream, TRUE);
    if (FAILED(hr)) {
      SetMessage(message, "The snap-in could not save its data (" + HrText(hr) + ").");
      return hr;
    }
    document.stream = stream->Bytes();
  }
  return WriteConsoleFile(m_path, document, message);
}

namespace {

// Takes a text the snap-in allocated (CoTaskMemAlloc) and frees it.
std::string TakeText(LPOLESTR text) {
  // A getter may succeed and leave its pointer null; that counts as empty text.
  if (!text) return {};
  std::string out = qm::Utf16ToUtf8(std::u16string_view(text));
  CoTaskMemFree(text);
  return out;
}

}  // namespace

// The name comes from the registry, the rest from a separate object of the class named under
// About. A false return can come after the name has been filled in.
bool ConsoleSession::About(SnapinAbout* about) const {
  if (!about || !m_componentData) return false;
  *about = {};
  qm::registry::RegKey key;
  const std::string path = "Software\\Microsoft\\MMC\\Snapins\\" + qm::GuidToString(m_clsid);
  if (key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ) != ERROR_SUCCESS) return false;
  key.QueryString("NameString", &about->name);
  std::string aboutClass;
  CLSID clsid{};
  if (key.QueryString("About", &aboutClass) != ERROR_SUCCESS || !qm::ParseGuid(aboutClass, clsid))
    return false;
  CComPtr<ISnapinAbout> object;
  const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, ISnapinAbout::iid,
                                      reinterpret_cast<void**>(&object));
  if (FAILED(hr) || !object) return false;
  // Cleared before each getter: one that succeeded without setting it would otherwise have
  // TakeText free the previous text a second time.
  LPOLESTR text = nullptr;
  if (SUCCEEDED(object->GetSnapinDescription(&text))) about->description = TakeText(text);
  text = nullptr;
  if (SUCCEEDED(object->GetProvider(&text))) about->provider = TakeText(text);
  text = nullptr;
  if (SUCCEEDED(object->GetSnapinVersion(&text))) about->version = TakeText(text);
  HICON icon = nullptr;
  // The handle is taken as the address of a Bitmap; only the pointer is stored, no pixels are
  // copied.
  if (SUCCEEDED(object->GetSnapinImage(&icon)))
    about->icon = reinterpret_cast<const Bitmap*>(icon);
  return true;
}

std::string ConsoleSession::HelpFile() const {
  CComPtr<ISnapinHelp> help = CComPtr<ISnapinHelp>::QueryFrom(m_componentData);
  if (!help) return {};
  LPOLESTR file = nullptr;
  if (FAILED(help->GetHelpTopic(&file))) return {};
  return TakeText(file);
}

bool ConsoleSession::IsDirty() {
  CComPtr<IPersistStreamInit> persist = CComPtr<IPersistStreamInit>::QueryFrom(m_componentData);
  // An unchanged document answers S_FALSE, which SUCCEEDED would accept, hence the comparison with
  // S_OK. An error counts as not dirty.
  return persist && persist->IsDirty() == S_OK;
}

// Detach comes first, while the session still holds its own reference. The guard makes a second
// call harmless, so Start and the destructor can call this at any time.
void ConsoleSession::Close() {
  if (!m_componentData) return;
  m_model.Detach();
  m_componentData.Release();
}

HRESULT RunRegistration(const std::string& path, bool unregister, std::string* message) {
  // The registration runs with this process's rights: only a library that
  // root or the service's account alone can change, loaded as checked.
  std::string absolute = path;
  char here[PATH_MAX];
  // A relative path is joined to the working directory: lib/a.so in /opt becomes /opt/lib/a.so.
  // The empty test has to come first, since front() on an empty string is undefined.
  if (absolute.empty() || absolute.front() != '/') {
    if (!::getcwd(here, sizeof here)) {
      SetMessage(message, path + ": " + std::strerror(errno));
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    absolute = std::string(here) + "/" + path;
  }
  std::string why;
  void* library = qm::LoadTrustedLibrary(absolute, RTLD_NOW | RTLD_LOCAL, &why);
  if (!library) {
    // Copied at once, because building the message below may change errno.
    const int error = errno;
    SetMessage(message, "cannot load " + absolute + ": " + why);
    if (error == ENOENT) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return error == EACCES ? E_ACCESSDENIED : CO_E_DLLNOTFOUND;
  }
  const char* name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  // dlsym gives a bare address; the cast states the signature both entry points have, no arguments
  // and an HRESULT.
  auto entry = reinterpret_cast<HRESULT (*)()>(::dlsym(library, name));
  if (!entry) {
    SetMessage(message, absolute + " has no entry point " + name);
    return CO_E_ERRORINDLL;
  }
  const HRESULT hr = entry();
  if (FAILED(hr)) SetMessage(message, std::string(name) + " failed: " + HrText(hr));
  // The library stays loaded: its objects may be in use elsewhere in the process.
  return hr;
}

}  // namespace qm::mmc
