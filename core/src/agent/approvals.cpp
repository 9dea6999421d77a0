#include "corvanta/agent/approvals.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "corvanta/agent/checkpoints/checkpoints.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/files/beneath.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/until_cancelled.h"
#include "corvanta/tool_table/tool_table.h"

namespace corvanta::agent {

namespace asio = boost::asio;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::agent::approvals"); }

// The arguments a tool acts on and the content it puts there, in the order
// its arm reads them: the first key present as text is the target. Every
// tool whose row asks when acting has its keys here (a tool without a row
// does not build). `replaces`: what the call writes without reading it,
// so that a yes holds only while those files are what the question showed
// (a tool that reads the file as it changes it, edit_file, applies its
// change to what is there).
enum class Replaces : std::uint8_t {
  nothing,
  target_file,       // the file the target names
  checkpoint_files,  // the files of the checkpoint the target names
};
struct ApprovalKeys {
  tool_table::Named tool;
  std::array<std::string_view, 2> target;
  std::array<std::string_view, 2> content;
  Replaces replaces = Replaces::nothing;
};
constexpr std::array<ApprovalKeys, 18> approval_keys = {{
    {"write_file", {"file_path", "path"}, {"content", {}}, Replaces::target_file},
    {"edit_file", {"file_path", "path"}, {"old_string", "new_string"}},
    {"bash", {"command", {}}, {}},
    {"execute_command", {"command", {}}, {}},
    {"execute_script", {}, {"script", {}}},
    {"rollback_to_checkpoint", {"checkpoint_id", {}}, {}, Replaces::checkpoint_files},
    {"run_workflow", {"workflow_id", {}}, {"input", {}}},
    {"spawn_agent", {"task_id", {}}, {"instructions", "context"}},
    {"bootstrap_agent_team", {"objective", {}}, {}},
    {"git_commit", {"message", {}}, {"files", {}}},
    {"agent_", {"task_id", {}}, {"context", "task"}},
    {"skill_create", {"name", {}}, {"steps", "description"}},
    {"skill_improve", {"name", {}}, {"updates", {}}},
    {"designer_generate", {"prompt", {}}, {}},
    {"designer_refine", {"design_id", {}}, {"feedback", {}}},
    {"designer_set_tokens", {"design_id", {}}, {"tokens", {}}},
    {"designer_apply_style_guide", {"design_id", {}}, {"guide_name", {}}},
    {"canvas_run_widget_command", {"command", {}}, {"widget_id", "params"}},
}};

const ApprovalKeys* keys_of(std::string_view tool) {
  for (const auto& k : approval_keys)
    if (k.tool.text == tool || (k.tool.text == "agent_" && tool.starts_with("agent_"))) return &k;
  return nullptr;
}

// `text` cut to its first `limit` bytes at a character boundary, the cut marked.
std::string first_bytes(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t keep = limit;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return text.substr(0, keep) + "\u2026";
}

// One line: a command or a path with a line break shows where it breaks.
std::string one_line(const std::string& text) {
  std::string shown = first_bytes(text, 200);
  for (char& c : shown)
    if (c == '\n' || c == '\r') c = ' ';
  return shown;
}

// The first target argument given as text.
std::optional<std::string> target_of(const ApprovalKeys& keys, const std::map<std::string, json::Value>& arguments) {
  for (std::string_view key : keys.target) {
    auto it = key.empty() ? arguments.end() : arguments.find(std::string(key));
    if (it != arguments.end() && it->second.is_string()) return it->second.as_string();
  }
  return std::nullopt;
}

// The file `rel` beneath `root` as it is now: its digest read in blocks
// through one descriptor (a file of any size), absent, or the error that
// kept it from being read; none for a path the root refuses.
std::optional<FileAtQuestion> file_now(const std::filesystem::path& project_root, const std::string& path) {
  using files::BeneathError;
  using files::BeneathProblem;
  std::optional<files::ProjectRoot> root;
  try {
    root.emplace(project_root);
  } catch (const BeneathError&) {
    return std::nullopt;
  }
  const std::optional<std::string> rel = root->relative(path);
  if (!rel) return std::nullopt;
  FileAtQuestion now;
  now.path = path;
  try {
    const files::OpenedFile file = root->open_regular(*rel);
    now.present = true;
    crypto::Sha256 digest;
    std::string block(64 * 1024, '\0');
    for (;;) {
      const ssize_t n = ::read(file.fd, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        now.unreadable = errno;
        return now;
      }
      if (n == 0) break;
      digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    now.digest = digest.finish();
  } catch (const BeneathError& e) {
    const std::error_code code = e.code();
    if (code == BeneathProblem::outside || code == BeneathProblem::refused_folder ||
        code == BeneathProblem::daemon_file || code == BeneathProblem::no_file_name ||
        code == BeneathProblem::unsupported)
      return std::nullopt;
    if (code == std::errc::no_such_file_or_directory) return now;
    // a folder, a FIFO, a file it may not read: what is there is still
    // told apart from what comes later
    now.present = true;
    now.unreadable =
        code.category() == std::generic_category() || code.category() == std::system_category() ? code.value() : -1;
  }
  return now;
}

}  // namespace

FilesAtQuestion files_at_question(const std::filesystem::path& project_root, std::string_view tool,
                                  const std::map<std::string, json::Value>& arguments) {
  const ApprovalKeys* keys = keys_of(tool);
  if (!keys || keys->replaces == Replaces::nothing) return {};
  const std::optional<std::string> target = target_of(*keys, arguments);
  if (!target || target->empty()) return {};
  std::vector<std::string> paths;
  if (keys->replaces == Replaces::target_file) {
    paths.push_back(*target);
  } else {
    if (!checkpoints::is_checkpoint_tag(*target)) return {};
    try {
      checkpoints::CheckpointManager manager(project_root);
      for (const auto& p : checkpoints::checkpoint_files(manager, *target)) paths.push_back(p.generic_string());
    } catch (const std::exception&) {
      // no such checkpoint, or its store cannot be read: the call says so itself
      return {};
    }
  }
  FilesAtQuestion noted;
  for (const auto& path : paths)
    if (auto now = file_now(project_root, path)) noted.push_back(std::move(*now));
  return noted;
}

std::optional<std::string> changed_since_question(const std::filesystem::path& project_root,
                                                  const FilesAtQuestion& noted, std::string_view tool) {
  for (const FileAtQuestion& file : noted) {
    const std::optional<FileAtQuestion> now = file_now(project_root, file.path);
    if (now && *now == file) continue;
    const char* how = !file.present ? "was made" : now && !now->present ? "was removed" : "changed";
    lg().warn("Tool call {} not run: a file it replaces {} after the user was asked", tool, how);
    return fmt::format(
        "{} was not run: {} {} after the user was asked to approve this call, so it was not written and what is "
        "there now is kept. Read the file again; if it still needs changing, make the change from what it holds "
        "now.",
        tool, file.path, how);
  }
  return std::nullopt;
}

asio::awaitable<FilesAtQuestion> note_files_at_question(std::filesystem::path project_root, std::string tool,
                                                        std::map<std::string, json::Value> arguments) {
  if (const ApprovalKeys* keys = keys_of(tool); !keys || keys->replaces == Replaces::nothing)
    co_return FilesAtQuestion{};
  // named, not a temporary of the co_await: g++ 12 destroys those twice
  auto read = [root = project_root, tool, arguments] { return files_at_question(root, tool, arguments); };
  auto job = runtime::spawn_blocking(std::move(read));
  FilesAtQuestion noted = co_await std::move(job);
  co_return noted;
}

asio::awaitable<std::optional<std::string>> files_changed_since_question(std::filesystem::path project_root,
                                                                         FilesAtQuestion noted, std::string tool) {
  if (noted.empty()) co_return std::nullopt;
  auto check = [root = project_root, files = noted, tool] { return changed_since_question(root, files, tool); };
  auto job = runtime::spawn_blocking(std::move(check));
  std::optional<std::string> changed = co_await std::move(job);
  co_return changed;
}

std::string_view approval_outcome_name(ApprovalOutcome outcome) {
  switch (outcome) {
    case ApprovalOutcome::not_asked: return "";
    case ApprovalOutcome::approved: return "approved";
    case ApprovalOutcome::denied: return "denied";
    case ApprovalOutcome::timed_out: return "timed out";
    case ApprovalOutcome::stopped: return "stopped";
    case ApprovalOutcome::nobody_to_ask: return "nobody could be asked";
  }
  return "";
}

ApprovalView approval_view(std::string_view tool_name, const std::map<std::string, json::Value>& arguments) {
  ApprovalView view;
  json::Object input;
  std::vector<std::string_view> placed;
  auto place = [&](std::string_view key) {
    if (key.empty() || std::find(placed.begin(), placed.end(), key) != placed.end()) return;
    auto it = arguments.find(std::string(key));
    if (it == arguments.end()) return;
    placed.push_back(key);
    input.push_back({it->first, it->second, 0});
  };
  if (const ApprovalKeys* keys = keys_of(tool_name)) {
    for (std::string_view key : keys->target) {
      auto it = key.empty() ? arguments.end() : arguments.find(std::string(key));
      if (it == arguments.end() || !it->second.is_string()) continue;
      view.target = it->second.as_string();
      place(key);
      break;
    }
    for (std::string_view key : keys->target) place(key);
    for (std::string_view key : keys->content) place(key);
  }
  for (const auto& [key, value] : arguments) place(key);
  if (tool_name.starts_with("agent_") && view.target.empty()) view.target = std::string(tool_name.substr(6));
  const std::string shown = one_line(view.target);
  view.description = shown.empty() ? fmt::format("Run {}", tool_name) : fmt::format("Run {}: {}", tool_name, shown);
  view.details = json::to_string(json::Value(std::move(input)), json::Style::pretty);
  return view;
}

asio::awaitable<ApprovalAnswer> await_approval(runtime::QueueReceiver<ApprovalReply>& reply, std::chrono::seconds limit,
                                               std::atomic<bool>& timed_out, const runtime::CancellationToken* stop) {
  // the limit and the stop end the wait alike; which one did decides the outcome
  runtime::CancellationToken deadline = stop ? stop->child() : runtime::CancellationToken();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  // the handler owns its copy of the token: it may run after this frame is gone
  timer.async_wait([deadline](const boost::system::error_code& ec) {
    if (!ec) deadline.cancel();
  });
  auto race = runtime::until_cancelled(reply.recv(), deadline);
  std::optional<std::optional<ApprovalReply>> got = co_await std::move(race);
  timer.cancel();
  if (!got) {
    if (stop && stop->is_cancelled()) co_return ApprovalAnswer{ApprovalOutcome::stopped, std::nullopt, {}};
    timed_out.store(true);
    reply.close();
    co_return ApprovalAnswer{ApprovalOutcome::timed_out, std::nullopt, {}};
  }
  if (!*got) co_return ApprovalAnswer{ApprovalOutcome::nobody_to_ask, std::nullopt, {}};
  ApprovalReply& answer = **got;
  if (answer.approved) co_return ApprovalAnswer{ApprovalOutcome::approved, std::nullopt, {}};
  co_return ApprovalAnswer{ApprovalOutcome::denied, std::move(answer.reason), {}};
}

std::string approval_refusal_text(const ApprovalAnswer& answer, std::string_view tool, std::chrono::seconds limit) {
  switch (answer.outcome) {
    case ApprovalOutcome::denied:
      if (answer.reason && !answer.reason->empty())
        return fmt::format(
            "The user denied {}: it was not run. Their reason: {}. Do not call it again for this request.", tool,
            *answer.reason);
      return fmt::format("The user denied {}: it was not run. Do not call it again for this request.", tool);
    case ApprovalOutcome::timed_out:
      return fmt::format("{} was not run: its approval timed out after {} s with no answer, so it counts as denied.",
                         tool, limit.count());
    case ApprovalOutcome::stopped: return fmt::format("{} was not run: the run was stopped while it waited.", tool);
    case ApprovalOutcome::nobody_to_ask:
      return fmt::format("{} was not run: it needs the user's approval and nobody can be asked.", tool);
    case ApprovalOutcome::not_asked:
    case ApprovalOutcome::approved: break;
  }
  return {};
}

void log_approval_outcome(ApprovalOutcome outcome, std::string_view tool, std::string_view target,
                          std::chrono::seconds limit) {
  std::string how;
  switch (outcome) {
    case ApprovalOutcome::not_asked: return;
    case ApprovalOutcome::approved: how = "approved by the user"; break;
    case ApprovalOutcome::denied: how = "denied by the user"; break;
    case ApprovalOutcome::timed_out:
      how = fmt::format("denied: its approval timed out after {} s", limit.count());
      break;
    case ApprovalOutcome::stopped: how = "not run: stopped while it waited for approval"; break;
    case ApprovalOutcome::nobody_to_ask: how = "not run: nobody could be asked for approval"; break;
  }
  // the target is the model's words (a command, a commit message): its size only
  if (target.empty())
    lg().info("Tool call {} {}", tool, how);
  else
    lg().info("Tool call {} {} (a target of {} bytes)", tool, how, target.size());
}

}  // namespace corvanta::agent
