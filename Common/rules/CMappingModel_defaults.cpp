// The built-in rule set: the events of the main and the allow model and the
// classifier rules, written into an existing document.
#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/rules/CMappingModel.h"

namespace {

struct EventRow {
  const char* rawname;
  const char* dim;
  const char* map;
  const char* description;  // "" = left out
};

constexpr EventRow kEvents[] = {
    {"ClientHost", "1", "IPAddress", ""},
    {"Username", "1", "Hash", ""},
    {"Service", "1", "Instance", ""},
    {"Machine", "1", "Hash", ""},
    {"ServerIP", "1", "IPAddress", ""},
    {"ProcessingTime", "1", "Smooth", "Editable"},
    {"BytesRecvd", "1", "Smooth", "Editable"},
    {"BytesSent", "1", "Smooth", "Editable"},
    {"ServiceStatus", "1", "Default", ""},
    {"Win32Status", "1", "Default", ""},
    {"Operation", "27", "SubVector", "Editable"},
    {"Target", "1", "RollupWithPenalty", "Editable"},
    {"Parameters", "1", "Rollup", "Editable"},
    {"Header", "1", "RollupWithPenalty", "Editable"},
    {"AdminConfig", "1", "Default", ""},
};

struct Method {
  const char* name;
  bool permitted;  // weight "1" in the main model, else "255"
};

// Every item is an Allow except the final Deny "Unknown".
constexpr Method kMethods[] = {
    {"Options", false},     {"Get", true},
    {"Head", true},         {"Post", true},
    {"Put", true},          {"Delete", false},
    {"Trace", true},        {"Connect", true},
    {"BMove", false},       {"BDelete", false},
    {"Search", false},      {"Propfind", false},
    {"Proppatch", false},   {"MKCol", false},
    {"BCopy", false},       {"BPropfind", false},
    {"BProppatch", false},  {"Copy", false},
    {"Lock", false},        {"Move", false},
    {"Notify", false},      {"Poll", false},
    {"Subscribe", false},   {"Unlock", false},
    {"Unsubscribe", false}, {"X-ms-enumatts", false},
};

constexpr const char* kTargetRight[] = {".htw",  ".ida",   ".idq", ".htr",     ".idc",
                                        ".shtm", ".shtml", ".stm", ".printer", ".ini",
                                        ".log",  ".pol",   ".dat", ".",        "::$DATA"};
constexpr const char* kTargetAnywhere[] = {
    "/script",    "/cgi-bin", "cmd.exe", "command.exe", "root.exe", "shell.exe", "/winnt/",
    "/system32/", ":",        "msadc",   "\\",          "..",       "./"};
constexpr const char* kAllowTargets[] = {".html", ".htm", ".gif", ".jpg", ".bmp", ".png"};

struct Signature {
  const char* text;
  bool forbidden;  // weight "65535", else "1"
};

constexpr Signature kParameters[] = {
    {";", false},
    {"`", true},
    {"'", false},
    {"\"", false},
    {"|", false},
    {"/*", true},
    {"*/", true},
    {"//", true},
    {"*", false},
    {"<", false},
    {">", false},
    {"^", false},
    {"(", false},
    {")", false},
    {"[", false},
    {"]", false},
    {"{", false},
    {"}", false},
    {"$", false},
    {"\\n", false},
    {"\\r", false},
    {"--", true},
    {"xp_enumgroups", false},
    {"xp_ntsec_enumdomains", false},
    {"xp_enumdsn", false},
    {"xp_loginconfig", false},
    {"xp_logininfo", false},
    {"xp_msver", false},
    {"xp_cmdshell", false},
    {"xp_servicecontrol", false},
    {"xp_loginconfig", false},
    {"xp_terminate_process", false},
    {"xp_startmail", false},
    {"xp_sendmail", false},
    {"xp_findnextmsg", false},
    {"xp_revokelogin", false},
    {"xp_grantlogin", false},
    {"xp_sprintf", false},
    {"xp_logevent", false},
    {"xp_sqlmaint", false},
    {"xp_sscanf", false},
    {"sp_makewebtask", false},
    {"MSysACEs", false},
    {"MSysObjects", false},
    {"MSysQueries", false},
    {"MSysRelationships", false},
    {"sysobjects", true},
    {"syscolumns", true},
    {"SYS.USER", true},
    {"SYS.USER_OBJECTS", false},
    {"SYS.TAB", false},
    {"SYS.USER_TABLES", false},
    {"SYS.USER_VIEWS", false},
    {"SYS.ALL_TABLES", false},
    {"SYS.USER_TAB_COLUMNS", false},
    {"SYS.USER_CONSTRAINTS", false},
    {"SYS.USER_TRIGGERS", false},
    {"SYS.USER_CATALOG", false},
    {"sys", false},
    {"@@", true},
    {"nchar", false},
    {"varchar", false},
    {"char", false},
    {"alter", false},
    {"begin", false},
    {"end", false},
    {"execute", false},
    {"exec", false},
    {"exe", false},
    {"fetch", false},
    {"kill", false},
    {"open", false},
    {"table", false},
    {"cursor", false},
    {"0x", false},
    {"select", false},
    {"declare", false},
    {"set", false},
    {"cast", false},
    {"create", false},
    {"declare", false},
    {"script", false},
    {"insert", false},
    {"update", false},
    {"drop", false},
    {"delete", false},
    {"go", false},
    {"=", true},
    {" = ", true},
    {" =", true},
    {"'or", true},
    {"'union", true},
    {"'select", true},
    {"'insert", true},
    {"'update", true},
    {"'delete", true},
    {"'drop", true},
    {"' or", true},
    {"' union", true},
    {"' select", true},
    {"' insert", true},
    {"' update", true},
    {"' delete", true},
    {"' drop", true},
};
static_assert(std::size(kParameters) == 104);

constexpr const char* kHeaders[] = {"Translate: f", "Translate:f"};

struct RuleRow {
  const char* index;
  const char* range;  // "" = left out
  const char* threshold;
};

constexpr RuleRow kRawRules[] = {
    {"10", "27", "255"},
    {"37", "", "65535"},
    {"38", "", "65535"},
    {"39", "", "65535"},
};

bool Is(const char* a, const char* b) { return std::string_view(a) == b; }

}  // namespace

