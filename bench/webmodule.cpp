// The web module's whole work for one request in protect mode, against one
// mapping of the same request.
//
// Brackwater.so runs on the scripted test host in active monitoring with the
// built-in rules and a model of 10,240 vectors that the tests' service
// program publishes (in a namespace and runtime folder of our own); each
// request goes through the filter's pre-processing and the extension's
// inline check and child request. The mix is benign GETs and urlencoded
// POSTs, checked first: none may be blocked.
//
// Prints:
//   ratio webmodule_request_vs_mapping <time per request through the module
//                                       / time of one MapLogEvent of it>
//   ratio webmodule_extension_vs_mapping <the same with only the extension
//                                         started, as a site is deployed:
//                                         one inspection and the child>
//   ratio webmodule_filter_request_vs_mapping <the same with only the filter
//                                              started: one inspection>
// With the filter and the extension both installed, a request in protect
// mode is inspected twice (the extension again with its body), so the first
// figure holds two inspections.
// and the absolute times as "ns <name> <value>" lines. QM_BENCH_CALLS sets
// the calls a round (2000), QM_BENCH_PROFILE one path alone (see below),
// QM_BENCH_FILLER the size of a further value in each POST (none).
// The request time includes the test host's own work (building the request, answering the
// callbacks, running the child), so the figure is an upper bound; the host
// keeps no record of the calls while it is timed.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Common/mapping/CEventMapper.h"
#include "Common/rules/ClientModelProxy.h"
#include "bench/bench_util.h"
#include "platform/base/text.h"
#include "webmodule/tests/module_fixture.h"

namespace {

using namespace module_test;

// QM_BENCH_FILLER=N gives each POST a further value of N bytes, as the
// Apache benchmark's bodies carry (900).
std::vector<Request> Mix() {
  const char* fillerEnv = std::getenv("QM_BENCH_FILLER");
  const std::string filler =
      fillerEnv ? "&password=" + std::string(std::strtoul(fillerEnv, nullptr, 10), 'x') : "";
  std::vector<Request> mix;
  for (int i = 0; i < 16; ++i) {
    const std::string client = "192.0.2." + std::to_string(10 + i);
    if (i % 2 == 0) {
      mix.push_back(
          Get("/shop/item" + std::to_string(i) + ".html?id=" + std::to_string(i) + "&colour=blue",
              client));
    } else {
      Request r =
          Post("/shop/item" + std::to_string(i) + ".html", "application/x-www-form-urlencoded",
               "id=" + std::to_string(i) + "&colour=blue&qty=2" + filler);
      r.remoteAddr = client;
      mix.push_back(r);
    }
  }
  return mix;
}

// The event the filter builds for the request, as the mapper sees it.
EventMapper::LogEvent_ EventOf(const Request& r) {
  EventMapper::LogEvent_ e;
  e.ClientHost = r.remoteAddr;
  e.ServerIP = r.localAddr;
  e.Operation = r.method;
  const size_t q = r.target.find('?');
  e.Target = r.target.substr(0, q);
  e.Parameters = q == std::string::npos ? "" : r.target.substr(q + 1);
  e.Header = "HTTP_HOST:www.example.test\nHTTP_USER_AGENT:test\n";
  e.ServerName = r.serverName;
  e.AdminConfig = 1;
  return e;
}

// Nanoseconds a call over one round of calls calls.
template <typename F>
double NanosPerCall(int calls, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f(i);
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / calls;
}

}  // namespace

