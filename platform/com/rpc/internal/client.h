// The client side of a connection, whatever carries its bytes: the local
// Unix socket or a TLS session (remote.h). Private to platform_com_rpc.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/com/rpc/wire.h"
#include "platform/com/unknown.h"

namespace qm::com::rpc::internal {

// A connected, blocking byte stream. Used by one thread at a time (the
// connection's lock); Shutdown may come from any thread and makes pending
// and later Send/Receive fail.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // All of bytes; false when the peer is gone.
  virtual bool Send(const std::string& bytes) = 0;
  // Exactly size bytes appended to *out; false at end of stream or on an
  // error.
  virtual bool Receive(std::size_t size, std::string* out) = 0;
  virtual void Shutdown() = 0;
};

// Greets the server with `hello` (E_ACCESSDENIED and the like come back as
// the server answered them), activates clsid and makes *object the proxy of
// the new object. The stream lives as long as the last proxy made over it.
HRESULT ActivateOver(std::unique_ptr<ByteStream> stream, wire::Frame& hello,
                     const std::string& clsid, IDispatch** object);

}  // namespace qm::com::rpc::internal
