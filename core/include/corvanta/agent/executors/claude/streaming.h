#pragma once
// The Claude CLI with "--output-format stream-json": every line it prints
// is read as a StreamChunk and turned into CliStreamEvent records for the
// caller while the tool works.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvanta/agent/executors/claude/session.h"
#include "corvanta/agent/executors/claude/stream_records.h"
#include "corvanta/json/error.h"
#include "corvanta/runtime/queue.h"

namespace corvanta::agent::executors::claude {

// One line of the tool's output, by its "type" (anywhere in the object).
struct StreamChunk {
  std::variant<SystemChunk, AssistantChunk, UserChunk, ResultChunk, ErrorChunk> record;
};

// One line (without its line end) as a StreamChunk, or the reader's located
// error: "unknown variant `x`, expected one of ...", "missing field `message`",
// "invalid type: ..., expected struct variant StreamChunk::Result", ...
json::Result<StreamChunk> read_stream_chunk(std::string_view line);

// A progress event of a streaming run.
struct CliStreamEvent {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    std::string input;  // compact JSON, keys ascending; "null" without input
    bool operator==(const ToolUse&) const = default;
  };
  struct ToolResult {
    std::string tool_use_id;
    std::string content;
    bool operator==(const ToolResult&) const = default;
  };
  struct Usage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    bool operator==(const Usage&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  std::variant<Text, ToolUse, ToolResult, Usage, Done, Error> event;
  bool operator==(const CliStreamEvent&) const = default;
};

// Turns the tool's output lines into events and the answer, as the
// streaming run does; usable on a recorded transcript.
// The run's usage is reported once, as one Usage event: the result line
// counts the whole run; each assistant line repeats its message's counts
// so far, so without a result line the run is the sum of each message's
// last counts (finish()).
// A result's token counts as an execution's usage, cache reads and writes
// apart; none while all are 0.
std::optional<ExecutionUsage> usage_of(const CliUsage& usage);

class CliStreamReader {
 public:
  enum class Step {
    more,    // read on
    result,  // the result line: read no further
    failed,  // an error record or unreadable output: failure() says why
  };
  // Reads one line of standard output (without its line end), appending the
  // events it gives to `out`. Blank lines and lines that do not parse are
  // skipped; bytes that are not UTF-8 fail the reading.
  Step read_line(std::string_view line, std::vector<CliStreamEvent>& out);
  // The output has ended: a run whose result line carried no usage reports
  // what its assistant messages counted, when they counted anything.
  void finish(std::vector<CliStreamEvent>& out);

  // The answer so far: the assistant text blocks, else the result's text.
  const std::string& text() const { return text_; }
  // The run's usage once reported, its cache reads and writes included;
  // nullopt while every count is 0.
  std::optional<ExecutionUsage> usage() const;
  // After Step::failed: "Stream error: {}" or "Error reading stream: {}".
  const std::string& failure() const { return failure_; }
  // After a result with "is_error" true: its text (empty when none).
  const std::optional<std::string>& result_error() const { return result_error_; }

 private:
  void take_usage(const CliUsage& usage, std::vector<CliStreamEvent>& out);
  void note_message_usage(const std::optional<std::string>& message_id, const CliUsage& usage);

  std::string text_;
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
  std::uint64_t cache_read_tokens_ = 0;
  std::uint64_t cache_creation_tokens_ = 0;
  bool usage_reported_ = false;
  // The latest counts of each assistant message by its id; past the bound
  // the oldest messages are folded into `earlier_messages_`.
  std::vector<std::pair<std::string, CliUsage>> message_usage_;
  CliUsage earlier_messages_;
  std::uint64_t unnamed_messages_ = 0;
  std::string failure_;
  std::optional<std::string> result_error_;
};

// The capacity of the caller's event queue.
inline constexpr std::size_t cli_stream_queue_capacity = 256;

// Runs the tool with "--print --verbose --output-format stream-json" and the
// session's arguments, the prompt on standard input; sends the events in
// order, waiting for room (a gone receiver drops them). The answer is the
// text accumulated from assistant blocks (else the result's text). Reading
// ends at the result line; the tool then has exit_wait_secs to exit before
// its group is stopped. Throws ExecutorError after an Error event:
// "Stream error: {}", "Error reading stream: {}", "Claude CLI streaming
// timed out after {} seconds", "Claude CLI exited with code {}: {stderr}",
// "Claude CLI returned an error: {result}", and the session run's refusals;
// or cancelled (no event) once the token fires.
boost::asio::awaitable<ExecutionResult> run_claude_cli_streaming(ClaudeCliExecutor executor, std::string prompt,
                                                                 std::optional<std::string> system_prompt,
                                                                 std::optional<std::string> working_dir,
                                                                 ClaudeSessionOptions options,
                                                                 runtime::BoundedSender<CliStreamEvent> events,
                                                                 runtime::CancellationToken cancel);

}  // namespace corvanta::agent::executors::claude
