/*
 * Runs a private PostgreSQL server for the test process and removes it at the end. Get starts it
 * on first use: Start copies a cached initdb folder into a new temporary one, picks a port and
 * forks a guardian process, which starts the server and then waits on a pipe. When StopGuardian
 * closes the pipe, or the test process dies, the guardian stops the server and deletes the folder.
 * The other methods work on the running server through its socket or its data folder.
 */
#include "platform/db/tests/pg_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qm::db::testing {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The bin folder of the installed server (the highest version).
std::string ServerBin() {
  glob_t g{};
  std::string best;
  if (::glob("/usr/lib/postgresql/*/bin/postgres", 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      const std::string p = g.gl_pathv[i];
      // The path before the version is 20 characters long, and atoi stops at the next slash, so
      // versions compare as numbers: 16 beats 9, which a text comparison would get wrong.
      if (best.empty() || std::atoi(p.c_str() + 20) > std::atoi(best.c_str() + 20)) best = p;
    }
  }
  ::globfree(&g);
  if (best.empty()) throw std::runtime_error("no PostgreSQL server under /usr/lib/postgresql");
  return best.substr(0, best.rfind('/'));
}

// The account that runs the server: postgres under root, else ourselves.
struct ServerAccount {
  bool viaRunuser = false;
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
};

ServerAccount Account() {
  ServerAccount a;
  if (::geteuid() != 0) return a;
  const passwd* pw = ::getpwnam("postgres");
  if (!pw) throw std::runtime_error("running as root and there is no postgres account");
  a.viaRunuser = true;
  a.uid = pw->pw_uid;
  a.gid = pw->pw_gid;
  return a;
}

std::vector<std::string> AsAccount(const ServerAccount& a, std::vector<std::string> argv) {
  if (a.viaRunuser) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  return argv;
}

// Runs a program, its output into logFile; its exit status (-1 when it did not run).
int Run(const std::vector<std::string>& argv, const std::string& logFile) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    std::vector<char*> args;
    for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Port 0 makes the system choose a free port, and getsockname tells which. The socket is closed
// again, so the port is not reserved; Get tries again when another process takes it.
int FreeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    socklen_t size = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ::close(s);
  if (port == 0) throw std::runtime_error("no free loopback port");
  return port;
}

// A data folder made by initdb once per machine, user and server version,
// copied for each cluster (initdb takes seconds, a copy a fraction of one).
std::string InitializedDataFolder(const std::string& bin, const ServerAccount& account) {
  const std::string version = bin.substr(20, bin.find('/', 20) - 20);
  const std::string cache =
      "/tmp/qm-pg-initdb." + std::to_string(::geteuid()) + "." + version;
  const std::string lockPath = cache + ".lock";
  // The lock file lies beside the cache, not in it, so deleting the cache does not delete the
  // lock. Test processes that start together wait here while one of them runs initdb. Closing the
  // descriptor releases the lock, so each way out below closes it.
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) throw std::runtime_error("cannot open " + lockPath);
  ::flock(lock, LOCK_EX);
  struct stat st {};
  // Other users can write in /tmp, so the folder is used only when it is a real one (lstat does
  // not follow a link), our own, closed to writing by others, and finished.
  const bool ready = ::lstat(cache.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                     st.st_uid == ::geteuid() && (st.st_mode & 022) == 0 &&
                     ::access((cache + "/complete").c_str(), F_OK) == 0;
  if (!ready) {
    // What fails the test is removed whole, since initdb refuses a data folder that has content.
    // Mode 0711 on the new one lets the server's account pass through to the data folder below it.
    Run({"/bin/rm", "-rf", cache}, "/dev/null");
    ::mkdir(cache.c_str(), 0711);
    const std::string data = cache + "/data";
    ::mkdir(data.c_str(), 0700);
    if (::chown(data.c_str(), account.uid, account.gid) != 0) {
      ::close(lock);
      throw std::runtime_error("cannot hand " + data + " to the server's account");
    }
    const std::string log = cache + "/initdb.log";
    const int rc = Run(AsAccount(account, {bin + "/initdb", "-D", data, "-U", PgCluster::kSuperuser,
                                           "-A", "trust", "--no-sync", "-E", "UTF8",
                                           "--locale=C", "--no-instructions"}),
                       log);
    if (rc != 0) {
      ::close(lock);
      throw std::runtime_error("initdb failed (" + std::to_string(rc) + "): " + ReadFile(log));
    }
    // Written last, so a run that was cut short leaves no marker and the next one starts over.
    std::ofstream(cache + "/complete") << "1\n";
  }
  ::close(lock);
  return cache + "/data";
}

