#include "platform/com/rpc/remote.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/com/rpc/call_context.h"
#include "platform/com/rpc/internal/client.h"
#include "platform/com/rpc/internal/settings.h"
#include "platform/com/rpc/internal/tls.h"
#include "platform/com/rpc/pam_auth.h"
#include "platform/com/rpc/runtime_log.h"
#include "platform/com/rpc/wire.h"
#include "platform/registry/registry.h"

namespace qm::com::rpc {

namespace {

using Clock = std::chrono::steady_clock;
using internal::SslPtr;

// A client has this long from its TCP connection to its Hello (the
// password check after it is not counted).
constexpr std::chrono::seconds kGreetingTime{10};
// Before authentication only a Hello is read, and it is small.
constexpr std::uint32_t kMaxHelloBytes = 64 * 1024;
// Connections served at once; more are closed at once.
constexpr std::size_t kMaxSessions = 128;
// Refusals for too many connections are logged at most this often.
constexpr std::chrono::minutes kBusyLogInterval{1};
// What the relay holds per direction before it waits for the other side.
constexpr std::size_t kRelayBuffer = 1 << 20;

constexpr DWORD kWsaAddressInUse = 10048;  // WSAEADDRINUSE

// The first byte of a TLS handshake record.
constexpr unsigned char kTlsHandshake = 0x16;

// Texts from the peer go to the log as printable ASCII only.
std::string Printable(const std::string& text) {
  std::string out;
  for (char ch : text.substr(0, 256)) out += ch >= 0x20 && ch < 0x7F ? ch : '?';
  return out;
}

void LogRefusal(const std::string& user, const std::string& origin, const char* why) {
  ::syslog(LOG_AUTHPRIV | LOG_NOTICE, "quillmarch rpc: remote caller refused: user \"%s\" from %s: %s",
           Printable(user).c_str(), origin.c_str(), why);
}

std::string PeerAddress(const sockaddr_storage& address, socklen_t size) {
  char host[NI_MAXHOST] = "?";
  ::getnameinfo(reinterpret_cast<const sockaddr*>(&address), size, host, sizeof host, nullptr, 0,
                NI_NUMERICHOST);
  std::string text = host;
  if (text.rfind("::ffff:", 0) == 0 && text.find('.') != std::string::npos) text.erase(0, 7);
  return text;
}

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for fd or the stop event until the deadline; false on stop or at
// the deadline.
bool WaitFor(int fd, short events, int stopFd, Clock::time_point deadline) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    const int rc = ::poll(p, 2, MillisecondsLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || (p[1].revents & POLLIN)) return false;
    return true;
  }
}

// Runs one non-blocking TLS operation until it completes, fails, the
// deadline passes or the server stops. op returns OpenSSL's 1 / <= 0.
template <class Op>
bool SslRetry(SSL* ssl, int fd, int stopFd, Clock::time_point deadline, Op op) {
  for (;;) {
    ERR_clear_error();
    const int rc = op();
    if (rc == 1) return true;
    const int error = SSL_get_error(ssl, rc);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return false;
    }
    if (!WaitFor(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, stopFd, deadline))
      return false;
  }
}

bool SslReadExactly(SSL* ssl, int fd, int stopFd, Clock::time_point deadline, std::size_t size,
                    std::string* out) {
  const std::size_t at = out->size();
  out->resize(at + size);
  std::size_t done = 0;
  while (done < size) {
    std::size_t got = 0;
    if (!SslRetry(ssl, fd, stopFd, deadline, [&] {
          return SSL_read_ex(ssl, out->data() + at + done, size - done, &got);
        }))
      return false;
    done += got;
  }
  return true;
}

bool SslWriteAll(SSL* ssl, int fd, int stopFd, Clock::time_point deadline,
                 const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t wrote = 0;
    if (!SslRetry(ssl, fd, stopFd, deadline, [&] {
          return SSL_write_ex(ssl, bytes.data() + done, bytes.size() - done, &wrote);
        }))
      return false;
    done += wrote;
  }
  return true;
}

std::string EncodedReply(std::uint64_t call, HRESULT hr) {
  wire::Frame frame;
  frame.set_call(call);
  frame.mutable_reply()->set_hresult(hr);
  std::string bytes;
  EncodeFrame(frame, &bytes);
  return bytes;
}

