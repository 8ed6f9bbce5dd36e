// The administration RPC over the local Unix socket.
//
// A server process listens on $QUILLMARCH_ROOT/run/[<namespace>.]<AppID>.sock
// (mode 0660, the system's group). run/ is written by its owner only (mode
// 2750, root or the service's account), so no member of the group can
// remove a socket or put one of its own there. A client checks who listens
// (SO_PEERCRED) before it sends anything: root or the owner of the runtime
// root; any other server is refused with 0x800706BA and the refusal logged
// (runtime_log.h). The process's apartment (apartment.h)
// accepts connections, reads their frames and runs every call of the
// process in the order it arrives, so objects never see two calls at once;
// a call that takes long delays the others but never makes the server look
// gone. While a method runs, qm::com::CurrentCaller() names the peer
// (SO_PEERCRED and the account's groups); an activation needs the member
// role, each method the role of its contract row (authorization.h).
//
// The socket is bounded so that no caller can exhaust the server: at most
// QUILLMARCH_RPC_CONNECTIONS local connections at once (default 128), of
// them at most QUILLMARCH_RPC_USER_CONNECTIONS of one account (default 32);
// one more is answered RPC_S_SERVER_TOO_BUSY (0x800706BB) and closed, and
// the refusals are logged at most once a minute. A connection must say Hello
// within QUILLMARCH_RPC_HELLO_MS (default 10,000 ms) or it is closed. A
// connection its peer closed gives its place back at once. Connections
// adopted from the remote transport have the bounds of that transport.
//
// Objects cross as references: each object the server hands out gets a new
// id in the table of the connection that received it. A reference resolves
// only on that connection (E_INVALIDARG elsewhere); the client proxy's last
// Release sends a release, and a closed connection (the client ended or was
// killed) releases every object it still held.
//
// Client calls answer 0x800706BA (RPC_S_SERVER_UNAVAILABLE) exactly when the
// server cannot be reached or went away: no socket, connection refused or
// reset, end of stream before the reply. A proxy of a dead connection keeps
// answering it. A call has no time limit. A malformed reply is its RPC_E
// code (wire.h) and ends the connection.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/com/rpc/call_context.h"
#include "platform/com/rpc/export.h"
#include "platform/com/unknown.h"

namespace qm::com::rpc {

// $QUILLMARCH_ROOT/run/[<namespace>.]<appId>.sock
QM_COM_RPC_API std::string LocalSocketPath(const std::string& appId);

class QM_COM_RPC_API LocalServer {
 public:
  // Makes a new object for an activation of `clsid` (text as sent by the
  // client); a failure is answered to the client.
  using Factory = std::function<HRESULT(const std::string& clsid, IDispatch** object)>;

  // Listens for appId and starts the apartment thread. Fails with
  // HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) when a live server holds the
  // socket (a stale socket file is replaced), E_INVALIDARG for a name that
  // does not fit a socket path, or the system error.
  static HRESULT Start(const std::string& appId, Factory factory,
                       std::unique_ptr<LocalServer>* server);
  // Stops the thread, closes every connection (releasing their objects)
  // and removes the socket file.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;

  // Hands a connection authenticated elsewhere (a remote caller, remote.h)
  // to the apartment thread: fd is one end of a stream socket carrying the
  // wire, already greeted, whose calls run as `caller`. Takes fd over.
  // Thread-safe.
  void AdoptConnection(int fd, Caller caller);

  LocalServer& operator=(const LocalServer&) = delete;

 private:
  struct Impl;
  explicit LocalServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Connects to appId's server and activates clsid: *object is a proxy whose
// GetIDsOfNames and Invoke run in the server. A caller that may not reach
// the socket (not in the system's group) gets E_ACCESSDENIED.
QM_COM_RPC_API HRESULT ActivateLocal(const std::string& appId, const std::string& clsid,
                                     IDispatch** object);

}  // namespace qm::com::rpc
