// The cost of mapping one request with the built-in rules, against the floor
// of merely copying the request's texts into an event record; and the cost of
// decoding a megabyte of escapes nested as deep as they go, against a
// megabyte with no escapes at all.
//
// Prints:
//   ratio mapping_maplogevent_vs_copy <time of MapLogEvent / time of the copy>
//   ratio urldecode_nested_vs_plain <time of UrlDecode on the nested escapes /
//                                    time on the plain text>
// and the absolute times, among them mapping_deployed_get and _post: a
// request of bench/apache_e2e.sh's two shapes decoded and mapped as the web
// module does it, as "ns <name> <value>" lines. QM_BENCH_PROFILE
// runs one loop alone for an instruction count (see main).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Common/mapping/CEventMapper.h"
#include "Common/mapping/param_string.h"
#include "Common/rules/builtin_rules.h"
#include "bench/bench_util.h"

namespace {

struct RawRequest {
  std::string client, method, target, parameters, cookies, header;
};

std::vector<RawRequest> Requests() {
  const std::string header =
      "Host: shop.example.com\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 "
      "Firefox/128.0\r\nAccept: text/html,application/xhtml+xml\r\nAccept-Language: en-US\r\n";
  return {
      {"192.168.10.21", "GET", "/catalog/item.aspx", "42&blue&large", "", header},
      {"10.20.30.40", "GET", "/index.html", "", "", header},
      {"203.0.113.9", "POST", "/account/login.aspx", "jsmith&correct horse battery&1",
       "en-US&1700000000", header + "Content-Type: application/x-www-form-urlencoded\r\n"},
      {"198.51.100.7", "GET", "/search.aspx", "winter boots size 44&relevance&2", "abc123&dark",
       header + "Referer: https://shop.example.com/\r\n"},
      {"172.16.0.5", "HEAD", "/images/logo.png", "", "", header},
      {"192.0.2.77", "POST", "/cart/update.aspx",
       "item-1001&3&item-2002&1&coupon WINTER2026&express", "s1&t2&u3", header},
  };
}

EventMapper::LogEvent_ Copy(const RawRequest& r) {
  EventMapper::LogEvent_ e;
  e.ClientHost = r.client;
  e.Operation = r.method;
  e.Target = r.target;
  e.Parameters = r.parameters;
  e.Cookies = r.cookies;
  e.Header = r.header;
  e.ServerIP = "10.0.0.1";
  e.BytesSent = 5120;
  e.BytesRecvd = 600;
  e.ServiceStatus = 200;
  e.AdminConfig = 1;
  return e;
}

template <typename F>
double NanosPerCall(int calls, F&& f) {
  double best = 1e30;
  for (int round = 0; round < 7; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f(i);
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / calls);
  }
  return best;
}

// "%" followed by "25" again and again and then "2e": every pass of one-pass
// decoding strips one "25", and the whole text decodes to ".".
std::string NestedEscapes(std::size_t size) {
  std::string s = "%";
  while (s.size() + 4 <= size) s += "25";
  return s + "2e";
}

// The two decodings timed against each other; 0 when an answer is wrong.
double UrlDecodeRatio() {
  constexpr std::size_t kMegabyte = 1 << 20;
  const std::string nested = NestedEscapes(kMegabyte);
  const std::string plain(kMegabyte, 'a');
  std::string s = nested;
  if (UrlDecode(s, true) != -1 || s != ".") return 0;
  s = plain;
  if (UrlDecode(s, true) != -1 || s != plain) return 0;
  std::size_t sink = 0;
  const auto decode = [&](const std::string& text) {
    return NanosPerCall(20, [&](int) {
      std::string copy = text;
      UrlDecode(copy, true);
      sink += copy.size();
    });
  };
  const double nestedNs = decode(nested);
  const double plainNs = decode(plain);
  std::printf("ns urldecode_nested_1mb %.1f\n", nestedNs);
  std::printf("ns urldecode_plain_1mb %.1f\n", plainNs);
  return sink == 0 ? 0 : nestedNs / plainNs;
}

// A deployed request's per-request work in the engine as the web module
// does it: the urlencoded body (or query) decoded and split into its values,
// then the rules' mapping into an event kept from request to request. The shapes
// are those bench/apache_e2e.sh sends: a GET with two short values, and a
// POST form with a 900-byte value.
struct DeployedShape {
  std::string name, method, body;
  bool decodeWhole;  // a POST body is decoded whole before it is split
};

