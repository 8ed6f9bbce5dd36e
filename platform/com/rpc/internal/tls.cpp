#include "platform/com/rpc/internal/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/settings.h"
#include "platform/base/trusted_files.h"
#include "platform/com/rpc/pam_auth.h"
#include "platform/com/rpc/runtime_log.h"

namespace qm::com::rpc::internal {

namespace {

using Clock = std::chrono::steady_clock;
constexpr HRESULT kServerGone = RPC_S_SERVER_UNAVAILABLE_HR;

// Set on a server session whose client certificate failed a check.
int CertificateFailedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The handshake goes on whatever the client certificate is: a caller that
// names a user needs none, and the refusal of a machine without an
// accepted certificate comes with its code after the handshake. A failure
// is noted on the session.
int NoteClientCertificate(int ok, X509_STORE_CTX* store) {
  if (!ok) {
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl) SSL_set_ex_data(ssl, CertificateFailedIndex(), reinterpret_cast<void*>(1));
  }
  return 1;
}

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits until fd is ready for events; false at the deadline.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// getaddrinfo has no time limit of its own: it runs on a thread of its own
// and is waited for until the deadline (a late answer is thrown away).
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int rc = EAI_FAIL;
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result) ::freeaddrinfo(result);
  }
};

std::shared_ptr<Lookup> Resolve(const std::string& host, std::uint16_t port,
                                Clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result);
    std::lock_guard lock(lookup->mutex);
    lookup->rc = rc;
    lookup->result = result;
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) return nullptr;
  return lookup;
}

// A TCP connection to one of host's addresses within the deadline; -1 when
// none answers.
int ConnectTcp(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  const std::shared_ptr<Lookup> lookup = Resolve(host, port, deadline);
  if (!lookup || lookup->rc != 0) return -1;
  for (addrinfo* a = lookup->result; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS && WaitFor(fd, POLLOUT, deadline)) {
      int error = 0;
      socklen_t size = sizeof error;
      rc = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0 ? 0 : -1;
    }
    if (rc == 0) return fd;
    ::close(fd);
    if (MillisecondsLeft(deadline) == 0) break;
  }
  return -1;
}

// The three files are read through qm::ReadTrustedFile (only what root or
// the service's account alone can change, read from the descriptor the
// check opened) and handed to OpenSSL as bytes, never by name.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemoryBio(const std::string& bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The leaf certificate and the chain after it (PEM).
bool UseCertificateChain(SSL_CTX* context, const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  if (!bio) return false;
  X509* leaf = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
  if (!leaf) return false;
  const bool used = SSL_CTX_use_certificate(context, leaf) == 1;
  X509_free(leaf);
  if (!used || SSL_CTX_clear_chain_certs(context) != 1) return false;
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(context, next) != 1) {
      X509_free(next);
      return false;
    }
  }
  ERR_clear_error();  // the end of the text reads as an error
  return true;
}

bool UsePrivateKey(SSL_CTX* context, const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  if (!bio) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) return false;
  const bool used = SSL_CTX_use_PrivateKey(context, key) == 1;
  EVP_PKEY_free(key);
  return used;
}

// Every certificate of the authorities' file into the context's store (and,
// for a server, into the list of authorities it names to clients); false
// when the file holds none.
bool UseAuthorities(SSL_CTX* context, const std::string& pem, bool nameToClients) {
  BioPtr bio = MemoryBio(pem);
  if (!bio) return false;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (!infos) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  int count = 0;
  bool ok = true;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509* certificate = sk_X509_INFO_value(infos, i)->x509;
    if (!certificate) continue;
    ok = ok && X509_STORE_add_cert(store, certificate) == 1;
    if (nameToClients) ok = ok && SSL_CTX_add_client_CA(context, certificate) == 1;
    ++count;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  return ok && count > 0;
}

}  // namespace

HRESULT ReadTlsFiles(const TlsFiles& files, TlsBytes* bytes, std::string* why) {
  const std::pair<const std::string*, std::string*> all[] = {
      {&files.certificate, &bytes->certificate},
      {&files.privateKey, &bytes->privateKey},
      {&files.caFile, &bytes->caFile}};
  for (const auto& [name, out] : all) {
    out->clear();
    if (name->empty()) continue;
    if (!qm::ReadTrustedFile(*name, out, why, kTlsFileLimit)) return E_ACCESSDENIED;
  }
  return S_OK;
}

