// File: ClientModelProxy.h
//
// The client side of the model proxy: every process reads and writes the
// mapping-rules text through the shared block `Global\RMMODELPROXYMEM`
// (1 MB, the text NUL-terminated at offset 0, so at most 1,048,575 bytes).
// The service creates the block and the two auto-reset events:
//   `Global\RMMPMEM_UNLOCK`  the lock of the block: taken by waiting for it,
//                            given back by setting it (10,000 ms wait);
//   `Global\RMMPMEM_SAVE`    set by PutModel: asks the service to store the
//                            text in its database.
// Without the service (no lock event) both calls answer the HRESULT of
// ERROR_FILE_NOT_FOUND at once and change nothing.
//
// Texts are 8-bit (UTF-8), as they travel in the block.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/hresult.h"
#include "platform/base/win_types.h"
#include "platform/com/bstr.h"
#include "platform/kernel/kernel.h"

class ClientModelProxy {
 public:
  // The published rules text.
  static HRESULT GetModel(std::string& text);
  // Publishes the text and asks the service to store it. A text that does not
  // fit the block (1,048,576 bytes or more) is refused with E_FAIL and logged
  // ("failed to write shared memory"); the block keeps the text it had and no
  // store is asked for.
  static HRESULT PutModel(std::string_view text);

  // The same with wide texts: a new BSTR the caller frees, and the text to
  // publish (null is the empty text).
  static HRESULT GetModel(BSTR* text);
  static HRESULT PutModel(const OLECHAR* text);

  // The model's publisher (the service's model proxy) names its own lock and
  // save events while it runs in this process; the calls above then use
  // them instead of opening them by name, so the service's own reads never
  // wait for the kernel-object table (a process that holds it, stopped,
  // would cost each of them the table's time limit). Forget waits for the
  // calls that use them and forgets them, when they are still these.
  static void UsePublisherEvents(HANDLE unlock, HANDLE save);
  static void ForgetPublisherEvents(HANDLE unlock);

  // How long both calls wait for the lock (10,000 ms); tests shorten it.
  static DWORD LockTimeout();
  static void SetLockTimeoutForTest(DWORD ms);
};
