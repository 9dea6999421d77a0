/*
 * Runs the tool with line-by-line JSON output and passes its progress to the caller as events
 * while it works. The child's lines go through CliStreamReader, which gathers text, usage and
 * errors and appends events to a list; the run then sends these in order through a bounded queue,
 * so a slow receiver holds back the reading. The outer function prepares the command and the hook,
 * and serves the hook for as long as the inner coroutine runs. After the last line the child is
 * waited for, its remaining output is drained, and only then is the outcome chosen: cancelled,
 * stream failure, time-out, bad exit, error result or success.
 */
#include "corvanta/agent/executors/claude/streaming.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "agent/executors/child_run.h"
#include "agent/executors/claude/command.h"
#include "agent/executors/claude/tool_hook.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/process/child.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/until_cancelled.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::executors::claude {

namespace asio = boost::asio;
namespace ed = executors::detail;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::agent::executors::claude::streaming"); }

// Standard error kept for the failure message: its latest part, so that a
// chatty tool cannot grow the daemon without bound.
constexpr std::size_t kStderrKept = 256 * 1024;

// The size is bounded in two steps: a single long line is cut to its last 128 KiB before it is
// appended, and the whole is cut back once it passes 256 KiB.
void keep_stderr(std::string& kept, const process::Line& line) {
  std::string_view text = line.text;
  // of a line longer than what is kept only its end can stay: never append
  // the whole of it first
  if (text.size() >= kStderrKept / 2) {
    // Such a line fills the half that is kept by itself, so the older text is dropped at once.
    kept.clear();
    text.remove_prefix(text.size() - kStderrKept / 2);
  }
  kept.append(text);
  // The line was already shortened before it came here; the mark lets a reader of the message see
  // that.
  if (line.cut_bytes > 0) kept += fmt::format(" [{} bytes cut]", line.cut_bytes);
  kept += '\n';
  // Cutting to half and not to the limit keeps this rare: 262244 bytes lose their first 131172 and
  // 131072 stay, so many more lines fit before the next cut. The cut counts bytes and may fall
  // inside a line.
  if (kept.size() > kStderrKept) kept.erase(0, kept.size() - kStderrKept / 2);
}

std::string debug_text(const std::optional<std::string>& v) { return v ? fmt::format("Some({:?})", *v) : "None"; }

// The assistant messages whose counts are kept apart; a run has far fewer.
constexpr std::size_t kMessagesKept = 4096;

// Waits for room in the caller's queue; a gone receiver drops the event.
asio::awaitable<void> send_event(runtime::BoundedSender<CliStreamEvent> events, CliStreamEvent event,
                                 runtime::CancellationToken cancel) {
  // Room is the rule: then the event goes at once. The race below costs two
  // spawned coroutines and a group's completion, each a hand-off between
  // threads, on every line of the answer.
  auto tried = events.try_send(std::move(event));
  // Any status but full ends the matter, whether the event was sent or the receiver is gone. When
  // the queue is full, the event comes back in tried.value and is sent from there.
  if (tried.status != runtime::SendStatus::full) co_return;
  auto send = events.send(std::move(*tried.value));
  // Without the race, a receiver that stopped reading would hold a cancelled run at a full queue.
  auto raced = runtime::until_cancelled(std::move(send), cancel);
  (void)co_await std::move(raced);
}

}  // namespace

// Four zeros mean that nothing was counted, and become "no usage" instead of a usage of 0. A cache
// count of 0 is left out on its own: 120, 45, 0 and 300 give 120 in, 45 out, no cache read and 300
// cache creation.
std::optional<ExecutionUsage> usage_of(const CliUsage& u) {
  if (u.input_tokens == 0 && u.output_tokens == 0 && u.cache_read_input_tokens == 0 &&
      u.cache_creation_input_tokens == 0) {
    return std::nullopt;
  }
  auto some = [](std::uint64_t n) { return n ? std::optional<std::uint64_t>(n) : std::nullopt; };
  return ExecutionUsage{u.input_tokens, u.output_tokens, some(u.cache_read_input_tokens),
                        some(u.cache_creation_input_tokens)};
}

// Holds only what take_usage has stored. Counts noted for single messages do not show here until
// finish has added them up.
std::optional<ExecutionUsage> CliStreamReader::usage() const {
  CliUsage u;
  u.input_tokens = input_tokens_;
  u.output_tokens = output_tokens_;
  u.cache_read_input_tokens = cache_read_tokens_;
  u.cache_creation_input_tokens = cache_creation_tokens_;
  return usage_of(u);
}

