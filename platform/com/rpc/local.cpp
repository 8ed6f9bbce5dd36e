/*
 * Serves objects to other processes over a Unix stream socket, and gives clients proxies that call
 * them. On the server, the apartment's loop gets descriptors from AddPollFds and returns them to
 * Dispatch, which reads frames, runs them through Handle and queues the replies in each
 * connection's out buffer. Objects cross the wire as numbers that mean something only on their own
 * connection: Export gives them out, Resolve and Target look them up, and a release frame drops
 * them. On the client, ActivateLocal connects and checks the server's account, ActivateOver sends
 * Hello and then the activation, and the resulting Proxy sends its calls through a shared
 * ClientConnection, one at a time. An accepted connection must say Hello before other calls; an
 * adopted one counts as greeted.
 */
#include "platform/com/rpc/local.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/paths.h"
#include "platform/base/system_group.h"
#include "platform/base/text.h"
#include "platform/base/trusted_files.h"
#include "platform/com/error_info.h"
#include "platform/com/rpc/apartment.h"
#include "platform/com/rpc/authorization.h"
#include "platform/com/rpc/call_context.h"
#include "platform/com/rpc/internal/client.h"
#include "platform/com/rpc/internal/settings.h"
#include "platform/com/rpc/runtime_log.h"
#include "platform/com/rpc/wire.h"
#include "platform/registry/registry.h"

namespace qm::com::rpc {

namespace {

constexpr HRESULT kServerGone = RPC_S_SERVER_UNAVAILABLE_HR;

using Clock = std::chrono::steady_clock;

// The bounds of the local socket (settings, read when a server starts).
constexpr std::size_t kDefaultMaxConnections = 128;
// With the defaults, one account can hold 32 of the 128 places, so it takes four accounts at their
// limit to fill the server.
constexpr std::size_t kDefaultMaxUserConnections = 32;
constexpr std::chrono::milliseconds kDefaultHelloTime{10000};
// Connections taken from the listening socket in one turn of the loop.
constexpr int kAcceptsPerTurn = 64;
// Refusals are logged at most this often (with their count).
constexpr std::chrono::minutes kRefusalLogInterval{1};
// How long a client waits for the answer to one call (a setting).
constexpr std::chrono::milliseconds kDefaultCallBound{30000};

// A socket call's failure other than an unreachable server.
HRESULT FromErrno(int error) {
  // Callers save errno before they close anything and pass the saved value. ActivateLocal sorts
  // out the codes that mean an unreachable server first; here they would end as E_FAIL.
  switch (error) {
    case EACCES: case EPERM: return E_ACCESSDENIED;
    case ENAMETOOLONG: return E_INVALIDARG;
    case EMFILE: case ENFILE: case ENOMEM: case ENOBUFS: return E_OUTOFMEMORY;
    default: return E_FAIL;
  }
}

// A path must fit sun_path with its closing zero (108 bytes on Linux, so at most 107 characters).
// A longer one is refused, since a cut one would name another file.
bool FillAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

using internal::Deadline;
using internal::StreamResult;

// Waits until fd is ready for `events` or the deadline passes.
StreamResult WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    // Rounded up: with 0.4 ms left, poll gets 1 ms instead of 0, which would make this loop spin
    // until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return StreamResult::kLate;
    pollfd p{fd, events, 0};
    // The cap keeps the value within poll's int. When poll returns 0, the loop comes round and
    // works out the time left again, so a wait longer than the cap simply takes several polls.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return StreamResult::kGone;
    // An error or hangup on the descriptor counts as ready too: the send or recv that follows
    // meets the failure and reports kGone.
    if (n > 0) return StreamResult::kDone;
  }
}

// Sends all of `bytes` by the deadline.
StreamResult SendAll(int fd, const std::string& bytes, Deadline deadline) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // The client's socket is a blocking one, so MSG_DONTWAIT is what leaves the waiting to
    // WaitReady and its deadline. MSG_NOSIGNAL turns a departed peer into an error instead of a
    // SIGPIPE.
    const ssize_t n =
        ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const StreamResult ready = WaitReady(fd, POLLOUT, deadline);
      if (ready != StreamResult::kDone) return ready;
      continue;
    }
    if (n <= 0) return StreamResult::kGone;
    at += static_cast<std::size_t>(n);
  }
  return StreamResult::kDone;
}

// Reads exactly size bytes by the deadline, appending to *out.
StreamResult ReceiveAll(int fd, std::size_t size, std::string* out, Deadline deadline) {
  // The string grows by at most 1 MiB a turn, which limits what resize fills with zeros before
  // each recv. For 2.5 MiB the first turn asks for 1 MiB; if 300 bytes come, the string is cut
  // back to those and the next turn asks again.
  constexpr std::size_t kChunk = 1 << 20;
  out->reserve(out->size() + size);  // a large reply is not copied as it grows
  while (size > 0) {
    const std::size_t want = std::min(size, kChunk);
    const std::size_t at = out->size();
    out->resize(at + want);
    const ssize_t n = ::recv(fd, out->data() + at, want, MSG_DONTWAIT);
    // Cut back before the result is looked at, so *out holds only received bytes on each way out.
    // A result of -1 counts as 0 here.
    out->resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const StreamResult ready = WaitReady(fd, POLLIN, deadline);
      if (ready != StreamResult::kDone) return ready;
      continue;
    }
    // Zero means the peer closed the stream before all the bytes came, so a frame cut short is
    // reported as a lost connection.
    if (n <= 0) return StreamResult::kGone;
    size -= static_cast<std::size_t>(n);
  }
  return StreamResult::kDone;
}

// The object's own EXCEPINFO wins over the thread's error object. With neither, only the code is
// sent, and the client's Proxy then leaves its thread's error text alone.
void SetError(wire::Reply* reply, HRESULT hr, IErrorInfo* info, const EXCEPINFO* ei) {
  reply->set_hresult(hr);
  if (ei && (ei->bstrDescription || ei->bstrSource)) {
    reply->mutable_error()->set_description(BstrToUtf8(ei->bstrDescription));
    reply->mutable_error()->set_source(BstrToUtf8(ei->bstrSource));
  } else if (info) {
    reply->mutable_error()->set_description(ErrorInfoDescription(info));
    reply->mutable_error()->set_source(ErrorInfoSource(info));
  }
}

