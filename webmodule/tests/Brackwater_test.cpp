// Brackwater.so on the scripted test host against the tests' "RMsvc" (the
// service double of the mapping subsystem in a second process): what the
// filter and the extension decide, the URLs they rewrite and execute, and
// the records they hand to the service. Each scenario runs in a forked
// child, since the module's pool is process state.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/internal/object_table.h"
#include "platform/kernel/kernel.h"
#include "webmodule/tests/module_fixture.h"

namespace {

using namespace module_test;

std::string Forked(const std::function<std::string()>& scenario) {
  const ForkedResult r = RunForked(scenario, std::chrono::seconds(90));
  if (r.timedOut) return "timed out";
  if (!r.exited) return "died by signal " + std::to_string(r.signal);
  return r.output;
}

std::string LogText() {
  const char* root = std::getenv("QUILLMARCH_ROOT");
  std::ifstream in(std::string(root != nullptr ? root : "") + "/log/Brackwater.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Ready in training mode: a request's training record reaches the service.
bool TrainingRecordsFlow(Host& host, ServiceProcess& service) {
  return WaitUntil([&] {
    host.Run(Get("/probe"));
    return service.NextOf('P', 300).has_value();
  });
}

// Runs `scenario` in a forked child with the filter loaded in training mode
// (protect as given) and handing its records to the service: what it
// answers, or what was missing.
std::string InTrainingWithTheFilter(bool protect,
                                    const std::function<std::string(Host&, ServiceProcess&)>& scenario) {
  return Forked([&] {
    Settings s;
    s.mode = 2;
    s.protect = protect;
    Apply(s);
    ServiceProcess service;
    if (!service.Started()) return std::string("no service");
    auto host = LoadModule(true, false);
    if (host == nullptr) return std::string("no module");
    if (!TrainingRecordsFlow(*host, service)) return std::string("not ready");
    return scenario(*host, service);
  });
}

// ---------------------------------------------------------------------------
// Loading: the five entry points, the log opened at load, the crash filter.

TEST(BrackwaterModule, LoadsAndDescribesItself) {
  const std::string out = Forked([] {
    auto host = LoadModule(true, true);
    if (host == nullptr) return std::string("no module");
    std::ostringstream o;
    o << std::hex << host->FilterVersion().dwFlags << std::dec << "|"
      << host->FilterVersion().lpszFilterDesc << "|" << host->ExtensionVersion().lpszExtensionDesc
      << "|" << host->Terminate(HSE_TERM_ADVISORY_UNLOAD) << "|"
      << (LogText().find("DllMain::g_Tpool.Init(), init postponed") != std::string::npos);
    return o.str();
  });
  EXPECT_EQ(out, "84203|Quillmarch NX ISAPI Filter|Quillmarch NX ISAPI Filter|0|1");
}

TEST(BrackwaterModule, ACrashAfterLoadLeavesItsDump) {
  const ForkedResult r = RunForked([] {
    auto host = LoadModule(false, false);
    if (host == nullptr) return std::string("no module");
    ::raise(SIGSEGV);
    return std::string("survived");
  });
  // The previous disposition ran: the default one (SIGSEGV again), or under
  // a sanitizer its own handler, which aborts.
  EXPECT_TRUE(r.signal == SIGSEGV || r.signal == SIGABRT) << r.signal;
  const char* root = std::getenv("QUILLMARCH_ROOT");
  std::ifstream dump(std::string(root != nullptr ? root : "") + "/dumps/brackwater.dmp");
  std::string first;
  std::getline(dump, first);
  EXPECT_EQ(first, "Quillmarch NX crash dump");
}

// ---------------------------------------------------------------------------
// The filter in active monitoring: one request per case after the module is
// ready. "rewritten" is the target the filter set; "notified" the client of
// the intrusion text the service received ("-" for none).

struct FilterCase {
  const char* name;
  Request request;
  int onIntrusion = 17;
  const char* rules = "internal";
  int repeat = 1;         // the same request this many times; the last one counts
  const char* rewritten;  // "" for none
  const char* notified;
};

Request WithForwarded(Request r, const char* forwarded) {
  r.headers.push_back({"X-Forwarded-For", forwarded});
  return r;
}

std::string RunFilterCase(const FilterCase& c) {
  return Forked([&c] {
    Settings s;
    s.onIntrusion = c.onIntrusion;
    Apply(s);
    ServiceProcess service({c.rules});
    if (!service.Started()) return std::string("no service");
    auto host = LoadModule(true, false);
    if (host == nullptr) return std::string("no module");
    // Ready once a blocked client is turned away.
    if (!WaitUntil(
            [&] { return host->Run(Get("/probe", "203.0.113.66")).rewrittenUrl.has_value(); }))
      return std::string("not ready");
    service.Drain(300);
    Exchange ex;
    for (int i = 0; i < c.repeat; ++i) ex = host->Run(c.request);
    std::string notified = "-";
    if (auto n = service.NextOf('N', 1500)) notified = Tag(*n, "ClientHost");
    return ex.rewrittenUrl.value_or("") + "|" + notified + "|" +
           std::to_string(ex.preprocResult == SF_STATUS_REQ_NEXT_NOTIFICATION);
  });
}

TEST(BrackwaterFilter, ActiveMonitoringVerdicts) {
  const std::string k404 = "/404_Object_Not_Found";
  const FilterCase cases[] = {
      {"benign request passes", Get("/index.html?a=1"), 17, "internal", 1, "", "-"},
      {"blocked client, Emulate404", Get("/index.html", "203.0.113.66"), 17, "internal", 1,
       k404.c_str(), "203.0.113.66"},
      {"blocked client without Emulate404", Get("/index.html", "203.0.113.66"), 1, "internal", 1,
       k404.c_str(), "203.0.113.66"},
      {"internal proxy forwards a blocked client",
       WithForwarded(Get("/index.html", "10.1.2.3"), "203.0.113.66, 10.9.9.9"), 17, "internal", 1,
       k404.c_str(), "203.0.113.66"},
      {"internal proxy without X-Forwarded-For is not checked", Get("/login.asp", "10.1.2.3"), 17,
       "internal", 3, "", "-"},
      {"outside client cannot forward an address",
       WithForwarded(Get("/index.html", "203.0.113.66"), "192.0.2.99"), 17, "internal", 1,
       k404.c_str(), "203.0.113.66"},
      {"no internal set: X-Forwarded-For is ignored",
       WithForwarded(Get("/index.html", "192.0.2.10"), "203.0.113.66"), 17, "nointernal", 1, "",
       "-"},
      {"attack rule: the second request to /login.asp hits", Get("/LOGIN.asp", "192.0.2.20"), 17,
       "internal", 2, k404.c_str(), "192.0.2.20"},
      {"attack rule: the first request passes", Get("/login.asp", "192.0.2.21"), 17, "internal", 1,
       "", "-"},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunFilterCase(c), std::string(c.rewritten) + "|" + c.notified + "|1");
  }
}

// Training: the filter does nothing at pre-processing and queues the
// finished request at the log notification; the worker hands it over, and
// takes a mode change up for the record that notices it.
TEST(BrackwaterFilter, TrainingQueuesAtTheLogNotification) {
  const std::string out = InTrainingWithTheFilter(false, [](Host& host, ServiceProcess& service) {
    service.Drain(300);
    std::ostringstream o;
    Request r = Get("/shop/item.asp?id=7&ASP.NET_SessionId=5&__VIEWSTATE=x&q=a+b");
    r.headers.push_back({"Cookie", "c=1; d=%41"});
    const Exchange ex = host.Run(r);
    o << ex.rewrittenUrl.value_or("") << "|" << ex.logCalled;
    if (auto p = service.NextOf('P', 3000)) {
      o << "|" << Element(*p, "Target") << "|" << Element(*p, "Parameters") << "|"
        << Element(*p, "ClientHost");
    }
    // Requests sent to the 404 document are not queued.
    host.Run(Get("/404_object_not_found"));
    o << "|" << (service.NextOf('P', 1000) ? "queued" : "not queued");
    // A queued request that notices a mode change (to monitoring here) is
    // processed in the new mode at once, not passed over: with every event
    // reported, the service receives its intrusion text.
    SetPolicy("SecurityLogPolicy", 7);
    SetConfig("Mode", 1);
    host.Run(Get("/noticed-the-change"));
    auto n = service.NextOf('N', 5000);
    o << "|" << (n ? Tag(*n, "Target") : std::string("-"));
    return o.str();
  });
  EXPECT_EQ(out, "|1|/shop/item.asp|7&a b&1&A|192.0.2.10|not queued|/noticed-the-change");
}

// Training with protect on, switched to protect mode: the first request,
// which notices the change on its own thread, is inspected in protect mode
// (an attack is turned away), not let through uninspected.
TEST(BrackwaterFilter, TheRequestThatNoticesProtectModeIsInspected) {
  const std::string out = InTrainingWithTheFilter(true, [](Host& host, ServiceProcess&) {
    SetConfig("Mode", 1);
    const Exchange ex = host.Run(Get("/scripts/..%c0%af../winnt/system32/cmd.exe"));
    return ex.rewrittenUrl.value_or("passed");
  });
  EXPECT_EQ(out, "/404_Object_Not_Found");
}

// ---------------------------------------------------------------------------
// The extension in active monitoring: the child request it starts.

struct ExtensionCase {
  const char* name;
  Request request;
  Script script;
  int onIntrusion = 17;
  std::optional<DWORD> multipartLimit;
  const char* expected;  // result|child URL|notified client|extra
};

std::string Multipart(const std::string& boundary) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nalice\r\n--" +
         boundary +
         "\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.txt\"\r\nContent-Type: "
         "text/plain\r\n\r\nfile body\r\n--" +
         boundary + "--\r\n";
}

std::string RunExtensionCase(const ExtensionCase& c) {
  return Forked([&c] {
    Settings s;
    s.onIntrusion = c.onIntrusion;
    s.multipartLimit = c.multipartLimit;
    Apply(s);
    ServiceProcess service;
    if (!service.Started()) return std::string("no service");
    auto host = LoadModule(false, true);
    if (host == nullptr) return std::string("no module");
    if (!WaitUntil([&] {
          const Exchange ex = host->Run(Get("/probe", "203.0.113.66"));
          return ex.execUrl && ex.execUrl->ranUrl == "/404_Object_Not_Found";
        }))
      return std::string("not ready");
    service.Drain(300);
    const Exchange ex = host->Run(c.request, c.script);
    std::string notified = "-";
    if (auto n = service.NextOf('N', 1000)) notified = Tag(*n, "ClientHost");
    std::ostringstream o;
    o << ex.extensionResult << "|" << (ex.execUrl ? ex.execUrl->ranUrl : "-") << "|" << notified
      << "|" << ex.httpStatus << "|" << ex.doneWithSession.has_value();
    if (!ex.customError.empty()) o << "|custom " << ex.customError;
    if (ex.body.find("</head></title>") != std::string::npos) o << "|413 page";
    if (ex.body.size() == 138u &&
        ex.body.find("An error occurred processing this request.") != std::string::npos)
      o << "|500 page";
    if (ex.execUrl && ex.execUrl->entity) o << "|entity " << ex.execUrl->entity->size();
    return o.str();
  });
}

TEST(BrackwaterExtension, ActiveMonitoringVerdicts) {
  const Request urlencodedBig =
      Post("/form", "application/x-www-form-urlencoded", "a=" + std::string(2000, 'x'));
  Request multipartBig = Post("/upload", "multipart/form-data; boundary=XyZ", Multipart("XyZ"));
  multipartBig.entity.body += std::string(2000, '-');
  Script customErrorFails;
  customErrorFails.failSupportFunction[HSE_REQ_SEND_CUSTOM_ERROR] = ERROR_NOT_SUPPORTED;
  Script execUrlFails;
  execUrlFails.failSupportFunction[HSE_REQ_EXEC_URL] = ERROR_NOT_SUPPORTED;
  Request chunkedBig = urlencodedBig;
  chunkedBig.entity.chunked = true;
  chunkedBig.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                        {"Transfer-Encoding", "chunked"}};
  Request small = Post("/form", "application/x-www-form-urlencoded", "a=1&b=2");