PGconn* Connect(const std::string& folder, int port, const std::string& database) {
  const std::string p = std::to_string(port);
  const char* keys[] = {"host", "port", "dbname", "user", nullptr};
  const char* values[] = {folder.c_str(), p.c_str(), database.c_str(), PgCluster::kSuperuser,
                          nullptr};
  // This may return a failed connection: the caller checks PQstatus, and calls PQfinish either
  // way.
  return PQconnectdbParams(keys, values, 0);
}

}  // namespace

// Owns the cluster for the life of the process; its end stops the server.
struct PgClusterOwner {
  std::unique_ptr<PgCluster> cluster;
  ~PgClusterOwner() {
    if (cluster) cluster->StopGuardian();
  }
};

// A stopped guardian is marked -1, so a second call does nothing. Waiting for the guardian means
// that the server's stop and the folder's removal have been carried out before this returns.
void PgCluster::StopGuardian() {
  if (m_guardian <= 0) return;
  ::close(m_guardianPipe);  // the guardian stops the server and removes its folder
  int status = 0;
  ::waitpid(m_guardian, &status, 0);
  m_guardian = -1;
  m_guardianPipe = -1;
}

PgCluster& PgCluster::Get() {
  static PgClusterOwner owner;
  static std::string failure;
  // Tested before the cluster, because a cluster that failed to start stays in owner. Later
  // callers get the same message at once and do not wait through another start.
  if (!failure.empty()) throw std::runtime_error(failure);
  if (!owner.cluster) {
    // The port is chosen free, but another process may take it before the
    // server binds it: a server that could not bind starts again on another.
    for (int attempt = 1;; ++attempt) {
      owner.cluster.reset(new PgCluster());
      try {
        owner.cluster->Start();
        break;
      } catch (const std::exception& e) {
        const bool portTaken = std::string(e.what()).find("could not bind") != std::string::npos;
        // The old guardian is stopped before the loop replaces the cluster that holds its pipe. At
        // most five attempts are made, and an error of another kind ends them at once.
        if (portTaken && attempt < 5) {
          owner.cluster->StopGuardian();
          continue;
        }
        failure = std::string("PostgreSQL test server did not start: ") + e.what();
        throw std::runtime_error(failure);
      }
    }
  }
  return *owner.cluster;
}

