// The client side of a connection, whatever carries its bytes: the local
// Unix socket or a TLS session (remote.h). Private to platform_com_rpc.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/com/rpc/wire.h"
#include "platform/com/unknown.h"

namespace qm::com::rpc::internal {

using Deadline = std::chrono::steady_clock::time_point;

// How a transfer on a byte stream ended.
enum class StreamResult {
  kDone,
  kGone,  // the peer ended the stream, or it broke
  kLate,  // the deadline passed first
};

// A connected byte stream. Used by one thread at a time (the connection's
// lock); Shutdown may come from any thread and makes pending and later
// Send/Receive fail.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // All of bytes, by the deadline.
  virtual StreamResult Send(const std::string& bytes, Deadline deadline) = 0;
  // Exactly size bytes appended to *out, by the deadline.
  virtual StreamResult Receive(std::size_t size, std::string* out, Deadline deadline) = 0;
  virtual void Shutdown() = 0;
};

// How long a client waits for the answer to one call, the connection and
// the greeting included: QUILLMARCH_RPC_CALL_MS (default 30,000).
std::chrono::milliseconds CallBound();

// The name a server is known by in errors: its AppID's name ("RMsvc"),
// else the AppID.
std::string ServerName(const std::string& appId);

// The error of a call that passed its bound: RPC_E_TIMEOUT, with the
// description "The server <server> did not answer within <n> ms" left on
// the calling thread.
HRESULT NoAnswer(const std::string& server, std::chrono::milliseconds bound);

// Greets the server with `hello` (E_ACCESSDENIED and the like come back as
// the server answered them), activates clsid and makes *object the proxy of
// the new object. The stream lives as long as the last proxy made over it.
// `server` names the server in errors ("RMsvc at /…/run/{…}.sock").
HRESULT ActivateOver(std::unique_ptr<ByteStream> stream, const std::string& server,
                     wire::Frame& hello, const std::string& clsid, IDispatch** object);

}  // namespace qm::com::rpc::internal