  const ExtensionCase cases[] = {
      {"benign GET runs its own URL",
       Get("/index.html?x=1"),
       {},
       17,
       {},
       "3|/index.html?x=1|-|200|1"},
      {"urlencoded POST passes with its entity", small, {}, 17, {}, "3|/form|-|200|1|entity 7"},
      {"blocked, Emulate404: sent away unprocessed",
       Get("/a", "203.0.113.66"),
       {},
       17,
       {},
       "3|/404_Object_Not_Found|-|404|1"},
      {"blocked without Emulate404: processed, then sent away",
       Get("/a", "203.0.113.66"),
       {},
       1,
       {},
       "3|/404_Object_Not_Found|203.0.113.66|404|1"},
      {"body over the bound: 413",
       urlencodedBig,
       {},
       17,
       1,
       "4|-|-|413|0|custom 413 Entity Too Large"},
      {"413 page when the custom error fails", urlencodedBig, customErrorFails, 17, 1,
       "4|-|-|413|0|413 page"},
      {"chunked body over the bound: 413",
       chunkedBig,
       {},
       17,
       1,
       "4|-|-|413|0|custom 413 Entity Too Large"},
      {"multipart over the bound is not parsed and passes whole",
       multipartBig,
       {},
       17,
       1,
       "3|/upload|-|200|1"},
      {"EXEC_URL failing: 500 page and the session ended",
       Get("/index.html"),
       execUrlFails,
       17,
       {},
       "3|-|-|500|1|500 page"},
  };
  for (const ExtensionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunExtensionCase(c), c.expected);
  }
}