// Replaces the totals and does not add to them, so it must be given figures for the whole run. The
// flag it sets keeps finish from putting a sum of messages in their place. The event carries input
// and output only; the cache counts are read through usage().
void CliStreamReader::take_usage(const CliUsage& usage, std::vector<CliStreamEvent>& out) {
  input_tokens_ = usage.input_tokens;
  output_tokens_ = usage.output_tokens;
  cache_read_tokens_ = usage.cache_read_input_tokens;
  cache_creation_tokens_ = usage.cache_creation_input_tokens;
  usage_reported_ = true;
  out.push_back({CliStreamEvent::Usage{input_tokens_, output_tokens_}});
}

// Keeps the latest counts for each message id, because one message can come in several lines that
// repeat its usage. Lines A 100/1, A 100/20 and B 50/5 therefore add up to 150/25, where plain
// adding would give 250/26.
void CliStreamReader::note_message_usage(const std::optional<std::string>& message_id, const CliUsage& usage) {
  // a line without an id is a message of its own
  const std::string id = message_id ? *message_id : fmt::format("#{}", unnamed_messages_++);
  for (auto& [seen, counts] : message_usage_) {
    if (seen == id) {
      counts = usage;
      return;
    }
  }
  // Entries stand in order of arrival, so the front is the oldest. Its counts move into
  // earlier_messages_ before it is erased, which bounds the list and leaves the total unchanged.
  if (message_usage_.size() >= kMessagesKept) {
    const CliUsage& oldest = message_usage_.front().second;
    earlier_messages_.input_tokens += oldest.input_tokens;
    earlier_messages_.output_tokens += oldest.output_tokens;
    earlier_messages_.cache_read_input_tokens += oldest.cache_read_input_tokens;
    earlier_messages_.cache_creation_input_tokens += oldest.cache_creation_input_tokens;
    message_usage_.erase(message_usage_.begin());
  }
  message_usage_.emplace_back(id, usage);
}

// Reports the sum of the messages when no result line has given the run's own figures. It may be
// called more than once: read_line calls it on a result and the run calls it after the last line,
// and the flag makes the second call do nothing.
void CliStreamReader::finish(std::vector<CliStreamEvent>& out) {
  if (usage_reported_ || message_usage_.empty()) return;
  CliUsage total = earlier_messages_;
  for (const auto& [id, counts] : message_usage_) {
    total.input_tokens += counts.input_tokens;
    total.output_tokens += counts.output_tokens;
    total.cache_read_input_tokens += counts.cache_read_input_tokens;
    total.cache_creation_input_tokens += counts.cache_creation_input_tokens;
  }
  // Nothing is reported for an all-zero sum, so no Usage event of 0/0 is sent.
  if (total.input_tokens == 0 && total.output_tokens == 0 && total.cache_read_input_tokens == 0 &&
      total.cache_creation_input_tokens == 0)
    return;
  take_usage(total, out);
}

