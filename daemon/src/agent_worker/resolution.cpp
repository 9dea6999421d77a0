// Which engine and model a run uses, its executor configuration, the key it
// hands over, its prompt and its hand-over texts.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "agent_worker/agent_worker.h"
#include "corvanta/agent/chat_orchestrator/run_state.h"
#include "corvanta/config/providers.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/text/utf8.h"
#include "handlers/agents/agents.h"

namespace corvanta::daemon::agent_worker {
namespace fs = std::filesystem;
namespace ex = agent::executors;

namespace {

// File names are raw bytes that need not be valid UTF-8, so each goes through the lossy conversion
// before it enters a prompt or snapshot.
std::vector<std::string> task_files(const Task& task) {
  std::vector<std::string> out;
  for (const auto& p : task.files_to_work_on) out.push_back(text::utf8_lossy(p.native()));
  return out;
}

}  // namespace

// Engine, model and provider id are settled separately: the request's provider name changes the
// engine alone, while the provider id depends only on the session's choice.
Resolution resolve_model(const AgentRunRequest& request, const Task& task, const config::ProviderConfig& providers,
                         const std::optional<std::string>& session_override,
                         const std::optional<std::string>& session_provider) {
  bool gone = false;
  const ActiveProvider active = handlers::agents::session_provider_model(providers, session_provider, &gone);
  // The id is kept only when the session names a provider and the lookup did not report it gone;
  // otherwise it stays none and the run takes the active provider's key.
  const bool held = session_provider && !session_provider->empty() && !gone;
  Resolution r{std::nullopt, active.type, held ? session_provider : std::nullopt};
  if (request.provider) {
    // A name that maps to no engine is ignored, leaving the engine found above.
    if (auto t = agent::chat_orchestrator::executor_type_from_name(*request.provider)) r.type = *t;
  }
  // First match wins, and an empty text in the request or session counts as unset: request "",
  // session "m1" and task "m2" give "m1".
  if (request.model && !request.model->empty()) {
    r.model = request.model;
  } else if (session_override && !session_override->empty()) {
    r.model = session_override;
  } else if (task.model_override) {
    r.model = task.model_override;
  } else {
    r.model = active.model;
  }
  return r;
}

ex::ExecutorConfig worker_executor_config(const Resolution& r) {
  ex::ExecutorConfig c = ex::default_executor_config();
  c.timeout_secs = 86400;
  // Without a model, the defaults' own model fields stay as they are.
  if (!r.model || r.type == ExecutorType::ClaudeCli) return c;
  const std::string& m = *r.model;
  // Each engine reads its own field, so a new ExecutorType needs a case here; without one its
  // model would be dropped silently and the default used. With no default label, the compiler can
  // warn about the gap.
  switch (r.type) {
    case ExecutorType::ClaudeCli: break;
    case ExecutorType::Gemini: c.gemini_model = m; break;
    case ExecutorType::Codex: c.codex_model = m; break;
    case ExecutorType::Ollama: c.ollama_model = m; break;
    case ExecutorType::Groq: c.groq_model = m; break;
    case ExecutorType::DeepInfra: c.deepinfra_model = m; break;
    case ExecutorType::Cerebras: c.cerebras_model = m; break;
    case ExecutorType::TogetherAi: c.together_model = m; break;
    case ExecutorType::DeepSeek: c.deepseek_model = m; break;
    case ExecutorType::AnthropicApi: c.anthropic_model = m; break;
    case ExecutorType::OpenAi: c.openai_model = m; break;
    case ExecutorType::OpenRouter: c.openrouter_model = m; break;
    case ExecutorType::Mistral: c.mistral_model = m; break;
    case ExecutorType::Xai: c.xai_model = m; break;
    case ExecutorType::Glm: c.glm_model = m; break;
    case ExecutorType::MiniMax: c.minimax_model = m; break;
    case ExecutorType::Gateway: c.gateway_model = m; break;
  }
  return c;
}

std::string provider_label(const Resolution& r) {
  const std::string_view name = ex::text_form(r.type);
  if (!r.model) return std::string(name);
  return fmt::format("{}/{}", name, *r.model);
}

std::string resolve_working_dir(const project_registry::ProjectRegistry* projects, const AgentRunRequest& request) {
  if (request.working_dir && !request.working_dir->empty() && (*request.working_dir)[0] == '/') {
    std::error_code ec;
    // The error_code overload returns false instead of throwing, so a folder that cannot be
    // checked falls through to the registry.
    if (fs::exists(*request.working_dir, ec)) return *request.working_dir;
  }
  if (projects) {
    if (auto folder = handlers::agents::newest_project_folder(*projects)) return *folder;
  }
  return ".";
}

std::string build_task_prompt(const Task& task, const AgentRunRequest& request) {
  std::vector<std::string> sections;
  sections.push_back(fmt::format("# Task: {}\n", task.title));
  if (!task.description.empty()) sections.push_back(fmt::format("## Description\n{}\n", task.description));
  if (task.task_prompt && !task.task_prompt->empty()) {
    sections.push_back(fmt::format("## Task instructions\n{}\n", *task.task_prompt));
  }
  // Presence decides, not content: a request context that is set but empty still displaces the
  // task's agent prompt, and the section is then left out.
  const std::optional<std::string>& context = request.system_context ? request.system_context : task.agent_prompt;
  if (context && !context->empty()) sections.push_back(fmt::format("## Agent system context\n{}\n", *context));
  const std::vector<std::string> files = handover_files(task, request.focus_files);
  if (!files.empty()) {
    std::string lines;
    for (const auto& f : files) lines += (lines.empty() ? "- " : "\n- ") + f;
    sections.push_back("## Focus files\n" + lines);
  }
  sections.push_back(
      "\nComplete the task using tools as needed. Prefer `task_complete` or `task_update` to record outcomes. "
      "Summarize concrete changes when done.");
  std::string out;
  // One newline joins the sections. Those that end in their own newline are thus followed by a
  // blank line; the file list has none at its end, so the closing text brings one at its start.
  for (const auto& s : sections) out += (out.empty() ? "" : "\n") + s;
  return out;
}

std::string build_context_snapshot(const Task& task, const std::vector<std::string>& focus_files) {
  std::string out = "Task: " + task.title;
  if (!task.description.empty()) out += "\nDescription: " + task.description;
  // Chosen by the same rule as in the prompt, so both name the same files when given the same
  // focus list.
  const std::vector<std::string> files = handover_files(task, focus_files);
  if (!files.empty()) {
    std::string joined;
    for (const auto& f : files) joined += (joined.empty() ? "" : ", ") + f;
    out += "\nFiles: " + joined;
  }
  return out;
}

std::vector<std::string> handover_files(const Task& task, const std::vector<std::string>& focus_files) {
  // Focus files replace the task's own list; the two are never merged.
  if (!focus_files.empty()) return focus_files;
  return task_files(task);
}

std::uint32_t next_attempt(const Task& task) {
  std::uint32_t top = 0;
  // Takes the maximum, not the entry count, so gaps and order do not matter: attempts 1, 4, 2 give
  // 5.
  for (const auto& e : task.handover_log) top = std::max(top, e.attempt_number);
  return top + 1;
}

// Counts UTF-8 code points, not bytes, so a cut never splits a well-formed character: "aé€" with n
// = 2 moves i from 0 to 1 to 3 and returns "aé".
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 0x6, so two bytes. A stray
    // continuation or invalid byte counts as one character, so the loop always advances.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off at the end of the text would carry i past it; the clamp keeps i within
    // the text.
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace corvanta::daemon::agent_worker