// A reply that could not be encoded (a result or a frame too large to send):
// its code, and the description the encoder left on the thread.
void SetEncodingError(wire::Reply* reply, HRESULT hr) {
  // GetErrorInfo takes the object off the thread as it returns it, so the text cannot turn up
  // again in a later reply.
  CComPtr<IErrorInfo> info;
  GetErrorInfo(0, &info);
  SetError(reply, hr, info, nullptr);
}

// After a failed Invoke these strings belong to the caller. SysFreeString accepts null, and the
// reset keeps a second call from freeing them twice.
void FreeExcepInfo(EXCEPINFO* ei) {
  SysFreeString(ei->bstrSource);
  SysFreeString(ei->bstrDescription);
  SysFreeString(ei->bstrHelpFile);
  *ei = EXCEPINFO{};
}

// ---------------------------------------------------------------- server

// An object a client holds: counted as handed out while it is held.
class HandedOut {
 public:
  explicit HandedOut(IUnknown* object) : object_(object) { CoAddRefServerProcess(); }
  ~HandedOut() {
    // Released before the process count drops, so the process still counts as in use while the
    // object's own cleanup runs.
    object_.Release();
    CoReleaseServerProcess();
  }
  HandedOut(const HandedOut&) = delete;
  HandedOut& operator=(const HandedOut&) = delete;
  IUnknown* get() const { return object_; }

 private:
  CComPtr<IUnknown> object_;
};

// One client's stream with its buffers and objects. An fd of -1 marks it as ended: Read, Flush and
// CloseUngreeted set that, and Dispatch erases the entry later, so the list does not change while
// it is being walked.
struct Connection {
  int fd = -1;
  Caller caller;
  bool local = false;          // accepted from the socket (not adopted)
  uid_t uid = 0;               // its peer's account, for a local one
  Clock::time_point helloBy;   // a local one is closed when not greeted by then
  bool greeted = false;
  bool closing = false;  // close once `out` is written
  std::string in;
  std::string out;
  // The bytes of out already sent. Answer appends to out while earlier replies wait, and Flush
  // empties it only once everything has gone.
  std::size_t outAt = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<HandedOut>> objects;
  // Numbers start at 1, because ActivateOver treats a reference of 0 as an invalid answer.
  std::uint64_t nextId = 1;

  ~Connection() {
    objects.clear();  // the held objects are released on the apartment thread
    if (fd >= 0) ::close(fd);
  }

  // An object exported twice gets two numbers with a reference each, so releasing one proxy leaves
  // the other usable.
  HRESULT Export(IUnknown* object, std::uint64_t* id) {
    *id = nextId++;
    objects.emplace(*id, std::make_unique<HandedOut>(object));
    return S_OK;
  }

  // The caller owns the reference it gets, from QueryInterface or from AddRef. Only this
  // connection's table is searched, so a client cannot reach an object by a number given to
  // another client.
  HRESULT Resolve(std::uint64_t id, VARTYPE vt, IUnknown** object) {
    auto it = objects.find(id);
    if (it == objects.end()) return E_INVALIDARG;
    if (vt == VT_DISPATCH)
      return it->second->get()->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(object));
    *object = it->second->get();
    (*object)->AddRef();
    return S_OK;
  }

  // Unlike Resolve this returns a borrowed pointer, which the caller must not release. Null means
  // an unknown number or an object without IDispatch; both callers answer that with E_INVALIDARG.
  IDispatch* Target(std::uint64_t id) {
    auto it = objects.find(id);
    if (it == objects.end()) return nullptr;
    IDispatch* d = nullptr;
    if (FAILED(it->second->get()->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d))))
      return nullptr;
    d->Release();  // the table keeps it alive for the call
    return d;
  }
};

}  // namespace

// The listening socket and its connections, polled by the apartment's loop
// (apartment.h): every call and release runs inside the apartment.
struct LocalServer::Impl : ApartmentSource {
  std::string path;
  Factory factory;
  int listenFd = -1;
  std::vector<std::unique_ptr<Connection>> connections;
  std::mutex adoptedMutex;  // connections handed over by other threads
  std::vector<std::unique_ptr<Connection>> adopted;
  // How many connections the last AddPollFds described. The list can grow before Dispatch runs, so
  // its current size would not fit the pollfd array.
  std::size_t polledConnections = 0;
  // Local connections at once, of one account, and the time to the Hello.
  std::size_t maxConnections = kDefaultMaxConnections;
  std::size_t maxUserConnections = kDefaultMaxUserConnections;
  std::chrono::milliseconds helloTime = kDefaultHelloTime;
  int timerFd = -1;  // fires at the first Hello deadline
  std::uint64_t refusedSinceLog = 0;
  std::optional<Clock::time_point> lastRefusalLog;

  ~Impl() override { Close(); }

  // Closes every connection (releasing their objects) and the socket.
  void Close() {
    connections.clear();
    if (timerFd >= 0) {
      ::close(timerFd);
      timerFd = -1;
    }
    // The file is removed only while this Impl has its listening socket. Start puts listenFd back
    // to -1 when it fails, so a failed start does not delete the socket of a server that is
    // running.
    if (listenFd >= 0) {
      ::close(listenFd);
      listenFd = -1;
      ::unlink(path.c_str());
    }
  }

  void AddPollFds(std::vector<pollfd>& fds) override;
  void Dispatch(pollfd* fds, std::size_t count) override;
  void Accept();
  bool Admits(uid_t uid) const;
  void Refuse(int fd, uid_t uid);
  void ArmHelloTimer();
  void CloseUngreeted();
  void TakeAdopted();
  void Read(Connection& c);
  void Flush(Connection& c);
  void Handle(Connection& c, const wire::Frame& request);
  void Answer(Connection& c, wire::Frame& reply);
  void Activate(Connection& c, const wire::Activate& a, wire::Reply* reply);
  void GetIDsOfNames(Connection& c, const wire::GetIDsOfNames& g, wire::Reply* reply);
  void Invoke(Connection& c, const wire::Invoke& call, wire::Reply* reply);
};

