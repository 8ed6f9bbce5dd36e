// The classifier engine on a full model of 10,240 stored requests of a
// synthetic web shop, mapped into vectors by the event mapper with the
// built-in rules, and classified against a mix of repeated, new and hostile
// requests.
//
//   ratio classifier_matrix_vs_scan <x>
//     time per matrix classification / one sequential sum over the
//     published 10,240 x 41 doubles
//   ratio classifier_resemblance_vs_naive <x>
//     time per resemblance classification / the straightforward loop that
//     calls CResemblance::Compare once per stored text
//   ratio classifier_filter2_resemblance_vs_naive <x>
//     the same with EngineFilter 2 (every stored trusted text, threshold 100)
//
// The benchmark works in a namespace and a runtime folder of its own, so it
// never meets a running service.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Common/mapping/CClassifierEngine.h"
#include "Common/mapping/CEventMapper.h"
#include "Common/mapping/CFSData.h"
#include "Common/mapping/COrgData.h"
#include "Common/rules/builtin_rules.h"
#include "bench/bench_util.h"
#include "platform/com/bstr.h"
#include "platform/kernel/kernel.h"

namespace {

using Clock = std::chrono::steady_clock;
using ClassifierEngine::CClassifierEngine;
using EventMapper::LogEvent_;
using EventMapper::MappedEvent;

// At 41 doubles each, this makes 419,840 values or about 3.4 MB for one full scan. The same
// constant sizes the copy of the published matrix further down, so it must match the number of
// vectors added.
constexpr int kStored = 10240;
// A multiple of three, so each kind of query gets exactly 200.
constexpr int kQueries = 600;

// Keeps the engines independent of the machine's settings: a policy query gets the constructor's
// number whatever its name, and a configuration query gets the default its caller passed in.
class FixedSettings : public ClassifierEngine::CEngineSettings {
 public:
  explicit FixedSettings(std::int32_t filter) : filter_(filter) {}
  HRESULT GetPolicyValue(const char*, std::int32_t, std::int32_t* value) override {
    *value = filter_;
    return S_OK;
  }
  HRESULT GetConfigParam(const char*, std::int32_t defaultValue, std::int32_t* value) override {
    *value = defaultValue;
    return S_OK;
  }

 private:
  std::int32_t filter_;
};

// Requests of a synthetic shop: catalogue pages with ids, searches, static
// files, account pages; and hostile ones for the queries.
class Site {
 public:
  // A fixed seed makes the requests repeatable. They all come from one random stream, so adding or
  // removing a draw anywhere changes every request after it.
  explicit Site(unsigned seed) : rng_(seed) {}

