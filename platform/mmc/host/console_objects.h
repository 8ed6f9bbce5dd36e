// The console's interfaces as COM objects over one ConsoleModel. Each
// interface is an object of its own (IConsoleNameSpace::DeleteItem and
// IResultData::DeleteItem share a signature), and each answers
// QueryInterface for all of them, as one console object would. The model
// owns them; their reference count is kept for the record only.
#pragma once

#include <atomic>

#include "platform/mmc/mmc.h"

namespace qm::mmc {

class ConsoleModel;

class ConsoleObjects {
 public:
  explicit ConsoleObjects(ConsoleModel& model);
  ~ConsoleObjects();

  IConsole2* console();
  IConsoleNameSpace* nameSpace();
  IResultData* resultData();
  IHeaderCtrl* header();
  IConsoleVerb* verb();
  IImageList* scopeImages();
  IImageList* resultImages();
  IDisplayHelp* help();

  // QueryInterface shared by every object.
  HRESULT Query(REFIID riid, void** ppv);
  ULONG AddRef() { return ++m_refs; }
  ULONG Release() { return --m_refs; }
  ULONG References() const { return m_refs; }

 private:
  struct Impl;
  Impl* m_impl;
  std::atomic<ULONG> m_refs{0};
};

}  // namespace qm::mmc
