// TLS for the remote transport (OpenSSL): the contexts of both sides, the
// client's bounded connect, and the blocking client stream. Private to
// platform_com_rpc.
//
// Both sides speak TLS 1.2 or later. A machine has one certificate and key
// (settings Certificate, PrivateKey): the server presents it, a client
// presents it as its machine certificate. Peers are checked against the
// CAFile setting only, never against the system's trust store.
#pragma once

#include <openssl/ssl.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/hresult.h"
#include "platform/com/rpc/internal/client.h"

namespace qm::com::rpc::internal {

struct SslContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

struct TlsFiles {
  std::string certificate;  // PEM, may hold the chain after the leaf
  std::string privateKey;   // PEM
  std::string caFile;       // PEM, the authorities whose certificates are trusted
};

// What the three files hold, read through qm::ReadTrustedFile: only files
// that root or the service's account alone can change, read from the
// descriptor the check opened (OpenSSL gets the bytes, never the names).
struct TlsBytes {
  std::string certificate;
  std::string privateKey;
  std::string caFile;
};
// How large one of them may be.
inline constexpr std::size_t kTlsFileLimit = std::size_t{4} << 20;
// Reads the files named (an empty name is left empty): E_ACCESSDENIED with
// the reason when one is missing or may not be trusted.
HRESULT ReadTlsFiles(const TlsFiles& files, TlsBytes* bytes, std::string* why);

// The server's context: certificate and key (both needed: E_INVALIDARG when
// either is not named, E_ACCESSDENIED with *why when one of the three files
// is missing or may not be trusted, E_FAIL when they do not load or do not
// match); client
// certificates are asked for and checked against caFile when it is set, but
// a client without one (or with one that fails) still completes the
// handshake: ClientCertificateAccepted says whether it may speak for a
// machine.
HRESULT MakeServerContext(const TlsFiles& files, SslContextPtr* context,
                          std::string* why = nullptr);
// Prepares a new server session of context on fd.
HRESULT NewServerSession(SSL_CTX* context, int fd, SslPtr* ssl);
// True when the peer presented a certificate that chains to caFile.
bool ClientCertificateAccepted(SSL* ssl);
// The certificate's subject as RFC 2253 text ("CN=tray1,O=Example").
std::string SubjectText(X509* certificate);

// Connects to host:port and completes the handshake within `bound`:
// the server's certificate must chain to caFile and name host (its DNS
// name or IP address). The machine certificate goes along when set. Files
// that may not be trusted are not used (logged): no server is trusted then.
// Results: S_OK; RPC_S_SERVER_UNAVAILABLE_HR (0x800706BA) for a name that
// does not resolve, a refused or unanswered connection, a peer that ends the
// stream or does not finish the handshake within the bound;
// CERT_E_UNTRUSTEDROOT, CERT_E_CN_NO_MATCH, CERT_E_EXPIRED for the server's
// certificate; SEC_E_ILLEGAL_MESSAGE for a peer that does not speak TLS.
HRESULT ConnectTls(const std::string& host, std::uint16_t port, const TlsFiles& files,
                   std::chrono::milliseconds bound, std::unique_ptr<ByteStream>* stream);

// Keeps SIGPIPE from ending the process while the calling thread writes to
// a socket whose peer left (OpenSSL writes with write(2), not send(2) with
// MSG_NOSIGNAL): blocks it for the scope and discards one it caused.
class SigPipeGuard {
 public:
  SigPipeGuard();
  ~SigPipeGuard();
  SigPipeGuard(const SigPipeGuard&) = delete;
  SigPipeGuard& operator=(const SigPipeGuard&) = delete;

 private:
  bool wasPending_ = false;
  bool restore_ = false;
  sigset_t oldMask_{};
};

}  // namespace qm::com::rpc::internal