void LocalServer::Impl::AddPollFds(std::vector<pollfd>& fds) {
  // Dispatch counts on this order: entry 0 is the listening socket, entry 1 the timer, and entry i
  // + 2 is connection i.
  fds.push_back({listenFd, POLLIN, 0});
  ArmHelloTimer();
  fds.push_back({timerFd, POLLIN, 0});
  for (const auto& c : connections) {
    // A closing connection is no longer asked for input, since its requests would not be handled.
    // poll still reports a hangup or an error on it.
    short events = c->closing ? 0 : POLLIN;
    // Asked for only while bytes wait: an idle socket is nearly always writable, and poll would
    // return at once each turn.
    if (c->outAt < c->out.size()) events |= POLLOUT;
    fds.push_back({c->fd, events, 0});
  }
  polledConnections = connections.size();
}

void LocalServer::Impl::Dispatch(pollfd* fds, std::size_t count) {
  // Guards the match between fds and connections. New connections are appended, so the first ones
  // keep their places; Close empties the list, and the test of listenFd catches that.
  if (count != polledConnections + 2 || listenFd < 0) return;
  // Connections accepted now have no pollfd yet: only the first ones.
  const std::size_t polled = polledConnections;
  // Those that went come first, so their places are free for the new ones.
  for (std::size_t i = 0; i < polled; ++i) {
    Connection& c = *connections[i];
    const short revents = fds[i + 2].revents;
    // A hangup or an error goes to Read as well, where recv returns 0 or fails and the connection
    // is closed.
    if (revents & (POLLIN | POLLHUP | POLLERR)) Read(c);
    // Tried without waiting for POLLOUT, so a reply made by the Read above normally leaves in the
    // same turn. Read may have closed the descriptor, hence the test of fd.
    if (c.fd >= 0 && c.outAt < c.out.size()) Flush(c);
  }
  if (fds[1].revents & POLLIN) {
    // Takes the expiry off the timer. The count is not needed, since CloseUngreeted compares the
    // deadlines with the clock itself.
    std::uint64_t expirations = 0;
    [[maybe_unused]] ssize_t n = ::read(timerFd, &expirations, sizeof expirations);
  }
  CloseUngreeted();
  // Erasing destroys the connection, which releases the client's objects. A closing one stays
  // until its last reply, the one that says why, is written.
  std::erase_if(connections, [](const std::unique_ptr<Connection>& c) {
    return c->fd < 0 || (c->closing && c->outAt >= c->out.size());
  });
  if (fds[0].revents & POLLIN) Accept();
}

// Local connections that did not say Hello in time are closed: a client
// that connects and stays silent holds no place for long.
void LocalServer::Impl::CloseUngreeted() {
  const Clock::time_point now = Clock::now();
  for (const auto& c : connections) {
    if (c->local && !c->greeted && c->fd >= 0 && now >= c->helloBy) {
      ::close(c->fd);
      c->fd = -1;
    }
  }
}

// Sets a single timer for the earliest Hello deadline. When nobody is waiting to be greeted, the
// all-zero value turns the timer off.
void LocalServer::Impl::ArmHelloTimer() {
  std::optional<Clock::time_point> first;
  for (const auto& c : connections)
    if (c->local && !c->greeted && c->fd >= 0 && (!first || c->helloBy < *first)) first = c->helloBy;
  itimerspec when{};
  if (first) {
    // At least 1 ms, because a deadline already passed could give zero, which would turn the timer
    // off and leave the silent client connected. With 2.5 s left, tv_sec becomes 2 and tv_nsec
    // 500000000.
    const auto left = std::max<Clock::duration>(*first - Clock::now(), std::chrono::milliseconds(1));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    when.it_value.tv_sec = static_cast<time_t>(seconds.count());
    when.it_value.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
  }
  ::timerfd_settime(timerFd, 0, &when, nullptr);
}

// Whether one more local connection of uid fits: all of them, and those of
// one account, are bounded, so one member cannot take every place.
bool LocalServer::Impl::Admits(uid_t uid) const {
  // The newcomer is not in the list yet, so the comparisons below are strict: with a limit of 32,
  // an account with 31 open gets one more and one with 32 does not. Adopted connections are not
  // counted.
  std::size_t all = 0, mine = 0;
  for (const auto& c : connections) {
    if (!c->local || c->fd < 0) continue;
    ++all;
    if (c->uid == uid) ++mine;
  }
  return all < maxConnections && mine < maxUserConnections;
}

// Tells the peer the server is busy and closes; logged at most once a
// minute, with the count.
void LocalServer::Impl::Refuse(int fd, uid_t uid) {
  // The reply carries no call number, so it reads as call 0, which ClientConnection::Call takes as
  // a refusal of the whole stream. It is sent in one try without waiting, so a refused peer cannot
  // hold up the loop.
  wire::Frame reply;
  reply.mutable_reply()->set_hresult(RPC_S_SERVER_TOO_BUSY_HR);
  std::string bytes;
  if (SUCCEEDED(EncodeFrame(reply, &bytes)))
    [[maybe_unused]] ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
  ++refusedSinceLog;
  const Clock::time_point now = Clock::now();
  // The first refusal is logged at once with a count of 1. If 40 more follow within the minute
  // they are only counted, and the next one after it logs 41.
  if (lastRefusalLog && now - *lastRefusalLog < kRefusalLogInterval) return;
  RuntimeLog("%s: %llu local connection(s) refused, the last of uid %u: at most %zu at once, %zu "
             "of one account",
             path.c_str(), static_cast<unsigned long long>(refusedSinceLog),
             static_cast<unsigned>(uid), maxConnections, maxUserConnections);
  refusedSinceLog = 0;
  lastRefusalLog = now;
}

// Takes what waits on the listening socket (a bounded number a turn), each
// with its peer's identity, refusing what is over the bounds.
void LocalServer::Impl::Accept() {
  // What is left after the last turn stays in the socket's queue, and poll reports it again, so
  // existing connections are served in between.
  for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
    // On Linux an accepted socket does not inherit the non-blocking mode, and Read and Flush rely
    // on it: a blocking recv would stop the whole apartment.
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
      ::close(fd);  // no identity, no calls
      continue;
    }
    if (!Admits(cred.uid)) {
      Refuse(fd, cred.uid);
      continue;
    }
    // The groups the peer runs with, not those its account might have.
    std::vector<gid_t> groups(64);
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    int rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length);
    // When the buffer is too small, the kernel puts the size needed in length. A peer with 100
    // groups does not fit in 64 entries (256 bytes); length comes back as 400 and the second try
    // has room for 100.
    if (rc != 0 && errno == ERANGE) {
      groups.resize(length / sizeof(gid_t));
      rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length);
    }
    if (rc != 0) {
      ::close(fd);
      continue;
    }
    // Entries the kernel did not fill are still 0, which is root's group. Cutting the vector to
    // the returned length keeps them from counting as groups of the peer.
    groups.resize(length / sizeof(gid_t));
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->local = true;
    c->uid = cred.uid;
    c->helloBy = qm::DeadlineAfter(helloTime);
    c->caller = CallerFromProcess(cred.uid, cred.gid, cred.pid, groups, "local");
    connections.push_back(std::move(c));
  }
}