// Appends the events of one line to out without clearing it, and tells the caller how to go on:
// more to read on, result when the answer is complete, failed when the stream cannot be used, with
// the reason in failure_.
CliStreamReader::Step CliStreamReader::read_line(std::string_view raw, std::vector<CliStreamEvent>& out) {
  // Bytes that are not UTF-8 end the run, whereas valid text that is no known record is only
  // skipped further down.
  if (!text::is_valid_utf8(raw)) {
    constexpr std::string_view why = "stream did not contain valid UTF-8";
    lg().warn("Error reading stream line: {}", why);
    out.push_back({CliStreamEvent::Error{fmt::format("Read error: {}", why)}});
    failure_ = fmt::format("Error reading stream: {}", why);
    return Step::failed;
  }
  const std::string_view line = text::trim_unicode_whitespace(raw);
  if (line.empty()) return Step::more;
  auto chunk = read_stream_chunk(line);
  // Not fatal: the tool may print plain text or a record kind not known here, and the lines after
  // it are still good.
  if (!chunk) {
    lg().trace("Failed to parse stream line of {} bytes: {}", line.size(), chunk.error().to_string());
    return Step::more;
  }
  auto& record = chunk->record;
  if (auto* system = std::get_if<SystemChunk>(&record)) {
    // Arguments are built before the logger can decline them, so the level is asked first.
    if (lg().should_log(spdlog::level::debug)) {
      lg().debug("Session started: {}, model: {}", debug_text(system->session_id), debug_text(system->model));
    }
    return Step::more;
  }
  if (auto* assistant = std::get_if<AssistantChunk>(&record)) {
    const AssistantMessage& m = assistant->message;
    if (m.content) {
      // Blocks are taken in their order, which keeps text and tool events in the sequence of the
      // message. Kinds without a branch here produce no event.
      for (const ContentItem& item : *m.content) {
        if (auto* t = std::get_if<TextBlock>(&item.block)) {
          text_ += t->text;
          out.push_back({CliStreamEvent::Text{t->text}});
        } else if (auto* u = std::get_if<ToolUseBlock>(&item.block)) {
          lg().debug("Tool use: {} ({})", u->name, u->id);
          // Missing input is sent as the text "null", so the receiver still gets valid JSON.
          out.push_back({CliStreamEvent::ToolUse{u->id, u->name, u->input ? json::to_string(*u->input) : "null"}});
        } else if (auto* r = std::get_if<ToolResultBlock>(&item.block)) {
          lg().debug("Tool result: {}", r->tool_use_id);
          out.push_back({CliStreamEvent::ToolResult{r->tool_use_id, r->content.value_or("")}});
        }
      }
    }
    // not reported yet: the result line, when one comes, counts the run
    if (m.usage) note_message_usage(m.id, *m.usage);
    return Step::more;
  }
  if (auto* user = std::get_if<UserChunk>(&record)) {
    const auto& content = user->message.content;
    // The content may also be a plain string, which holds no tool results. The elements are read
    // as raw JSON, so each member is checked for its type before use.
    if (content && content->is_array()) {
      for (const json::Value& element : content->as_array()) {
        const json::Value* type = element.find("type");
        if (!type || !type->is_string() || type->as_string() != "tool_result") continue;
        const json::Value* id = element.find("tool_use_id");
        const json::Value* body = element.find("content");
        // A result without a usable id is still passed on, under the id "unknown".
        std::string tool_use_id = id && id->is_string() ? id->as_string() : "unknown";
        lg().debug("Tool result from User message: {}", tool_use_id);
        // Only string content is carried over; a list or an object gives an event with empty text.
        out.push_back({CliStreamEvent::ToolResult{std::move(tool_use_id),
                                                  body && body->is_string() ? body->as_string() : std::string()}});
      }
    }
    return Step::more;
  }
  if (auto* result = std::get_if<ResultChunk>(&record)) {
    if (lg().should_log(spdlog::level::debug)) {
      lg().debug("Result received: subtype={}, is_error={}", debug_text(result->subtype),
                 result->is_error ? fmt::format("Some({})", *result->is_error) : "None");
    }
    // The result line repeats the answer. Its text is used only when no assistant text came
    // before, or the receiver would get the answer twice.
    if (result->result && text_.empty()) {
      text_ = *result->result;
      out.push_back({CliStreamEvent::Text{text_}});
    }
    // the result's usage counts the whole run, where an assistant
    // message's counts only its own request
    if (result->usage) take_usage(*result->usage, out);
    // Does nothing if the result brought its own usage; otherwise the sums of the messages are
    // reported now.
    finish(out);
    // Set even when the text is empty, because its presence is what marks the run as failed. The
    // step is still result, so the child gets its time to exit.
    if (result->is_error.value_or(false)) result_error_ = result->result.value_or("");
    return Step::result;
  }
  // The four other kinds have returned above, so the record can only be an ErrorChunk. The text is
  // the message, else the error's type, else a fixed phrase.
  const auto& error = std::get<ErrorChunk>(record).error;
  std::string message = error.message ? *error.message : error.type_ ? *error.type_ : "Unknown error";
  lg().warn("Stream error: {}", message);
  failure_ = fmt::format("Stream error: {}", message);
  out.push_back({CliStreamEvent::Error{std::move(message)}});
  return Step::failed;
}

