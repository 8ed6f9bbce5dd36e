// CModelProxy3: the service's side of the model proxy. The rules text lives
// in row 0 of the training database's Rules table and is published in the
// shared block "Global\RMMODELPROXYMEM" for every process. Clients write the
// block under the lock event "Global\RMMPMEM_UNLOCK" and then set
// "Global\RMMPMEM_SAVE"; this worker (run) answers each save request by
// reading the block under the lock and storing the text in the database.
//
// Several save requests before the worker wakes collapse into one store of
// the text the block holds then. A database that fails is retried: up to 4
// attempts with a pause of 30,000 ms after each failure, then one last
// attempt whose failure ends the worker. The text is always bound as a
// parameter, never pasted into the statement.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Common/foundation/CRunnable.h"
#include "platform/kernel/kernel.h"

namespace qm::db {
class Connection;
}
class SharedMemory;

class CModelProxy3 : public CRunnable {
 public:
  static constexpr const char* kModelBlock = "Global\\RMMODELPROXYMEM";
  static constexpr const char* kUnlockEvent = "Global\\RMMPMEM_UNLOCK";
  static constexpr const char* kSaveEvent = "Global\\RMMPMEM_SAVE";
  static constexpr DWORD kLockTimeoutMs = 10000;
  static constexpr DWORD kRetryPauseMs = 30000;
  static constexpr int kAttempts = 4;
  static constexpr int kConnectAttempts = 5;
  static constexpr const char* kConfigKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";

  CModelProxy3();
  ~CModelProxy3() override;

  // The service's start-up hands over the two events (owned from then on)
  // and the database connection (used by the worker only).
  void SetEvents(HANDLE unlock, HANDLE save);
  void SetConnection(std::shared_ptr<qm::db::Connection> connection);

  DWORD run(void* param) override;

  // Start-up: creates the two events (non-signalled), opens the database
  // named by Configuration\Database (5 attempts, a pause after each COM
  // error), publishes row 0 of Rules in the model block, frees the lock and
  // starts the storing thread. Row 0 holding an empty text is filled with the
  // built-in rules first; no row 0 publishes nothing. A text that does not
  // fit the block fails. Before connecting, the built-in rules become the
  // seed of a database made now.
  HRESULT FinalConstruct();
  // Shut-down: stops the thread, forgets the block, closes the events and the
  // connection. A second call finds nothing left to do.
  void clear();
  // Any thread: ends FinalConstruct's pauses at once (it then fails with
  // E_ABORT); a stop of the service during the wait for the database.
  void AbortStartUp();

  // Tests: the pause between attempts (by default a wait on the stop event
  // that answers false when a stop was asked) and the lock's wait.
  void SetRetryPauseForTest(std::function<bool(DWORD)> pause) { m_pause = std::move(pause); }
  void SetLockTimeoutForTest(DWORD ms) { m_lockTimeoutMs = ms; }

 private:
  // Opens the connection, retrying as FinalConstruct says; raises the last
  // error when every attempt failed.
  void Connect(const std::string& connectionString);
  // Reads the block while holding the lock; raises E_FAIL when the lock is
  // not had in time or the block cannot be read.
  std::string ReadModelLocked();
  void StoreModel(const std::string& text);
  bool Pause(DWORD ms);
  bool PauseStartUp(DWORD ms);

  SharedMemory& m_sharedMemory;
  HANDLE m_hUnlock = INVALID_HANDLE_VALUE;
  HANDLE m_hSave = INVALID_HANDLE_VALUE;
  std::shared_ptr<qm::db::Connection> m_connection;
  std::function<bool(DWORD)> m_pause;
  HANDLE m_hAbort = nullptr;  // manual-reset: start-up abandoned
  DWORD m_lockTimeoutMs = kLockTimeoutMs;
};
