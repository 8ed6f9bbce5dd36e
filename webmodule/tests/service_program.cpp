// "RMsvc" for the web module's tests: the service's side of everything the
// module meets, in a process that carries the service's name, so the
// module's check for the service's process finds it.
//
//   RMsvc <rules> [vectors] [silent]
//     rules    "internal": "internal" holds 10.0.0.0/8; "nointernal": no
//              "internal" set. Either way "blocked" holds 203.0.113.66 and
//              the page /login.asp allows 2 requests in 60 seconds.
//     vectors  publishes that many feature-space vectors (class 0) made
//              from benign requests, for the classifier; -1 publishes no
//              feature space at all (the classifier cannot start).
//     silent   training records are taken but never answered.
//
// It publishes the rules text through the model proxy's block, creates the
// crawler's start-up event (set), the add channel, and runs the
// subsystem-3 service double (training and notification channels) in a
// child, which keeps this program's name. Reports go to standard output,
// each as one kind byte, a 32-bit size and the bytes: 'R' ready, 'P' a
// training record, 'N' a notification block, 'A' an added record. A byte on
// standard input makes it send the service's message to the web module
// ('M' re-initialise, 'L' reload, with the service's own code, reported as
// 'M' with the number of processes reached); closing it stops it.
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "Common/foundation/SharedMemory.h"
#include "Common/mapping/CEventMapper.h"
#include "Common/mapping/CFSData.h"
#include "Common/mapping/COrgData.h"
#include "Common/mapping/event_channel.h"
#include "Common/mapping/tests/service_double.h"
#include "Common/rules/builtin_rules.h"
#include "platform/base/text.h"
#include "platform/com/bstr.h"
#include "platform/kernel/kernel.h"
#include "platform/xml/dom.h"
#include "webmodule/tests/service_reports.h"

namespace {

std::string RulesText(bool internal) {
  const std::string blocked =
      "<ExcludeSet id=\"blocked\" name=\"Blocked\"><Range><Start>203.0.113.66</Start>"
      "<End>203.0.113.66</End><notify>1</notify></Range></ExcludeSet>";
  const std::string internalSet =
      internal ? "<ExcludeSet id=\"internal\" name=\"Internal\"><Range><Start>10.0.0.0</Start>"
                 "<End>10.255.255.255</End></Range></ExcludeSet>"
               : "";
  qm::xml::Document doc;
  doc.loadXML(qm::Utf16ToUtf8(builtin_rules::Document(internalSet + blocked)));
  qm::xml::Node target = doc.selectSingleNode("/FSMappingRules/Events/Event[@rawname=\"Target\"]");
  qm::xml::Node rule = doc.createElement("TokenURL");
  rule.setAttribute("weight", "2:60:yes");
  rule.put_text("/login.asp");
  target.appendChild(rule);
  return doc.xml();
}

// Benign requests mapped by the rules, stored as class 0.
void PublishVectors(CFSData& store, const std::string& rules, int count) {
  std::u16string text = qm::Utf8ToUtf16(rules);
  EventMapper::CEventMapper mapper(false, "", &text);
  const int dimension = mapper.GetDimension();
  store.SetDimension(dimension);
  store.SetCount(0);
  store.GetOrgData()->SetDimension(dimension);
  store.GetOrgData()->SetCount(0);
  for (int i = 0; i < count; ++i) {
    EventMapper::LogEvent_ e;
    e.ClientHost = "192.0.2." + std::to_string(10 + i % 200);
    e.Operation = i % 3 == 0 ? "POST" : "GET";
    e.Target = "/shop/item" + std::to_string(i % 50) + ".html";
    e.Parameters = std::to_string(i) + "&blue";
    e.Header = "HTTP_HOST:www.example.test\n";
    bool excluded = false;
    std::unique_ptr<EventMapper::MappedEvent> m(mapper.MapLogEvent(&e, excluded));
    store.AddVector(m->Values.data(), 0, i + 1);
    store.GetOrgData()->AddOrgValue(_bstr_t(e.Target.c_str()), _bstr_t(e.Parameters.c_str()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool internal = argc < 2 || std::string(argv[1]) != "nointernal";
  const int vectors = argc > 2 ? std::atoi(argv[2]) : 0;
  const std::string rules = RulesText(internal);

  MMF model("Global\\RMMODELPROXYMEM");
  if (!model.Create() || !model.WriteString(rules.c_str(), rules.size())) return 2;
  qm::kernel::UniqueHandle unlock(CreateEvent(nullptr, FALSE, TRUE, "Global\\RMMPMEM_UNLOCK"));
  qm::kernel::UniqueHandle save(CreateEvent(nullptr, FALSE, FALSE, "Global\\RMMPMEM_SAVE"));
  qm::kernel::UniqueHandle crawled(
      CreateEvent(nullptr, TRUE, FALSE, "Global\\__QVX_IDS_InitDbCrawler__"));
  std::unique_ptr<CFSData> store;
  if (vectors >= 0) {
    store = std::make_unique<CFSData>();
    PublishVectors(*store, rules, vectors);
  }
  SetEvent(crawled.get());
  event_channel::AddReceiver add;

  processor_test::ServiceOptions options;
  options.answerTraining = !(argc > 3 && std::string(argv[3]) == "silent");
  processor_test::ServiceDouble channels(options);
  if (!channels.Started()) return 3;
  service_reports::Write(STDOUT_FILENO, 'R', "", 0);

  for (;;) {
    pollfd control{STDIN_FILENO, POLLIN, 0};
    if (poll(&control, 1, 0) > 0) {
      char command = 0;
      if (::read(STDIN_FILENO, &command, 1) != 1) break;  // the test closed our input
      if (command == 'M' || command == 'L') {
        const event_channel::ModuleMessage sent = event_channel::MessageModules(command == 'M');
        const std::int32_t reached = sent.reached;
        service_reports::Write(STDOUT_FILENO, 'M', &reached, sizeof reached);
      }
    }
    if (auto r = channels.Next(10)) {
      service_reports::Write(STDOUT_FILENO, r->kind, r->bytes.data(),
                             static_cast<std::uint32_t>(r->bytes.size()));
    }
    if (WaitForSingleObject(add.Written(), 10) == WAIT_OBJECT_0) {
      auto record = std::make_unique<POST_EVENT>();
      add.Take(record.get());
      add.Answer(true);
      service_reports::Write(STDOUT_FILENO, 'A', record.get(), sizeof(POST_EVENT));
    }
  }
  channels.Stop();
  return 0;
}