void LocalServer::Impl::TakeAdopted() {
  // Runs in the apartment, posted by AdoptConnection. The new entries go to the end, so the places
  // Dispatch relies on do not move, and the next AddPollFds includes them.
  std::lock_guard lock(adoptedMutex);
  for (auto& c : adopted) connections.push_back(std::move(c));
  adopted.clear();
}

void LocalServer::Impl::Read(Connection& c) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {  // closed or reset: its objects go with it
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    c.in.append(buffer, static_cast<std::size_t>(n));
    // A short read means the socket is drained for now; anything that comes later makes poll
    // report it again.
    if (static_cast<std::size_t>(n) < sizeof buffer) break;
  }
  // Counts the bytes used up. One read may bring several frames; they are handled in turn and cut
  // from the buffer together at the end.
  std::size_t at = 0;
  while (!c.closing && c.in.size() - at >= kFrameHeaderBytes) {
    std::uint32_t length = 0;
    wire::Frame request;
    HRESULT hr = DecodeFrameHeader(reinterpret_cast<const std::uint8_t*>(c.in.data() + at), &length);
    if (SUCCEEDED(hr)) {
      // at has not moved, so the header stays in the buffer and is decoded again next time. If it
      // announces 100 bytes and 40 are here, nothing is consumed.
      if (c.in.size() - at - kFrameHeaderBytes < length) break;  // the rest is still coming
      hr = DecodeFrameBody(reinterpret_cast<const std::uint8_t*>(c.in.data() + at + kFrameHeaderBytes),
                           length, &request);
      at += kFrameHeaderBytes + length;
    }
    if (FAILED(hr)) {
      // The stream cannot be followed past a bad frame: say why and close.
      wire::Frame reply;
      // No call number is set, so the client sees call 0 with a failure and gives up the
      // connection.
      reply.mutable_reply()->set_hresult(hr);
      Answer(c, reply);
      c.closing = true;
      break;
    }
    Handle(c, request);
  }
  c.in.erase(0, at);
}

void LocalServer::Impl::Flush(Connection& c) {
  while (c.outAt < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The rest stays in out from outAt on, and AddPollFds asks for POLLOUT until it is gone.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    c.outAt += static_cast<std::size_t>(n);
  }
  c.out.clear();
  c.outAt = 0;
}

void LocalServer::Impl::Answer(Connection& c, wire::Frame& reply) {
  // Replies not yet sent may precede this one in the buffer. Going back to this size drops
  // whatever a failed encoding left and keeps those intact.
  const std::size_t before = c.out.size();
  if (FAILED(EncodeFrame(reply, &c.out))) {
    // Too big to send: the caller learns that instead of the result.
    c.out.resize(before);
    wire::Frame refused;
    // The same call number, so the client matches the failure to its call and the connection stays
    // in use.
    refused.set_call(reply.call());
    SetEncodingError(refused.mutable_reply(), RPC_E_CANTTRANSMIT_CALL);
    EncodeFrame(refused, &c.out);
  }
}

void LocalServer::Impl::Handle(Connection& c, const wire::Frame& request) {
  if (request.has_release()) {
    // No reply is sent, because the client does not wait for one: an answer here would be read as
    // the answer to its next call. A number not in the table is ignored.
    for (std::uint64_t id : request.release().objects()) c.objects.erase(id);
    return;
  }
  wire::Frame reply;
  reply.set_call(request.call());
  wire::Reply* r = reply.mutable_reply();
  // A first request other than Hello is answered with an error, and the connection closes once
  // that is written.
  if (!c.greeted && !request.has_hello()) {
    r->set_hresult(RPC_E_INVALID_DATA);
    c.closing = true;
  } else if (request.has_hello()) {
    c.greeted = true;
    r->set_hresult(S_OK);
  } else if (request.has_activate()) {
    Activate(c, request.activate(), r);
  } else if (request.has_get_ids_of_names()) {
    GetIDsOfNames(c, request.get_ids_of_names(), r);
  } else if (request.has_invoke()) {
    Invoke(c, request.invoke(), r);
  } else {
    // The frame itself was well formed, so the next one can still be found and the connection
    // stays open.
    r->set_hresult(RPC_E_INVALID_DATA);
  }
  Answer(c, reply);
}

void LocalServer::Impl::Activate(Connection& c, const wire::Activate& a, wire::Reply* reply) {
  CallScope scope(&c.caller);
  // Clears what an earlier call left on this thread, so a failure below cannot be sent with
  // somebody else's description.
  SetErrorInfo(0, nullptr);
  if (HRESULT hr = Authorize(&c.caller, Role::Member, "activation of " + a.clsid()); FAILED(hr)) {
    CComPtr<IErrorInfo> info;
    GetErrorInfo(0, &info);
    SetError(reply, hr, info, nullptr);
    return;
  }
  CComPtr<IDispatch> object;
  HRESULT hr = factory ? factory(a.clsid(), &object) : REGDB_E_CLASSNOTREG;
  // A factory that reports success without an object is turned into a failure, so no null pointer
  // gets into the table.
  if (SUCCEEDED(hr) && !object) hr = E_UNEXPECTED;
  if (FAILED(hr)) {
    CComPtr<IErrorInfo> info;
    GetErrorInfo(0, &info);
    SetError(reply, hr, info, nullptr);
    return;
  }
  std::uint64_t id = 0;
  // The table takes its own reference, which outlives the local one: the object stays until the
  // client releases the number or the connection ends.
  c.Export(object, &id);
  reply->set_hresult(S_OK);
  reply->mutable_result()->set_vt(VT_DISPATCH);
  reply->mutable_result()->set_reference(id);
}