  LogEvent_ Normal() {
    LogEvent_ e;
    e.ClientHost = Client();
    e.ServerIP = "192.168.10.5";
    // The list repeats the empty name to weight it: three of six entries, so half of the requests
    // carry no user.
    e.Username = Pick({"", "", "", "alice", "bob", "carol"});
    e.Operation = Chance(85) ? "GET" : "POST";
    switch (Number(0, 7)) {
      case 0:
        e.Target = "/shop/catalog/item.aspx";
        e.Parameters =
            "id=" + std::to_string(Number(1, 5000)) + "&cat=" + std::to_string(Number(1, 40));
        break;
      case 1:
        e.Target = "/shop/catalog/list.aspx";
        e.Parameters = "cat=" + std::to_string(Number(1, 40)) +
                       "&page=" + std::to_string(Number(1, 30)) +
                       "&sort=" + Pick({"price", "name", "new"});
        break;
      case 2:
        e.Target = "/search.aspx";
        e.Parameters = "q=" +
                       Pick({"red+shoes", "garden+chair", "usb+cable", "lamp", "winter+coat",
                             "kids+bike", "coffee+maker"}) +
                       "&lang=" + Pick({"en", "de", "fr"});
        break;
      case 3:
        e.Target = "/images/" + Pick({"products", "banners", "icons"}) + "/" +
                   std::to_string(Number(1, 900)) + Pick({".jpg", ".png", ".gif"});
        break;
      case 4:
        e.Target = "/news/" + std::to_string(Number(2019, 2025)) + "/" +
                   std::to_string(Number(1, 12)) + "/article-" + std::to_string(Number(1, 400)) +
                   ".html";
        break;
      case 5:
        e.Target = "/account/" + Pick({"login.aspx", "orders.aspx", "profile.aspx", "cart.aspx"});
        // A GET of an account page keeps its parameters empty.
        if (e.Operation == "POST") {
          e.Parameters = "user=" + Pick({"alice", "bob", "carol", "dave"}) + "&remember=1";
        }
        break;
      case 6:
        e.Target = "/shop/checkout/step" + std::to_string(Number(1, 4)) + ".aspx";
        e.Parameters = "order=" + std::to_string(Number(100000, 999999));
        break;
      default:
        e.Target = Pick({"/", "/index.html", "/about.html", "/contact.aspx", "/robots.txt",
                         "/css/site.css", "/js/app.js"});
        break;
    }
    e.Header = "HTTP_HOST:shop.example\nHTTP_USER_AGENT:" +
               Pick({"Mozilla/5.0 (X11; Linux x86_64)", "Mozilla/5.0 (Windows NT 10.0)",
                     "Mozilla/5.0 (Macintosh)"}) +
               "\n";
    e.ServiceStatus = Chance(95) ? 200 : Pick({304u, 404u, 302u});
    e.BytesSent = static_cast<std::uint32_t>(Number(200, 60000));
    e.BytesRecvd = static_cast<std::uint32_t>(Number(200, 1500));
    e.ProcessingTime = static_cast<std::uint32_t>(Number(0, 400));
    return e;
  }

  // Starts from an ordinary request and overwrites one or two fields, so the client, header and
  // sizes look like normal traffic. The parameters may therefore land on a target that normally
  // has none, such as an image.
  LogEvent_ Hostile() {
    LogEvent_ e = Normal();
    switch (Number(0, 4)) {
      case 0:
        e.Parameters = "id=1%27%20OR%201=1--&cat=" + std::to_string(Number(1, 40));
        break;
      case 1:
        e.Target = "/shop/../../../../etc/passwd";
        break;
      case 2:
        e.Parameters = "q=%3Cscript%3Ealert(document.cookie)%3C/script%3E";
        break;
      case 3:
        e.Target = "/cgi-bin/" + Pick({"php.cgi", "test.cgi", "admin.pl"});
        // A run of 200 to 600 equal characters, far longer than the parameters of an ordinary
        // request.
        e.Parameters = std::string(static_cast<std::size_t>(Number(200, 600)), 'A');
        break;
      default:
        e.Operation = Pick({"PUT", "DELETE", "PROPFIND"});
        break;
    }
    return e;
  }

