#pragma once
// A tool call that waits for the user's word, as chat turns and bots ask:
// the policy that says which calls ask, the request and its one reply, the
// bounded wait, and the one outcome of it. The outcome is the record of
// what happened: the transcript stores its name, the model reads the text
// made from it, and nothing reads either back.
//
//   auto [tx, rx] = runtime::make_bounded_queue<ApprovalReply>(1);
//   ... hand tx to whoever asks the user ...
//   ApprovalAnswer got = co_await await_approval(rx, limit, *timed_out, &stop);
//   log_approval_outcome(got.outcome, tool, target, limit);
//   if (!lets_run(got.outcome)) model_reads(approval_refusal_text(got, tool, limit));

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvanta/agent/approval_outcome.h"
#include "corvanta/agent/approval_policy.h"
#include "corvanta/json/value.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/queue.h"

namespace corvanta::agent {

// The user's answer to one call that waits; a denial may say why.
struct ApprovalReply {
  bool approved = false;
  std::optional<std::string> reason;
};

// One call that waits: the tool, what it acts on (the file for a file
// tool, the command for a shell tool, the task for a delegation; empty
// when the call names none), a one-line description, and its input as JSON
// text with what it acts on first. `reply` takes the one answer; the call
// waits at most the sender's `limit` (the turn's stop ends the wait
// sooner), and a reply side dropped unanswered means nobody will answer.
struct ApprovalRequest {
  std::string tool_name;
  std::string description;
  std::string details;
  runtime::BoundedSender<ApprovalReply> reply;
  std::string target;
  // set by the call before it drops its side at the limit: whoever holds
  // `reply` can tell a time-out from a stop
  std::shared_ptr<std::atomic<bool>> timed_out = std::make_shared<std::atomic<bool>>(false);
  // the call hands a task to an agent (its row reaches spawn_agent's), so
  // that a card can name the task it hands over
  bool hands_over = false;
};

// How long a call waits for its approval unless told otherwise.
inline constexpr std::chrono::seconds kDefaultApprovalLimit{600};

struct ApprovalSender {
  ApprovalSender(runtime::UnboundedSender<ApprovalRequest> sender, ApprovalPolicy policy,
                 std::chrono::seconds limit = kDefaultApprovalLimit)
      : sender(std::move(sender)), policy(policy), limit(limit) {}
  runtime::UnboundedSender<ApprovalRequest> sender;
  ApprovalPolicy policy;
  std::chrono::seconds limit;
};

// What the call acts on, and its input as the approval shows it: that
// first, then the content (for an edit the old text, then the new), then
// the other arguments in name order. The description is "Run {tool}: {target}"
// on one line, the target cut to 200 bytes.
struct ApprovalView {
  std::string target;
  std::string description;
  std::string details;
};
ApprovalView approval_view(std::string_view tool_name, const std::map<std::string, json::Value>& arguments);

// A file that a call replaces without reading it first (write_file, or
// each file a rollback_to_checkpoint puts back), as it was when the user
// was asked: the user may save it while the question waits, and the yes was
// given to what the question showed, not to what is there by then.
struct FileAtQuestion {
  std::string path;      // as the call named it, or relative to the project
  bool present = false;  // a regular file was there
  std::string digest;    // the SHA-256 of its bytes, when present and read
  int unreadable = 0;    // the errno that kept it from being read; 0 when read or absent
  bool operator==(const FileAtQuestion&) const = default;
};
using FilesAtQuestion = std::vector<FileAtQuestion>;

// The files a call of `tool` replaces whole, read beneath `project_root`
// now; none for a tool that reads what it changes (edit_file) or changes no
// file, and none for a path or a checkpoint that names nothing beneath the
// root (the call is refused on its own then). Blocks: run it on the
// blocking pool.
FilesAtQuestion files_at_question(const std::filesystem::path& project_root, std::string_view tool,
                                  const std::map<std::string, json::Value>& arguments);
// The text the model reads (as an error) when a file is no longer what
// `noted` holds: the call must not run. None when all are unchanged. Blocks.
std::optional<std::string> changed_since_question(const std::filesystem::path& project_root,
                                                  const FilesAtQuestion& noted, std::string_view tool);
// Both on the blocking pool, for the dispatchers that ask.
boost::asio::awaitable<FilesAtQuestion> note_files_at_question(std::filesystem::path project_root, std::string tool,
                                                               std::map<std::string, json::Value> arguments);
boost::asio::awaitable<std::optional<std::string>> files_changed_since_question(std::filesystem::path project_root,
                                                                                FilesAtQuestion noted, std::string tool);

// The outcome of one wait, with the reason of a denial that gave one, and
// the files the call replaces as they were when the question was asked.
struct ApprovalAnswer {
  ApprovalOutcome outcome = ApprovalOutcome::not_asked;
  std::optional<std::string> reason;
  FilesAtQuestion files;
};

// Waits for the one reply of a call that asked: at most `limit` (then
// `timed_out` is set before the reply side is dropped, and the outcome is
// timed_out), ended sooner by `stop` (stopped); a reply side dropped
// unanswered is nobody_to_ask.
boost::asio::awaitable<ApprovalAnswer> await_approval(runtime::QueueReceiver<ApprovalReply>& reply,
                                                      std::chrono::seconds limit, std::atomic<bool>& timed_out,
                                                      const runtime::CancellationToken* stop);

// The text the model reads for a call that its approval kept from running
// (any outcome but not_asked and approved).
std::string approval_refusal_text(const ApprovalAnswer& answer, std::string_view tool, std::chrono::seconds limit);

// The one info line of a call that asked: the tool, the size of its target
// and how the wait ended. Nothing for not_asked.
void log_approval_outcome(ApprovalOutcome outcome, std::string_view tool, std::string_view target,
                          std::chrono::seconds limit);

}  // namespace corvanta::agent
