/*
 * Turns a connection string into a DbLocation: either a file of the embedded database or a set of
 * libpq parameters for a PostgreSQL server. The string is split into a map with normalized keys,
 * and the provider then chooses the path. The server path refuses unknown keys, passwords and
 * weaker SSL modes to other machines; the embedded path ignores keys it does not use and takes a
 * plain database name on this machine or a file path inside the database folder. No database is
 * opened here.
 */
#include "platform/db/connection_string.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/db/db_errors.h"

namespace qm::db {
namespace {

std::string Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// Lower-case key with inner runs of blanks made one blank.
std::string NormalKey(std::string_view key) {
  std::string k;
  for (char c : Trim(key)) {
    if (c == ' ' || c == '\t') {
      // A blank is added only after a non-blank, so "Initial   Catalog" and "initial catalog"
      // become the same key.
      if (!k.empty() && k.back() != ' ') k += ' ';
    } else {
      k += qm::AsciiToLower(c);
    }
  }
  return k;
}

// Splits "key=value;..." into a map. A key given twice keeps its last value, and a pair with an
// empty key is dropped.
std::map<std::string, std::string> SplitPairs(std::string_view cs) {
  std::map<std::string, std::string> pairs;
  size_t i = 0;
  while (i < cs.size()) {
    const size_t eq = cs.find('=', i);
    const size_t semi = cs.find(';', i);
    // A piece with no '=' is skipped whole: in "abc;Server=." the ';' at 3 comes before the '=' at
    // 10, so reading goes on at 4.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi == std::string_view::npos ? cs.size() : semi + 1;
      continue;
    }
    std::string key = NormalKey(cs.substr(i, eq - i));
    size_t v = eq + 1;
    while (v < cs.size() && (cs[v] == ' ' || cs[v] == '\t')) ++v;
    std::string value;
    if (v < cs.size() && (cs[v] == '"' || cs[v] == '\'')) {
      const char q = cs[v];
      size_t k = v + 1;
      while (k < cs.size()) {
        if (cs[k] == q) {
          // A doubled quote stands for one quote character: 'a''b' gives a'b. A ';' inside the
          // quotes belongs to the value, and a value whose quote never closes runs to the end of
          // the string.
          if (k + 1 < cs.size() && cs[k + 1] == q) {
            value += q;
            k += 2;
            continue;
          }
          break;
        }
        value += cs[k++];
      }
      // Text between the closing quote and the next ';' is dropped.
      const size_t next = cs.find(';', k);
      i = next == std::string_view::npos ? cs.size() : next + 1;
    } else {
      const size_t next = cs.find(';', v);
      value = Trim(cs.substr(v, (next == std::string_view::npos ? cs.size() : next) - v));
      i = next == std::string_view::npos ? cs.size() : next + 1;
    }
    if (!key.empty()) pairs[key] = value;
  }
  return pairs;
}

// Keys are tried in the order given and the first one present wins, even with an empty value, so
// the result does not tell an absent key from an empty one.
std::string Find(const std::map<std::string, std::string>& pairs,
                 std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    auto it = pairs.find(std::string(k));
    if (it != pairs.end()) return it->second;
  }
  return {};
}

std::string ThisHostShortName() {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the text even if the
  // name was cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  return name.substr(0, name.find('.'));
}

bool IsThisMachine(std::string server) {
  const size_t slash = server.find('\\');  // ".\SQLEXPRESS": the instance does not matter
  if (slash != std::string::npos) server.resize(slash);
  const size_t comma = server.find(',');  // "host,1433": the port does not matter
  if (comma != std::string::npos) server.resize(comma);
  server = Trim(server);
  // The prefixes are matched by name, since cutting at any first colon would damage "::1".
  // "tcp:localhost,1433" has lost its port by now and becomes "localhost".
  if (server.rfind("tcp:", 0) == 0 || server.rfind("np:", 0) == 0 || server.rfind("lpc:", 0) == 0) {
    server = server.substr(server.find(':') + 1);
  }
  if (server.empty() || server == "." || qm::EqualsNoCase(server, "(local)") ||
      qm::EqualsNoCase(server, "localhost") || server == "127.0.0.1" || server == "::1") {
    return true;
  }
  const std::string host = ThisHostShortName();
  return !host.empty() && (qm::EqualsNoCase(server, host) ||
                           qm::EqualsNoCase(server.substr(0, server.find('.')), host));
}