void LocalServer::Impl::GetIDsOfNames(Connection& c, const wire::GetIDsOfNames& g,
                                      wire::Reply* reply) {
  IDispatch* target = c.Target(g.object());
  if (!target) {
    reply->set_hresult(E_INVALIDARG);
    return;
  }
  std::vector<std::u16string> names;
  std::vector<LPOLESTR> pointers;
  for (const std::string& name : g.names()) names.push_back(Utf8ToUtf16(name));
  // Filled only after names is complete: while that vector grows it moves its strings, and a
  // pointer to a short string's inner buffer would be left dangling.
  for (std::u16string& name : names) pointers.push_back(name.data());
  // -1 is DISPID_UNKNOWN, the answer for a name the object leaves unset. The ids are sent even
  // when the call fails, so the client can see which names were found.
  std::vector<DISPID> ids(names.size(), -1);
  CallScope scope(&c.caller);
  const HRESULT hr = target->GetIDsOfNames(GUID_NULL, pointers.data(),
                                           static_cast<UINT>(pointers.size()), g.lcid(), ids.data());
  reply->set_hresult(hr);
  for (DISPID id : ids) reply->add_dispids(id);
}

void LocalServer::Impl::Invoke(Connection& c, const wire::Invoke& call, wire::Reply* reply) {
  IDispatch* target = c.Target(call.object());
  if (!target) {
    reply->set_hresult(E_INVALIDARG);
    return;
  }
  const ReferenceIn in = [&c](std::uint64_t id, VARTYPE vt, IUnknown** object) {
    return c.Resolve(id, vt, object);
  };
  std::vector<_variant_t> args(static_cast<std::size_t>(call.args_size()));
  for (int i = 0; i < call.args_size(); ++i) {
    const HRESULT hr = VariantFromWire(call.args(i), &args[static_cast<std::size_t>(i)], in);
    if (FAILED(hr)) {
      reply->set_hresult(hr);
      // The index into the argument array as the client sent it, so it is valid in the caller's
      // own rgvarg.
      reply->set_arg_err(static_cast<std::uint32_t>(i));
      return;
    }
  }
  std::vector<DISPID> named(call.named_args().begin(), call.named_args().end());
  // Named arguments are among the cArgs values, so more names than values would let the object
  // read past the end of the array.
  if (named.size() > args.size()) {
    reply->set_hresult(DISP_E_BADPARAMCOUNT);
    return;
  }
  static_assert(sizeof(_variant_t) == sizeof(VARIANT), "the arguments are passed as VARIANTARG[]");
  DISPPARAMS dp{args.empty() ? nullptr : static_cast<VARIANTARG*>(args.data()),
                named.empty() ? nullptr : named.data(), static_cast<UINT>(args.size()),
                static_cast<UINT>(named.size())};
  _variant_t result;
  EXCEPINFO ei{};
  UINT argErr = 0;
  HRESULT hr;
  {
    CallScope scope(&c.caller);
    SetErrorInfo(0, nullptr);
    hr = target->Invoke(call.dispid(), GUID_NULL, call.lcid(), static_cast<WORD>(call.flags()), &dp,
                        call.want_result() ? &result : nullptr, &ei, &argErr);
  }
  if (FAILED(hr)) {
    CComPtr<IErrorInfo> info;
    GetErrorInfo(0, &info);
    // Copies the texts into the reply, so the strings of ei can be freed right after.
    SetError(reply, hr, info, &ei);
    FreeExcepInfo(&ei);
    reply->set_arg_err(argErr);
    return;
  }
  const ReferenceOut out = [&c](IUnknown* object, std::uint64_t* id) { return c.Export(object, id); };
  if (call.want_result()) {
    // Cleared again after the call, so that a description found by SetEncodingError comes from the
    // encoder and not from the object.
    SetErrorInfo(0, nullptr);
    const HRESULT encoded = VariantToWire(result, reply->mutable_result(), out);
    if (FAILED(encoded)) {
      // Drops the half-written result. The object's method has already run by now; only its result
      // is lost to the client.
      reply->clear_result();
      SetEncodingError(reply, encoded);
      return;
    }
  }
  // The object's own code and not a plain S_OK, so success codes such as S_FALSE reach the client.
  reply->set_hresult(hr);
}

LocalServer::LocalServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalServer::~LocalServer() {
  // The order matters: first the loop stops polling this server, then the apartment is entered,
  // and only then does Close release the clients' objects, which must happen inside it.
  RemoveApartmentSource(impl_.get());
  ApartmentEntry inside(std::chrono::milliseconds::max());
  impl_->Close();
}

void LocalServer::AdoptConnection(int fd, Caller caller) {
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  c->caller = std::move(caller);
  // The caller's identity comes with the connection, so no Hello is awaited. As local stays false,
  // neither the Hello timer nor the connection limits apply. The descriptor now belongs to the
  // Connection, which closes it.
  c->greeted = true;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  {
    std::lock_guard lock(impl_->adoptedMutex);
    impl_->adopted.push_back(std::move(c));
  }
  // The apartment thread owns the connection list: it takes the connection
  // over between two polls.
  PostToApartment([weak = std::weak_ptr<Impl>(impl_)] {
    // The task may run after the server is gone, so it holds only a weak reference and then does
    // nothing.
    if (auto impl = weak.lock()) impl->TakeAdopted();
  });
}

// Server and client both build the path here, which is how they meet. With a namespace of dev and
// the id Spooler the file is dev.Spooler.sock in the run folder; without a namespace it is
// Spooler.sock.
std::string LocalSocketPath(const std::string& appId) {
  const std::string ns = ObjectNamespace();
  return RuntimePath("run") + "/" + (ns.empty() ? "" : ns + ".") + appId + ".sock";
}