// Before a refused connection is closed: reads away (for a second at most)
// what the client still sends, so that the refusal reaches it instead of
// being lost to a reset.
void CloseGently(int fd, int stopFd) {
  ::shutdown(fd, SHUT_WR);
  const Clock::time_point end = Clock::now() + std::chrono::seconds(1);
  std::size_t drained = 0;
  char sink[16384];
  while (drained < kRelayBuffer && WaitFor(fd, POLLIN, stopFd, end)) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

// Carries bytes between the TLS session and the apartment's end of the
// socket pair until one side ends or the server stops.
void Relay(SSL* ssl, int net, int pair, int stopFd) {
  std::string fromNet;  // read from the client, for the apartment
  std::string toNet;    // from the apartment, for the client
  bool pairOpen = true;
  short readWants = POLLIN;
  short writeWants = 0;
  char buffer[16384];
  for (;;) {
    bool netOpen = true;
    while (fromNet.size() < kRelayBuffer) {
      std::size_t got = 0;
      const int rc = SSL_read_ex(ssl, buffer, sizeof buffer, &got);
      if (rc == 1) {
        fromNet.append(buffer, got);
        continue;
      }
      const int error = SSL_get_error(ssl, rc);
      if (error == SSL_ERROR_WANT_READ) readWants = POLLIN;
      else if (error == SSL_ERROR_WANT_WRITE) readWants = POLLOUT;
      else netOpen = false;  // closed, reset or broken: the client is gone
      break;
    }
    if (!netOpen) break;
    while (pairOpen && !fromNet.empty()) {
      const ssize_t n = ::send(pair, fromNet.data(), fromNet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) fromNet.erase(0, static_cast<std::size_t>(n));
      else if (n < 0 && errno == EINTR) continue;
      else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      else pairOpen = false;
    }
    while (pairOpen && toNet.size() < kRelayBuffer) {
      const ssize_t n = ::recv(pair, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) toNet.append(buffer, static_cast<std::size_t>(n));
      else if (n < 0 && errno == EINTR) continue;
      else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      else pairOpen = false;  // the apartment closed the connection
    }
    writeWants = 0;
    while (!toNet.empty()) {
      std::size_t wrote = 0;
      const int rc = SSL_write_ex(ssl, toNet.data(), toNet.size(), &wrote);
      if (rc == 1) {
        toNet.erase(0, wrote);
        continue;
      }
      const int error = SSL_get_error(ssl, rc);
      if (error == SSL_ERROR_WANT_WRITE) writeWants = POLLOUT;
      else if (error == SSL_ERROR_WANT_READ) writeWants = POLLIN;
      else netOpen = false;
      break;
    }
    ERR_clear_error();
    if (!netOpen) break;
    if (!pairOpen) {
      fromNet.clear();
      if (toNet.empty()) {
        SSL_shutdown(ssl);
        break;
      }
    }
    short netEvents = static_cast<short>(fromNet.size() < kRelayBuffer ? readWants : 0);
    if (!toNet.empty()) netEvents = static_cast<short>(netEvents | writeWants);
    short pairEvents = 0;
    if (pairOpen && toNet.size() < kRelayBuffer) pairEvents |= POLLIN;
    if (pairOpen && !fromNet.empty()) pairEvents |= POLLOUT;
    pollfd p[3] = {{netEvents ? net : -1, netEvents, 0},
                   {pairEvents ? pair : -1, pairEvents, 0},
                   {stopFd, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0 && errno != EINTR) break;
    if (p[2].revents & POLLIN) break;
  }
  ERR_clear_error();
}

}  // namespace

// ------------------------------------------------------------- settings

RemoteSettings ReadRemoteSettings() {
  RemoteSettings s;
  qm::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kRemoteSettingsKey, KEY_READ) != ERROR_SUCCESS) return s;
  DWORD number = 0;
  if (key.QueryDword("Port", &number) == ERROR_SUCCESS && number <= 65535)
    s.port = static_cast<std::uint16_t>(number);
  if (key.QueryDword("ConnectTimeout", &number) == ERROR_SUCCESS)
    s.connectTimeout = qm::MillisecondsInRange("Remote\\ConnectTimeout", number,
                                               internal::kConnectWaitRange);
  if (key.QueryDword("HandshakeTimeout", &number) == ERROR_SUCCESS)
    s.handshakeTimeout = qm::MillisecondsInRange("Remote\\HandshakeTimeout", number,
                                                 internal::kConnectWaitRange);
  if (key.QueryDword("MaxPendingPerAddress", &number) == ERROR_SUCCESS && number > 0)
    s.maxPendingPerAddress = number;
  if (key.QueryDword("MaxPending", &number) == ERROR_SUCCESS && number > 0)
    s.maxPending = number;
  key.QueryString("Certificate", &s.certificate);
  key.QueryString("PrivateKey", &s.privateKey);
  key.QueryString("CAFile", &s.caFile);
  key.QueryString("PamConfDir", &s.pamConfDir);
  qm::registry::RegKey roles;
  if (roles.Open(key.get(), "CertificateRoles", KEY_READ) != ERROR_SUCCESS) return s;
  for (DWORD i = 0;; ++i) {
    std::vector<char> name(REG_MAX_VALUE_NAME + 1);
    DWORD nameChars = static_cast<DWORD>(name.size());
    DWORD type = 0;
    BYTE data[64];
    DWORD size = sizeof data;
    const LONG rc = RegEnumValue(roles.get(), i, name.data(), &nameChars, nullptr, &type, data, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
    std::string role(reinterpret_cast<const char*>(data), size);
    role.resize(role.find('\0') == std::string::npos ? role.size() : role.find('\0'));
    s.certificateRoles[std::string(name.data(), nameChars)] = role;
  }
  return s;
}

