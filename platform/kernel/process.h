// Processes: finding running programs by name, and running a program with
// pipes on its standard input and output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/export.h"

namespace qm::kernel {

// ---------------------------------------------------------------------------
// Process listing (/proc)
// ---------------------------------------------------------------------------

struct QM_KERNEL_API ProcessEntry {
  pid_t pid = 0;
  // The file name of the process's executable (no folder), or its command
  // name when the executable cannot be read (another user's process).
  std::string name;
};

// Every process visible in /proc, in pid order.
QM_KERNEL_API std::vector<ProcessEntry> ListProcesses();

// The processes whose executable file name equals name, compared without
// regard to ASCII case (the system compares program names that way). A
// folder in name is ignored ("/usr/sbin/RMsvc" looks for "RMsvc").
QM_KERNEL_API std::vector<pid_t> FindProcessesByName(std::string_view name);

// ---------------------------------------------------------------------------
// A clean start
// ---------------------------------------------------------------------------

// Every program the system starts, by whichever path, begins the same way,
// whatever state its starter is in: no signal blocked, every signal at its
// default action (a starter that blocks or ignores SIGTERM, as a desktop
// program may, does not pass that on, so the program can still be stopped),
// its standard streams as given (/dev/null otherwise) and no other
// descriptor of the starter's but those passed on explicitly.
struct QM_KERNEL_API SpawnOptions {
  // The program's standard input, output and error: a descriptor of the
  // caller's, or -1 for /dev/null.
  int input = -1;
  int output = -1;
  int error = -1;
  // Descriptors the program receives as 3, 4, ... in this order.
  std::vector<int> passOn;
  // A session (and process group) of its own, away from the starter's
  // terminal.
  bool newSession = false;
};

// A program checked before it is started (qm::OpenTrusted): the descriptor
// of the folder that holds it and its name there, and its path. A binary is
// started from the folder's descriptor and its name (execveat, never
// following a link), so what starts is what was checked. A script
// ("#!") is started by its path, which its interpreter needs to read it;
// the check made sure nobody but root or the service's account can change
// any folder on that path.
struct QM_KERNEL_API ProgramFile {
  int folder = -1;
  std::string name;
  std::string path;
  bool script = false;
};

// A start prepared in full, so that Spawn allocates nothing and may run in a
// forked child. The descriptors named in the options (and a checked
// program's folder) are duplicated here (close-on-exec), so the caller may
// close its own after construction.
class QM_KERNEL_API PreparedSpawn {
 public:
  // program is a path (no PATH search, no shell); argv includes argv[0] (an
  // empty argv passes the program path as argv[0]). With `checked`, the
  // program started is that checked file (argv[0] is only its name).
  PreparedSpawn(const std::string& program, const std::vector<std::string>& argv,
                const SpawnOptions& options = {}, const ProgramFile* checked = nullptr);
  ~PreparedSpawn();
  PreparedSpawn(const PreparedSpawn&) = delete;
  PreparedSpawn& operator=(const PreparedSpawn&) = delete;

  // Starts the program: 0 and its pid (a child of the calling process), or
  // the errno of the failed preparation or start (ENOENT for a missing
  // program, EACCES for one that may not be run).
  int Spawn(pid_t* pid) const;

  struct Impl;  // defined where it is used (process.cpp)

 private:
  Impl* impl_;
};

// PreparedSpawn(program, argv, options, checked).Spawn(pid).
QM_KERNEL_API int SpawnClean(const std::string& program, const std::vector<std::string>& argv,
                             const SpawnOptions& options, pid_t* pid,
                             const ProgramFile* checked = nullptr);

// ---------------------------------------------------------------------------
// Running a program with pipes
// ---------------------------------------------------------------------------

struct QM_KERNEL_API PipeRunOptions {
  // The whole run, from start to exit. Past it the program is killed
  // (SIGKILL) and reaped.
  std::chrono::milliseconds timeLimit{30000};
  // Output beyond this many bytes is read and dropped (outputTruncated).
  std::size_t maxOutput = 64u << 20;
  // The program's standard error goes to /dev/null unless this is set, in
  // which case it is shared with the caller's.
  bool inheritStderr = false;
};

struct QM_KERNEL_API PipeRunResult {
  bool started = false;  // false: spawnError holds the errno
  int spawnError = 0;
  bool timedOut = false;  // the time limit passed and the program was killed
  bool exited = false;    // ended by exit(): exitCode is valid
  int exitCode = -1;
  int signal = 0;      // ended by this signal (SIGKILL after a time-out)
  std::string output;  // what the program wrote to its standard output
  bool outputTruncated = false;
  bool inputComplete = false;  // every input byte was taken by the program
};

// Runs program (a path; no PATH search, no shell) with argv (argv[0]
// included; an empty argv passes the program path as argv[0]) and the
// caller's environment, started clean (above). Writes input to its standard
// input, then closes it, while reading its standard output, both through
// poll() so neither side can block the other. Only the three standard
// descriptors reach the program; the pipes are close-on-exec in the caller.
// Never raises SIGPIPE in the caller.
QM_KERNEL_API PipeRunResult RunWithPipes(const std::string& program,
                                         const std::vector<std::string>& argv,
                                         std::string_view input,
                                         const PipeRunOptions& options = {});

// ---------------------------------------------------------------------------
// Starting a program that outlives the call
// ---------------------------------------------------------------------------

// Starts the program argv[0] (a path; no PATH search, no shell) with argv and
// the caller's environment, detached and clean (above): a session of its own
// (through a child that ends at once, so the caller never has a child to
// reap), standard streams on /dev/null, no other descriptor of the caller
// but those in passOn (as 3, 4, ...). Answers 0 and the program's pid, or the
// errno of the failed fork or exec (ENOENT for a missing program, EACCES for
// one that may not be run; EINVAL for an empty argv).
QM_KERNEL_API int StartDetached(const std::vector<std::string>& argv, pid_t& daemonPid,
                                const std::vector<int>& passOn = {});


// StartDetached for a checked program: argv[0] is only the name it is given.
QM_KERNEL_API int StartDetached(const std::vector<std::string>& argv, const ProgramFile* program,
                                pid_t& daemonPid, const std::vector<int>& passOn = {});

// What StartDetachedWatched saw of the program.
struct QM_KERNEL_API DetachedWatch {
  bool ended = false;  // it ended within the watch
  int exitCode = -1;   // its exit status then (-1: ended by a signal)
};

// StartDetached, and then up to `watch` (in steps of 10 ms) whether the
// program ends: one that ends in that time tells its exit status, one that
// runs on is left running detached. For starting a program whose quick
// failure the caller must report (a document opener that finds nothing to
// open with). The call takes at most `watch` longer than StartDetached.
QM_KERNEL_API int StartDetachedWatched(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds watch, pid_t& daemonPid,
                                       DetachedWatch& seen);

}  // namespace qm::kernel
