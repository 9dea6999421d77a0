#pragma once
// What the command-line executors share: running a model tool or curl as a
// child that dies with the run, the 0600 files that carry what must not be
// an argument, the environments they get, and the tool lookups.

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvanta/agent/executors/executor.h"
#include "corvanta/json/value.h"
#include "corvanta/process/child.h"
#include "corvanta/process/command.h"
#include "corvanta/runtime/cancellation.h"

namespace corvanta::agent::executors::detail {

// Linux refuses one argument longer than this (MAX_ARG_STRLEN less its NUL).
inline constexpr std::size_t max_argument_bytes = 131071;

// Lookups (`which`, the Ollama probe, `claude --version`) end after this.
inline constexpr std::chrono::seconds lookup_limit{10};

// Throws "Prompt too long for the {tool} command line: {n} bytes" when an
// argument would be refused by the kernel.
void check_argument_size(std::string_view tool, std::string_view argument);

// A file only its owner reads (0600) in the temporary folder, removed when
// the object goes away: a run's MCP configuration, system prompt or request
// body. Every run has its own, so concurrent runs never see each other's.
class PrivateFile {
 public:
  // Throws std::system_error when it cannot be written whole.
  PrivateFile(std::string_view prefix, std::string_view content);
  ~PrivateFile();
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The runner's environment without credentials
// (process::is_credential_name), with `passed` copied from this
// process (the keys the tool itself reads) and the Claude Code markers of a
// surrounding session removed (a child that sees them thinks it is nested).
process::Environment tool_environment(std::initializer_list<std::string_view> passed);

// The run's folder: empty for none; throws ExecutorError
// "Working directory does not exist: {}" for one that is not a folder.
std::filesystem::path working_folder(const std::optional<std::string>& dir);

// The first line of `which <name>`'s output, trimmed, when it ran, exited 0
// and printed one; `which` is the program (a name or "/usr/bin/which").
std::optional<std::string> which(std::string_view name, std::string_view which_program = "which");

// The user's home folder from HOME (valid UTF-8, not empty), else nullopt.
std::optional<std::filesystem::path> home_folder();

// Whether the file system reports anything at that path.
bool path_exists(const std::filesystem::path& p);

// A child whose waits park on a wait of the run's execution context
// (runtime::detail::wait) instead of inside the child: a context that goes
// away with the run suspended destroys the run's coroutine, and with it
// this object, whose Child kills its process group. (A wait inside the
// Child would keep the coroutine, and so the Child, alive in a cycle: the
// tool would outlive the daemon.)
// Everything but kill() runs on `strand`, the executor of the coroutine
// that uses it.
class WatchedChild {
 public:
  enum class Mode { lines, capture };
  // Starts the command; throws process::Error when it cannot.
  WatchedChild(boost::asio::any_io_executor strand, const process::Command& command, Mode mode);
  ~WatchedChild();
  WatchedChild(const WatchedChild&) = delete;
  WatchedChild& operator=(const WatchedChild&) = delete;

  int pid() const;
  // SIGKILL to the process group; safe from any thread.
  void kill();
  // The next line of stdout or stderr (Mode::lines); nullopt once the child
  // has exited and every line was taken.
  boost::asio::awaitable<std::optional<process::Line>> next_line();
  // The child's end, once its output was read.
  boost::asio::awaitable<process::Result> wait();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<process::Child> child_;
};

// Runs `body` on a strand of its own (made from the awaiting coroutine's
// executor), as WatchedChild needs.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> body);

// How a captured run ended.
struct Captured {
  process::Result result;
  bool timed_out = false;
};

// Starts the command with its output captured, its process group killed at
// `limit` and when `cancel` fires or the awaiting coroutine goes away.
// Throws process::Error when it cannot start, ExecutorError (cancelled)
// "{tool} run cancelled" once the token fired.
boost::asio::awaitable<Captured> run_captured(process::Command command, std::chrono::milliseconds limit,
                                              runtime::CancellationToken cancel, std::string tool);

// Text of a child's stream: invalid UTF-8 replaced, trimmed.
std::string clean_text(std::string_view bytes);

// Milliseconds since `start` on the monotonic clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// The member `name` of an object (the last of repeated names, as a reader
// keeps it); nullptr for a missing member or a value that is no object.
const json::Value* member(const json::Value* v, std::string_view name);
// The element `i` of an array; nullptr when there is none.
const json::Value* element(const json::Value* v, std::size_t i);
// A non-negative integer's value, else nullopt.
std::optional<std::uint64_t> count(const json::Value* v);
// The value's text when it is a string.
std::optional<std::string> string_of(const json::Value* v);

// One HTTP POST through the curl program. The body travels in a 0600 file
// (--data-binary @file); a key header (-H @-) or a key-bearing URL (-K -)
// through curl's standard input: no key or body is ever an argument.
struct CurlPost {
  std::string url;                           // an argument: must carry no key
  std::optional<std::string> secret_url;     // read from stdin as curl configuration instead of `url`
  std::optional<std::string> secret_header;  // one "Name: value" line read from stdin
  std::string body;                          // JSON
};
process::Command curl_post_command(const CurlPost& post, const std::filesystem::path& body_file,
                                   const std::filesystem::path& cwd);

// `text` as a double-quoted string of curl's configuration syntax.
std::string curl_config_quote(std::string_view text);

template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> body) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(ex);
  auto spawned = boost::asio::co_spawn(strand, std::move(body), boost::asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace corvanta::agent::executors::detail