namespace {

HRESULT FromVerifyResult(long result) {
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return CERT_E_CN_NO_MATCH;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CERT_E_EXPIRED;
    default:
      return CERT_E_UNTRUSTEDROOT;
  }
}

bool IsIpAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

HRESULT MakeClientContext(const TlsFiles& files, SslContextPtr* context) {
  SslContextPtr c(SSL_CTX_new(TLS_client_method()));
  if (!c) return E_OUTOFMEMORY;
  SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
  // A file that others than root or the service's account could have
  // written is not used: nothing loaded, nothing trusted.
  TlsBytes bytes;
  std::string why;
  if (FAILED(ReadTlsFiles(files, &bytes, &why))) {
    RuntimeLog("the remote client's certificate files are not used: %s", why.c_str());
    bytes = TlsBytes{};
  }
  // No authorities loaded: every server is refused.
  if (!bytes.caFile.empty()) UseAuthorities(c.get(), bytes.caFile, false);
  if (!bytes.certificate.empty() && !bytes.privateKey.empty()) {
    // A machine certificate that does not load is left out: the server
    // then refuses a caller without a user name, which says enough.
    if (!UseCertificateChain(c.get(), bytes.certificate) ||
        !UsePrivateKey(c.get(), bytes.privateKey) || SSL_CTX_check_private_key(c.get()) != 1) {
      SSL_CTX_use_certificate(c.get(), nullptr);
    }
  }
  WipeText(&bytes.privateKey);
  ERR_clear_error();
  *context = std::move(c);
  return S_OK;
}

// The client's stream: blocking reads and writes on the connected session.
class TlsStream final : public ByteStream {
 public:
  TlsStream(SslContextPtr context, SslPtr ssl, int fd)
      : context_(std::move(context)), ssl_(std::move(ssl)), fd_(fd) {}
  ~TlsStream() override {
    ssl_.reset();
    ::close(fd_);
  }

  StreamResult Send(const std::string& bytes, Deadline deadline) override {
    SigPipeGuard guard;
    std::size_t at = 0;
    while (at < bytes.size()) {
      std::size_t written = 0;
      const StreamResult r = Retry(deadline, [&] {
        return SSL_write_ex(ssl_.get(), bytes.data() + at, bytes.size() - at, &written);
      });
      if (r != StreamResult::kDone) return r;
      at += written;
    }
    return StreamResult::kDone;
  }

  StreamResult Receive(std::size_t size, std::string* out, Deadline deadline) override {
    SigPipeGuard guard;  // a read may answer the peer (an alert) too
    constexpr std::size_t kChunk = 1 << 20;
    while (size > 0) {
      const std::size_t want = std::min(size, kChunk);
      const std::size_t at = out->size();
      out->resize(at + want);
      std::size_t got = 0;
      const StreamResult r =
          Retry(deadline, [&] { return SSL_read_ex(ssl_.get(), out->data() + at, want, &got); });
      out->resize(at + got);
      if (r != StreamResult::kDone) return r;
      size -= got;
    }
    return StreamResult::kDone;
  }

  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  // Runs one operation on the non-blocking socket until it completes, fails
  // or the deadline passes. op returns OpenSSL's 1 / <= 0.
  template <class Op>
  StreamResult Retry(Deadline deadline, Op op) {
    for (;;) {
      ERR_clear_error();
      const int rc = op();
      if (rc == 1) return StreamResult::kDone;
      const int error = SSL_get_error(ssl_.get(), rc);
      ERR_clear_error();
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return StreamResult::kGone;
      if (!WaitFor(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
        return Clock::now() >= deadline ? StreamResult::kLate : StreamResult::kGone;
    }
  }

  SslContextPtr context_;
  SslPtr ssl_;
  int fd_;
};

}  // namespace

SigPipeGuard::SigPipeGuard() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  restore_ = pthread_sigmask(SIG_BLOCK, &pipe, &oldMask_) == 0;
}