// ---------------------------------------------------------------- server

struct RemoteServer::Impl {
  LocalServer* apartment = nullptr;
  RemoteSettings settings;
  internal::SslContextPtr context;
  int listenFd = -1;
  int stopFd = -1;  // readable from the stop on, for every thread
  std::uint16_t port = 0;
  std::thread acceptor;

  // How far an unauthenticated connection got: the ones that got least far
  // are closed first when a newer one needs the place.
  enum Stage { kSilent = 0, kHandshaking = 1, kAuthenticating = 2 };
  struct Session {
    std::thread thread;
    std::string origin;                   // the peer's address
    Clock::time_point accepted;
    int fd = -1;                          // while the thread holds it (sessionsMutex)
    std::atomic<int> stage{kSilent};
    std::atomic<bool> authenticated{false};
    std::atomic<bool> evicted{false};     // closed for a newer connection
    std::atomic<bool> done{false};
  };
  std::mutex sessionsMutex;
  std::list<Session> sessions;
  std::optional<Clock::time_point> lastBusyLog;
  std::uint64_t evictedSinceLog = 0;
  std::optional<Clock::time_point> lastEvictionLog;

  ~Impl() {
    if (stopFd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stopFd, &one, sizeof one);
    }
    if (acceptor.joinable()) acceptor.join();
    for (Session& s : sessions) s.thread.join();
    if (listenFd >= 0) ::close(listenFd);
    if (stopFd >= 0) ::close(stopFd);
  }

  void Accept();
  bool Admits(const std::string& origin);
  Session* EvictionCandidate();
  void Evict(Session& session);
  void Serve(int fd, Session& session);
  void Close(Session& session, int fd);
  HRESULT Greet(SSL* ssl, int fd, Session& session, Clock::time_point handshakeBy,
                Clock::time_point deadline, Caller* caller);
  HRESULT Authenticate(wire::Hello& hello, SSL* ssl, const std::string& origin, Caller* caller);
};

void RemoteServer::Impl::Accept() {
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents & POLLIN) return;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &size,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(sessionsMutex);
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = sessions.erase(it);
    }
    const std::string origin = PeerAddress(address, size);
    if (!Admits(origin)) {
      ::close(fd);
      continue;
    }
    Session& s = sessions.emplace_back();
    s.origin = origin;
    s.accepted = Clock::now();
    s.fd = fd;
    s.thread = std::thread([this, &s, fd] {
      Serve(fd, s);
      s.done = true;
    });
  }
}

