// qmcheck: maps requests by the mapping rules and shows the verdict of the
// classifier rules, as the web-server module would before it consults the
// learned model. It needs neither a web server nor the service.
//
//   qmcheck [--rules FILE] [--keys] [REQUEST ...]
//
// A request is "METHOD URL [CLIENT]", e.g. "GET /scripts/..%c0%af../cmd.exe
// 203.0.113.9"; the query string after "?" is decoded and normalised as the
// module does, and shown as the parameters the module records. Without
// requests on the command line, one request per line is read from standard
// input. Without --rules the built-in rules are used; a rules file that is
// empty, not well-formed or not a rules document is an error, reported with
// the parser's reason. With --keys each request is printed as the training
// data's duplicate key instead: "<client> <user> <target number> <parameters
// number>", then the request; training with duplicates skipped stores one
// record for each key.
// Exit status: 0 when no request was flagged, 1 when one was, 2 on an error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Common/mapping/CEventMapper.h"
#include "Common/mapping/param_string.h"
#include "Common/rules/CMappingModel.h"
#include "Common/rules/builtin_rules.h"
#include "platform/base/text.h"
#include "platform/com/com_error.h"

namespace {

// The address sets of a fresh installation, all empty.
constexpr std::string_view kAddressSets =
    "<ExcludeSet id=\"internal\" name=\"Internal\" description=\"Internal addresses\"/>"
    "<ExcludeSet id=\"blocked\" name=\"Blocked\"/>"
    "<ExcludeSet id=\"prevblocked\" name=\"Previously Blocked\"/>";

bool ReadFile(const std::string& path, std::u16string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = qm::Utf8ToUtf16(s.str());
  return true;
}

// Why a rules text cannot be used: the parser's reason when it does not
// load, or its root element when that is not FSMappingRules. Empty when the
// text is a rules document.
std::string RulesProblem(const std::u16string& text) {
  std::u16string copy = text;
  CMappingModel model(&copy);
  qm::xml::Document& doc = model.Document();
  const qm::xml::ParseError& e = doc.parseError();
  if (e.errorCode != 0) {
    char where[96];
    std::snprintf(where, sizeof where, " (error 0x%08x, line %d, position %d)",
                  static_cast<unsigned>(e.errorCode), e.line, e.linepos);
    return "it does not load: " + e.reason + where;
  }
  const qm::xml::Node root = doc.documentElement();
  const std::string name = root ? root.nodeName() : std::string();
  if (name != "FSMappingRules") return "its root element is <" + name + ">, not <FSMappingRules>";
  return "";
}

// Request bytes as a terminal can show them: other bytes as \xHH.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

EventMapper::LogEvent_ ParseRequest(const std::string& line) {
  std::istringstream in(line);
  std::string method, url, client;
  in >> method >> url >> client;
  EventMapper::LogEvent_ event;
  event.Operation = method;
  event.ClientHost = client.empty() ? "192.0.2.1" : client;
  const std::size_t query = url.find('?');
  event.Target = url.substr(0, query);
  UrlDecode(event.Target, false);
  if (query != std::string::npos) {
    event.Parameters = url.substr(query + 1);
    NormalizeParameters(event.Parameters, "&");
  }
  return event;
}

// Prints one verdict; answers whether the main model flagged the request.
bool Judge(const EventMapper::CEventMapper& mainModel, const EventMapper::CEventMapper& allowModel,
           const std::string& line) {
  const EventMapper::LogEvent_ event = ParseRequest(line);
  if (event.Operation.empty()) return false;
  bool excluded = false;
  std::unique_ptr<EventMapper::MappedEvent> allowed(allowModel.MapLogEvent(&event, excluded));
  std::unique_ptr<EventMapper::MappedEvent> mapped(mainModel.MapLogEvent(&event, excluded));
  std::printf("%s %s from %s\n", Printable(event.Operation).c_str(),
              Printable(event.Target).c_str(), Printable(event.ClientHost).c_str());
  if (!event.Parameters.empty()) std::printf("  parameters: %s\n", Printable(event.Parameters).c_str());
  if (allowed->Class != 0) {
    std::printf("  allowed by the allow rules (%s %s)\n", allowed->RuleElement.c_str(),
                Printable(allowed->RuleText).c_str());
  }
  if (mapped->Class != 0) {
    std::printf("  FLAGGED by the classifier rules: %s %s%s\n", mapped->RuleElement.c_str(),
                Printable(mapped->RuleText).c_str(),
                mapped->AutoBlockIp ? " (automatic block)" : "");
  } else {
    std::printf("  not flagged by the classifier rules%s\n",
                excluded ? " (the client is exempt from every rule)" : "");
  }
  std::printf("  vector:");
  for (double v : mapped->Values) std::printf(" %.0f", v);
  std::printf("\n");
  return mapped->Class != 0;
}

// The duplicate key of the training record the request makes (the client
// and user texts and the first components of its target and parameters).
void PrintKey(const EventMapper::CEventMapper& mainModel, const std::string& line) {
  const EventMapper::LogEvent_ event = ParseRequest(line);
  if (event.Operation.empty()) return;
  bool excluded = false;
  std::unique_ptr<EventMapper::MappedEvent> mapped(mainModel.MapLogEvent(&event, excluded));
  double target[128] = {}, parameters[128] = {};
  mainModel.GetMappedEventData(mapped.get(), u"Target", target);
  mainModel.GetMappedEventData(mapped.get(), u"Parameters", parameters);
  std::printf("%s %s %d %d %s\n", Printable(event.ClientHost).c_str(),
              event.Username.empty() ? "-" : Printable(event.Username).c_str(),
              static_cast<int>(target[0]), static_cast<int>(parameters[0]), line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> requests;
  std::u16string rules;
  const char* rulesFile = nullptr;
  bool keys = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rules" && i + 1 < argc) {
      rulesFile = argv[++i];
      if (!ReadFile(rulesFile, rules)) {
        std::fprintf(stderr, "qmcheck: cannot read %s\n", rulesFile);
        return 2;
      }
    } else if (arg == "--keys") {
      keys = true;
    } else if (arg == "--help" || arg == "-h") {
      std::printf("usage: qmcheck [--rules FILE] [--keys] [\"METHOD URL [CLIENT]\" ...]\n");
      return 0;
    } else {
      requests.push_back(arg);
    }
  }
  try {
    if (rulesFile == nullptr) {
      rules = builtin_rules::Document(kAddressSets);
    } else if (const std::string problem = RulesProblem(rules); !problem.empty()) {
      std::fprintf(stderr, "qmcheck: the rules in %s cannot be used: %s\n", rulesFile,
                   Printable(problem).c_str());
      return 2;
    }
    std::u16string allowText = rules;
    EventMapper::CEventMapper mainModel(false, "", &rules);
    EventMapper::CEventMapper allowModel(true, "", &allowText);
    bool flagged = false;
    if (keys) {
      if (requests.empty()) {
        for (std::string line; std::getline(std::cin, line);) PrintKey(mainModel, line);
      }
      for (const auto& r : requests) PrintKey(mainModel, r);
      return 0;
    }
    if (requests.empty()) {
      for (std::string line; std::getline(std::cin, line);) {
        flagged = Judge(mainModel, allowModel, line) || flagged;
      }
    } else {
      for (const auto& r : requests) flagged = Judge(mainModel, allowModel, r) || flagged;
    }
    return flagged ? 1 : 0;
  } catch (const _com_error& e) {
    std::fprintf(stderr, "qmcheck: the rules could not be used: 0x%x %s\n",
                 static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return 2;
  }
}
