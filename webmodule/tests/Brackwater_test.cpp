// Brackwater.so on the scripted test host against the tests' "RMsvc" (the
// service double of the mapping subsystem in a second process): what the
// filter and the extension decide, the URLs they rewrite and execute, and
// the records they hand to the service. Each scenario runs in a forked
// child, since the module's pool is process state.
#include <gtest/gtest.h>

#include <unistd.h>
#include <sys/wait.h>
#include <poll.h>
#include <fcntl.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/internal/object_table.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/tests/fork_child.h"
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

// The mode is learnt from the settings, not from the service's message: a
// process that never got the message (none is sent here) takes a switch to
// protect mode up at its next request, whether the switch changed Mode or
// only Protect, and that request, noticing the change on its own thread, is
// inspected in protect mode (an attack is turned away), not let through.
TEST(BrackwaterFilter, AProcessThatMissedTheMessageTakesProtectModeUpAtItsNextRequest) {
  struct Case {
    const char* name;
    int mode;      // before the switch; Mode is 1 after it
    bool protect;  // before the switch; Protect is on after it
  };
  const Case cases[] = {
      {"training to protect", 2, true},
      {"monitoring to protect", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Forked([&c] {
      Settings s;
      s.mode = c.mode;
      s.protect = c.protect;
      Apply(s);
      ServiceProcess service;
      if (!service.Started()) return std::string("no service");
      auto host = LoadModule(true, false);
      if (host == nullptr) return std::string("no module");
      const Request attack = Get("/scripts/..%c0%af../winnt/system32/cmd.exe");
      std::string before = host->Run(attack).rewrittenUrl.value_or("passed");
      SetConfig("Mode", 1);
      SetDword("Protect", 1);
      const Exchange ex = host->Run(attack);
      return before + "|" + ex.rewrittenUrl.value_or("passed");
    });
    EXPECT_EQ(out, "passed|/404_Object_Not_Found");
  }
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

// Lines a client can cause with each request (a body above the bound, a body
// that stops coming, a blocked client's requests) are written once a minute
// per kind, with the count of those left out; the unload writes what is still
// left out, so each kind's lines add up to its requests.
unsigned long LinesAndLeftOut(const std::string& log, const std::string& line,
                              const std::string& kind) {
  unsigned long n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
    ++n;
    const size_t end = log.find('\n', at);
    const size_t more = log.find(" more not written since the last line)", at);
    if (more != std::string::npos && more < end) {
      n += std::strtoul(log.c_str() + log.rfind('(', more) + 1, nullptr, 10);
    }
  }
  const std::string summed = kind + ": ";
  for (size_t at = log.find(summed); at != std::string::npos; at = log.find(summed, at + 1)) {
    n += std::strtoul(log.c_str() + at + summed.size(), nullptr, 10);
  }
  return n;
}

TEST(BrackwaterExtension, LinesAClientCanCauseAreWrittenOnceAMinuteWithTheirCount) {
  struct Kind {
    const char* line;  // what each written line holds
    const char* name;  // its kind in the count lines
  };
  const Kind kinds[] = {
      {"present in blocked addresses (emulate error mode used)", "Requests of blocked clients"},
      {"GetParameters ERROR, to large request", "Request bodies above the bound"},
      {"GetParameters unable to read request", "Request bodies that could not be read"},
      {"ReadClient error = ", "Failed reads of request bodies"},
  };
  constexpr int kEach = 300;
  const std::string out = Forked([&kinds] {
    Settings s;
    s.multipartLimit = 1;
    Apply(s);
    ServiceProcess service;
    if (!service.Started()) return std::string("no service");
    auto host = LoadModule(false, true);
    if (host == nullptr) return std::string("no module");
    // Ready once a benign request is inspected and runs (protect mode would
    // refuse it otherwise).
    if (!WaitUntil([&] {
          const Exchange ex = host->Run(Get("/index.html?ready"));
          return ex.execUrl && ex.execUrl->ranUrl == "/index.html?ready";
        }))
      return std::string("not ready");
    const size_t before = LogText().size();
    Request tooLarge = Post("/form", "application/x-www-form-urlencoded", std::string(2000, 'x'));
    tooLarge.remoteAddr = "192.0.2.31";
    Request cutShort = Post("/form", "application/x-www-form-urlencoded", "a=1");
    cutShort.entity.declaredLength = 100;
    cutShort.remoteAddr = "192.0.2.32";
    for (int i = 0; i < kEach; ++i) {
      host->Run(Get("/a?n=" + std::to_string(i), "203.0.113.66"));
      host->Run(tooLarge);
      host->Run(cutShort);
    }
    std::ostringstream o;
    const std::string during = LogText().substr(before);
    for (const Kind& k : kinds) o << Occurrences(during, k.line) << ",";
    o << "|";
    host->Terminate(HSE_TERM_MUST_UNLOAD);
    const std::string after = LogText().substr(before);
    for (const Kind& k : kinds) o << LinesAndLeftOut(after, k.line, k.name) << ",";
    return o.str();
  });
  EXPECT_EQ(out, "1,1,1,1,|300,300,300,300,");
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

// Requests checked inline one after another on a thread: each record holds
// its own request's values alone, none left from the one before (whose
// query, body, cookie and headers were longer).
TEST(BrackwaterExtension, EachInlineRecordHoldsOnlyItsOwnRequest) {
  const std::string out = Forked([] {
    Settings s;
    s.protect = true;
    Apply(s);
    ServiceProcess service;
    if (!service.Started()) return std::string("no service");
    auto host = LoadModule(false, true);
    if (host == nullptr) return std::string("no module");
    if (!WaitUntil([&] {
          host->Run(Get("/probe.htr"));
          return service.NextOf('N', 200).has_value();
        }))
      return std::string("not ready");
    service.Drain(300);
    Request first = Post("/first/longer/path.htr?query=" + std::string(300, 'q'),
                         "application/x-www-form-urlencoded", "k=" + std::string(400, 'v'));
    first.headers.push_back({"Cookie", "c=" + std::string(200, 'c')});
    first.headers.push_back({"X-Padding", std::string(500, 'p')});
    const Request second = Get("/b.htr");
    std::string result;
    for (const Request* r : {static_cast<const Request*>(&first), &second}) {
      host->Run(*r);
      auto n = service.NextOf('N', 3000);
      if (!n) return result + "nothing reported";
      const std::string parameters = Tag(*n, "Parameters");
      result += Tag(*n, "Target") + "|" + std::to_string(Tag(*n, "QueryString").size()) + "|" +
                std::to_string(parameters.size()) + "|" + Tag(*n, "Operation") + ";";
    }
    return result;
  });
  EXPECT_EQ(out, "/first/longer/path.htr|306|400|POST;/b.htr|0|0|GET;");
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
// Protect mode from the first request: the engine is made ready while the
// host starts the module, before it serves. Where it cannot be (no service,
// or a service without the learnt model) a request waits at most
// EngineReadyWait, then is refused with 503, or, with PassWhenNotReady 1,
// passes once what needs no model has judged it: the blocked set, the
// attack rules and the rules' own classification.

struct ReadyCase {
  const char* name;
  std::vector<std::string> service;  // the service's arguments; empty: no service
  DWORD pass;                        // PassWhenNotReady
  bool filter;                       // the filter (at pre-processing), else the extension
  const char* expected;              // per request: status and where it went
};

// EngineReadyWait: where the engine can be made ready the load waits until
// it is, so the bound only has to outlast a slow machine; where it cannot,
// the bound is what the first request costs, so it is kept short.
constexpr DWORD kReadyWaitMs = 20000;
constexpr DWORD kNotReadyWaitMs = 1000;

TEST(BrackwaterProtect, TheFirstRequestIsJudgedOrRefused) {
  const std::vector<Request> requests = {
      Get("/index.html"),                                       // benign
      Get("/index.html", "203.0.113.66"),                       // a blocked client
      Get("/scripts/..%c0%af../winnt/system32/cmd.exe"),        // the rules flag it
  };
  const ReadyCase cases[] = {
      {"ready at load", {"internal", "5"}, 0, false,
       "200 /index.html|404 /404_Object_Not_Found|404 /404_Object_Not_Found|quick|0 uninspected 0 "
       "refused"},
      {"ready at load (filter)", {"internal", "5"}, 0, true,
       "200 /index.html|404 /404_Object_Not_Found|404 /404_Object_Not_Found|quick|0 uninspected 0 "
       "refused"},
      {"no service: refused", {}, 0, false, "503 -|503 -|503 -|quick|0 uninspected 3 refused"},
      {"no service: refused (filter)", {}, 0, true,
       "503 -|503 -|503 -|quick|0 uninspected 3 refused"},
      {"no service: passed and counted", {}, 1, false,
       "200 /index.html|200 /index.html|200 /scripts/..%c0%af../winnt/system32/cmd.exe|quick|3 "
       "uninspected 0 refused"},
      {"no learnt model: refused", {"internal", "-1"}, 0, false,
       "503 -|503 -|503 -|quick|0 uninspected 3 refused"},
      {"no learnt model: what needs none still judges", {"internal", "-1"}, 1, false,
       "200 /index.html|404 /404_Object_Not_Found|404 /404_Object_Not_Found|quick|3 uninspected 0 "
       "refused"},
      {"no learnt model: what needs none still judges (filter)", {"internal", "-1"}, 1, true,
       "200 /index.html|404 /404_Object_Not_Found|404 /404_Object_Not_Found|quick|3 uninspected 0 "
       "refused"},
  };
  for (const ReadyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Forked([&] {
      Settings s;
      s.engine = 1;  // the learnt model judges what the rules leave
      Apply(s);
      const bool canBeReady = c.service.size() > 1 && c.service[1] != "-1";
      SetDword("EngineReadyWait", canBeReady ? kReadyWaitMs : kNotReadyWaitMs);
      SetDword("PassWhenNotReady", c.pass);
      std::optional<ServiceProcess> service;
      if (!c.service.empty()) {
        service.emplace(c.service);
        if (!service->Started()) return std::string("no service");
      }
      auto host = LoadModule(c.filter, !c.filter);
      if (host == nullptr) return std::string("no module");
      std::ostringstream o;
      const auto start = std::chrono::steady_clock::now();
      for (const Request& r : requests) {
        const Exchange ex = host->Run(r);
        std::string went = "-";
        if (c.filter && ex.httpStatus != 503) went = ex.target;
        if (!c.filter && ex.execUrl) went = ex.execUrl->ranUrl;
        o << ex.httpStatus << " " << went << "|";
      }
      // Waited for once at most (the load's own wait included), never per request.
      const auto took = std::chrono::steady_clock::now() - start;
      o << (took < std::chrono::milliseconds(kNotReadyWaitMs) ? "quick" : "slow");
      host->Terminate(HSE_TERM_MUST_UNLOAD);  // the unload writes the counters
      const std::string log = LogText();
      // The unload's counters: passed uninspected, refused.
      const size_t at = log.rfind("Brackwater counters: ");
      const size_t refused = log.find(" requests passed uninspected, ", at);
      if (at == std::string::npos || refused == std::string::npos) return o.str() + "|no counters";
      o << "|" << std::strtoul(log.c_str() + at + 21, nullptr, 10) << " uninspected "
        << std::strtoul(log.c_str() + refused + 30, nullptr, 10) << " refused";
      // What the module logged tells why, where the answers are not the
      // ones expected.
      if (o.str() != c.expected) o << "\nthe module's log:\n" << log;
      return o.str();
    });
    EXPECT_EQ(out, c.expected);
  }
}

// ---------------------------------------------------------------------------
// The service away and back.

// Training while the service is away: every request passes at once and is
// queued, not lost. Once the service is there the worker, trying again by
// itself, sets the engine up once and hands every one of them over; none
// counts as passed uninspected.
TEST(BrackwaterService, TrainingRequestsWhileTheServiceIsAwayAreLearntWhenItComes) {
  const std::string out = Forked([] {
    Settings s;
    s.mode = 2;
    s.protect = false;
    Apply(s);
    std::ostringstream o;
    {
      auto host = LoadModule(true, true);
      if (host == nullptr) return std::string("no module");
      const auto start = std::chrono::steady_clock::now();
      int passed = 0;
      for (int i = 0; i < 20; ++i) {
        const Exchange ex = host->Run(Get("/away?n=" + std::to_string(i)));
        if (ex.childRan && ex.execUrl && ex.execUrl->ranUrl.rfind("/away", 0) == 0) ++passed;
      }
      const auto took = std::chrono::steady_clock::now() - start;
      o << passed << "|" << (took < std::chrono::seconds(3) ? "quick" : "slow");

      // No request from here on: the worker finds the service by itself.
      ServiceProcess service;
      if (!service.Started()) return std::string("no service");
      std::set<std::string> learnt;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (learnt.size() < 20 && std::chrono::steady_clock::now() < end) {
        if (auto p = service.NextOf('P', 500)) {
          if (Element(*p, "Target") == "/away") learnt.insert(Element(*p, "Parameters"));
        }
      }
      o << "|" << learnt.size() << " learnt";
      host.reset();
    }
    const std::string log = LogText();
    o << "|" << Occurrences(log, "Entering training mode...");
    const size_t at = log.rfind("Brackwater counters: ");
    o << "|" << (at == std::string::npos ? 99 : std::strtoul(log.c_str() + at + 21, nullptr, 10))
      << " uninspected";
    return o.str();
  });
  EXPECT_EQ(out, "20|quick|20 learnt|1|0 uninspected");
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

// A service stopped cleanly costs a flagged request nothing: the module sees
// that the service's start-up event is gone instead of waiting for the
// channel to its limit; the request is refused all the same and the lost
// hand-over counted.
TEST(BrackwaterService, AStoppedServiceCostsAFlaggedRequestNoWait) {
  const std::string out = Forked([] {
    Settings s;
    Apply(s);
    const Request blocked = Get("/scripts/..%c0%af../winnt/system32/cmd.exe");
    auto host = LoadModule(false, true);
    if (host == nullptr) return std::string("no module");
    {
      ServiceProcess service;
      if (!service.Started()) return std::string("no service");
      if (!WaitUntil([&] {
            const Exchange ex = host->Run(blocked);
            return ex.execUrl && ex.execUrl->ranUrl == "/404_Object_Not_Found";
          }))
        return std::string("not ready");
      if (!service.NextOf('N', 5000)) return std::string("not handed over");
    }
    const auto start = std::chrono::steady_clock::now();
    const Exchange ex = host->Run(blocked);
    const auto took = std::chrono::steady_clock::now() - start;
    // The text is handed over behind the request; its loss follows at once.
    WaitUntil([] { return Occurrences(LogText(), "the service does not run, event dropped") > 0; },
              std::chrono::milliseconds(500));
    std::ostringstream o;
    o << (ex.execUrl ? ex.execUrl->ranUrl : "-") << "|"
      << (took < std::chrono::milliseconds(500) ? "no wait" : "waited") << "|"
      << Occurrences(LogText(), "the service does not run, event dropped");
    return o.str();
  });
  EXPECT_EQ(out, "/404_Object_Not_Found|no wait|1");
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
      // The texts are handed over behind the requests.
      const auto lost = [before] {
        const std::string during = LogText().substr(before);
        return Occurrences(during, "ProcessOutlier: failed") +
               Occurrences(during, "did not answer within") + Occurrences(during, "check_error") +
               Occurrences(during, "does not run, event dropped");
      };
      WaitUntil([&] { return lost() > 0; }, std::chrono::seconds(5));
      const std::string during = LogText().substr(before);
      o << Occurrences(during, "ProcessOutlier: failed") +
               Occurrences(during, "did not answer within") + Occurrences(during, "check_error") +
               Occurrences(during, "does not run, event dropped")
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

// The service's re-initialisation message reaches every process that has
// the module: each has its own event of the family, and the service's own
// code (run here by the tests' service program) sets them all. The
// processes are idle from the switch on, so nothing but the message can
// make them take the new mode up: each one's log line that it did comes
// before any request of its own.
std::string RootFile(const char* name) {
  const char* root = std::getenv("QUILLMARCH_ROOT");
  return std::string(root != nullptr ? root : "") + "/" + name;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

// A scenario in a child forked now, on the calling thread, whose answer is
// read later (Finish). Forking from a test's only thread matters: a child
// forked while another thread of the parent held a lock (the allocator's
// of the sanitizers among them) would start with it held for ever.
class Started {
 public:
  explicit Started(const std::function<std::string()>& scenario) {
    if (::pipe2(m_pipe, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(m_pipe[0]);
      const std::string out = scenario();
      if (::write(m_pipe[1], out.data(), out.size()) < 0) ::_exit(2);
      ::_exit(0);
    }
    ::close(m_pipe[1]);
  }
  ~Started() { Finish(std::chrono::seconds(1)); }
  std::string Finish(std::chrono::seconds limit) {
    if (m_pid <= 0) return m_out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char block[256];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{m_pipe[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ::kill(m_pid, SIGKILL);
        m_out = "timed out";
        break;
      }
      const ssize_t n = ::read(m_pipe[0], block, sizeof block);
      if (n <= 0) break;
      m_out.append(block, static_cast<size_t>(n));
    }
    ::close(m_pipe[0]);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    return m_out;
  }

 private:
  int m_pipe[2] = {-1, -1};
  pid_t m_pid = -1;
  std::string m_out;
};

TEST(BrackwaterService, ReInitialisationReachesTwoModuleProcesses) {
  Settings s;
  s.mode = 2;
  s.protect = false;
  Apply(s);
  ServiceProcess service;
  ASSERT_TRUE(service.Started());
  auto scenario = [](const std::string& target) {
    return [target] {
      auto host = LoadModule(true, false);
      if (host == nullptr) return std::string("no module");
      while (!Exists(RootFile("stop-probing"))) {  // training records show we are up
        host->Run(Get(target));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      if (!WaitUntil([] { return Exists(RootFile("go")); })) return std::string("no go");
      // Idle: the message alone can have this process take protect mode up.
      char mine[64];
      std::snprintf(mine, sizeof mine, "(%#x) | CIDSThreadPool::LoadSetting() Protect mode",
                    static_cast<unsigned>(::getpid()));
      if (!WaitUntil([&] { return LogText().find(mine) != std::string::npos; },
                     std::chrono::seconds(20))) {
        return std::string("unchanged");
      }
      const Exchange ex = host->Run(Get("/after", "203.0.113.66"));
      return std::string(ex.rewrittenUrl ? "re-initialised" : "re-initialised, not blocking");
    };
  };
  Started first(scenario("/one"));
  Started second(scenario("/two"));
  bool seenOne = false, seenTwo = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!(seenOne && seenTwo) && std::chrono::steady_clock::now() < end) {
    if (auto p = service.NextOf('P', 500)) {
      seenOne |= Element(*p, "Target") == "/one";
      seenTwo |= Element(*p, "Target") == "/two";
    }
  }
  EXPECT_TRUE(seenOne && seenTwo);
  Touch(RootFile("stop-probing"));
  service.Drain(1500);
  // What the service's switch writes, then its message.
  SetConfig("Mode", 1);
  SetDword("Protect", 1);
  service.Message(true);
  std::int32_t reached = -1;
  if (auto m = service.NextOf('M', 5000); m && m->bytes.size() == sizeof reached) {
    std::memcpy(&reached, m->bytes.data(), sizeof reached);
  }
  EXPECT_EQ(reached, 2);
  Touch(RootFile("go"));
  std::thread drain([&] { service.Drain(4000); });
  EXPECT_EQ(first.Finish(std::chrono::seconds(40)), "re-initialised");
  EXPECT_EQ(second.Finish(std::chrono::seconds(40)), "re-initialised");
  drain.join();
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
    const pid_t holder = qm::kernel::testing::StoppedTableHolder();
    if (holder <= 0) return std::string("holder not stopped");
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
    qm::kernel::testing::WaitChild(holder);
    return outcome;
  });
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += "blocked notified;";
  EXPECT_EQ(result, expected);
}

}  // namespace