// The name becomes part of a file path or a server parameter. With no '/' and no leading dot it
// cannot name another folder: "RMDB" passes, "../x" and ".." do not.
bool IsPlainName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool IsServerProvider(const std::string& provider) {
  const std::string p = qm::AsciiToLower(provider);
  return p == "postgresql" || p == "postgres" || p == "pgsql";
}

bool IsLoopback(const std::string& host) {
  return qm::EqualsNoCase(host, "localhost") || host.rfind("127.", 0) == 0 || host == "::1" ||
         host == "[::1]";
}

// The keys of a server string and the libpq keyword each becomes.
struct ServerKey {
  std::string_view key;  // as NormalKey spells it
  std::string_view keyword;
};
constexpr ServerKey kServerKeys[] = {
    {"port", "port"},
    {"database", "dbname"},
    {"user id", "user"},
    {"passfile", "passfile"},
    {"ssl mode", "sslmode"},
    {"ssl root cert", "sslrootcert"},
    {"ssl cert", "sslcert"},
    {"ssl key", "sslkey"},
    {"connect timeout", "connect_timeout"},
};

[[noreturn]] void RefuseServerString(const std::string& why) {
  RaiseDbError(adErrInvalidConnection, "PostgreSQL connection string: " + why);
}

// Takes one to five digits, for the port and the timeout: "5432" passes; "", "-1" and "5s" do not.
bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

DbLocation ResolveServerString(const std::map<std::string, std::string>& pairs) {
  DbLocation where;
  where.server = true;
  std::string host, port;
  // The map is walked in key order, so "port" comes before "server": with
  // "Server=db1,5433;Port=5432" the port in the server value replaces 5432.
  for (const auto& [key, value] : pairs) {
    if (key == "provider") continue;
    if (key == "password" || key == "pwd") {
      RefuseServerString(
          "a password does not belong in the connection string: name a password file with the "
          "Passfile key (readable by the service's account only, mode 0600), or use peer or "
          "certificate authentication");
    }
    if (key == "server") {
      const size_t comma = value.find(',');
      host = Trim(value.substr(0, comma));
      if (comma != std::string::npos) port = Trim(value.substr(comma + 1));
      continue;
    }
    const ServerKey* known = nullptr;
    for (const ServerKey& k : kServerKeys) {
      if (k.key == key) known = &k;
    }
    // An unknown key is refused rather than ignored, so a misspelt one cannot silently drop a
    // setting such as the SSL mode.
    if (!known) RefuseServerString("unknown key '" + key + "'");
    if (key == "port") {
      port = value;
      continue;
    }
    where.serverParameters.emplace_back(std::string(known->keyword), value);
  }
  const auto parameter = [&](std::string_view keyword) -> std::string {
    for (const auto& [k, v] : where.serverParameters) {
      if (k == keyword) return v;
    }
    return {};
  };
  where.database = parameter("dbname");
  if (where.database.empty()) RefuseServerString("it names no database (Database=...)");
  if (!IsPlainName(where.database)) {
    RefuseServerString("database name '" + where.database + "' is not a plain name");
  }
  if (!port.empty() && !AllDigits(port)) RefuseServerString("the port is not a number");
  const std::string timeout = parameter("connect_timeout");
  if (!timeout.empty() && !AllDigits(timeout)) {
    RefuseServerString("Connect Timeout is not a number of seconds");
  }
  // A host that starts with '/' is a socket folder to libpq. It counts as local, as does an empty
  // host, and so skips the verify-full rule below.
  const bool socket = !host.empty() && host[0] == '/';
  const bool local = host.empty() || socket || IsLoopback(host);
  std::string sslmode = parameter("sslmode");
  static constexpr std::string_view kModes[] = {"disable", "allow",     "prefer",
                                                "require", "verify-ca", "verify-full"};
  bool knownMode = sslmode.empty();
  for (std::string_view m : kModes) knownMode = knownMode || qm::EqualsNoCase(sslmode, m);
  if (!knownMode) RefuseServerString("SSL Mode '" + sslmode + "' is not a libpq SSL mode");
  if (!local) {
    if (!sslmode.empty() && !qm::EqualsNoCase(sslmode, "verify-full")) {
      RefuseServerString("server '" + host +
                         "' is not this machine: its connection needs SSL Mode verify-full "
                         "(the server's certificate and name checked), not '" +
                         sslmode + "'");
    }
    // Without an explicit mode libpq would use its default "prefer", which does not check the
    // certificate.
    if (sslmode.empty()) where.serverParameters.emplace_back("sslmode", "verify-full");
  }
  if (!host.empty()) where.serverParameters.emplace_back("host", host);
  if (!port.empty()) where.serverParameters.emplace_back("port", port);
  const std::string user = parameter("user");
  where.serverDescription = (host.empty() ? std::string("(default socket)") : host) +
                            (port.empty() ? "" : ":" + port) + "/" + where.database +
                            (user.empty() ? "" : " as " + user);
  return where;
}

