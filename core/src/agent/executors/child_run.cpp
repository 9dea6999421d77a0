#include "agent/executors/child_run.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "corvanta/runtime/detail/wait.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::executors::detail {

namespace asio = boost::asio;
namespace fs = std::filesystem;

void check_argument_size(std::string_view tool, std::string_view argument) {
  if (argument.size() > max_argument_bytes) {
    throw ExecutorError(fmt::format("Prompt too long for the {} command line: {} bytes", tool, argument.size()));
  }
}

PrivateFile::PrivateFile(std::string_view prefix, std::string_view content) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string templ = (dir / fmt::format("{}-XXXXXX", prefix)).string();
  // mkstemp makes the file 0600 and opens it exclusively: nobody else can
  // have it open or have chosen its name
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + templ);
  path_ = templ;
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      fs::remove(path_, ec);
      throw std::system_error(err, std::generic_category(), "cannot write " + path_.string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    fs::remove(path_, ec);
    throw std::system_error(err, std::generic_category(), "cannot write " + path_.string());
  }
}

PrivateFile::~PrivateFile() {
  std::error_code ec;
  fs::remove(path_, ec);
}

process::Environment tool_environment(std::initializer_list<std::string_view> passed) {
  process::Environment env = process::Environment::without_credentials();
  env.unset("CLAUDECODE").unset("CLAUDE_CODE_SSE_PORT").unset("CLAUDE_CODE_ENTRYPOINT");
  for (std::string_view name : passed) env.pass(name);
  return env;
}

fs::path working_folder(const std::optional<std::string>& dir) {
  if (!dir) return {};
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) throw ExecutorError(fmt::format("Working directory does not exist: {}", *dir));
  return fs::path(*dir);
}

std::optional<std::string> which(std::string_view name, std::string_view which_program) {
  process::Command cmd{std::string(which_program), {std::string(name)}};
  cmd.env = tool_environment({});
  cmd.time_limit = lookup_limit;
  process::Result r = process::run(cmd);
  if (!r.status.success()) return std::nullopt;
  std::string_view out = r.out;
  out = out.substr(0, out.find('\n'));
  std::string line = clean_text(out);
  if (line.empty()) return std::nullopt;
  return line;
}