HRESULT LocalServer::Start(const std::string& appId, Factory factory,
                           std::unique_ptr<LocalServer>* server) {
  // The id becomes part of a file name, so a slash, which could lead out of the run folder, is
  // refused.
  if (appId.empty() || appId.find('/') != std::string::npos || appId == "." || appId == "..")
    return E_INVALIDARG;
  std::string why;
  if (!EnsureProtectedRuntimeFolder("run", &why)) {
    RuntimeLog("cannot listen for %s: %s", appId.c_str(), why.c_str());
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  auto impl = std::make_shared<Impl>();
  impl->path = LocalSocketPath(appId);
  impl->factory = std::move(factory);
  sockaddr_un address{};
  // Bound under a private name, given its mode and group, then renamed into
  // place: the socket is never reachable with the umask's mode.
  const std::string temporary = impl->path + "." + std::to_string(::getpid()) + ".new";
  sockaddr_un temporaryAddress{};
  // The temporary name is the longer one and sets the real limit: a pid of 12345 adds 10
  // characters, which leaves 97 for the final path.
  if (!FillAddress(impl->path, &address) || !FillAddress(temporary, &temporaryAddress))
    return E_INVALIDARG;

  // A server already answering on the socket keeps it.
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    // A socket file left by a server that ended refuses the connect, and the rename below then
    // replaces it.
    const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (live) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  }

  impl->maxConnections =
      internal::CountSetting("QUILLMARCH_RPC_CONNECTIONS", kDefaultMaxConnections);
  impl->maxUserConnections =
      internal::CountSetting("QUILLMARCH_RPC_USER_CONNECTIONS", kDefaultMaxUserConnections);
  impl->helloTime = qm::MillisecondsSetting("QUILLMARCH_RPC_HELLO_MS", kDefaultHelloTime,
                                            internal::kConnectWaitRange);
  impl->timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  // The returns from here on need not close the timer: the destructor of impl does.
  if (impl->timerFd < 0) return FromErrno(errno);
  impl->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl->listenFd < 0) return FromErrno(errno);
  ::unlink(temporary.c_str());
  if (::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&temporaryAddress), sizeof temporaryAddress) != 0) {
    const int error = errno;
    ::close(impl->listenFd);
    impl->listenFd = -1;
    return FromErrno(error);
  }
  // Never through a link someone put in the socket's place.
  [[maybe_unused]] int ignored = ::fchownat(AT_FDCWD, temporary.c_str(), static_cast<uid_t>(-1),
                                            SystemGroupId(), AT_SYMLINK_NOFOLLOW);
  // Listening starts before the rename, so a client that finds the new name is not refused. The
  // rename replaces an old socket file in one step. Connecting needs write permission, which 0660
  // gives to the owner and the group only.
  if (::fchmodat(AT_FDCWD, temporary.c_str(), 0660, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::listen(impl->listenFd, 128) != 0 ||
      ::rename(temporary.c_str(), impl->path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    ::close(impl->listenFd);
    impl->listenFd = -1;
    return FromErrno(error);
  }
  // Registered while impl still holds the pointer; the move in the next line empties it.
  AddApartmentSource(impl);
  server->reset(new LocalServer(std::move(impl)));
  return S_OK;
}

// ---------------------------------------------------------------- client

namespace {

// Lets ReferenceOf recognise a Proxy of this process. The pointer returned for it is the Proxy
// itself, not a COM interface.
inline constexpr IID IID_IRpcProxy = {
    0x6A1E93C4, 0x0F52, 0x4B7D, {0x9E, 0x21, 0x73, 0xC8, 0x5D, 0x0B, 0x44, 0x9A}};

// The local socket as a client's byte stream.
class SocketStream final : public internal::ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { ::close(fd_); }
  StreamResult Send(const std::string& bytes, Deadline deadline) override {
    return SendAll(fd_, bytes, deadline);
  }
  StreamResult Receive(std::size_t size, std::string* out, Deadline deadline) override {
    return ReceiveAll(fd_, size, out, deadline);
  }
  // Ends the traffic in both directions but keeps the descriptor, so its number cannot be reused
  // before the destructor closes it.
  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

// The stream that all proxies of one activation share. It lives as long as the last of them;
// closing it then makes the server drop whatever objects it still holds for this client.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  ClientConnection(std::unique_ptr<internal::ByteStream> stream, std::string server)
      : stream_(std::move(stream)), server_(std::move(server)) {}

  // Sends the request and waits for its reply, within the call's bound. A
  // call past it ends the connection: the stream cannot be followed once a
  // reply is missing.
  HRESULT Call(wire::Frame& request, wire::Frame* reply) {
    // Held from the request to its reply, so calls from several threads take turns. The deadline
    // is set after the lock is taken: waiting for another thread's call does not use up this one's
    // time.
    std::lock_guard lock(mutex_);
    if (dead_) return kServerGone;
    const std::chrono::milliseconds bound = internal::CallBound();
    const Deadline deadline = qm::DeadlineAfter(bound);
    request.set_call(nextCall_++);
    std::string bytes;
    HRESULT hr = EncodeFrame(request, &bytes);
    // Nothing has been sent yet, so the connection stays usable after a request that cannot be
    // encoded.
    if (FAILED(hr)) return hr;
    const StreamResult sent = stream_->Send(bytes, deadline);
    if (request.has_hello()) explicit_bzero(bytes.data(), bytes.size());  // may hold a password
    if (sent != StreamResult::kDone) return Failed(sent, bound);
    std::string header;
    StreamResult got = stream_->Receive(kFrameHeaderBytes, &header, deadline);
    if (got != StreamResult::kDone) return Failed(got, bound);
    std::uint32_t length = 0;
    hr = DecodeFrameHeader(reinterpret_cast<const std::uint8_t*>(header.data()), &length);
    if (FAILED(hr)) return Broken(hr);
    std::string body;
    got = stream_->Receive(length, &body, deadline);
    if (got != StreamResult::kDone) return Failed(got, bound);
    hr = DecodeFrameBody(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), reply);
    if (FAILED(hr)) return Broken(hr);
    if (!reply->has_reply()) return Broken(RPC_E_INVALID_DATA);
    // A refusal of the stream itself (call 0) ends the connection.
    if (reply->call() == 0 && FAILED(reply->reply().hresult())) return Broken(reply->reply().hresult());
    // With one call at a time, a different number means the stream is out of step, and later
    // replies could not be matched either.
    if (reply->call() != request.call()) return Broken(RPC_E_INVALID_DATA);
    // Says only that a reply came. Whether the call itself succeeded is in the reply's hresult,
    // which the caller must check.
    return S_OK;
  }

  // Tells the server the object is no longer used; no reply is awaited.
  void Release(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // Nothing to tell: the server releases this connection's objects when the stream ends.
    if (dead_) return;
    wire::Frame frame;
    frame.mutable_release()->add_objects(id);
    std::string bytes;
    if (SUCCEEDED(EncodeFrame(frame, &bytes)) &&
        stream_->Send(bytes, qm::DeadlineAfter(internal::CallBound())) != StreamResult::kDone)
      Lost();
  }

 private:
  // Called with mutex_ held. Once dead_ is set, later calls fail at once without touching the
  // stream.
  HRESULT Lost() {
    dead_ = true;
    stream_->Shutdown();
    return kServerGone;
  }
  HRESULT Broken(HRESULT hr) {
    Lost();
    return hr;
  }
  // A late answer becomes RPC_E_TIMEOUT with a description that names the server, a lost peer
  // becomes kServerGone. Both end the connection.
  HRESULT Failed(StreamResult result, std::chrono::milliseconds bound) {
    if (result != StreamResult::kLate) return Lost();
    Lost();
    return internal::NoAnswer(server_, bound);
  }

  // Guards the use of stream_, dead_ and nextCall_.
  std::mutex mutex_;
  std::unique_ptr<internal::ByteStream> stream_;
  const std::string server_;
  bool dead_ = false;
  std::uint64_t nextCall_ = 1;
};