double DeployedNanos(const EventMapper::CEventMapper& mapper, const DeployedShape& shape,
                     int calls, std::size_t& sink, bool timed) {
  EventMapper::LogEvent_ e = Copy({"192.0.2.44", shape.method, "/site/page17.html", "", "", ""});
  e.Header =
      "HTTP_HOST:127.0.0.1:8080\nHTTP_USER_AGENT:wrk\nHTTP_ACCEPT:*/*\n"
      "HTTP_CONTENT_TYPE:application/x-www-form-urlencoded\n";
  EventMapper::MappedEvent mapped(0);
  const auto once = [&](int i) {
    std::string working = shape.body;
    working[working.find('=') + 1] = static_cast<char>('a' + i % 26);
    if (shape.decodeWhole) UrlDecode(working, true);
    NormalizeParameters(working, "&");
    e.Parameters = std::move(working);
    bool excluded = false;
    mapper.MapLogEventInto(&e, excluded, mapped);
    sink += static_cast<std::size_t>(mapped.Values[37]);
  };
  if (!timed) {
    for (int i = 0; i < calls; ++i) once(i);
    return 0;
  }
  return NanosPerCall(calls, once);
}

std::vector<DeployedShape> DeployedShapes() {
  return {
      {"get", "GET", "page=482113&sort=marmalade", false},
      {"post", "POST",
       "user=marmalade&id=482113&comment=fjord&password=" + std::string(900, 'x'), true},
  };
}

}  // namespace

int main() {
  // An empty "internal" set: no client is exempt from the rules.
  std::u16string text = builtin_rules::Document("<ExcludeSet id=\"internal\" name=\"Internal\"/>");
  EventMapper::CEventMapper mapper(false, "", &text);
  const std::vector<RawRequest> raw = Requests();
  std::vector<EventMapper::LogEvent_> events;
  for (const auto& r : raw) events.push_back(Copy(r));

  // Check the answers before timing: none of these requests hits a rule.
  for (const auto& e : events) {
    bool excluded = false;
    std::unique_ptr<EventMapper::MappedEvent> m(mapper.MapLogEvent(&e, excluded));
    if (m->Class != 0) {
      std::fprintf(stderr, "unexpected rule hit for %s\n", e.Target.c_str());
      return 1;
    }
  }

  const char* env = std::getenv("QM_BENCH_CALLS");
  const int calls = env ? std::atoi(env) : 20000;
  std::size_t sink = 0;
  // QM_BENCH_PROFILE=mapping (or copy) runs that loop alone, QM_BENCH_CALLS
  // times and untimed, for an instruction count (valgrind --tool=callgrind):
  // the difference of two counts with different QM_BENCH_CALLS is the cost
  // of the calls between them, set-up cancelled.
  if (const char* only = std::getenv("QM_BENCH_PROFILE")) {
    // QM_BENCH_PROFILE=get or post: one deployed shape alone.
    for (const DeployedShape& shape : DeployedShapes()) {
      if (shape.name == only) {
        DeployedNanos(mapper, shape, calls, sink, false);
        return sink == 42 ? 1 : 0;
      }
    }
    const bool copyOnly = std::string(only) == "copy";
    for (int i = 0; i < calls; ++i) {
      if (copyOnly) {
        EventMapper::LogEvent_ e = Copy(raw[i % raw.size()]);
        sink += e.Target.size();
      } else {
        bool excluded = false;
        EventMapper::MappedEvent* m = mapper.MapLogEvent(&events[i % events.size()], excluded);
        sink += static_cast<std::size_t>(m->Values[37]);
        EventMapper::deleteMappedEvent(m);
      }
    }
    return sink == 42 ? 1 : 0;
  }
  const double copy = NanosPerCall(calls, [&](int i) {
    EventMapper::LogEvent_ e = Copy(raw[i % raw.size()]);
    sink += e.Target.size();
  });
  const double map = NanosPerCall(calls, [&](int i) {
    bool excluded = false;
    EventMapper::MappedEvent* m = mapper.MapLogEvent(&events[i % events.size()], excluded);
    sink += static_cast<std::size_t>(m->Values[37]);
    EventMapper::deleteMappedEvent(m);
  });
  std::printf("ns mapping_copy_into_logevent %.1f\n", copy);
  std::printf("ns mapping_maplogevent %.1f\n", map);
  qm::bench::PrintRatio("mapping_maplogevent_vs_copy", map / copy);
  for (const DeployedShape& shape : DeployedShapes()) {
    std::printf("ns mapping_deployed_%s %.1f\n", shape.name.c_str(),
                DeployedNanos(mapper, shape, calls, sink, true));
  }

  const double decodeRatio = UrlDecodeRatio();
  if (decodeRatio == 0) {
    std::fprintf(stderr, "UrlDecode gave a wrong answer\n");
    return 1;
  }
  qm::bench::PrintRatio("urldecode_nested_vs_plain", decodeRatio);
  return sink == 42 ? 1 : 0;
}