  // Both ends are included, so an index into a list must stop at size - 1.
  int Number(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // The draw is one of 0 to 99, so Chance(97) is true for 0 to 96, which is 97 in 100.
  bool Chance(int percent) { return Number(0, 99) < percent; }
  template <typename T>
  T Pick(std::initializer_list<T> items) {
    // Entries are equally likely, and a repeated one counts each time. The list must not be empty,
    // because the upper bound would then be -1, below the lower one.
    return *(items.begin() + Number(0, static_cast<int>(items.size()) - 1));
  }
  // Returns std::string so that the result can be joined to literals with "+". Two character
  // pointers could not be added.
  std::string Pick(std::initializer_list<const char*> items) {
    return *(items.begin() + Number(0, static_cast<int>(items.size()) - 1));
  }

 private:
  std::string Client() {
    // Most traffic from a few hundred networks, some from anywhere.
    if (Chance(70)) {
      return std::to_string(Number(60, 90)) + "." + std::to_string(Number(0, 20)) + "." +
             std::to_string(Number(0, 15)) + "." + std::to_string(Number(1, 254));
    }
    return std::to_string(Number(1, 223)) + "." + std::to_string(Number(0, 255)) + "." +
           std::to_string(Number(0, 255)) + "." + std::to_string(Number(1, 254));
  }

  std::mt19937 rng_;
};

// Holds both forms of a request: the resemblance methods read the raw event, the matrix methods
// the mapped vector. The mapped part also receives the results, so each classification changes it.
struct Query {
  LogEvent_ event;
  std::unique_ptr<MappedEvent> mapped;
};

// The unique_ptr takes ownership of the event that MapLogEvent returns. The order is fixed, since
// mapping sets the excluded flag that Classify then needs.
std::unique_ptr<MappedEvent> Map(const EventMapper::CEventMapper& mapper, const LogEvent_& e) {
  bool excluded = false;
  std::unique_ptr<MappedEvent> mapped(mapper.MapLogEvent(&e, excluded));
  mapper.Classify(mapped.get(), e.ClientHost.c_str(), excluded);
  return mapped;
}

// The best of a few runs of `body` over every query, per query in ns.
double PerQueryNs(std::vector<Query>& queries, const std::function<void(Query&)>& body) {
  double best = 1e300;
  for (int repeat = 0; repeat < 5; ++repeat) {
    const auto t0 = Clock::now();
    for (Query& q : queries) body(q);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    best = std::min(best, ns / static_cast<double>(queries.size()));
  }
  return best;
}

}  // namespace

int main() {
  // A namespace and a runtime folder of our own.
  char folder[] = "/tmp/qm_bench_classifier_XXXXXX";
  // mkdtemp writes the final name into the buffer, which is why folder is an array and not a
  // pointer to a literal.
  if (::mkdtemp(folder) == nullptr) return 1;
  ::setenv("QUILLMARCH_ROOT", folder, 1);
  ::setenv("QUILLMARCH_PREFIX", folder, 1);
  // The process id keeps two benchmarks running at once from sharing named objects.
  const std::string ns = "qmbench" + std::to_string(::getpid()) + "_";
  ::setenv("QUILLMARCH_NAMESPACE", ns.c_str(), 1);

  // The mapper is given the address of this string, so it is kept in main's scope for the whole
  // run.
  std::u16string rules = builtin_rules::Document(builtin_rules::kInternalTenAndBlocked);
  EventMapper::CEventMapper mapper(false, "", &rules);
  // The store and the engines below are set up for kDimension values per vector, so a mapper of
  // another width is turned away before anything is stored.
  if (mapper.GetDimension() != CClassifierEngine::kDimension) {
    std::fprintf(stderr, "unexpected dimension %d\n", static_cast<int>(mapper.GetDimension()));
    return 1;
  }

  // The service's side: the crawl of 10,240 stored requests.
  Site site(2024);
  // A manual-reset event that starts unset. Once set it stays set, so a wait on it does not use it
  // up, however many engines are created later.
  qm::kernel::UniqueHandle crawled(
      CreateEvent(nullptr, TRUE, FALSE, "Global\\__QVX_IDS_InitDbCrawler__"));
  CFSData store;
  store.SetDimension(CClassifierEngine::kDimension);
  store.SetCount(0);
  store.GetOrgData()->SetDimension(CClassifierEngine::kDimension);
  store.GetOrgData()->SetCount(0);
  std::vector<LogEvent_> stored;
  int untrusted = 0;
  for (int i = 0; i < kStored; ++i) {
    LogEvent_ e = site.Chance(97) ? site.Normal() : site.Hostile();
    auto mapped = Map(mapper, e);
    untrusted += mapped->Class != 0;
    // Each vector is added together with its text in the next statement, so the two keep the same
    // position. Ids start at 1: the request at index 0 has id 1.
    store.AddVector(mapped->Values.data(), static_cast<std::uint8_t>(mapped->Class), 1 + i);
    store.GetOrgData()->AddOrgValue(_bstr_t(e.Target), _bstr_t(e.Parameters));
    // The move must come last, since the calls above still read e.
    stored.push_back(std::move(e));
  }
  // Set only when every vector and text is in place, and before the first engine is initialised.
  SetEvent(crawled.get());

  // Queries: a third repeated stored requests, a third new ones, a third hostile.
  std::vector<Query> queries;
  for (int i = 0; i < kQueries; ++i) {
    Query q;
    switch (i % 3) {
      case 0:
        // The copy is an exact repeat of a stored request, so this third of the queries has a
        // stored twin.
        q.event = stored[static_cast<std::size_t>(site.Number(0, kStored - 1))];
        break;
      case 1:
        q.event = site.Normal();
        break;
      default:
        q.event = site.Hostile();
        break;
    }
    q.mapped = Map(mapper, q.event);
    queries.push_back(std::move(q));
  }

  // The matrix method, default settings, protect off.
  CClassifierEngine engine(std::make_shared<FixedSettings>(5));
  if (!engine.Init(false)) {
    std::fprintf(stderr, "the engine did not load the model\n");
    return 1;
  }
  // The sequential read: one sum over the published doubles.
  std::vector<double> matrix;
  {
    // Opens the published block by name, as a separate reader would. The mapping and the view
    // close with this scope, and the scans then run on the private copy.
    qm::kernel::UniqueHandle mapping(OpenFileMapping(FILE_MAP_READ, FALSE, kFSBlockName));
    qm::kernel::MappedView view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    const FSBlock* block = view.as<const FSBlock>();
    matrix.assign(block->values, block->values + kStored * CClassifierEngine::kDimension);
  }
  // Collects a result from every timed loop and is used in the final message, so the compiler
  // cannot drop the loops as having no effect.
  double sink = 0;
  // The query is ignored, but one full scan runs for each, so the figure has the same unit as the
  // time per classification.
  const double scanNs = PerQueryNs(queries, [&](Query&) {
    double sum = 0;
    // Each addition waits for the one before it, because the compiler may not reorder
    // floating-point sums by default. This makes it a strictly sequential baseline.
    for (double v : matrix) sum += v;
    sink += sum;
  });
  // For reference only: the same sum with four independent accumulators.
  const double scan4Ns = PerQueryNs(queries, [&](Query&) {
    double sum[4] = {0, 0, 0, 0};
    // 419,840 divides by four, so no values are left over at the end.
    for (std::size_t i = 0; i + 4 <= matrix.size(); i += 4) {
      for (int k = 0; k < 4; ++k) sum[k] += matrix[i + k];
    }
    sink += sum[0] + sum[1] + sum[2] + sum[3];
  });
  std::size_t mismatches = 0;
  const double matrixNs = PerQueryNs(queries, [&](Query& q) {
    engine.ClassifyByMatrix(q.mapped.get());
    sink += q.mapped->MatchedVectorId;
  });
  const double matrixPlainNs = PerQueryNs(queries, [&](Query& q) {
    engine.ClassifyByMatrixPlain(q.mapped.get());
    sink += q.mapped->MatchedVectorId;
  });
  // Checks the fast method against the straightforward one outside the timed loops. The second
  // event is new and gets only the vector, so it cannot inherit a match from an earlier run.
  for (Query& q : queries) {
    MappedEvent plain(CClassifierEngine::kDimension);
    plain.Values = q.mapped->Values;
    engine.ClassifyByMatrix(q.mapped.get());
    engine.ClassifyByMatrixPlain(&plain);
    mismatches += plain.MatchedVectorId != q.mapped->MatchedVectorId;
  }

  // The resemblance method with both classes in use (EngineFilter 7): every
  // stored text is a candidate, thresholds 90 and 100 (reported on the side).
  CClassifierEngine texts(std::make_shared<FixedSettings>(7));
  if (!texts.Init(false)) return 1;
  // This pair of timings goes only into the message on stderr. The printed resemblance ratio uses
  // the EngineFilter 5 pair measured next.
  const double resemblanceNs = PerQueryNs(queries, [&](Query& q) {
    texts.ClassifyByResemblance(&q.event, q.mapped.get());
    sink += q.mapped->Class;
  });
  const double naiveNs = PerQueryNs(queries, [&](Query& q) {
    texts.ClassifyByResemblancePlain(&q.event, q.mapped.get());
    sink += q.mapped->Class;
  });
  // The default settings (EngineFilter 5: untrusted vectors only, threshold 90).
  const double defaultNs = PerQueryNs(queries, [&](Query& q) {
    engine.ClassifyByResemblance(&q.event, q.mapped.get());
    sink += q.mapped->Class;
  });
  const double defaultNaiveNs = PerQueryNs(queries, [&](Query& q) {
    engine.ClassifyByResemblancePlain(&q.event, q.mapped.get());
    sink += q.mapped->Class;
  });
  // EngineFilter 2, as the detection advice sets it: the target alone
  // against every stored trusted text, threshold 100.
  CClassifierEngine trusted(std::make_shared<FixedSettings>(2));
  if (!trusted.Init(false)) return 1;
  const double trustedNs = PerQueryNs(queries, [&](Query& q) {
    trusted.ClassifyByResemblance(&q.event, q.mapped.get());
    sink += q.mapped->Class;
  });
  const double trustedNaiveNs = PerQueryNs(queries, [&](Query& q) {
    trusted.ClassifyByResemblancePlain(&q.event, q.mapped.get());
    sink += q.mapped->Class;
  });
  // Repeats the comparison for all three filters, since each can select other stored texts. Both
  // the class and the matched id must agree.
  for (CClassifierEngine* e : {&engine, &texts, &trusted}) {
    for (Query& q : queries) {
      MappedEvent plain(CClassifierEngine::kDimension);
      // The mapped event still holds the id from earlier runs. Clearing it keeps an old match from
      // being taken for a result of this call.
      q.mapped->MatchedVectorId = -1;
      e->ClassifyByResemblance(&q.event, q.mapped.get());
      e->ClassifyByResemblancePlain(&q.event, &plain);
      mismatches +=
          plain.Class != q.mapped->Class || plain.MatchedVectorId != q.mapped->MatchedVectorId;
    }
  }

  // The details go to stderr, which leaves the ratio lines alone on stdout. The times are kept in
  // nanoseconds and divided by 1e3 to give microseconds.
  std::fprintf(stderr,
               "model: %d vectors (%d untrusted), %d queries; per classification: scan %.1f us "
               "(four sums %.1f us), "
               "matrix %.1f us (straightforward %.1f us), resemblance %.1f us (naive %.1f us), "
               "with both classes %.1f us (naive %.1f us), trusted texts only (EngineFilter 2) "
               "%.1f us (naive %.1f us); mismatches %zu; %g\n",
               kStored, untrusted, kQueries, scanNs / 1e3, scan4Ns / 1e3, matrixNs / 1e3,
               matrixPlainNs / 1e3, defaultNs / 1e3, defaultNaiveNs / 1e3, resemblanceNs / 1e3,
               naiveNs / 1e3, trustedNs / 1e3, trustedNaiveNs / 1e3, mismatches,
               sink > 0 ? 1.0 : 0.0);
  // Below 1 means that a classification is faster than one plain read of the whole matrix: 150 us
  // against a scan of 300 us prints 0.5000.
  qm::bench::PrintRatio("classifier_matrix_vs_scan", matrixNs / scanNs);
  qm::bench::PrintRatio("classifier_resemblance_vs_naive", defaultNs / defaultNaiveNs);
  qm::bench::PrintRatio("classifier_filter2_resemblance_vs_naive", trustedNs / trustedNaiveNs);
  std::error_code ignored;
  // This overload reports through the error code and does not throw, so a folder that cannot be
  // removed doesn't change the exit status.
  std::filesystem::remove_all(folder, ignored);
  // A single disagreement between a fast method and its plain counterpart makes the run fail,
  // however good the ratios are.
  return mismatches == 0 ? 0 : 1;
}