class Proxy;
// Declared ahead because Proxy::Invoke wraps returned objects with it, while its body needs the
// complete Proxy.
HRESULT MakeProxy(const std::shared_ptr<ClientConnection>& connection, std::uint64_t id,
                  IUnknown** object);

// An object of the server: every call goes over its connection.
class Proxy final : public qm::ComObject<IDispatch> {
 public:
  Proxy(std::shared_ptr<ClientConnection> connection, std::uint64_t id)
      : connection_(std::move(connection)), id_(id) {}
  // Each proxy stands for one number in the server's table and gives it back here. The send may
  // wait up to the call bound if the server does not read.
  ~Proxy() override { connection_->Release(id_); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv && riid == IID_IRpcProxy) {
      AddRef();
      *ppv = this;
      return S_OK;
    }
    return ComObject::QueryInterface(riid, ppv);
  }

  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }

  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    if ((!names || !ids) && count) return E_POINTER;
    wire::Frame request;
    wire::GetIDsOfNames* g = request.mutable_get_ids_of_names();
    g->set_object(id_);
    g->set_lcid(lcid);
    for (UINT i = 0; i < count; ++i)
      g->add_names(Utf16ToUtf8(names[i] ? std::u16string_view(names[i]) : std::u16string_view()));
    wire::Frame reply;
    const HRESULT hr = connection_->Call(request, &reply);
    if (FAILED(hr)) return hr;
    const wire::Reply& r = reply.reply();
    // The ids are copied even when the call failed, so the caller sees which names were unknown. A
    // failure may come without ids, as for an unknown object, but a success with the wrong number
    // of them is invalid.
    if (static_cast<UINT>(r.dispids_size()) == count)
      for (UINT i = 0; i < count; ++i) ids[i] = r.dispids(static_cast<int>(i));
    else if (SUCCEEDED(r.hresult()))
      return RPC_E_INVALID_DATA;
    return r.hresult();
  }

  HRESULT Invoke(DISPID member, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override {
    wire::Frame request;
    wire::Invoke* call = request.mutable_invoke();
    call->set_object(id_);
    call->set_dispid(member);
    call->set_flags(flags);
    call->set_lcid(lcid);
    call->set_want_result(result != nullptr);
    const ReferenceOut out = [this](IUnknown* object, std::uint64_t* id) {
      return ReferenceOf(object, id);
    };
    if (params) {
      if ((params->cArgs && !params->rgvarg) || (params->cNamedArgs && !params->rgdispidNamedArgs))
        return E_POINTER;
      for (UINT i = 0; i < params->cArgs; ++i) {
        // The arguments are encoded before anything is sent, so one that cannot travel fails here,
        // with its index, and the server never sees the call.
        const HRESULT hr = VariantToWire(params->rgvarg[i], call->add_args(), out);
        if (FAILED(hr)) {
          if (argErr) *argErr = i;
          return hr;
        }
      }
      for (UINT i = 0; i < params->cNamedArgs; ++i) call->add_named_args(params->rgdispidNamedArgs[i]);
    }
    wire::Frame reply;
    HRESULT hr = connection_->Call(request, &reply);
    if (FAILED(hr)) return hr;
    const wire::Reply& r = reply.reply();
    hr = r.hresult();
    if (FAILED(hr)) {
      if (r.has_error()) {
        // The text goes both to the thread's error object and to the caller's EXCEPINFO, whose
        // strings the caller must free.
        qm::SetThreadErrorInfo(r.error().description(), r.error().source());
        if (excepInfo) {
          *excepInfo = EXCEPINFO{};
          excepInfo->scode = hr;
          excepInfo->bstrDescription = AllocBstr(r.error().description());
          excepInfo->bstrSource = AllocBstr(r.error().source());
        }
      }
      if (argErr) *argErr = r.arg_err();
      return hr;
    }
    if (result) {
      auto connection = connection_;
      // An object in the result becomes a new Proxy on the same connection. The requested type is
      // ignored because a Proxy serves as both IUnknown and IDispatch.
      const ReferenceIn in = [connection](std::uint64_t id, VARTYPE, IUnknown** object) {
        return MakeProxy(connection, id, object);
      };
      // Decoded into a local value first, so a result that cannot be decoded leaves the caller's
      // VARIANT as it was.
      _variant_t value;
      if (r.has_result()) {
        const HRESULT decoded = VariantFromWire(r.result(), &value, in);
        if (FAILED(decoded)) return decoded;
      }
      // Frees what the caller's VARIANT held, so the caller must have initialised it.
      VariantClear(result);
      *result = value.Detach();
    }
    return hr;
  }

  const ClientConnection* connection() const { return connection_.get(); }
  std::uint64_t id() const { return id_; }

 private:
  // Only objects of this connection can be named to its server.
  HRESULT ReferenceOf(IUnknown* object, std::uint64_t* id) {
    // An object that is not a Proxy has no number and gives DISP_E_BADVARTYPE. A Proxy of another
    // connection gives E_INVALIDARG, since its number could mean a different object in this
    // server's table.
    Proxy* proxy = nullptr;
    if (FAILED(object->QueryInterface(IID_IRpcProxy, reinterpret_cast<void**>(&proxy))))
      return DISP_E_BADVARTYPE;
    const bool same = proxy->connection_ == connection_;
    *id = proxy->id_;
    proxy->Release();
    return same ? S_OK : E_INVALIDARG;
  }

  std::shared_ptr<ClientConnection> connection_;
  std::uint64_t id_;
};

