// The generic runner: one `sh -c` child per Run step, its lines streamed to
// the engine as they are read.

#include "corvanta/testflow/runners/generic.h"

#include <memory>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "corvanta/log/log.h"
#include "corvanta/process/child.h"
#include "corvanta/process/command.h"
#include "corvanta/text/utf8.h"

namespace corvanta::testflow::runners {

namespace asio = boost::asio;

// Stamps output lines only; durations come from elapsed_ms, whose steady clock does not jump when
// the system time is set. A time before the epoch gives 0, because the cast would turn a negative
// count into a huge one.
std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::testflow::runners::generic"); }

// Newlines go between lines, not after the last: "a" and "b" give "a\nb".
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

asio::awaitable<StepOutput> GenericRunner::run_step(const FlowStep& step, const EnvMap& env, OutputSender lines,
                                                    runtime::CancellationToken cancel) const {
  StepOutput result;
  const RunStep* run = std::get_if<RunStep>(&step);
  if (run == nullptr) {
    result.error = "GenericRunner only handles Run steps";
    co_return result;
  }
  const auto start = std::chrono::steady_clock::now();

  // "--" keeps a command that starts with "-" from being read as sh's option
  process::Command command{"sh", {"-c", "--", run->run}};
  if (run->cwd) command.cwd = *run->cwd;
  // the daemon's environment without its secrets: a flow that needs a key names it
  command.env = process::Environment::inherited();
  // The order sets precedence: inherited values first, then the flow's, then the step's own, so
  // the step has the last word on a name.
  for (const auto& [name, value] : env) command.env.set(name, value);
  for (const auto& [name, value] : run->env) command.env.set(name, value);
  command.output_drain = options_.output_drain;
  command.line_limit = options_.line_limit;

  std::unique_ptr<process::Child> child;
  try {
    child = std::make_unique<process::Child>(co_await asio::this_coro::executor, command);
  } catch (const std::exception& e) {
    std::string text = fmt::format("Failed to spawn process: {}", e.what());
    lg().warn("{}", text);
    // Copied before the move below, so the failure text stands in both output and error.
    result.output = text;
    result.error = std::move(text);
    result.duration_ms = elapsed_ms(start);
    co_return result;
  }
  // killing the group ends both streams and the exit wait below; the
  // callback goes before the child, so it never outlives it
  std::optional<runtime::CancelCallback> on_cancel = cancel.on_cancel([c = child.get()] { c->kill(); });

  // Only the lines kept for the result are bounded; each line read is still offered to the
  // receiver.
  std::vector<std::string> kept;
  std::size_t kept_bytes = 0;
  std::size_t dropped_bytes = 0;
  bool receiver_gone = false;
  while (auto line = co_await child->next_line()) {
    std::string text = text::utf8_lossy(line->text);
    if (line->cut_bytes > 0) text += fmt::format(" [line cut: {} more bytes]", line->cut_bytes);
    // The newline is counted after the test. With a limit of 10, a 5-byte line brings the count to
    // 6, a 4-byte line still fits and brings it to 11, and from then on everything is dropped. A
    // long line can be dropped while a later, shorter one is kept.
    if (kept_bytes + text.size() <= options_.kept_output_limit) {
      kept_bytes += text.size() + 1;
      kept.push_back(text);
    } else {
      dropped_bytes += text.size() + 1;
    }
    // Comes after the keeping above, since the send moves the text away. When the receiver has
    // closed, reading goes on, so the child is not blocked on a full pipe and the result still
    // gets its output.
    if (!receiver_gone) {
      // named first: this compiler destroys a temporary inside co_await twice
      auto sending = lines.send(OutputLine{std::move(text), line->stream == process::Stream::err, wall_clock_ms()});
      auto sent = co_await std::move(sending);
      receiver_gone = sent.status == runtime::SendStatus::closed;
    }
  }
  const process::Result exited = co_await child->wait();
  // Held until the child has exited, so a cancel during the wait still kills the group.
  on_cancel.reset();
  if (dropped_bytes > 0) kept.push_back(fmt::format("[output cut: {} more bytes not kept]", dropped_bytes));
  result.output = join_lines(kept);
  result.duration_ms = elapsed_ms(start);
  // Tested before the exit status: a cancelled step reports "Cancelled" even when the child ended
  // with 0, with output and duration filled in but no exit code.
  if (cancel.is_cancelled()) {
    result.error = "Cancelled";
    co_return result;
  }
  // A child ended by a signal leaves exit_code empty. An empty optional never equals 0, so the
  // step then fails with "None".
  if (exited.status.signal == 0 && exited.status.code >= 0) result.exit_code = exited.status.code;
  result.success = result.exit_code == 0;
  if (!result.success) {
    result.error = result.exit_code ? fmt::format("Process exited with code Some({})", *result.exit_code)
                                    : std::string("Process exited with code None");
  }
  co_return result;
}

// Means "no report", which is different from a report with an empty list of cases.
std::optional<std::vector<TestCaseResult>> GenericRunner::parse_results(std::string_view) const { return std::nullopt; }

}  // namespace corvanta::testflow::runners