// ---------------------------------------------------------------------------
// What an intrusion text records of the request: the query as the client sent
// it (names and escapes kept; Parameters holds the values the vector maps)
// and the status the client got: the refusal's 404 when the module turned it
// away inline, the answered status when it was judged after the fact.

TEST(BrackwaterModule, IntrusionsRecordTheQueryAsSentAndTheStatusAnswered) {
  struct Case {
    const char* name;
    bool filter;
    bool protect;
    USHORT childStatus;
    const char* expected;  // Target|QueryString|Parameters|ServiceStatus|Class, as escaped in the text
  };
  const Case cases[] = {
      {"filter, refused inline", true, true, 200, "/b.htr|x=1&amp;y=two%21|1&amp;two!|404|1"},
      {"extension, refused inline", false, true, 200, "/b.htr|x=1&amp;y=two%21|1&amp;two!|404|1"},
      {"filter, judged at the log notification", true, false, 200, "/b.htr|x=1&amp;y=two%21|1&amp;two!|200|1"},
      {"extension, judged after its child answered", false, false, 404, "/b.htr|x=1&amp;y=two%21|1&amp;two!|404|1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Forked([&c] {
      Settings s;
      s.protect = c.protect;
      Apply(s);
      ServiceProcess service;
      if (!service.Started()) return std::string("no service");
      auto host = LoadModule(c.filter, !c.filter);
      if (host == nullptr) return std::string("no module");
      // Ready once a request of the built-in rules' ".htr" kind is reported.
      if (!WaitUntil([&] {
            host->Run(Get("/probe.htr"));
            return service.NextOf('N', 200).has_value();
          }))
        return std::string("not ready");
      service.Drain(300);
      Script script;
      script.child.status = c.childStatus;
      host->Run(Get("/b.htr?x=1&y=two%21"), script);
      auto n = service.NextOf('N', 3000);
      if (!n) return std::string("nothing reported");
      return Tag(*n, "Target") + "|" + Tag(*n, "QueryString") + "|" + Tag(*n, "Parameters") + "|" +
             Tag(*n, "ServiceStatus") + "|" + Tag(*n, "Class");
    });
    EXPECT_EQ(out, c.expected);
  }
}