void PgCluster::Start() {
  const std::string bin = ServerBin();
  const ServerAccount account = Account();
  const std::string source = InitializedDataFolder(bin, account);

  char folder[] = "/tmp/qm-pg-XXXXXX";
  if (!::mkdtemp(folder)) throw std::runtime_error("cannot make a folder for the server");
  m_folder = folder;
  if (::chown(folder, account.uid, account.gid) != 0) {
    throw std::runtime_error("cannot hand the server's folder to its account");
  }
  m_data = m_folder + "/data";
  const std::string log = m_folder + "/server.log";
  // The -a option keeps owner and modes, which the server checks on its data folder before it
  // starts.
  if (Run({"/bin/cp", "-a", source, m_data}, log) != 0) {
    throw std::runtime_error("cannot copy the initialized data folder: " + ReadFile(log));
  }
  m_port = FreeLoopbackPort();

  // The data is thrown away with the folder, so fsync and its companions are off for speed.
  // logging_collector=off keeps the server's messages on stderr, which the guardian points at the
  // log that is read below.
  const std::vector<std::string> server = AsAccount(
      account, {bin + "/postgres", "-D", m_data, "-k", m_folder, "-p", std::to_string(m_port),
                "-h", "127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
                "full_page_writes=off", "-c", "max_connections=60", "-c", "shared_buffers=16MB",
                "-c", "logging_collector=off"});
  std::vector<char*> args;
  for (const std::string& s : server) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> remove = {"/bin/rm", "-rf", m_folder};
  std::vector<char*> removeArgs;
  for (const std::string& s : remove) removeArgs.push_back(const_cast<char*>(s.c_str()));
  removeArgs.push_back(nullptr);

  int pipeFds[2];
  // O_CLOEXEC keeps the write end out of programs started later; one that held it would keep the
  // guardian waiting after the test process had gone.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t guardian = ::fork();
  if (guardian < 0) throw std::runtime_error("fork");
  if (guardian == 0) {
    // The guardian: starts the server in a process group of its own, waits
    // for the test process to end (its pipe closes), then stops the group.
    ::close(pipeFds[1]);
    const pid_t pg = ::fork();
    if (pg == 0) {
      ::setpgid(0, 0);
      ::dup2(logFd, 1);
      ::dup2(logFd, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pg, pg);
    char byte;
    // Nothing is written to the pipe here: read gives 0 once the write end is closed, by
    // StopGuardian or by the death of the process. An interrupted read gives -1 and goes round
    // again.
    while (::read(pipeFds[0], &byte, 1) != 0) {
    }
    ::kill(-pg, SIGQUIT);
    // Up to 100 waits of 50 ms give the server about 5 seconds to end on SIGQUIT before SIGKILL
    // goes to the group.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pg, nullptr, WNOHANG) == pg) break;
      ::usleep(50000);
    }
    ::kill(-pg, SIGKILL);
    ::waitpid(pg, nullptr, WNOHANG);
    ::usleep(100000);
    const pid_t rm = ::fork();
    if (rm == 0) {
      ::execv(removeArgs[0], removeArgs.data());
      ::_exit(127);
    }
    ::waitpid(rm, nullptr, 0);
    ::_exit(0);
  }
  ::close(pipeFds[0]);
  ::close(logFd);
  m_guardianPipe = pipeFds[1];
  m_guardian = guardian;

  // Ready when it answers on its socket.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const std::string port = std::to_string(m_port);
  const char* keys[] = {"host", "port", "dbname", "user", nullptr};
  const char* values[] = {m_folder.c_str(), port.c_str(), "postgres", kSuperuser, nullptr};
  while (PQpingParams(keys, values, 0) != PQPING_OK) {
    if (::waitpid(m_guardian, nullptr, WNOHANG) == m_guardian ||
        std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the server did not answer: " + ReadFile(log));
    }
    // A server that stopped at once leaves its reason in the log.
    const std::string text = ReadFile(log);
    // The guardian stays on its pipe when the server ends, so the check above does not see that,
    // but the log shows it. The message carries the whole log, in which Get looks for "could not
    // bind".
    if (text.find("database system is shut down") != std::string::npos ||
        text.find("FATAL:  could not") != std::string::npos) {
      throw std::runtime_error("the server stopped: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string PgCluster::CreateDatabase() {
  const std::string name = "t" + std::to_string(++m_databases);
  // By default template0 takes no connections, so no open session on the template can make the
  // copy fail. The name is a letter and a number (t1, t2) and needs no quoting.
  Admin("CREATE DATABASE " + name + " TEMPLATE template0");
  return name;
}

std::string PgCluster::ConnectionString(const std::string& database) const {
  return "Provider=PostgreSQL;Server=" + m_folder + ";Port=" + std::to_string(m_port) +
         ";Database=" + database + ";User ID=" + kSuperuser + ";";
}

void PgCluster::Admin(const std::string& sql) const {
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn(Connect(m_folder, m_port, "postgres"), PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("admin connection: ") + PQerrorMessage(conn.get()));
  }
  // Takes one statement at a time: PQexec runs several as one transaction, in which CREATE
  // DATABASE is refused.
  PGresult* r = PQexec(conn.get(), sql.c_str());
  const ExecStatusType status = PQresultStatus(r);
  std::string error = PQresultErrorMessage(r);
  PQclear(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + error);
  }
}

std::string PgCluster::WriteDataFile(const std::string& name, const std::string& content) const {
  const std::string path = m_data + "/" + name;
  std::ofstream(path, std::ios::trunc) << content;
  ::chmod(path.c_str(), 0600);
  // Under root the new file would belong to root, and mode 0600 would shut the server out, so it
  // gets the owner of the data folder.
  struct stat st {};
  ::stat(m_data.c_str(), &st);
  if (::chown(path.c_str(), st.st_uid, st.st_gid) != 0) {
    throw std::runtime_error("cannot hand " + path + " to the server's account");
  }
  return path;
}

void PgCluster::AddHbaLines(const std::string& lines) const {
  // Newer lines first: the first matching line decides.
  const std::string hba = m_data + "/pg_hba.conf";
  // Read first, because WriteDataFile empties the file. A later call puts its lines above those of
  // an earlier one.
  const std::string old = ReadFile(hba);
  WriteDataFile("pg_hba.conf", lines + "\n" + old);
  Admin("SELECT pg_reload_conf()");
  // The server rereads its files after the signal: give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace qm::db::testing