int main() {
  char folder[] = "/tmp/qm_bench_webmodule_XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  ::setenv("QUILLMARCH_ROOT", folder, 1);
  ::setenv("QUILLMARCH_PREFIX", folder, 1);
  const std::string ns = "qmbenchwm" + std::to_string(::getpid()) + "_";
  ::setenv("QUILLMARCH_NAMESPACE", ns.c_str(), 1);
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{folder};

  Settings s;
  s.engine = 1;  // the classifier engine runs
  Apply(s);
  ServiceProcess service({"internal", "10240"});
  if (!service.Started()) {
    std::fprintf(stderr, "the service program did not start\n");
    return 1;
  }
  auto host = LoadModule(true, true);
  if (host == nullptr) {
    std::fprintf(stderr, "Brackwater.so did not load\n");
    return 1;
  }
  if (!WaitUntil(
          [&] { return host->Run(Get("/probe", "203.0.113.66")).rewrittenUrl.has_value(); })) {
    std::fprintf(stderr, "the module did not become ready\n");
    return 1;
  }
  service.Drain(500);

  const std::vector<Request> mix = Mix();
  for (const Request& r : mix) {
    const Exchange ex = host->Run(r);
    if (ex.rewrittenUrl || !ex.execUrl || ex.execUrl->ranUrl.find("/shop/") != 0) {
      std::fprintf(stderr, "request %s was blocked\n", r.target.c_str());
      return 1;
    }
  }
  if (service.Next(500)) {
    std::fprintf(stderr, "a benign request was reported\n");
    return 1;
  }

  std::string rules;
  if (FAILED(ClientModelProxy::GetModel(rules))) return 1;
  std::u16string text = qm::Utf8ToUtf16(rules);
  EventMapper::CEventMapper mapper(false, "", &text);
  std::vector<EventMapper::LogEvent_> events;
  for (const Request& r : mix) events.push_back(EventOf(r));

  const char* env = std::getenv("QM_BENCH_CALLS");
  const int calls = env ? std::atoi(env) : 2000;
  std::size_t sink = 0;
  Script quiet;
  quiet.recordCalls = false;
  const auto requestRound = [&](int i) {
    const Exchange ex = host->Run(mix[i % mix.size()], quiet);
    sink += ex.body.size();
  };
  const auto mapRound = [&](int i) {
    bool excluded = false;
    EventMapper::MappedEvent* m = mapper.MapLogEvent(&events[i % events.size()], excluded);
    sink += static_cast<std::size_t>(m->Class);
    EventMapper::deleteMappedEvent(m);
  };
  // The same module with only its filter started: one inspection a request.
  auto filterOnly = LoadModule(true, false);
  if (filterOnly == nullptr) return 1;
  const auto filterRound = [&](int i) {
    const Exchange ex = filterOnly->Run(mix[i % mix.size()], quiet);
    sink += ex.target.size();
  };
  // The same module with only its extension started, as a site runs it.
  auto extensionOnly = LoadModule(false, true);
  if (extensionOnly == nullptr) return 1;
  for (const Request& r : mix) {
    const Exchange ex = extensionOnly->Run(r);
    if (!ex.execUrl || ex.execUrl->ranUrl.find("/shop/") != 0) {
      std::fprintf(stderr, "request %s was blocked by the extension\n", r.target.c_str());
      return 1;
    }
  }
  const auto extensionRound = [&](int i) {
    const Exchange ex = extensionOnly->Run(mix[i % mix.size()], quiet);
    sink += ex.body.size();
  };
  // QM_BENCH_PROFILE=extension (or filter, request, mapping) runs only that
  // round, for a profiler (valgrind --tool=callgrind --toggle-collect=...)
  // to see one path alone; no figures are printed then.
  if (const char* only = std::getenv("QM_BENCH_PROFILE")) {
    const std::string which = only;
    for (int i = 0; i < calls; ++i) {
      if (which == "extension") {
        extensionRound(i);
      } else if (which == "filter") {
        filterRound(i);
      } else if (which == "request") {
        requestRound(i);
      } else {
        mapRound(i);
      }
    }
    extensionOnly.reset();
    filterOnly.reset();
    host.reset();
    return sink == 42 ? 1 : 0;
  }
  // The four are timed in turns, so that a busy machine slows them alike;
  // each figure is its best round.
  double request = 1e30;
  double map = 1e30;
  double filter = 1e30;
  double extension = 1e30;
  for (int round = 0; round < 7; ++round) {
    request = std::min(request, NanosPerCall(calls, requestRound));
    map = std::min(map, NanosPerCall(calls * 10, mapRound));
    filter = std::min(filter, NanosPerCall(calls, filterRound));
    extension = std::min(extension, NanosPerCall(calls, extensionRound));
  }
  std::printf("ns webmodule_request %.1f\n", request);
  std::printf("ns webmodule_filter_only_request %.1f\n", filter);
  std::printf("ns webmodule_extension_only_request %.1f\n", extension);
  std::printf("ns webmodule_maplogevent %.1f\n", map);
  qm::bench::PrintRatio("webmodule_request_vs_mapping", request / map);
  qm::bench::PrintRatio("webmodule_extension_vs_mapping", extension / map);
  qm::bench::PrintRatio("webmodule_filter_request_vs_mapping", filter / map);
  extensionOnly.reset();
  filterOnly.reset();
  host.reset();
  return sink == 42 ? 1 : 0;
}