HRESULT MakeProxy(const std::shared_ptr<ClientConnection>& connection, std::uint64_t id,
                  IUnknown** object) {
  auto* proxy = new (std::nothrow) Proxy(connection, id);
  if (!proxy) return E_OUTOFMEMORY;
  // This reference passes to the caller, whose last Release destroys the proxy and so frees the
  // number on the server.
  proxy->AddRef();
  *object = static_cast<IDispatch*>(proxy);
  return S_OK;
}

// The accounts a server may run as: root, the owner of the runtime root
// (the service's own account where it does not run as root; the
// developer's account in a run of one's own) and the client's own account
// (qm::IsTrustedOwner). None of them is something a member of the group can
// change. A server of another account gets nothing, and the caller is told
// why: CO_E_WRONG_SERVER_IDENTITY with the account in its description.
HRESULT CheckServer(int fd, const std::string& appId) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // On the connecting side these are the credentials of the process that called listen, as the
  // kernel recorded them, so the server cannot claim others.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
    RuntimeLog("refused the server of %s: its credentials cannot be read (%s)", appId.c_str(),
               std::strerror(errno));
    return kServerGone;
  }
  if (IsTrustedOwner(peer.uid)) return S_OK;
  char text[512];
  std::snprintf(text, sizeof text,
                "The server at %s runs as uid %u (pid %d), neither root nor the owner of %s: it "
                "is not the service, and nothing was sent to it",
                LocalSocketPath(appId).c_str(), static_cast<unsigned>(peer.uid),
                static_cast<int>(peer.pid), RuntimeRoot().c_str());
  RuntimeLog("refused the server of %s: %s", appId.c_str(), text);
  qm::SetThreadErrorInfo(text, "");
  return CO_E_WRONG_SERVER_IDENTITY;
}

}  // namespace

std::chrono::milliseconds internal::CallBound() {
  return qm::MillisecondsSetting("QUILLMARCH_RPC_CALL_MS", kDefaultCallBound,
                                 internal::kCallWaitRange);
}

HRESULT internal::NoAnswer(const std::string& server, std::chrono::milliseconds bound) {
  const std::string text = "The server " + server + " did not answer within " +
                           std::to_string(bound.count()) + " ms";
  RuntimeLog("%s", text.c_str());
  qm::SetThreadErrorInfo(text, "");
  return RPC_E_TIMEOUT;
}

std::string internal::ServerName(const std::string& appId) {
  qm::registry::RegKey key;
  std::string name;
  // The AppID key's default value, used only in messages. A missing or empty one falls back to the
  // id itself.
  if (key.Open(HKEY_CLASSES_ROOT, "AppID\\" + appId, KEY_READ) != ERROR_SUCCESS ||
      key.QueryString("", &name) != ERROR_SUCCESS || name.empty())
    name = appId;
  return name;
}

HRESULT ActivateLocal(const std::string& appId, const std::string& clsid, IDispatch** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  const std::string path = LocalSocketPath(appId);
  sockaddr_un address{};
  if (!FillAddress(path, &address)) return E_INVALIDARG;
  const std::string server = internal::ServerName(appId) + " at " + path;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return FromErrno(errno);
  // A server that takes no connections (stopped, or its queue full) holds a
  // connect only until the call's bound.
  const std::chrono::milliseconds bound = internal::CallBound();
  const Deadline deadline = qm::DeadlineAfter(bound);
  int rc;
  do {
    // Worked out again after each interrupting signal, so repeated signals do not extend the wait.
    // At least 1 microsecond, because a zero timeout would mean no limit. With 1.25 s left, tv_sec
    // is 1 and tv_usec 250000.
    const auto left = std::max(std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()),
                               std::chrono::microseconds(1));
    timeval limit{static_cast<time_t>(left.count() / 1000000),
                  static_cast<suseconds_t>(left.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR && Clock::now() < deadline);
  if (rc != 0) {
    // Saved first, since close may change errno.
    const int error = errno;
    ::close(fd);
    // No socket, nobody listening, or a server gone: unreachable. Other
    // failures (a socket we may not open) are what they are.
    if (error == ENOENT || error == ECONNREFUSED || error == ECONNRESET || error == ENOTDIR)
      return kServerGone;
    // EAGAIN is how connect reports that the send timeout ran out while the server's queue was
    // full; EINTR gets here when a signal came as the deadline passed.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == EINPROGRESS)
      return internal::NoAnswer(server, bound);
    return FromErrno(error);
  }
  // A zero timeout takes the limit off again; from here on SendAll and ReceiveAll keep the
  // deadlines themselves.
  const timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  // Nothing is sent before the server is known to be the service.
  if (const HRESULT checked = CheckServer(fd, appId); FAILED(checked)) {
    ::close(fd);
    return checked;
  }
  wire::Frame hello;
  hello.mutable_hello()->set_app_id(appId);
  return internal::ActivateOver(std::make_unique<SocketStream>(fd), server, hello, clsid, object);
}

HRESULT internal::ActivateOver(std::unique_ptr<ByteStream> stream, const std::string& server,
                               wire::Frame& hello, const std::string& clsid, IDispatch** object) {
  // If a step below fails, this is the only owner: returning closes the stream, and the server
  // then drops an object it may have activated.
  auto connection = std::make_shared<ClientConnection>(std::move(stream), server);
  wire::Frame reply;
  HRESULT hr = connection->Call(hello, &reply);
  if (FAILED(hr)) return hr;
  if (FAILED(reply.reply().hresult())) return reply.reply().hresult();
  wire::Frame activate;
  activate.mutable_activate()->set_clsid(clsid);
  hr = connection->Call(activate, &reply);
  if (FAILED(hr)) return hr;
  const wire::Reply& r = reply.reply();
  if (FAILED(r.hresult())) {
    if (r.has_error()) qm::SetThreadErrorInfo(r.error().description(), r.error().source());
    return r.hresult();
  }
  if (!r.has_result() || r.result().vt() != VT_DISPATCH || r.result().reference() == 0)
    return RPC_E_INVALID_DATA;
  // The cast back to IDispatch below is valid because MakeProxy stores the proxy's IDispatch
  // pointer here.
  IUnknown* proxy = nullptr;
  hr = MakeProxy(connection, r.result().reference(), &proxy);
  if (FAILED(hr)) return hr;
  *object = static_cast<IDispatch*>(proxy);
  return S_OK;
}

}  // namespace qm::com::rpc