// ---------------------------------------------------------------------------
// The extension outside active monitoring: the completion routine queues the
// request with the parameters it read; the training record shows them.

struct ParameterCase {
  const char* name;
  Request request;
  Script script;
  const char* expected;  // Target|Parameters|ClientHost
};

TEST(BrackwaterExtension, TrainingRecordsCarryTheParameters) {
  Request chunked = Post("/form", "application/x-www-form-urlencoded", "k=v&w=%20z");
  chunked.entity.chunked = true;
  chunked.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Transfer-Encoding", "chunked"}};
  Request empty = Post("/empty", "application/x-www-form-urlencoded", "");
  empty.headers.push_back({"Cookie", "s=1"});
  Request withCookie = Get("/c?x=1");
  withCookie.headers.push_back({"Cookie", "a=1; b=2"});
  Script slow;
  slow.child.delay = std::chrono::milliseconds(300);
  slow.completionThread = CompletionThread::kOther;
  Request loopback = Get("/local");
  loopback.remoteAddr = "::1";

  const ParameterCase cases[] = {
      {"GET takes the query", Get("/search?q=a+b&x=%2541"), {}, "/search|a b&A|192.0.2.10"},
      {"urlencoded POST: the body decoded twice, the query ignored",
       Post("/form?ignored=1", "application/x-www-form-urlencoded", "a=1%252541&b=x"),
       {},
       "/form|1A&x|192.0.2.10"},
      {"multipart through bodysieve",
       Post("/upload", "multipart/form-data; boundary=XyZ", Multipart("XyZ")),
       {},
       "/upload|alice&a.txt|192.0.2.10"},
      {"chunked POST read to its end", chunked, {}, "/form|v& z|192.0.2.10"},
      {"POST without entity: no parameters", empty, {}, "/empty||192.0.2.10"},
      {"slow child, completion on another thread", Get("/slow?s=1"), slow, "/slow|1|192.0.2.10"},
      {"::1 is 127.0.0.1", loopback, {}, "/local||127.0.0.1"},
  };
  for (const ParameterCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Forked([&c] {
      Settings s;
      s.mode = 2;
      s.protect = false;
      Apply(s);
      ServiceProcess service;
      if (!service.Started()) return std::string("no service");
      auto host = LoadModule(false, true);
      if (host == nullptr) return std::string("no module");
      if (!TrainingRecordsFlow(*host, service))
        return std::string("not ready");
      service.Drain(300);
      const Exchange ex = host->Run(c.request, c.script);
      if (!ex.completionCalled || !ex.doneWithSession) return std::string("not completed");
      if (c.script.completionThread == CompletionThread::kOther &&
          ex.completionThread == ex.extensionThread)
        return std::string("completion on the request's thread");
      auto p = service.NextOf('P', 3000);
      if (!p) return std::string("nothing handed over");
      return Element(*p, "Target") + "|" + Element(*p, "Parameters") + "|" +
             Element(*p, "ClientHost");
    });
    EXPECT_EQ(out, c.expected);
  }
}

