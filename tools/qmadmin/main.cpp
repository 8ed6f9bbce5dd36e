// qmadmin: the security mode and the training limit of this computer's
// service from a shell, through the same administration client the console
// uses, so that a mode set here is the mode the console would have set.
//
//   qmadmin status
//   qmadmin mode training|monitor|protect
//   qmadmin set-limit <n>
//   qmadmin set NAME NUMBER | set-text NAME TEXT | set-policy NAME NUMBER
//
// The last three change one value of the machine's Configuration (a number
// or a text) or of its alert Policy through the service, as the console's
// pages do: the service writes the settings store, which only root or the
// service's account may write, for callers in the administrators' group.
//
// A mode change writes Protect, adjusts the alert policy for the engine's
// new direction, writes Mode and switches the engine (re-reading the
// training data). Exit status: 0 done, 1 bad usage, 2 the service refused
// or could not be reached (its HRESULT and text on stderr: "access denied:
// …" for a caller the service refused, the server that did not answer
// within QUILLMARCH_RPC_CALL_MS, the account a refused server runs as, or
// that this account is not in the system's group).
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/admin/attempt_policy.h"
#include "platform/base/hresult.h"
#include "platform/com/com_error.h"
#include "platform/db/recordset.h"

namespace {

constexpr int kDone = 0;
constexpr int kUsage = 1;
constexpr int kRefused = 2;

int Usage() {
  std::fprintf(stderr,
               "usage: qmadmin status\n"
               "       qmadmin mode training|monitor|protect\n"
               "       qmadmin set-limit <n>\n"
               "       qmadmin set NAME NUMBER | set-text NAME TEXT | set-policy NAME NUMBER\n");
  return kUsage;
}

// Says what failed with the HRESULT the service (or the transport) answered
// and its description.
int Refused(const char* what, const CIDSAdminConfig& admin) {
  std::fprintf(stderr, "qmadmin: %s failed: 0x%08x %s\n", what,
               static_cast<unsigned>(admin.LastError()), admin.LastErrorText().c_str());
  return kRefused;
}

// The administrator's name of a stored mode (Mode 2 is training; Mode 1 is
// monitoring, active when Protect is 1).
const char* ModeName(int mode, int protect) {
  if (mode == 2) return "training";
  if (mode == 1) return protect == 1 ? "protect" : "monitor";
  return "unknown";
}

// The Protect and Mode values of a mode name; false for another name.
bool ParseMode(std::string_view name, int& protect, int& mode) {
  if (name == "training") {
    protect = 1, mode = 2;
  } else if (name == "monitor") {
    protect = 0, mode = 1;
  } else if (name == "protect") {
    protect = 1, mode = 1;
  } else {
    return false;
  }
  return true;
}

bool ParseNumber(std::string_view text, std::int32_t& number) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool ParseLimit(std::string_view text, std::int32_t& limit) {
  return ParseNumber(text, limit) && limit >= 0;
}

// One Configuration or Policy value, as the console's pages set them.
int SetSetting(CIDSAdminConfig& admin, std::string_view command, const std::string& name,
               const std::string& text, std::int32_t number) {
  bool done = false;
  if (command == "set-policy") {
    done = SUCCEEDED(admin.SetPolicyVal(name, number));
  } else {
    done = command == "set" ? admin.SetValue(name, static_cast<int>(number)) : admin.SetValue(name, text);
  }
  if (!done) return Refused((std::string(command) + " " + name).c_str(), admin);
  std::printf("%s: %s\n", name.c_str(), command == "set-text" ? text.c_str() : std::to_string(number).c_str());
  return kDone;
}

int SetMode(CIDSAdminConfig& admin, int protect, int mode) {
  const bool wasNoBlocking = attempt_policy::StoredNoBlocking(admin);
  if (!admin.SetProtect(protect)) return Refused("SetProtect", admin);
  if (FAILED(attempt_policy::Switch(admin, wasNoBlocking, attempt_policy::NoBlocking(mode, protect))))
    return Refused("the alert policy switch", admin);
  if (!admin.SetMode(mode)) return Refused("SetMode", admin);
  if (FAILED(admin.ChangeEAMode(mode, 1))) return Refused("ChangeEAMode", admin);
  std::printf("mode: %s\n", ModeName(mode, protect));
  return kDone;
}

int SetLimit(CIDSAdminConfig& admin, std::int32_t limit) {
  if (FAILED(admin.SetMaxTrainingRecords(limit))) return Refused("SetMaxTrainingRecords", admin);
  std::printf("MaxTrainingRecords: %d\n", limit);
  return kDone;
}

int Status(CIDSAdminConfig& admin) {
  // A service that stops answering ends the status at the first call that
  // found out, not after one bound per line.
  const auto gone = [&admin] {
    const HRESULT hr = admin.LastError();
    return hr == RPC_E_TIMEOUT || hr == RPC_S_SERVER_UNAVAILABLE_HR;
  };
  const int mode = admin.GetMode();
  if (FAILED(admin.LastError())) return Refused("status", admin);
  const int protect = admin.GetProtect();
  if (gone()) return Refused("status", admin);
  std::printf("mode: %s (Mode %d, Protect %d)\n", ModeName(mode, protect), mode, protect);
  const bool filter = admin.GetStatus() == 4;
  if (gone()) return Refused("status", admin);
  std::printf("service: %s\n", filter ? "running, web filter loaded" : "web server or filter not running");
  const bool packetFilter = admin.GetPFStatus() == 0;
  if (gone()) return Refused("status", admin);
  std::printf("packet filter: %s\n", packetFilter ? "open" : "not available");
  const _RecordsetPtr vectors = admin.GetVectorRS();
  if (gone()) return Refused("status", admin);
  if (vectors) {
    std::printf("vectors: %d\n", vectors->GetRecordCount());
  } else {
    std::printf("vectors: unknown\n");
  }
  const int limit = admin.GetPolicyVal("MaxTrainingRecords", 200);
  if (gone()) return Refused("status", admin);
  std::printf("training limit: %d\n", limit);
  CIDSAdminConfig::SALDBStatus log;
  const bool logKnown = admin.GetSALDBStatus(log);
  if (gone()) return Refused("status", admin);
  if (!logKnown || log.rows < 0) {
    std::printf("intrusion log: unknown\n");
  } else if (log.full) {
    std::printf("intrusion log: FULL (%d of %d rows): new intrusions are not saved (%d so far); "
                "purge it (the console's Purge Older Security Alerts)\n",
                log.rows, log.limit, log.skipped);
  } else {
    std::printf("intrusion log: %d of %d rows\n", log.rows, log.limit);
  }
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view command = argv[1];
  int protect = 0, mode = 0;
  std::int32_t limit = 0;
  const bool known = (command == "status" && argc == 2) ||
                     (command == "mode" && argc == 3 && ParseMode(argv[2], protect, mode)) ||
                     (command == "set-limit" && argc == 3 && ParseLimit(argv[2], limit));
  const bool setting =
      argc == 4 && *argv[2] != '\0' &&
      (command == "set-text" ||
       ((command == "set" || command == "set-policy") && ParseNumber(argv[3], limit)));
  if (!known && !setting) return Usage();

  CIDSAdminConfig admin;
  if (FAILED(admin.GetAdminConfig(nullptr))) return Refused("connecting to the service", admin);
  if (command == "status") return Status(admin);
  if (command == "mode") return SetMode(admin, protect, mode);
  if (setting) return SetSetting(admin, command, argv[2], argv[3], limit);
  return SetLimit(admin, limit);
}
