// The turn's progress consumer: progress records become stream events,
// partial saves of the reply, changed-file notes, and the loop and turn
// guards, which stop the run when they trip.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <fmt/format.h>

#include "corvanta/tool_table/tool_table.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/costs.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/utf8.h"
#include "handlers/chat/budget.h"
#include "handlers/chat/chat.h"
#include "loop_guard/loop_guard.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::chat {

namespace progress = agent::harness::progress;
using protocol::EventKind;
using protocol::WsEvent;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::chat"); }

constexpr std::uint64_t kSaveBytes = 500;
constexpr std::chrono::seconds kSaveInterval{2};
constexpr std::size_t kHoldBackTest = 50;
constexpr std::size_t kHoldBackKeep = 20;

// The first n characters (not bytes) of text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// The path a file tool changed: "path" of a JSON first line, else the first
// line naming a folder.
std::optional<std::string> path_in_result(std::string_view result) {
  std::string_view first = result.substr(0, result.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (auto v = json::parse(first); v && v->is_object()) {
    if (const auto* p = v->find("path"); p && p->is_string()) return p->as_string();
  }
  std::size_t start = 0;
  while (start <= result.size()) {
    std::size_t end = result.find('\n', start);
    std::string_view line = result.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.find('/') != std::string_view::npos || line.find('\\') != std::string_view::npos) {
      const auto b = line.find_first_not_of(" \t\r\n\f\v");
      const auto e = line.find_last_not_of(" \t\r\n\f\v");
      return std::string(line.substr(b, e - b + 1));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// "file_path" or "path" of the call's arguments.
std::optional<std::string> path_in_arguments(std::string_view input_json) {
  auto v = json::parse(input_json);
  if (!v || !v->is_object()) return std::nullopt;
  for (const char* key : {"file_path", "path"}) {
    if (const auto* p = v->find(key); p && p->is_string() && !p->as_string().empty()) return p->as_string();
  }
  return std::nullopt;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// What a call's record keeps of its input or result: a reply's record must
// stay readable, whatever a call carried (a file's whole content).
constexpr std::size_t kKeptCallText = 16 * 1024;
std::string kept(std::string text) {
  if (text.size() <= kKeptCallText) return text;
  std::size_t cut = kKeptCallText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "\n… (cut)";
}

protocol::ToolCallInfo* newest_running(TurnShared& shared, std::string_view tool_name) {
  for (auto it = shared.tool_calls.rbegin(); it != shared.tool_calls.rend(); ++it)
    if (it->name == tool_name && it->status == "running") return &*it;
  return nullptr;
}

}  // namespace

void note_approval_asked(TurnShared& shared, std::string_view tool_name) {
  std::lock_guard lock(shared.calls_mutex);
  if (auto* call = newest_running(shared, tool_name)) call->approval = std::string(kApprovalAsked);
}

void note_checkpoint(TurnShared& shared, const std::string& checkpoint_id, const std::string& description,
                     const std::vector<std::string>& files, std::string_view tool_name,
                     const std::vector<std::string>& created) {
  std::lock_guard lock(shared.calls_mutex);
  protocol::ToolCallInfo* call = nullptr;
  for (auto& c : shared.tool_calls)
    if (!c.id.empty() && ends_with(checkpoint_id, "-" + c.id)) call = &c;
  if (call == nullptr) call = newest_running(shared, tool_name);
  if (call == nullptr) return;
  call->checkpoint_id = checkpoint_id;
  call->checkpoint_description = description;
  call->checkpoint_files = files;
  if (!created.empty()) call->checkpoint_created = created;
}

std::string tool_calls_json(TurnShared& shared, bool with_text) {
  std::lock_guard lock(shared.calls_mutex);
  std::string out = "[";
  std::size_t left_out = 0;
  for (const auto& c : shared.tool_calls) {
    // the reply's row must stay readable as one answer frame, however many
    // calls a turn made: the calls past the bound are left out of it
    if (left_out > 0 || out.size() > kKeptCallsBytes) {
      ++left_out;
      continue;
    }
    if (out.size() > 1) out += ",";
    if (with_text || !c.text_before) {
      protocol::write_tool_call_info_data_object(out, c);
      continue;
    }
    protocol::ToolCallInfo bare = c;
    bare.text_before.reset();
    protocol::write_tool_call_info_data_object(out, bare);
  }
  if (left_out > 0 && !shared.calls_cut_logged) {
    shared.calls_cut_logged = true;
    lg().warn("A reply's record keeps its first {} tool calls ({} bytes); {} more are left out",
              shared.tool_calls.size() - left_out, out.size(), left_out);
  }
  return out + "]";
}

std::size_t secret_start_at_end(std::string_view text, const std::vector<std::string>& secrets) {
  std::size_t longest = 0;
  for (const auto& s : secrets) {
    if (s.size() < 2) continue;
    for (std::size_t n = std::min(s.size() - 1, text.size()); n > longest; --n) {
      if (text.substr(text.size() - n) == std::string_view(s).substr(0, n)) {
        longest = n;
        break;
      }
    }
  }
  return longest;
}

TurnProgressConsumer::TurnProgressConsumer(ConsumerInputs inputs)
    : in_(std::move(inputs)), filter_active_(static_cast<bool>(in_.check_content)), last_saved_at_(in_.now()) {}

void TurnProgressConsumer::publish(WsEvent event) {
  if (in_.state != nullptr) chat::publish(*in_.state, std::move(event));
}

void TurnProgressConsumer::notice(const std::string& text) {
  publish(WsEvent{{EventKind::ChatChunk, protocol::ChatChunkData{in_.session_id, text, in_.reply_id}}});
}

void TurnProgressConsumer::stop(const std::string& why) {
  if (in_.shared && in_.shared->stop_run) in_.shared->stop_run(why);
}

std::string TurnProgressConsumer::redact(std::string text) const {
  if (in_.state == nullptr || !in_.state->redaction_values) return text;
  auto secrets = in_.state->redaction_values->read();
  return redact_secrets(std::move(text), *secrets);
}

bool TurnProgressConsumer::save_due() const {
  // a filtered reply is not saved again
  if (in_.shared && in_.shared->response_filtered) return false;
  const auto now = in_.now();
  const auto since = now >= last_saved_at_ ? now - last_saved_at_ : std::chrono::steady_clock::duration::zero();
  // A save rewrites the whole reply, so a fixed byte step made the bytes
  // written grow with the square of the reply (a 1 MB reply in small pieces
  // wrote gigabytes). Spaced by a quarter of what is saved, the saves of a
  // reply write at most about five times its size, plus one save per
  // interval for a slow one; a crash loses at most what came since the
  // last save, as before.
  const std::uint64_t saved = accumulated_.size() - unsaved_bytes_;
  const std::uint64_t step = std::max<std::uint64_t>(kSaveBytes, saved / 4);
  return unsaved_bytes_ >= step || since >= kSaveInterval;
}

void TurnProgressConsumer::save_partial() {
  if (auto text = take_due_save()) write_partial(*text);
}

std::optional<std::string> TurnProgressConsumer::take_due_save() {
  if (!save_due()) return std::nullopt;
  return take_save();
}

std::string TurnProgressConsumer::take_save() {
  const auto now = in_.now();
  // kept as its events showed it, secrets replaced
  std::string text = redact(shown_text());
  unsaved_bytes_ = 0;
  last_saved_at_ = now;
  return text;
}

void TurnProgressConsumer::write_partial(const std::string& text) const {
  if (in_.state == nullptr || !in_.state->state_db) return;
  // the calls so far go with the text: a reply cut off by a crash keeps
  // what its turn did (before its text, which is all of it)
  const std::string calls = in_.shared ? tool_calls_json(*in_.shared, false) : std::string("[]");
  try {
    in_.state->state_db->transaction([&](SQLite::Database& db) {
      SQLite::Statement q(db,
                          "UPDATE chat_messages SET content = ?1, is_partial = 1, tool_calls_json = ?4\n"
                          "             WHERE session_id = ?2 AND message_id = ?3");
      q.bind(1, text);
      q.bind(2, in_.session_id);
      q.bind(3, in_.message_id);
      q.bind(4, calls);
      q.exec();
    });
  } catch (const std::exception&) {
    // the next save writes the whole text again
  }
}

void TurnProgressConsumer::on_text(const std::string& text) {
  accumulated_ += text;
  unsaved_bytes_ += text.size();
  if (in_.shared && in_.shared->response_filtered) return;
  if (!filter_active_) {
    unsent_ += text;
    const std::size_t keep = secret_tail(unsent_);
    std::string out;
    if (keep == 0) {
      out = std::move(unsent_);
      unsent_.clear();
    } else {
      out = std::string(text::utf8_prefix(unsent_, unsent_.size() - keep));
      unsent_.erase(0, out.size());
    }
    if (!out.empty()) release(std::move(out));
  } else {
    held_back_ += text;
    if (held_back_.size() >= kHoldBackTest) {
      if (refused_by_filter()) {
        held_back_.clear();
        return;
      }
      // the cut never falls inside a secret: each piece is redacted alone
      std::size_t cut = held_back_.size() - std::min(kHoldBackKeep, held_back_.size());
      cut -= secret_tail(std::string_view(held_back_).substr(0, cut));
      const std::size_t length = text::utf8_prefix(held_back_, cut).size();
      std::string out = held_back_.substr(0, length);
      held_back_.erase(0, length);
      release(std::move(out));
    }
  }
  if (!defer_saves_) save_partial();
}

void TurnProgressConsumer::count_request() {
  ++request_count_;
  if (request_count_ >= max_requests_ && !guard_tripped_) {
    guard_tripped_ = true;
    lg().warn("Turn request limit reached for session {}: {}/{}", in_.session_id, request_count_, max_requests_);
    publish(WsEvent{{EventKind::TurnRequestLimitReached,
                     protocol::TurnRequestLimitReachedData{in_.session_id, request_count_, max_requests_}}});
    notice(
        fmt::format("\n\n**Turn Guard**: {} LLM requests in this turn (limit: {}). The agent has been stopped to "
                    "prevent runaway costs.",
                    request_count_, max_requests_));
    stop("turn request limit");
  }
}

void TurnProgressConsumer::count_failure(const std::string& tool_name) {
  if (guard_tripped_) return;
  ++tool_failure_count_;
  publish(WsEvent{{EventKind::TurnToolFailure,
                   protocol::TurnToolFailureData{in_.session_id, tool_name, tool_failure_count_, max_tool_failures_}}});
  if (tool_failure_count_ >= max_tool_failures_) {
    guard_tripped_ = true;
    lg().warn("Turn tool failure limit reached for session {}: {}/{}", in_.session_id, tool_failure_count_,
              max_tool_failures_);
    publish(
        WsEvent{{EventKind::TurnToolFailureLimitReached,
                 protocol::TurnToolFailureLimitReachedData{in_.session_id, tool_failure_count_, max_tool_failures_}}});
    notice(
        fmt::format("\n\n**Turn Guard**: {} tool failures in this turn (limit: {}). Stopping to prevent further "
                    "errors.",
                    tool_failure_count_, max_tool_failures_));
    stop("turn tool failure limit");
  }
}

void TurnProgressConsumer::handle(const agent::harness::AgentProgressEvent& record) {
  const std::string& sid = in_.session_id;
  if (std::holds_alternative<progress::ModelRequestStarted>(record)) {
    count_request();
    publish(WsEvent{
        {EventKind::AgentThinking, protocol::AgentThinkingData{sid, "orchestrator", "Processing your message..."}}});
  } else if (const auto* t = std::get_if<progress::AssistantText>(&record)) {
    on_text(t->text);
  } else if (const auto* c = std::get_if<progress::ToolCallStarted>(&record)) {
    std::optional<std::string> args;
    if (!c->input_json.empty()) args = c->input_json;
    if (in_.state != nullptr && in_.state->loop_guard) {
      if (auto found = in_.state->loop_guard->check(sid, c->tool_name, args)) {
        lg().warn("Loop guard triggered for session {}: {}", sid, found->message);
        publish(WsEvent{{EventKind::LoopGuardTriggered,
                         protocol::LoopGuardTriggeredData{
                             sid, found->message, std::string(loop_guard::pattern_name(found->kind)), c->tool_name}}});
        notice("\n\n**Loop Guard**: " + found->message);
        stop("loop guard");
      }
    }
    if (in_.shared) {
      std::lock_guard lock(in_.shared->calls_mutex);
      keep_call(c->tool_call_id, c->tool_name, c->input_json);
    }
    publish(WsEvent{
        {EventKind::ChatToolCallStarted, protocol::ChatToolCallStartedData{sid, c->tool_name, c->tool_call_id}}});
    publish(WsEvent{{EventKind::AgentToolCall,
                     protocol::AgentToolCallData{sid, "orchestrator", c->tool_name, redact(c->input_json)}}});
  } else if (const auto* f = std::get_if<progress::ToolCallCompleted>(&record)) {
    if (!f->success) count_failure(f->tool_name);
    // a file the call's row writes itself (a script's writes show in no
    // argument), by the dispatcher's name or the CLI's
    const tool_table::Row* row = tool_table::find(f->tool_name);
    if (!row) row = tool_table::find_cli(f->tool_name);
    if (row && !row->script_host && (row->does & tool_table::bit(tool_table::Does::write_files)) != 0) {
      auto path = path_in_result(f->result_preview);
      if (!path) path = path_in_arguments(f->input_json);
      if (path && in_.shared) {
        std::lock_guard lock(in_.shared->files_mutex);
        auto& files = in_.shared->modified_files;
        if (std::find(files.begin(), files.end(), *path) == files.end()) files.push_back(*path);
      }
    }
    const std::string result = redact(f->result_preview);
    if (in_.shared) {
      // an engine that reports a call only once it is done (the CLI) has
      // it kept here
      std::lock_guard lock(in_.shared->calls_mutex);
      protocol::ToolCallInfo& call = keep_call(f->tool_call_id, f->tool_name, f->input_json);
      call.result = kept(result);
      call.status = f->success ? "completed" : "failed";
      // the decision as the call made it, never read back from its text
      if (f->approval != agent::ApprovalOutcome::not_asked)
        call.approval = std::string(agent::approval_outcome_name(f->approval));
    }
    publish(
        WsEvent{{EventKind::ChatToolCallCompleted, protocol::ChatToolCallCompletedData{sid, f->tool_call_id, result}}});
    const std::string summary = f->success ? first_chars(result, 120) : "FAILED: " + first_chars(result, 100);
    publish(WsEvent{
        {EventKind::AgentToolResult, protocol::AgentToolResultData{sid, "orchestrator", f->tool_name, summary}}});
  } else if (const auto* e = std::get_if<progress::ErrorOccurred>(&record)) {
    publish(WsEvent{{EventKind::AgentError, protocol::AgentErrorData{sid, "orchestrator", e->message}}});
  } else if (const auto* u = std::get_if<progress::UsageReported>(&record)) {
    // priced like the turn's ledger entry; the total adds this usage to the
    // session's earlier turns
    if (in_.shared) {
      in_.shared->reported_input_tokens += u->input_tokens;
      in_.shared->reported_output_tokens += u->output_tokens;
    }
    const double cost = chat_turn_cost(u->model.value_or(""), u->input_tokens, u->output_tokens);
    const double earlier =
        in_.state && in_.state->cost_tracker ? session_cost_total(*in_.state->cost_tracker, sid) : 0.0;
    publish(WsEvent{{EventKind::CostUpdated,
                     protocol::CostUpdatedData{sid, u->input_tokens, u->output_tokens, cost, earlier + cost}}});
  } else if (const auto* s = std::get_if<progress::SubAgentSpawned>(&record)) {
    publish(WsEvent{{EventKind::AgentSpawned, protocol::AgentSpawnedData{s->agent_id, s->agent_type, s->description}}});
  } else if (const auto* d = std::get_if<progress::SubAgentCompleted>(&record)) {
    publish(
        WsEvent{{EventKind::AgentCompleted, protocol::AgentCompletedData{d->agent_id, d->success, d->result_preview}}});
  }
}

protocol::ToolCallInfo& TurnProgressConsumer::keep_call(const std::string& id, const std::string& name,
                                                        const std::string& input_json) {
  auto& calls = in_.shared->tool_calls;
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->id == id) return *it;
  protocol::ToolCallInfo call;
  call.id = id;
  call.name = name;
  std::string input = redact(input_json);
  // an engine that reports no input (the CLI's results) leaves it empty
  bool read = input.empty();
  if (read) call.arguments = json::Value(json::Object{});
  if (!read && input.size() <= kKeptCallText) {
    if (auto parsed = json::parse(input)) {
      call.arguments = std::move(*parsed);
      read = true;
    }
  }
  if (!read) call.arguments = json::Value(kept(std::move(input)));
  call.status = "running";
  // the reply's text since the call before, which the window shows in front of this one
  const std::string& shown = shown_text();
  std::string before = redact(shown.substr(std::min(call_mark_, shown.size())));
  call_mark_ = shown.size();
  if (!before.empty()) call.text_before = std::move(before);
  calls.push_back(std::move(call));
  return calls.back();
}

std::size_t TurnProgressConsumer::secret_tail(std::string_view text) const {
  if (in_.state == nullptr || !in_.state->redaction_values) return 0;
  auto secrets = in_.state->redaction_values->read();
  return secret_start_at_end(text, *secrets);
}

void TurnProgressConsumer::release(std::string text) {
  released_ += text;
  publish(WsEvent{{EventKind::ChatChunk, protocol::ChatChunkData{in_.session_id, std::move(text), in_.reply_id}}});
}

bool TurnProgressConsumer::refused_by_filter() {
  // the filter is given the new text only: checking the reply so far again
  // at every piece would cost its length squared
  const std::string_view unchecked = std::string_view(accumulated_).substr(checked_);
  checked_ = accumulated_.size();
  auto refusal = in_.check_content(unchecked);
  if (!refusal) return false;
  in_.shared->response_filtered = true;
  publish(WsEvent{{EventKind::ChatResponseFiltered,
                   protocol::SessionIdReasonData{in_.session_id, refusal->empty() ? "blocked" : *refusal}}});
  return true;
}

void TurnProgressConsumer::finish() {
  const bool filtered = in_.shared && in_.shared->response_filtered;
  if (!unsent_.empty() && !filtered) release(std::move(unsent_));
  unsent_.clear();
  if (filter_active_ && !held_back_.empty() && !filtered) {
    if (!refused_by_filter()) release(held_back_);
    held_back_.clear();
  }
  if (in_.shared) {
    in_.shared->released_text = released_;
    const std::string& shown = shown_text();
    in_.shared->text_after_calls = redact(shown.substr(std::min(call_mark_, shown.size())));
  }
}

}  // namespace corvanta::daemon::handlers::chat