// Whether a new connection from origin gets a place (sessionsMutex held).
// The unauthenticated connections of one address are bounded, so that one
// source cannot take many places. Those of all addresses are bounded too;
// at that bound, and when every place is taken, the new connection takes
// the place of an unauthenticated one (EvictionCandidate), so that
// connections reopened from many addresses cannot keep a client from
// finishing its handshake.
bool RemoteServer::Impl::Admits(const std::string& origin) {
  std::size_t live = 0, pending = 0, pendingHere = 0;
  for (const Session& s : sessions) {
    if (s.done || s.evicted) continue;
    ++live;
    if (s.authenticated) continue;
    ++pending;
    if (s.origin == origin) ++pendingHere;
  }
  const Clock::time_point now = Clock::now();
  const char* refusal = nullptr;
  if (pendingHere >= settings.maxPendingPerAddress) {
    refusal = "too many connections from this address";
  } else if (pending >= settings.maxPending || live >= kMaxSessions) {
    if (Session* victim = EvictionCandidate()) {
      Evict(*victim);
    } else if (live >= kMaxSessions) {
      refusal = "too many connections";
    }
  }
  if (!refusal) return true;
  if (!lastBusyLog || now - *lastBusyLog >= kBusyLogInterval) {
    lastBusyLog = now;
    LogRefusal("", origin, refusal);
  }
  return false;
}

// The unauthenticated connection to close for a newer one (sessionsMutex
// held): of those that got least far, one of the address that holds the
// most, the oldest of them. A connection whose first bytes wait unread has
// started its handshake. So sources that open many connections close their
// own first, and a client that has said something outlasts any number of
// silent ones.
RemoteServer::Impl::Session* RemoteServer::Impl::EvictionCandidate() {
  std::map<std::string, std::size_t> held;  // unauthenticated connections per address
  for (const Session& s : sessions)
    if (!s.done && !s.evicted && !s.authenticated) ++held[s.origin];
  Session* victim = nullptr;
  int victimStage = 0;
  std::size_t victimHeld = 0;
  for (Session& s : sessions) {
    if (s.done || s.evicted || s.authenticated || s.fd < 0) continue;
    int stage = s.stage;
    if (stage == kSilent) {
      int waiting = 0;
      if (::ioctl(s.fd, FIONREAD, &waiting) == 0 && waiting > 0) stage = kHandshaking;
    }
    const std::size_t fromHere = held[s.origin];
    const bool before =
        !victim || stage < victimStage ||
        (stage == victimStage &&
         (fromHere > victimHeld || (fromHere == victimHeld && s.accepted < victim->accepted)));
    if (before) {
      victim = &s;
      victimStage = stage;
      victimHeld = fromHere;
    }
  }
  return victim;
}

// Ends an unauthenticated connection's thread (sessionsMutex held): its
// socket is shut down, so every wait of the thread ends. Logged at most
// once a minute, with the count.
void RemoteServer::Impl::Evict(Session& session) {
  session.evicted = true;
  ::shutdown(session.fd, SHUT_RDWR);
  ++evictedSinceLog;
  const Clock::time_point now = Clock::now();
  if (lastEvictionLog && now - *lastEvictionLog < kBusyLogInterval) return;
  lastEvictionLog = now;
  ::syslog(LOG_AUTHPRIV | LOG_NOTICE,
           "quillmarch rpc: %llu unauthenticated remote connection(s) closed for newer ones, the "
           "last from %s: at most %u at once",
           static_cast<unsigned long long>(evictedSinceLog), session.origin.c_str(),
           static_cast<unsigned>(settings.maxPending));
  evictedSinceLog = 0;
}

// Gives the session's descriptor up and closes it: from then on no eviction
// can reach a descriptor number that another connection may get next.
void RemoteServer::Impl::Close(Session& session, int fd) {
  {
    std::lock_guard lock(sessionsMutex);
    session.fd = -1;
  }
  ::close(fd);
}