// ---------------------------------------------------------------------------
// The service away and back.

TEST(BrackwaterService, RequestsPassWhileTheServiceIsAwayAndOneReInitialisationFollows) {
  const std::string out = Forked([] {
    Settings s;
    s.mode = 2;
    s.protect = false;
    Apply(s);
    std::ostringstream o;
    {
      auto host = LoadModule(true, true);
      if (host == nullptr) return std::string("no module");
      // No service: every request passes at once, uninspected.
      const auto start = std::chrono::steady_clock::now();
      int passed = 0;
      for (int i = 0; i < 20; ++i) {
        const Exchange ex = host->Run(Get("/away"));
        if (ex.childRan && ex.execUrl && ex.execUrl->ranUrl == "/away") ++passed;
      }
      const auto took = std::chrono::steady_clock::now() - start;
      o << passed << "|" << (took < std::chrono::seconds(3) ? "quick" : "slow");

      ServiceProcess service;
      if (!service.Started()) return std::string("no service");
      const bool back = WaitUntil([&] {
        host->Run(Get("/back"));
        return service.NextOf('P', 300).has_value();
      });
      o << "|" << (back ? "inspected again" : "still uninspected");
      host.reset();
    }
    const std::string log = LogText();
    o << "|" << Occurrences(log, "Entering training mode...");
    const size_t at = log.rfind("Brackwater counters: ");
    const bool counted = at != std::string::npos &&
                         std::strtoul(log.c_str() + at + 21, nullptr, 10) >= 1 &&
                         log.find("requests passed uninspected", at) != std::string::npos;
    o << "|" << (counted ? "counted" : "not counted");
    return o.str();
  });
  EXPECT_EQ(out, "20|quick|inspected again|1|counted");
}