namespace {

// The run itself, on a strand of its own (ed::WatchedChild).
asio::awaitable<ExecutionResult> stream_on_strand(ClaudeCliExecutor executor, std::string path, detail::ClaudeCommand cc,
                                                  std::optional<std::string> working_dir, ClaudeSessionOptions options,
                                                  runtime::BoundedSender<CliStreamEvent> events,
                                                  runtime::CancellationToken cancel,
                                                  std::chrono::steady_clock::time_point start) {
  // The limit goes with the command, and running over it comes back after the wait as
  // exit.timed_out.
  cc.command.time_limit = std::chrono::seconds(executor.timeout_secs);
  lg().debug("Running Claude CLI streaming with session: {}, first_message: {}", debug_text(options.session_id),
             options.is_first_message);
  // Looked at before the child is made, so a run that is already cancelled starts no process.
  if (cancel.is_cancelled()) throw ExecutorError("Claude CLI run cancelled", ExecutorError::Reason::cancelled);

  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<ed::WatchedChild> child;
  try {
    child = std::make_unique<ed::WatchedChild>(ex, cc.command, ed::WatchedChild::Mode::lines);
  } catch (const process::Error& e) {
    // The path's state is put in the text because a start can fail for a missing program or a bad
    // folder alike, and the system's message may not tell which.
    throw ExecutorError(fmt::format("Failed to spawn Claude CLI: {} (path={}, exists={}, absolute={}, working_dir={})",
                                    e.what(), path, ed::path_exists(path), !path.empty() && path.front() == '/',
                                    debug_text(working_dir)));
  }
  // before the child in destruction order: the callback must never outlive it
  std::optional<runtime::CancelCallback> stop_on_cancel = cancel.on_cancel([c = child.get()] { c->kill(); });

  CliStreamReader reader;
  std::string stderr_text;
  std::vector<CliStreamEvent> pending;
  CliStreamReader::Step step = CliStreamReader::Step::more;
  // Ends at a result, at a failure or when the output runs dry, whichever is first. An end without
  // a result is no error by itself; the exit status decides below.
  while (step == CliStreamReader::Step::more) {
    auto next = child->next_line();
    std::optional<process::Line> line = co_await std::move(next);
    if (!line) break;
    // Both streams arrive through the same call, and only standard output holds records.
    if (line->stream == process::Stream::err) {
      keep_stderr(stderr_text, *line);
      continue;
    }
    lg().trace("Stream line of {} bytes", line->text.size());
    // One line can yield several events, say three for a message of three blocks, or none. They
    // are all sent before the next line is read.
    step = reader.read_line(line->text, pending);
    for (auto& event : pending) {
      auto send = send_event(events, std::move(event), cancel);
      co_await std::move(send);
    }
    pending.clear();
  }

  // a run cut before its result line still reports what its messages counted
  reader.finish(pending);
  for (auto& event : pending) {
    auto send = send_event(events, std::move(event), cancel);
    co_await std::move(send);
  }
  pending.clear();
  // After a broken stream nothing more is wanted from the tool, and without the kill the wait
  // below could last until the time limit.
  if (step == CliStreamReader::Step::failed) child->kill();
  // a tool that printed its result but does not exit (a hung MCP server,
  // say) is stopped after a while instead of holding the turn forever
  auto exit_wait_expired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer exit_wait(ex);
  // The timer is armed only once a result is in. A run that ended its output without one is
  // bounded by the command's time limit alone.
  if (step == CliStreamReader::Step::result) {
    exit_wait.expires_after(std::chrono::seconds(executor.exit_wait_secs));
    // Cancelling the timer calls the handler with an error, which returns at once. The flag is
    // shared because the handler may run after this coroutine's frame is gone. It is set before
    // the signal, so an exit caused by the kill finds it already true. The negative pid addresses
    // the process group, and so reaches the tool's own children too.
    exit_wait.async_wait([exit_wait_expired, pid = child->pid()](boost::system::error_code ec) {
      if (ec) return;
      exit_wait_expired->store(true);
      ::kill(-pid, SIGKILL);
    });
  }
  auto wait = child->wait();
  process::Result exit = co_await std::move(wait);
  // The child has exited, so the timer must not fire any more: its pid could by then belong to
  // another process.
  exit_wait.cancel();
  // what standard error held after the last line read
  for (;;) {
    // Reads to the end of both streams. Standard output is dropped here, since the reader has
    // already finished with it.
    auto next = child->next_line();
    std::optional<process::Line> line = co_await std::move(next);
    if (!line) break;
    if (line->stream == process::Stream::err) keep_stderr(stderr_text, *line);
  }
  // Taken off once the child is done with, so a later cancel no longer calls into it.
  stop_on_cancel.reset();
  const std::uint64_t duration_ms = ed::elapsed_ms(start);

  // The order matters, as a cancelled run and a failed stream both had their child killed. If the
  // exit status were looked at first, they would be reported as code -1 and not by their cause.
  if (cancel.is_cancelled()) throw ExecutorError("Claude CLI run cancelled", ExecutorError::Reason::cancelled);
  if (step == CliStreamReader::Step::failed) throw ExecutorError(reader.failure());
  if (exit.timed_out) {
    auto send = send_event(
        events, {CliStreamEvent::Error{fmt::format("Timeout after {} seconds", executor.timeout_secs)}}, cancel);
    co_await std::move(send);
    throw ExecutorError(fmt::format("Claude CLI streaming timed out after {} seconds", executor.timeout_secs));
  }
  // Both signs are needed: the timer may expire just as the tool exits by itself, and then its own
  // status counts. A tool stopped this way has already given its answer, so its SIGKILL is not
  // taken for a failure.
  const bool stopped_after_result = exit_wait_expired->load() && exit.status.signal == SIGKILL;
  if (stopped_after_result) {
    lg().warn("Claude CLI did not exit within {}s of its result; its process group was stopped",
              executor.exit_wait_secs);
  }
  std::optional<std::string> failure;
  // A bad exit outranks the error of the result line, which is reported only if the exit was good
  // or forced after the result.
  if (!stopped_after_result && !exit.status.success()) {
    failure = fmt::format("Claude CLI exited with code {}", detail::exit_code(exit.status));
    if (std::string err = ed::clean_text(stderr_text); !err.empty()) *failure += fmt::format(": {}", err);
  } else if (reader.result_error()) {
    failure = fmt::format("Claude CLI returned an error: {}", *reader.result_error());
  }
  if (failure) {
    // The event goes out before the throw, so the receiver of the queue learns of the failure as
    // well as the awaiting caller. A failed stream had its Error event from read_line already, and
    // a cancelled run sends none.
    auto send = send_event(events, {CliStreamEvent::Error{*failure}}, cancel);
    co_await std::move(send);
    throw ExecutorError(*failure);
  }
  // The last event, and sent only on success, so a receiver can take it as proof of a complete
  // answer.
  auto done = send_event(events, {CliStreamEvent::Done{}}, cancel);
  co_await std::move(done);
  ExecutionResult result;
  // Taken from the reader's gathered text and not from the events, so an event that was dropped
  // does not shorten the result.
  result.output = std::string(text::trim_unicode_whitespace(reader.text()));
  result.usage = reader.usage();
  result.duration_ms = duration_ms;
  lg().info(
      "Claude CLI streaming completed in {}ms (session: {}, tokens: {})", duration_ms, debug_text(options.session_id),
      result.usage ? fmt::format("Some({}/{})", result.usage->input_tokens, result.usage->output_tokens) : "None");
  co_return result;
}

}  // namespace

