// A small call through the local administration RPC (a BSTR in, a long out,
// to a server in another process) against a bare Unix-socket echo of the
// same bytes (the call's request frame, sent and read back whole).
//
//   ratio com_rpc_call_vs_socket_echo <RPC round trip / echo round trip>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/bench_util.h"
#include "platform/base/text.h"
#include "platform/com/dispatch.h"
#include "platform/com/rpc/local.h"
#include "platform/com/rpc/wire.h"

namespace {

// Two forked children serve the parent: one hosts Counter behind a LocalServer, the other echoes
// length-prefixed frames over a socket pair. The parent activates the object, resolves the id of
// Length, checks one answer and encodes the request frame for the echo. Both benchmarks take their
// inputs from globals that main fills, so all of that must be done before RunBenchmarks.
constexpr char kAppId[] = "QmBenchRpc";
constexpr char kArgument[] = "/shop/item.asp?id=1042";

inline constexpr qm::DispatchContract kCounterContract[] = {
    {"Length", 1, qm::DispatchKind::Method, "B*L", false, qm::Role::Member},
};

class Counter final : public qm::DispatchObject<Counter, IDispatch> {
 public:
  // Counts string units, not bytes. The benchmark's argument is plain ASCII, so the answer is 22,
  // which main checks before timing.
  HRESULT Length(BSTR text, std::int32_t* length) {
    *length = static_cast<std::int32_t>(qm::BstrView(text).size());
    return S_OK;
  }
  static constexpr auto kDispatchTable =
      qm::BindContract<Counter>(kCounterContract, QM_DISPATCH_METHOD(Counter, Length));
};

// A child process, killed when the object goes.
class Child {
 public:
  // The callable runs inside the constructor, in the child only. _exit then ends the child without
  // running the parent's destructors or flushing its copied stdio buffers.
  template <typename F>
  explicit Child(F&& run) : pid_(::fork()) {
    if (pid_ == 0) {
      run();
      ::_exit(0);
    }
  }
  // The server child sleeps in an endless loop, so it has to be killed. waitpid reaps it, leaving
  // no zombie.
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

// Borrowed from the CComPtr in main, which holds the reference.
IDispatch* g_object = nullptr;
DISPID g_length = 0;
int g_echo = -1;
std::string g_request;  // the call's request frame, as the echo sends it

// A result of another type gives -1, which no real length can equal, so main's check rejects it.
HRESULT CallLength(std::int32_t* length) {
  _variant_t arg(kArgument);
  DISPPARAMS dp{&arg, nullptr, 1, 0};
  _variant_t result;
  const HRESULT hr =
      g_object->Invoke(g_length, GUID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr);
  *length = result.vt == VT_I4 ? result.lVal : -1;
  return hr;
}

// A stream socket may move fewer bytes than asked, so this loops until all have gone. End of
// stream and errors both return false, and MSG_NOSIGNAL turns a vanished peer into an error
// instead of a fatal SIGPIPE.
bool ExactIo(int fd, char* data, std::size_t size, bool write) {
  while (size > 0) {
    const ssize_t n = write ? ::send(fd, data, size, MSG_NOSIGNAL) : ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The echo server's side: reads one length-prefixed frame, sends it back.
void Echo(int fd) {
  // Kept outside the loop so its capacity is reused from one frame to the next.
  std::string frame;
  for (;;) {
    char header[4];
    if (!ExactIo(fd, header, 4, false)) return;
    // Big-endian: bytes 00 00 01 02 give 258. The unsigned char casts keep bytes from 0x80 up from
    // being sign-extended.
    const std::uint32_t length = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                                 (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                                 (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                                 std::uint32_t{static_cast<unsigned char>(header[3])};
    frame.assign(header, 4);
    // The length does not count its own four bytes, so a length of 60 makes a 64-byte frame.
    frame.resize(4 + length);
    if (!ExactIo(fd, frame.data() + 4, length, false)) return;
    if (!ExactIo(fd, frame.data(), frame.size(), true)) return;
  }
}

void BM_RpcCall(benchmark::State& state) {
  for (auto _ : state) {
    std::int32_t length = 0;
    if (FAILED(CallLength(&length))) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(length);
  }
}

void BM_SocketEcho(benchmark::State& state) {
  // The echo finds the frame's end by its length prefix, so g_request must carry a correct one or
  // this read would wait for bytes that never come.
  std::string back(g_request.size(), '\0');
  for (auto _ : state) {
    if (!ExactIo(g_echo, g_request.data(), g_request.size(), true) ||
        !ExactIo(g_echo, back.data(), back.size(), false))
      state.SkipWithError("echo failed");
    benchmark::DoNotOptimize(back.data());
  }
}

}  // namespace

BENCHMARK(BM_RpcCall);
BENCHMARK(BM_SocketEcho);

int main(int argc, char** argv) {
  const qm::bench::TempRoot root;
  if (!root.ok()) return 1;
  ::setenv("QUILLMARCH_NAMESPACE", "qmbench", 1);

  Child server([] {
    std::unique_ptr<qm::com::rpc::LocalServer> server;
    const HRESULT hr = qm::com::rpc::LocalServer::Start(
        kAppId,
        [](const std::string&, IDispatch** object) {
          *object = qm::MakeComObject<Counter>().Detach();
          return S_OK;
        },
        &server);
    if (FAILED(hr)) ::_exit(3);
    for (;;) ::pause();
  });
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  // The child drops its copy of the parent's end; while it held one, its recv would never see end
  // of stream.
  Child echo([&] {
    ::close(pair[0]);
    Echo(pair[1]);
  });
  ::close(pair[1]);
  g_echo = pair[0];

  // Declared after both children, so it is released while the server process still runs.
  CComPtr<IDispatch> object;
  HRESULT hr = E_FAIL;
  // The server may not be listening yet, so only "unavailable" is retried: 500 tries 10 ms apart,
  // about five seconds. Other failures end the loop at once.
  for (int i = 0; i < 500; ++i) {
    hr = qm::com::rpc::ActivateLocal(kAppId, "Counter", &object);
    if (hr != RPC_S_SERVER_UNAVAILABLE_HR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::u16string name = u"Length";
  LPOLESTR names[] = {name.data()};
  if (FAILED(hr) || FAILED(object->GetIDsOfNames(GUID_NULL, names, 1, 0, &g_length))) {
    std::fprintf(stderr, "cannot reach the server: 0x%x\n", static_cast<unsigned>(hr));
    return 1;
  }
  g_object = object;
  std::int32_t length = 0;
  // sizeof counts the terminating NUL, hence 23 - 1 = 22.
  if (FAILED(CallLength(&length)) || length != static_cast<std::int32_t>(sizeof kArgument - 1)) {
    std::fprintf(stderr, "wrong answer %d\n", length);
    return 1;
  }

  // The bytes the proxy sends for the call.
  qm::com::rpc::wire::Frame frame;
  frame.set_call(2);
  qm::com::rpc::wire::Invoke* call = frame.mutable_invoke();
  call->set_object(1);
  // The id must already be resolved by GetIDsOfNames, or the frame would differ from the real
  // call.
  call->set_dispid(g_length);
  call->set_flags(DISPATCH_METHOD);
  call->set_want_result(true);
  if (FAILED(qm::com::rpc::VariantToWire(_variant_t(kArgument), call->add_args(), nullptr)) ||
      FAILED(qm::com::rpc::EncodeFrame(frame, &g_request)))
    return 1;

  auto ns = qm::bench::RunBenchmarks(&argc, argv);
  // A benchmark that did not run reads as 0, and then no ratio is printed.
  if (ns["BM_RpcCall"] > 0 && ns["BM_SocketEcho"] > 0) {
    qm::bench::PrintRatio("com_rpc_call_vs_socket_echo", ns["BM_RpcCall"] / ns["BM_SocketEcho"]);
    std::printf("ns BM_RpcCall %.1f\nns BM_SocketEcho %.1f\n", ns["BM_RpcCall"], ns["BM_SocketEcho"]);
  }
  g_object = nullptr;
  return 0;
}
