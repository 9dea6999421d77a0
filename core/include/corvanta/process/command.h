#pragma once
// Child processes: what to start (Command), how it ended (ExitStatus,
// Result) and the blocking face, run().
//
//   process::Command npm{"npm", {"test"}};
//   npm.cwd = project;
//   auto r = process::run(npm);            // waits; captures stdout/stderr
//   if (!r.status.success()) ...
//
// Arguments are a list, never a shell string: a caller that wants a shell
// runs "bash" with "-c" on purpose. Every child runs in its own process
// group, so stopping or killing it reaches the processes it started too.
// The asynchronous face (co_await the exit, stream lines) is Child in
// corvanta/process/child.h. git and gh are started by the git runner
// (corvanta/git_runner/git_runner.h) alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::git_runner::detail {
struct Launch;
}
namespace corvanta::testkit {
struct PlainGit;
}

namespace corvanta::process {

// A child could not be started: "program not found: x",
// "working folder not found: /p", "cannot start x: <reason>".
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True for names that hold credentials a child has no use for unless it is
// handed them on purpose: *_API_KEY, *_TOKEN, *_SECRET, *_SECRET_KEY,
// *_PASSWORD, *_ACCESS_KEY, *_PRIVATE_KEY, *_PAT (any letter case, and the
// bare names such as TOKEN or AUTH_TOKEN).
bool is_secret_name(std::string_view name);

// True for every name that holds a credential by convention: those of
// is_secret_name and any name ending in _KEY, _SECRET, _PASSWORD, _PASSWD,
// _CREDENTIALS or _WEBHOOK_URL (any letter case, bare names too). Model
// tools and the MCP servers they start get none of them unless handed one
// on purpose; every other variable of the user's is theirs (the project's
// tests they run may need DATABASE_URL, JAVA_HOME or GOPATH).
bool is_credential_name(std::string_view name);

// The environment a child gets, given explicitly.
class Environment {
 public:
  // Nothing at all.
  static Environment clean();
  // This process's environment without the secrets (is_secret_name).
  static Environment inherited();
  // This process's environment without any credential
  // (is_credential_name): what a model tool and its MCP servers start from.
  static Environment without_credentials();

  // Adds or replaces one variable.
  Environment& set(std::string name, std::string value);
  // Removes one variable (no-op when absent).
  Environment& unset(std::string_view name);
  // Copies one variable from this process's environment, secrets included:
  // how a caller hands a child the key it needs. No-op when unset here.
  Environment& pass(std::string_view name);

  std::optional<std::string> get(std::string_view name) const;
  const std::map<std::string, std::string, std::less<>>& vars() const { return vars_; }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// A folder or file a child is held to, opened once (O_PATH): the kernel's
// rule binds what it was when it was opened, whatever its name leads to by
// the time the child runs (a link put in its place, a folder swapped for
// another).
class HeldPlace {
 public:
  // What `path` names now, links followed; none when nothing is there.
  static std::shared_ptr<const HeldPlace> open(const std::filesystem::path& path);
  // What `path` (absolute, already resolved) names with no link on the
  // way: none when nothing is there or a link is, so that a name swapped
  // for a link since it was resolved is never held.
  static std::shared_ptr<const HeldPlace> open_exact(const std::filesystem::path& path);
  // A place already open (a folder opened beneath a project's root): its
  // descriptor is duplicated.
  static std::shared_ptr<const HeldPlace> of_descriptor(int fd, std::filesystem::path path);
  ~HeldPlace();
  HeldPlace(const HeldPlace&) = delete;
  HeldPlace& operator=(const HeldPlace&) = delete;

  int fd() const { return fd_; }
  // the path it was opened by (for words)
  const std::filesystem::path& path() const { return path_; }
  bool is_folder() const { return folder_; }
  // Where the kernel names it now ("" when it cannot tell).
  std::filesystem::path real_path() const;

 private:
  HeldPlace(int fd, std::filesystem::path path, bool folder) : fd_(fd), path_(std::move(path)), folder_(folder) {}
  // takes `fd` over; none (and `fd` closed) when it cannot be looked at
  static std::shared_ptr<const HeldPlace> adopt(int fd, std::filesystem::path path);
  int fd_;
  std::filesystem::path path_;
  bool folder_;
};

// Where a child may open, make, change and remove files, it and all it
// starts, where the kernel offers a file-system hold
// (file_hold_available()): read, write, make, remove and rename beneath
// `changes`, read beneath `reads`, nothing anywhere else (a path outside
// reads as "Permission denied"). Landing a link in a held place leads
// nowhere: the kernel judges the place the link resolves to.
struct FileHold {
  std::vector<std::shared_ptr<const HeldPlace>> changes;
  std::vector<std::shared_ptr<const HeldPlace>> reads;
};

struct Command {
  Command() = default;
  Command(std::string program, std::vector<std::string> args = {})
      : program(std::move(program)), args(std::move(args)) {}