// A service that takes a training record and never answers holds the worker
// for the hand-over's whole limit: the queue fills to its bound, and what
// does not fit is dropped, counted and logged, while requests go on.
TEST(BrackwaterService, AFullQueueDropsAndCountsWithoutHoldingRequests) {
  const std::string out = Forked([] {
    Settings s;
    s.mode = 2;
    s.protect = false;
    Apply(s);
    ServiceProcess service({"internal", "0", "silent"});
    if (!service.Started()) return std::string("no service");
    auto host = LoadModule(true, false);
    if (host == nullptr) return std::string("no module");
    if (!TrainingRecordsFlow(*host, service)) return std::string("not ready");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10100; ++i) host->Run(Get("/flood"));
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string log = LogText();
    const size_t at = log.rfind(" queued events dropped (queue full");
    const size_t from = at == std::string::npos ? std::string::npos : log.rfind(' ', at - 1);
    const unsigned long dropped =
        from == std::string::npos ? 0 : std::strtoul(log.c_str() + from + 1, nullptr, 10);
    std::ostringstream o;
    o << (dropped > 0 ? "dropped" : "none dropped") << "|"
      << (took < std::chrono::seconds(30) ? "requests not held" : "requests held");
    return o.str();
  });
  EXPECT_EQ(out, "dropped|requests not held");
}

// The service gone while the module stays initialised: every intrusion
// text is lost. The first loss is logged in full, the rest only summed up,
// and the unload (TerminateExtension, as a host calls it on its way out)
// writes the sum, the exact counters and the log's end, once each.
TEST(BrackwaterService, LostHandOversAreSummedUpNotLoggedOneByOne) {
  const std::string out = Forked([] {
    Settings s;
    Apply(s);
    std::ostringstream o;
    const Request blocked = Get("/index.html", "203.0.113.66");
    constexpr int kLost = 300;
    {
      auto host = LoadModule(true, true);
      if (host == nullptr) return std::string("no module");
      {
        ServiceProcess service;
        if (!service.Started()) return std::string("no service");
        if (!WaitUntil([&] { return host->Run(blocked).rewrittenUrl.has_value(); }))
          return std::string("not ready");
        service.Drain(300);
      }
      const size_t before = LogText().size();
      for (int i = 0; i < kLost; ++i) host->Run(blocked);
      const std::string during = LogText().substr(before);
      o << Occurrences(during, "ProcessOutlier: failed") +
               Occurrences(during, "did not answer within") + Occurrences(during, "check_error")
        << "|";
      o << host->Terminate(HSE_TERM_MUST_UNLOAD) << "|";
      const std::string log = LogText();
      unsigned long summed = 0;
      for (size_t at = log.find("CEventProcessor: "); at != std::string::npos;
           at = log.find("CEventProcessor: ", at + 1)) {
        summed += std::strtoul(log.c_str() + at + 17, nullptr, 10);
      }
      o << summed + 1 << "|";
      const size_t counters = log.rfind("requests passed uninspected, ");
      const size_t handOvers = log.find(" queued events dropped, ", counters);
      o << (handOvers == std::string::npos
                ? 0
                : std::strtoul(log.c_str() + handOvers + 24, nullptr, 10))
        << "|" << Occurrences(log, "log end");
    }
    // The library's destructor comes after: nothing written twice.
    const std::string log = LogText();
    o << "|" << Occurrences(log, "log end") << "|"
      << Occurrences(log, "requests passed uninspected, ");
    return o.str();
  });
  EXPECT_EQ(out, "1|1|300|300|1|1|1");
}

