// The tools over what the project keeps: skills, checkpoints, past
// sessions, the tool catalogue; and the consult prompt and scripted tool
// programs.

#include <stop_token>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/chat_orchestrator/reply_wait.h"
#include "agent/chat_orchestrator/tool_arms.h"
#include "corvanta/agent/chat_orchestrator/tool_channels.h"
#include "corvanta/agent/checkpoints/checkpoints.h"
#include "corvanta/agent/ptc/ptc.h"
#include "corvanta/agent/sessions/store.h"
#include "corvanta/agent/skills/store.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::chat_orchestrator::arms {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string required(const ToolCall& call, std::string_view key, std::string_view message) {
  auto v = string_arg(call, key);
  if (!v) throw std::runtime_error(std::string(message));
  return std::move(*v);
}

// A JSON number written as a non-negative integer.
std::optional<std::uint64_t> count_arg(const ToolCall& call, std::string_view key) {
  auto it = call.arguments.find(std::string(key));
  if (it == call.arguments.end()) return std::nullopt;
  if (it->second.is_u64()) return it->second.as_u64();
  if (it->second.is_i64() && it->second.as_i64() >= 0) return static_cast<std::uint64_t>(it->second.as_i64());
  return std::nullopt;
}

// The first `limit` bytes, moved back to a character's start.
std::string_view preview(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t keep = limit;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return text.substr(0, keep);
}

}  // namespace

ToolExecutionResult skill_search(const RunState& state, const ToolCall& call) {
  const std::string query = required(call, "query", "skill_search requires 'query' parameter");
  std::vector<skills::store::Skill> found;
  try {
    found = skills::store::search_skills(state.working_dir, query);
  } catch (const std::exception& e) {
    return refused(fmt::format("Skill search failed: {}", e.what()));
  }
  if (found.empty()) return succeeded("No matching skills found.");
  std::string out = fmt::format("Found {} skill(s):\n\n", found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    const skills::store::Skill& s = found[i];
    const std::uint64_t runs = std::uint64_t{s.success_count} + s.fail_count;
    const std::string note = runs == 0 ? "" : fmt::format(" ({}/{} success)", s.success_count, runs);
    out += fmt::format("{}. **{}** (v{}) — {}{}\n", i + 1, s.name, s.version, s.description, note);
    if (i == 0) out += fmt::format("\n{}\n\n", s.body);
  }
  return succeeded(std::move(out));
}

ToolExecutionResult skill_create(const RunState& state, const ToolCall& call) {
  const std::string name = required(call, "name", "skill_create requires 'name'");
  const std::string description = required(call, "description", "skill_create requires 'description'");
  skills::store::Skill skill;
  skill.name = name;
  skill.description = description;
  skill.created_at = tool_executor::unix_timestamp_string();
  skill.updated_at = skill.created_at;
  skill.body = string_arg(call, "steps").value_or("");
  try {
    const fs::path file = skills::store::create_skill(state.working_dir, skill);
    return succeeded(fmt::format("Skill '{}' created at {}", name, file.string()));
  } catch (const std::exception& e) {
    return refused(fmt::format("Failed to create skill: {}", e.what()));
  }
}

ToolExecutionResult skill_improve(const RunState& state, const ToolCall& call) {
  const std::string name = required(call, "name", "skill_improve requires 'name'");
  const std::string updates = string_arg(call, "updates").value_or("");
  // only a JSON false counts as a failure
  auto it = call.arguments.find("success");
  const bool success = !(it != call.arguments.end() && it->second.is_bool() && !it->second.as_bool());
  try {
    skills::store::improve_skill(state.working_dir, name, updates, success);
  } catch (const std::exception& e) {
    return refused(fmt::format("Failed to improve skill: {}", e.what()));
  }
  return succeeded(fmt::format("Skill '{}' updated (success={})", name, success));
}

ToolExecutionResult list_checkpoints(const RunState& state, const ToolCall&) {
  const std::string session = state.session_id.value_or("unknown");
  std::vector<std::string> tags;
  try {
    checkpoints::CheckpointManager manager(state.working_dir);
    tags = checkpoints::list_checkpoint_tags(manager.shadow_dir, session);
  } catch (const std::exception& e) {
    return refused(fmt::format("Failed to list checkpoints: {}", e.what()));
  }
  if (tags.empty()) return succeeded("No checkpoints for this session.");
  return succeeded(fmt::format("{} checkpoint(s):\n{}", tags.size(), fmt::join(tags, "\n")));
}

ToolExecutionResult rollback_to_checkpoint(const RunState& state, const ToolCall& call) {
  const std::string id = required(call, "checkpoint_id", "rollback_to_checkpoint requires 'checkpoint_id'");
  // only a checkpoint tag reaches git: any other text could name a branch,
  // a commit or an option
  if (!checkpoints::is_checkpoint_tag(id))
    return refused(fmt::format("Rollback failed: invalid checkpoint id '{}'", id));
  std::vector<fs::path> restored;
  try {
    checkpoints::CheckpointManager manager(state.working_dir);
    restored = checkpoints::rollback_to_checkpoint(manager, id);
  } catch (const std::exception& e) {
    return refused(fmt::format("Rollback failed: {}", e.what()));
  }
  if (restored.empty()) return refused(fmt::format("Rollback failed: checkpoint '{}' holds no file to restore", id));
  std::vector<std::string> names;
  names.reserve(restored.size());
  for (const fs::path& p : restored) names.push_back(text::utf8_lossy(p.string()));
  return succeeded(fmt::format("Rolled back to {}. Restored {} file(s): {}", id, names.size(), fmt::join(names, ", ")));
}