// A database file given by path must lie in the databases' folder
// ($QUILLMARCH_ROOT/db or a folder below it), reached without a link: the
// service creates and writes it for the system's group, so it must never
// land on a file of the system's own.
void RequireDatabaseFolder(const std::string& file) {
  const std::string folder = qm::RuntimePath("db");
  const auto refuse = [&] {
    RaiseDbError(E_ACCESSDENIED, "Database file '" + file + "' is not in the database folder " +
                                     folder);
  };
  // The length test comes first so that file[folder.size()] exists. The '/' test keeps a sibling
  // folder such as "db2" from matching the prefix "db".
  if (file.size() <= folder.size() + 1 || file.compare(0, folder.size(), folder) != 0 ||
      file[folder.size()] != '/') {
    refuse();
  }
  // Each name below the folder: no "." or "..", no empty name, no link.
  std::string path = folder;
  size_t start = folder.size() + 1;
  // The <= lets a trailing '/' produce one last empty name, which is refused.
  while (start <= file.size()) {
    size_t end = file.find('/', start);
    if (end == std::string::npos) end = file.size();
    const std::string name = file.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") refuse();
    path += "/" + name;
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it. A name that is not found passes,
    // so a file that does not exist yet can be named.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) refuse();
    start = end + 1;
  }
}

}  // namespace

DbLocation ResolveConnectionString(std::string_view cs) {
  const auto pairs = SplitPairs(cs);
  const std::string provider = Find(pairs, {"provider"});
  if (IsServerProvider(provider)) return ResolveServerString(pairs);
  // A near miss such as "PostgreSQL.1" would otherwise fall through to the embedded database and
  // could resolve to a local file.
  if (qm::AsciiToLower(provider).find("postgres") != std::string::npos ||
      qm::AsciiToLower(provider).find("pgsql") != std::string::npos) {
    RaiseDbError(adErrInvalidConnection, "Provider '" + provider +
                                             "' is not known: PostgreSQL databases are opened "
                                             "with Provider=PostgreSQL");
  }
  const std::string server =
      Find(pairs, {"server", "data source", "address", "addr", "network address"});
  const std::string database = Find(pairs, {"database", "initial catalog"});
  // A path is handled before IsThisMachine, which would take it for a foreign host. The database
  // name may be empty here, as the path already names the file.
  if (!server.empty() && server[0] == '/') {
    RequireDatabaseFolder(server);
    DbLocation where;
    where.file = server;
    where.database = database;
    return where;
  }
  // Ignoring a foreign server name would resolve to a local database of the same name in its
  // place.
  if (!IsThisMachine(server)) {
    RaiseDbError(E_FAIL,
                 "Server '" + server +
                     "' is not this machine: the embedded database serves local databases only");
  }
  if (database.empty()) {
    RaiseDbError(adErrInvalidConnection, "The connection string names no database (Database=...)");
  }
  if (!IsPlainName(database)) {
    RaiseDbError(adErrInvalidConnection, "Database name '" + database + "' is not a plain name");
  }
  DbLocation where;
  where.file = qm::RuntimePath("db") + "/" + database + ".sqlite";
  where.database = database;
  return where;
}

}  // namespace qm::db