std::optional<fs::path> home_folder() {
  auto home = text::utf8_env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

struct WatchedChild::Shared {
  explicit Shared(asio::any_io_executor strand) : strand(strand) {}
  asio::any_io_executor strand;
  // touched only on the strand
  std::deque<process::Line> lines;
  std::optional<process::Result> result;
  // the waiter's wait, while one is parked
  runtime::detail::WaitSlotPtr parked;

  // On the strand: something changed for a parked waiter, which runs here
  // and now. A timer's cancel made that two more trips through the
  // scheduler's queue per line (the timer's completion, then the strand).
  void nudge() {
    if (auto slot = std::exchange(parked, nullptr)) slot->wake_here();
  }
};

namespace {

// Until the next nudge; a cancelled wait ends too, and the caller looks
// again as after any wake-up.
asio::awaitable<void> park(std::shared_ptr<WatchedChild::Shared> s) {
  auto slot = std::make_shared<runtime::detail::WaitSlot>();
  s->parked = slot;
  try {
    auto waiting = runtime::detail::wait(std::move(slot));
    co_await std::move(waiting);
  } catch (const boost::system::system_error&) {
  }
}

}  // namespace

WatchedChild::WatchedChild(asio::any_io_executor strand, const process::Command& command, Mode mode)
    : shared_(std::make_shared<Shared>(strand)) {
  std::weak_ptr<Shared> weak = shared_;
  if (mode == Mode::lines) {
    // The child calls this on its own executor, `strand`, so the line goes
    // in at once: a post to the strand it is on cost one more trip through
    // the scheduler's queue, and a wake-up of another thread, per line. The
    // waiter then runs inside the child's read; it cannot end the run there,
    // since it ends only after the end, which is posted (below) and so also
    // comes after every line.
    child_ = std::make_unique<process::Child>(strand, command, [weak](process::Line line) {
      auto s = weak.lock();
      if (!s) return;
      s->lines.push_back(std::move(line));
      s->nudge();
    });
  } else {
    child_ = std::make_unique<process::Child>(strand, command, process::Output::capture);
  }
  child_->on_exit([weak](process::Result r) {
    auto s = weak.lock();
    if (!s) return;
    asio::post(s->strand, [s, r = std::move(r)]() mutable {
      s->result = std::move(r);
      s->nudge();
    });
  });
}

WatchedChild::~WatchedChild() = default;

int WatchedChild::pid() const { return child_->pid(); }

void WatchedChild::kill() { child_->kill(); }

asio::awaitable<std::optional<process::Line>> WatchedChild::next_line() {
  auto s = shared_;
  for (;;) {
    if (!s->lines.empty()) {
      process::Line l = std::move(s->lines.front());
      s->lines.pop_front();
      co_return l;
    }
    if (s->result) co_return std::nullopt;
    auto parked = park(s);
    co_await std::move(parked);
  }
}

asio::awaitable<process::Result> WatchedChild::wait() {
  auto s = shared_;
  while (!s->result) {
    auto parked = park(s);
    co_await std::move(parked);
  }
  co_return *s->result;
}

namespace {

asio::awaitable<Captured> run_captured_on_strand(process::Command command, std::chrono::milliseconds limit,
                                                 runtime::CancellationToken cancel, std::string tool) {
  command.time_limit = limit;
  auto strand = co_await asio::this_coro::executor;
  WatchedChild child(strand, command, WatchedChild::Mode::capture);
  // the callback goes before the child: it must never outlive it
  std::optional<runtime::CancelCallback> stop = cancel.on_cancel([&child] { child.kill(); });
  Captured c;
  auto wait = child.wait();
  c.result = co_await std::move(wait);
  stop.reset();
  if (cancel.is_cancelled())
    throw ExecutorError(fmt::format("{} run cancelled", tool), ExecutorError::Reason::cancelled);
  c.timed_out = c.result.timed_out;
  co_return c;
}

}  // namespace

asio::awaitable<Captured> run_captured(process::Command command, std::chrono::milliseconds limit,
                                       runtime::CancellationToken cancel, std::string tool) {
  if (cancel.is_cancelled())
    throw ExecutorError(fmt::format("{} run cancelled", tool), ExecutorError::Reason::cancelled);
  auto body = run_captured_on_strand(std::move(command), limit, std::move(cancel), std::move(tool));
  auto run = on_own_strand(std::move(body));
  co_return co_await std::move(run);
}

std::string clean_text(std::string_view bytes) {
  std::string lossy = text::utf8_lossy(bytes);
  return std::string(text::trim_unicode_whitespace(lossy));
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

const json::Value* member(const json::Value* v, std::string_view name) {
  return v && v->is_object() ? v->find_last(name) : nullptr;
}

const json::Value* element(const json::Value* v, std::size_t i) {
  return v && v->is_array() && i < v->as_array().size() ? &v->as_array()[i] : nullptr;
}

std::optional<std::uint64_t> count(const json::Value* v) {
  if (v && v->is_u64()) return v->as_u64();
  return std::nullopt;
}

std::optional<std::string> string_of(const json::Value* v) {
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

std::string curl_config_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

process::Command curl_post_command(const CurlPost& post, const fs::path& body_file, const fs::path& cwd) {
  process::Command cmd{"curl", {"-s", "--proto", "=http,https", "-X", "POST"}};
  std::string input;
  if (post.secret_url) {
    cmd.args.insert(cmd.args.end(), {"-K", "-"});
    input = fmt::format("url = {}\n", curl_config_quote(*post.secret_url));
  } else {
    cmd.args.push_back(post.url);
  }
  cmd.args.insert(cmd.args.end(), {"-H", "Content-Type: application/json"});
  if (post.secret_header) {
    cmd.args.insert(cmd.args.end(), {"-H", "@-"});
    input = *post.secret_header + "\n";
  }
  // appended rather than "@" + path: g++ 12 warns of a false overflow there
  cmd.args.insert(cmd.args.end(), {"--data-binary", std::string("@").append(body_file.string())});
  if (!input.empty()) cmd.input = std::move(input);
  cmd.cwd = cwd;
  cmd.env = tool_environment({});
  return cmd;
}

}  // namespace corvanta::agent::executors::detail