ToolExecutionResult consult_panel(const RunState&, const ToolCall& call) {
  const std::string question = required(call, "question", "consult_panel requires 'question'");
  // the default panel: three members and an aggregator that is not counted
  constexpr std::size_t panel_members = 3;
  const std::string prompt = fmt::format(
      "You are being asked to provide a thorough, multi-perspective analysis.\n\nQuestion: {}\n\nProvide your answer "
      "in this structure:\n## Approach A (Conservative)\n[The safe, well-tested approach]\n\n## Approach B "
      "(Modern)\n[The cutting-edge approach]\n\n## Approach C (Pragmatic)\n[The balanced approach for this specific "
      "context]\n\n## Consensus\n[What all perspectives agree on]\n\n## Recommendation\n[Your recommended approach "
      "with reasoning]\n\n## Risks\n[Key risks to watch for]",
      question);
  return succeeded(fmt::format(
      "[Panel: single-provider deep analysis — multi-model fan-out available when gateway is connected]\n\nUse this "
      "structured prompt to reason through the question:\n\n{}\n\nNote: In full panel mode, this question would be "
      "sent to {} models (Claude, GPT-4o, Gemini) in parallel for diverse perspectives.",
      prompt, panel_members));
}

ToolExecutionResult search_sessions(const RunState& state, const ToolCall& call) {
  const std::string query = required(call, "query", "search_sessions requires 'query'");
  const std::uint64_t limit = std::min<std::uint64_t>(count_arg(call, "limit").value_or(5), 10);
  sessions::store::AgentSessionStore store;
  try {
    store = sessions::store::open_session_store(state.working_dir);
  } catch (const std::exception& e) {
    return refused(fmt::format("Failed to open session store: {}", e.what()));
  }
  std::vector<sessions::store::SessionSearchHit> hits;
  try {
    hits = sessions::store::search_messages(store, query, static_cast<std::int32_t>(limit));
  } catch (const std::exception& e) {
    return refused(fmt::format("Session search failed: {}", e.what()));
  }
  if (hits.empty()) return succeeded("No matching sessions found.");
  std::string out = fmt::format("Found {} result(s):\n\n", hits.size());
  for (const auto& h : hits) out += fmt::format("- [{}] {}: {}\n", h.session_id, h.role, preview(h.content, 200));
  return succeeded(std::move(out));
}

std::string format_toolbox_search(const std::vector<const corvanta::toolbox::ToolDefinition*>& hits) {
  if (hits.empty()) return "No matching tools found. Try different keywords.";
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < hits.size() && i < 15; ++i) {
    const corvanta::toolbox::ToolDefinition& t = *hits[i];
    lines.push_back(fmt::format("• **{}** (`{}`) — {} [{}{}]", t.name, t.id, t.description,
                                corvanta::toolbox::display_name(t.category),
                                t.defer_loading ? ", deferred" : ", active"));
  }
  return fmt::format("Found {} tool(s):\n{}", hits.size(), fmt::join(lines, "\n"));
}

asio::awaitable<ToolExecutionResult> toolbox_search(const RunState& state, const ToolCall& call) {
  auto query = string_arg(call, "query");
  if (!query || query->empty()) co_return refused("Missing required parameter: query");
  if (state.toolbox) {
    auto lock = state.toolbox->lock.lock();
    auto guard = co_await std::move(lock);
    co_return succeeded(format_toolbox_search(corvanta::toolbox::search_tools(state.toolbox->toolbox, *query)));
  }
  corvanta::toolbox::Toolbox box = corvanta::toolbox::new_default_toolbox();
  corvanta::toolbox::load_builtin_tools(box);
  co_return succeeded(format_toolbox_search(corvanta::toolbox::search_tools(box, *query)));
}

asio::awaitable<ToolExecutionResult> execute_script(const RunState& state, const ToolCall& call) {
  std::string script = required(call, "script", "execute_script requires 'script'");
  const std::uint64_t seconds = std::min<std::uint64_t>(count_arg(call, "timeout_seconds").value_or(30), 120);

  // The run reports through a one-place queue: its result, or an error
  // text; the job's end drops the sender, which is how a stopped run is seen
  // to have ended.
  struct Ended {
    std::optional<ptc::ScriptResult> result;
    std::string failure;
  };
  auto [tx, rx] = runtime::make_bounded_queue<Ended>(1);
  std::stop_source stop;
  runtime::blocking_pool().submit(
      [tx = std::move(tx), script = std::move(script), dir = fs::path(state.working_dir), token = stop.get_token()] {
        Ended e;
        try {
          e.result = ptc::run_script(script, dir, token);
        } catch (const std::exception& ex) {
          e.failure = ex.what();
        }
        tx.try_send(std::move(e));
      });

  auto wait = recv_within(rx, std::chrono::seconds(seconds));
  std::optional<std::optional<Ended>> got = co_await std::move(wait);
  if (!got) {
    // Stop the script and kill its commands, and wait for the run to end, so
    // that nothing is written after the model was told it timed out.
    stop.request_stop();
    auto end = rx.recv();
    co_await std::move(end);
    co_return refused(fmt::format("Script timed out after {}s", seconds));
  }
  if (!*got) co_return refused("Script task panicked: the script run ended without a result");
  Ended& ended = **got;
  if (!ended.result) co_return refused(fmt::format("Script task panicked: {}", ended.failure));
  const ptc::ScriptResult& r = *ended.result;
  ToolExecutionResult out = succeeded(ptc::format_script_result(r));
  if (r.status != 0) {
    out.error = r.errors;
    out.success = false;
  }
  co_return out;
}

}  // namespace corvanta::agent::chat_orchestrator::arms