SigPipeGuard::~SigPipeGuard() {
  if (!restore_) return;
  sigset_t pending;
  sigpending(&pending);
  if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

HRESULT MakeServerContext(const TlsFiles& files, SslContextPtr* context, std::string* why) {
  if (files.certificate.empty() || files.privateKey.empty()) return E_INVALIDARG;
  TlsBytes bytes;
  std::string reason;
  if (FAILED(ReadTlsFiles(files, &bytes, &reason))) {
    if (why) *why = reason;
    return E_ACCESSDENIED;
  }
  SslContextPtr c(SSL_CTX_new(TLS_server_method()));
  if (!c) return E_OUTOFMEMORY;
  SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
  // A client may not renegotiate a TLS 1.2 session: its relay reads and
  // writes without expecting a handshake in the middle.
  SSL_CTX_set_options(c.get(), SSL_OP_NO_RENEGOTIATION);
  const bool loaded = UseCertificateChain(c.get(), bytes.certificate) &&
                      UsePrivateKey(c.get(), bytes.privateKey) &&
                      SSL_CTX_check_private_key(c.get()) == 1;
  WipeText(&bytes.privateKey);
  if (!loaded) {
    ERR_clear_error();
    if (why) *why = "the certificate and key do not load or do not match";
    return E_FAIL;
  }
  if (!files.caFile.empty()) {
    if (!UseAuthorities(c.get(), bytes.caFile, true)) {
      ERR_clear_error();
      if (why) *why = files.caFile + " holds no certificate that loads";
      return E_FAIL;
    }
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, NoteClientCertificate);
  }
  *context = std::move(c);
  return S_OK;
}

HRESULT NewServerSession(SSL_CTX* context, int fd, SslPtr* ssl) {
  SslPtr s(SSL_new(context));
  if (!s || SSL_set_fd(s.get(), fd) != 1) return E_OUTOFMEMORY;
  SSL_set_mode(s.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  *ssl = std::move(s);
  return S_OK;
}

bool ClientCertificateAccepted(SSL* ssl) {
  if (SSL_get_ex_data(ssl, CertificateFailedIndex())) return false;
  X509* peer = SSL_get0_peer_certificate(ssl);
  return peer && SSL_get_verify_result(ssl) == X509_V_OK;
}

std::string SubjectText(X509* certificate) {
  std::string text;
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return text;
  if (X509_NAME_print_ex(bio, X509_get_subject_name(certificate), 0,
                         XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    if (size > 0) text.assign(data, static_cast<std::size_t>(size));
  }
  BIO_free(bio);
  return text;
}

HRESULT ConnectTls(const std::string& host, std::uint16_t port, const TlsFiles& files,
                   std::chrono::milliseconds bound, std::unique_ptr<ByteStream>* stream) {
  const Clock::time_point deadline = qm::DeadlineAfter(bound);
  SslContextPtr context;
  if (HRESULT hr = MakeClientContext(files, &context); FAILED(hr)) return hr;
  const int fd = ConnectTcp(host, port, deadline);
  if (fd < 0) return kServerGone;
  SslPtr ssl(SSL_new(context.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    ::close(fd);
    return E_OUTOFMEMORY;
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  if (IsIpAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  HRESULT hr = S_OK;
  {
    SigPipeGuard guard;
    for (;;) {
      ERR_clear_error();
      const int rc = SSL_connect(ssl.get());
      if (rc == 1) break;
      const int error = SSL_get_error(ssl.get(), rc);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (WaitFor(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) continue;
        hr = kServerGone;  // no handshake within the bound
      } else if (SSL_get_verify_result(ssl.get()) != X509_V_OK) {
        hr = FromVerifyResult(SSL_get_verify_result(ssl.get()));
      } else if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
        hr = kServerGone;  // the peer ended the stream
      } else {
        hr = SEC_E_ILLEGAL_MESSAGE;
      }
      break;
    }
  }
  ERR_clear_error();
  if (FAILED(hr)) {
    ssl.reset();
    ::close(fd);
    return hr;
  }
  // The socket stays non-blocking: every transfer has its deadline.
  *stream = std::make_unique<TlsStream>(std::move(context), std::move(ssl), fd);
  return S_OK;
}

}  // namespace qm::com::rpc::internal