// The service's re-initialisation signal reaches every process that has the
// module: each has its own event of the family, and the service sets them
// all. The processes are idle while the settings change, so nothing but the
// signal can make them re-read Protect and the mode.
std::string RootFile(const char* name) {
  const char* root = std::getenv("QUILLMARCH_ROOT");
  return std::string(root != nullptr ? root : "") + "/" + name;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(BrackwaterService, ReInitialisationReachesTwoModuleProcesses) {
#if defined(__SANITIZE_ADDRESS__)
  // Two instrumented module processes and the service starting under a full
  // parallel sanitizer run did not hand over their first records within the
  // 70 s below (it passes alone in 8 s); the plain build runs it.
  GTEST_SKIP() << "timing-bound under the sanitizers";
#endif
  Settings s;
  s.mode = 2;
  s.protect = false;
  Apply(s);
  ServiceProcess service;
  ASSERT_TRUE(service.Started());
  auto child = [](const std::string& target) {
    return Forked([target] {
      auto host = LoadModule(true, false);
      if (host == nullptr) return std::string("no module");
      while (!Exists(RootFile("stop-probing"))) {  // training records show we are up
        host->Run(Get(target));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      if (!WaitUntil([] { return Exists(RootFile("go")); })) return std::string("no go");
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const Exchange ex = host->Run(Get("/after", "203.0.113.66"));
      return std::string(ex.rewrittenUrl ? "re-initialised" : "unchanged");
    });
  };
  std::string first, second;
  std::thread a([&] { first = child("/one"); });
  std::thread b([&] { second = child("/two"); });
  bool seenOne = false, seenTwo = false;
  // Generous: under the sanitizers on a busy machine the two module processes
  // take long to start the service and hand over their first records.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(70);
  while (!(seenOne && seenTwo) && std::chrono::steady_clock::now() < end) {
    if (auto p = service.NextOf('P', 500)) {
      seenOne |= Element(*p, "Target") == "/one";
      seenTwo |= Element(*p, "Target") == "/two";
    }
  }
  EXPECT_TRUE(seenOne && seenTwo);
  Touch(RootFile("stop-probing"));
  service.Drain(1500);
  SetConfig("Mode", 1);
  SetDword("Protect", 1);
  const std::vector<std::string> family = qm::kernel::ListEventNames("__QVX_IDS_FS_ReInitEvent__.");
  EXPECT_EQ(family.size(), 2u);
  for (const std::string& name : family) {
    qm::kernel::UniqueHandle event(OpenEvent(EVENT_ALL_ACCESS, FALSE, name.c_str()));
    if (event) SetEvent(event.get());
  }
  Touch(RootFile("go"));
  std::thread drain([&] { service.Drain(4000); });
  a.join();
  b.join();
  drain.join();
  EXPECT_EQ(first, "re-initialised");
  EXPECT_EQ(second, "re-initialised");
}

// A process of the system's group stopped (SIGSTOP) while it holds the
// kernel-object table's lock does not blind detection: once the module has
// handed one intrusion over, the next ones go through in the usual time.
TEST(BrackwaterService, AStoppedTableLockHolderDoesNotHoldUpIntrusionHandOvers) {
  const std::string result = Forked([] {
    Settings s;
    s.onIntrusion = 17;
    Apply(s);
    ServiceProcess service({"internal"});
    if (!service.Started()) return std::string("no service");
    auto host = LoadModule(true, false);
    if (host == nullptr) return std::string("no module");
    if (!WaitUntil(
            [&] { return host->Run(Get("/probe", "203.0.113.66")).rewrittenUrl.has_value(); }))
      return std::string("not ready");
    if (!service.NextOf('N', 5000)) return std::string("first not handed over");
    service.Drain(300);
    const pid_t holder = ::fork();
    if (holder == 0) {
      qm::kernel::detail::SetAfterAllocHookForTest([] { ::raise(SIGSTOP); });
      qm::kernel::UniqueHandle made(CreateEvent(nullptr, FALSE, FALSE, "made_by_stopped_holder"));
      ::_exit(made ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(holder, &status, WUNTRACED) != holder || !WIFSTOPPED(status))
      return std::string("holder not stopped");
    std::string outcome;
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const Exchange ex = host->Run(Get("/index.html", "203.0.113.66"));
      const auto took = std::chrono::steady_clock::now() - start;
      const auto n = service.NextOf('N', 2000);
      outcome += std::string(ex.rewrittenUrl ? "blocked" : "passed") +
                 (took < std::chrono::seconds(1) ? "" : " slowly") + (n ? " notified;" : ";");
    }
    ::kill(holder, SIGCONT);
    ::waitpid(holder, &status, 0);
    return outcome;
  });
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += "blocked notified;";
  EXPECT_EQ(result, expected);
}

}  // namespace