namespace {
// Turns a run that returns a value into one that returns nothing, the form handed to serve_while,
// and leaves the value in out. The reference points into the caller's frame, so the caller has to
// wait for it to end. A run that throws leaves out empty.
asio::awaitable<void> keep_result(asio::awaitable<ExecutionResult> run, std::optional<ExecutionResult>& out) {
  out.emplace(co_await std::move(run));
}
}  // namespace

// Prepares the run and keeps the hook in its own frame while stream_on_strand does the work.
// Errors in the lookup or in building the command are thrown before any event is sent.
asio::awaitable<ExecutionResult> run_claude_cli_streaming(ClaudeCliExecutor executor, std::string prompt,
                                                          std::optional<std::string> system_prompt,
                                                          std::optional<std::string> working_dir,
                                                          ClaudeSessionOptions options,
                                                          runtime::BoundedSender<CliStreamEvent> events,
                                                          runtime::CancellationToken cancel) {
  const auto start = std::chrono::steady_clock::now();
  auto lookup = runtime::spawn_blocking([executor] { return find_claude_cli(executor); });
  const std::string path = co_await std::move(lookup);
  lg().info("Executing with Claude CLI (streaming): {}", path);
  // every tool call of the run is judged before it runs
  auto ex = co_await asio::this_coro::executor;
  detail::ToolHook hook(ex);
  // the files named on the command line live until the run ends
  detail::ClaudeCommand cc = detail::session_command(path, std::move(prompt), system_prompt, working_dir, options, true,
                                                     hook.settings_json(options.judge_time_limit));
  // Copied out before options is moved into the run below; the hook needs it for as long as it
  // serves.
  ToolJudge judge = options.judge;
  std::optional<ExecutionResult> result;
  auto body = stream_on_strand(std::move(executor), path, std::move(cc), std::move(working_dir), std::move(options),
                               std::move(events), std::move(cancel), start);
  auto kept = keep_result(std::move(body), result);
  // The run does not start by itself: it is handed over as an awaitable, so the hook is being
  // served while the child makes its tool calls.
  auto served = hook.serve_while(std::move(kept), std::move(judge));
  co_await std::move(served);
  co_return std::move(*result);
}

}  // namespace corvanta::agent::executors::claude