void CMappingModel::RestoreModel(bool allow) {
  for (const EventRow& e : kEvents) {
    AddEventElement(e.rawname, e.dim, e.map, e.description);
    if (Is(e.map, "Smooth")) AddEventParam("Factor", allow ? "1" : "1024");
    if (Is(e.rawname, "Operation")) {
      m_itemParent = m_currentElement;
      for (const Method& m : kMethods)
        AddVectorItem("Allow", m.name, allow || m.permitted ? "1" : "255");
      AddVectorItem("Deny", "Unknown", allow ? "1" : "255");
    } else if (Is(e.rawname, "Target")) {
      m_itemParent = m_currentElement;
      if (allow) {
        for (const char* s : kAllowTargets) AddTokenItem("Token", s, "65535", "right");
      } else {
        for (const char* s : kTargetRight) AddTokenItem("Token", s, "65535", "right");
        for (const char* s : kTargetAnywhere) AddTokenItem("Token", s, "65535", "anywhere");
        AddTokenItem("TokenURL", "*any_target_pages*", "0:0:no", "anywhere");
      }
    } else if (Is(e.rawname, "Parameters")) {
      if (!allow) SetAttribute("enable", "no");
      Node event = m_currentElement;
      AddEventParam("Maxlen", allow ? "1" : "1500");
      AddEventParam("Factor", allow ? "1" : "65535");
      m_itemParent = event;
      if (!allow)
        for (const Signature& s : kParameters)
          AddParamToken(s.text, s.forbidden ? "65535" : "1", "anywhere", true, false);
    } else if (Is(e.rawname, "Header") && !allow) {
      m_itemParent = m_currentElement;
      for (const char* s : kHeaders) AddTokenItem("Token", s, "65535", "anywhere");
    }
  }
}

HRESULT CMappingModel::RestoreDefaultSettings() {
  g_Logger.debug("CMappingModel::RestoreDefaultSettings(%#x)",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
  RemoveChildren("/FSMappingRules/Events");
  ReleaseCursor();
  m_container = m_doc.selectSingleNode("/FSMappingRules/Events");
  check_NE_error(static_cast<bool>(m_container), E_POINTER);
  RestoreModel(false);
  ReleaseCursor();
  RestoreAllow();
  RestoreClassifiers(false);
  Save();
  return S_OK;
}

void CMappingModel::RestoreAllow() {
  RemoveChildren("/FSMappingRules/AllowEvents");
  m_container = m_doc.selectSingleNode("/FSMappingRules/AllowEvents");
  check_error(static_cast<bool>(m_container), E_POINTER);
  RestoreModel(true);
  ReleaseCursor();
}

void CMappingModel::RestoreClassifiers(bool onlyAllow) {
  if (!onlyAllow) {
    RemoveChildren("/FSMappingRules/Classifiers");
    m_container = m_doc.selectSingleNode("/FSMappingRules/Classifiers");
    check_error(static_cast<bool>(m_container), E_POINTER);
    m_currentElement = m_doc.createElement("Classifier");
    m_container.appendChild(m_currentElement);
    SetAttribute("name", "Raw");
    SetAttribute("dim", "41");
    m_container = m_doc.selectSingleNode("/FSMappingRules/Classifiers/Classifier");
    int id = 1;
    for (const RuleRow& r : kRawRules) {
      m_currentElement = m_doc.createElement("Element");
      m_container.appendChild(m_currentElement);
      std::string idText = std::to_string(id++);
      SetAttribute("id", idText.c_str());
      SetAttribute("index", r.index);
      m_currentElement.put_text(r.threshold);
      SetAttribute("Range", r.range);
      SetAttribute("ExcludeSet", "internal");
    }
  }
  m_container = m_doc.selectSingleNode("/FSMappingRules/Classifiers");
  check_error(static_cast<bool>(m_container), E_POINTER);
  // A document that has its allow classifier keeps it as it is: a second
  // one would be empty and never read.
  if (m_doc.selectSingleNode("/FSMappingRules/Classifiers/Classifier[@name=\"AllowRaw\"]")) {
    g_Logger.debug("CMappingModel::RestoreClassifiers(): AllowRaw kept");
    m_container = Node();
    return;
  }
  m_currentElement = m_doc.createElement("Classifier");
  m_container.appendChild(m_currentElement);
  SetAttribute("name", "AllowRaw");
  SetAttribute("dim", "41");
  m_container =
      m_doc.selectSingleNode("/FSMappingRules/Classifiers/Classifier[@name=\"AllowRaw\"]");
  m_currentElement = m_doc.createElement("Element");
  m_container.appendChild(m_currentElement);
  SetAttribute("id", "1");
  SetAttribute("index", "37");
  m_currentElement.put_text("65535");
  SetAttribute("ExcludeSet", "internal");
  m_container = Node();
}