void RemoteServer::Impl::Serve(int fd, Session& session) {
  const std::string origin = session.origin;
  // The writes of this thread never raise SIGPIPE; one that would is
  // simply a failed write.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  const Clock::time_point connected = Clock::now();
  const Clock::time_point deadline = connected + kGreetingTime;
  // The handshake is short; a client that cannot finish it in time leaves.
  const Clock::time_point handshakeBy = std::min(deadline, connected + settings.handshakeTimeout);
  unsigned char first = 0;
  if (!WaitFor(fd, POLLIN, stopFd, handshakeBy) || ::recv(fd, &first, 1, MSG_PEEK) != 1) {
    Close(session, fd);
    return;
  }
  session.stage = kHandshaking;
  if (first != kTlsHandshake) {
    // A client speaking the wire in clear: told why, in clear (there is
    // nothing secret in a refusal), and closed.
    LogRefusal("", origin, "not TLS");
    const std::string refusal = EncodedReply(0, E_ACCESSDENIED);
    [[maybe_unused]] ssize_t n = ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
    CloseGently(fd, stopFd);
    Close(session, fd);
    return;
  }
  SslPtr ssl;
  Caller caller;
  if (FAILED(internal::NewServerSession(context.get(), fd, &ssl)) ||
      FAILED(Greet(ssl.get(), fd, session, handshakeBy, deadline, &caller))) {
    ssl.reset();
    CloseGently(fd, stopFd);
    Close(session, fd);
    return;
  }
  session.authenticated = true;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ssl.reset();
    Close(session, fd);
    return;
  }
  apartment->AdoptConnection(pair[0], std::move(caller));
  Relay(ssl.get(), fd, pair[1], stopFd);
  ::close(pair[1]);
  ssl.reset();
  Close(session, fd);
}

// The handshake and the Hello, answered; S_OK with *caller set when the
// caller may go on.
HRESULT RemoteServer::Impl::Greet(SSL* ssl, int fd, Session& session,
                                  Clock::time_point handshakeBy, Clock::time_point deadline,
                                  Caller* caller) {
  const std::string& origin = session.origin;
  if (!SslRetry(ssl, fd, stopFd, handshakeBy, [ssl] { return SSL_accept(ssl); })) {
    // One closed for a newer connection is counted there, not refused here.
    if (!session.evicted) LogRefusal("", origin, "TLS handshake failed");
    return E_ACCESSDENIED;
  }
  session.stage = kAuthenticating;
  std::string bytes;
  std::uint32_t length = 0;
  if (!SslReadExactly(ssl, fd, stopFd, deadline, kFrameHeaderBytes, &bytes)) return E_ABORT;
  HRESULT hr = DecodeFrameHeader(reinterpret_cast<const std::uint8_t*>(bytes.data()), &length);
  if (SUCCEEDED(hr) && length > kMaxHelloBytes) hr = RPC_E_INVALID_HEADER;
  wire::Frame request;
  if (SUCCEEDED(hr)) {
    bytes.clear();
    if (!SslReadExactly(ssl, fd, stopFd, deadline, length, &bytes)) {
      WipeText(&bytes);
      return E_ABORT;
    }
    hr = DecodeFrameBody(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &request);
    WipeText(&bytes);  // it holds the password
    if (SUCCEEDED(hr) && !request.has_hello()) hr = RPC_E_INVALID_DATA;
  }
  if (SUCCEEDED(hr)) hr = Authenticate(*request.mutable_hello(), ssl, origin, caller);
  if (request.has_hello()) WipeText(request.mutable_hello()->mutable_password());
  const std::string reply = EncodedReply(request.call(), hr);
  if (!SslWriteAll(ssl, fd, stopFd, Clock::now() + kGreetingTime, reply)) return E_ABORT;
  if (FAILED(hr)) {
    SSL_shutdown(ssl);
    ERR_clear_error();
  }
  return hr;
}

HRESULT RemoteServer::Impl::Authenticate(wire::Hello& hello, SSL* ssl, const std::string& origin,
                                         Caller* caller) {
  const std::string user = hello.user();
  if (!user.empty()) {
    if (FAILED(PamCheckPassword(user, hello.mutable_password(), settings.pamConfDir))) {
      LogRefusal(user, origin, "authentication failed");
      return E_ACCESSDENIED;
    }
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
      LogRefusal(user, origin, "no such account");
      return E_ACCESSDENIED;
    }
    *caller = CallerFromCredentials(found->pw_uid, found->pw_gid, 0, origin);
    return S_OK;
  }
  WipeText(hello.mutable_password());
  if (!internal::ClientCertificateAccepted(ssl)) {
    LogRefusal("", origin, "no user and no accepted machine certificate");
    return E_ACCESSDENIED;
  }
  const std::string subject = internal::SubjectText(SSL_get0_peer_certificate(ssl));
  const auto mapped = settings.certificateRoles.find(subject);
  const std::string role = mapped == settings.certificateRoles.end() ? "member" : mapped->second;
  if (role != "member" && role != "admin") {
    LogRefusal(subject, origin, "machine certificate without a role");
    return E_ACCESSDENIED;
  }
  *caller = Caller{};
  caller->user = subject;
  caller->uid = static_cast<uid_t>(-1);
  caller->gid = static_cast<gid_t>(-1);
  caller->origin = origin;
  caller->role = role == "admin" ? Role::Admin : Role::Member;
  return S_OK;
}