  // A name looked up on the child's PATH (this process's PATH when the
  // child has none), or a path; a relative path is taken from cwd.
  std::string program;
  std::vector<std::string> args;
  // The child's working folder; empty keeps this process's.
  std::filesystem::path cwd;
  Environment env = Environment::inherited();
  // Bytes written to the child's stdin, which is then closed. Without them
  // stdin is /dev/null, unless keep_stdin_open asks for a pipe that the
  // caller writes (Child::send_stdin, write_stdin) and closes; input then
  // goes first and the pipe stays open.
  std::optional<std::string> input;
  bool keep_stdin_open = false;
  // Bytes that may wait to be written to an open stdin; a write that would
  // pass the bound is refused, never queued, so a child that stops reading
  // costs no memory.
  std::size_t stdin_queue_limit = 4 * 1024 * 1024;
  // How long a write to an open stdin may make no progress before the child
  // is taken to have stopped reading: stdin is then closed and what waited
  // is dropped, so no writer waits on it for ever.
  std::chrono::milliseconds stdin_stall_limit{30000};
  // When set, the whole process group is killed (SIGKILL) once it runs
  // out and the result says timed_out.
  std::optional<std::chrono::milliseconds> time_limit;
  // After the child exits, how long output is still read while something
  // it left behind holds its stdout/stderr open; then the pipes are closed.
  std::chrono::milliseconds output_drain{500};
  // Bytes kept of each of stdout and stderr when they are captured whole;
  // the rest is read and dropped, so a child that floods a pipe costs no
  // memory.
  std::size_t capture_limit = static_cast<std::size_t>(-1);
  // Bytes kept of the end of each stream beyond capture_limit's first ones
  // (Result::out_tail, err_tail), so that a caller that shows the head and
  // the tail of a flood holds both in bounded memory. 0 keeps none.
  std::size_t capture_tail = 0;
  // Bytes kept of one line when output is read as lines (Line::cut_bytes
  // counts the rest), so that a child writing without newlines cannot grow
  // its reader without bound.
  std::size_t line_limit = 16 * 1024 * 1024;
  // When set, the child may execute only these files and what lies beneath
  // these folders, it and everything it starts, where the kernel offers an
  // execute restriction (exec_restriction_available()); elsewhere it runs
  // as without. A path that does not exist is left out. The program itself
  // and the loader it names must be listed too.
  std::optional<std::vector<std::filesystem::path>> exec_only;
  // When set, the child is held to these places (see FileHold), where the
  // kernel offers it; elsewhere it runs as without.
  std::optional<FileHold> file_hold;

  // Whether the git runner made this command. git, gh and git's own
  // programs start only so: a command naming one that the runner did not
  // make is refused when it starts (a shell the user asked for runs what
  // the user typed).
  bool made_by_git_runner() const { return git_runner_made_; }

 private:
  friend struct corvanta::git_runner::detail::Launch;
  // the tests' own git, with which they make their fixtures and get plain
  // git's answers to compare with
  friend struct corvanta::testkit::PlainGit;
  bool git_runner_made_ = false;
};

// Whether this kernel lets a child be held to Command::exec_only (Landlock
// with its execute right; no_new_privs is set with it).
bool exec_restriction_available();
// Whether this kernel lets a child be held to Command::file_hold (Landlock's
// file-system rights).
bool file_hold_available();

// The creation mask of every child started from here on, instead of this
// process's own (nullopt, the start: this process's): a program under a
// tighter mask of its own (the window) still starts the user's programs,
// the daemon among them, under the user's.
void set_child_umask(std::optional<unsigned> mask);

struct ExitStatus {
  int code = -1;   // exit code when the program exited, else -1
  int signal = 0;  // the signal that ended it, else 0

  bool success() const { return signal == 0 && code == 0; }
  // "exit status 3" or "killed by signal 9 (Killed)"
  std::string describe() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct Result {
  ExitStatus status;
  std::string out;  // everything written on stdout (empty when streamed as lines)
  std::string err;  // everything written on stderr (empty when streamed as lines)
  // With Command::capture_tail: the last bytes of what followed out's (err's)
  // first capture_limit ones, so that out + out_tail is the whole stream
  // when out_bytes == out.size() + out_tail.size(); out_bytes (err_bytes)
  // counts every byte the stream carried.
  std::string out_tail;
  std::string err_tail;
  std::uint64_t out_bytes = 0;
  std::uint64_t err_bytes = 0;
  bool timed_out = false;
};

// Starts the command, feeds its input, reads stdout and stderr together and
// waits for it to end; whatever it left running in its process group is
// killed before returning. Throws Error when it cannot start. For callers on
// a blocking thread (git and friends), never on the async runtime.
Result run(const Command& command);
// The same, and the process group is killed (SIGKILL) as soon as `stop` is
// requested; the caller tells that end by stop.stop_requested().
Result run(const Command& command, const std::stop_token& stop);

}  // namespace corvanta::process