RemoteServer::RemoteServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RemoteServer::~RemoteServer() = default;

std::uint16_t RemoteServer::Port() const { return impl_->port; }

HRESULT RemoteServer::Start(LocalServer& apartment, std::unique_ptr<RemoteServer>* server) {
  return Start(apartment, ReadRemoteSettings(), server);
}

namespace {

// A listening socket on every address (IPv6 with IPv4 mapped, or IPv4
// alone where IPv6 is missing); -errno on failure. Its queue is as long as
// the system allows: connections reopened from many addresses must not fill
// it while the accept thread waits for a processor, or a client's connect is
// dropped and waits out the retries of its handshake.
int ListenAnywhere(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  const int zero = 0;
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, SOMAXCONN) == 0)
      return fd;
    const int error = errno;
    ::close(fd);
    if (error != EAFNOSUPPORT && error != EADDRNOTAVAIL) return -error;
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(fd, SOMAXCONN) == 0)
    return fd;
  const int error = errno;
  ::close(fd);
  return -error;
}

}  // namespace

HRESULT RemoteServer::Start(LocalServer& apartment, const RemoteSettings& settings,
                            std::unique_ptr<RemoteServer>* server) {
  if (settings.certificate.empty() || settings.privateKey.empty()) return S_FALSE;
  // What decides who may administer this machine: only files that root or
  // the service's account alone can change, read from what was checked; a
  // file that is missing is refused the same way.
  auto impl = std::make_unique<Impl>();
  impl->apartment = &apartment;
  impl->settings = settings;
  std::string why;
  const HRESULT hr = internal::MakeServerContext(
      {settings.certificate, settings.privateKey, settings.caFile}, &impl->context, &why);
  if (FAILED(hr)) {
    RuntimeLog("remote administration is not offered: %s (0x%08x)", why.c_str(),
               static_cast<unsigned>(hr));
    return hr;
  }
  impl->listenFd = ListenAnywhere(settings.port);
  if (impl->listenFd < 0) {
    const int error = -impl->listenFd;
    impl->listenFd = -1;
    if (error == EACCES) return E_ACCESSDENIED;
    return error == EADDRINUSE ? HRESULT_FROM_WIN32(kWsaAddressInUse) : E_FAIL;
  }
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&bound), &size);
  impl->port = ntohs(bound.ss_family == AF_INET6
                         ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stopFd < 0) return E_OUTOFMEMORY;
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->Accept(); });
  server->reset(new RemoteServer(std::move(impl)));
  return S_OK;
}

// ---------------------------------------------------------------- client

HRESULT ActivateRemote(const std::string& machine, const std::string& appId,
                       const std::string& clsid, const std::string& user, std::string* password,
                       IDispatch** object) {
  if (!object || !password) return E_POINTER;
  *object = nullptr;
  const RemoteSettings settings = ReadRemoteSettings();
  std::unique_ptr<internal::ByteStream> stream;
  HRESULT hr = internal::ConnectTls(machine, settings.port,
                                    {settings.certificate, settings.privateKey, settings.caFile},
                                    settings.connectTimeout, &stream);
  if (FAILED(hr)) {
    WipeText(password);
    return hr;
  }
  wire::Frame hello;
  hello.mutable_hello()->set_app_id(appId);
  hello.mutable_hello()->set_user(user);
  hello.mutable_hello()->set_password(*password);
  WipeText(password);
  const std::string server =
      internal::ServerName(appId) + " on " + machine + ":" + std::to_string(settings.port);
  hr = internal::ActivateOver(std::move(stream), server, hello, clsid, object);
  WipeText(hello.mutable_hello()->mutable_password());
  return hr;
}

}  // namespace qm::com::rpc
