// AnalyseProject and GetLastAnalysis: choosing the provider, the analysis
// that runs after the answer, and the stored result.

#include <fmt/format.h>

#include "costs/advisor.h"
#include "costs/handlers.h"
#include "corvanta/config/provider_check.h"
#include "corvanta/config/providers.h"
#include "corvanta/database/state_database.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/costs.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/utf8.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::costs {
using config::Provider;
using config::ProviderKind;
using protocol::EventKind;
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::advisor"); }

constexpr std::string_view kNoProvider =
    "No AI provider configured. Go to Settings > Providers and add an API key for Anthropic, OpenAI, or Gemini to "
    "use the AI Advisor.";
constexpr std::string_view kDefaultAdvisorModel = "claude-haiku-4-5-20251001";

std::string_view hint_for(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::anthropic:
    case ProviderKind::anthropic_api: return "Configure your Anthropic API key in Settings > Providers.";
    case ProviderKind::openai: return "Configure your OpenAI API key in Settings > Providers.";
    case ProviderKind::gemini: return "Configure your Google Gemini API key in Settings > Providers.";
    case ProviderKind::minimax: return "Configure your MiniMax API key in Settings > Providers.";
    case ProviderKind::claude_max: break;
  }
  return "Claude Max requires Claude CLI to be installed and authenticated.\n"
         "1. Install: npm install -g @anthropic-ai/claude-code\n"
         "2. Authenticate: claude login\n"
         "Or set ANTHROPIC_API_KEY environment variable.";
}

std::string_view type_of(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::openai: return "openai";
    case ProviderKind::gemini: return "gemini";
    case ProviderKind::minimax: return "minimax";
    default: return "anthropic";
  }
}

WsResponse refuse(std::string message) { return protocol::error_response(400, std::move(message), true); }

// What an analysis uses of the daemon, held for as long as it runs.
struct AnalysisParts {
  std::shared_ptr<events::EventBus> event_bus;
  std::shared_ptr<database::StateDatabase> state_db;
};

void publish_phase(const AnalysisParts& state, const std::string& id, std::string phase, std::string detail) {
  if (!state.event_bus) return;
  state.event_bus->publish(protocol::WsEvent{
      {EventKind::AnalysisPhase, protocol::AnalysisPhaseData{id, std::move(phase), std::move(detail)}}});
}

void run_project_analysis(const std::string& id, const std::string& project_path, const AdvisorProvider& provider,
                          const AnalysisParts& state) {
  publish_phase(state, id, "collecting", "Scanning project files, git history, and dependencies...");
  const ProjectFacts facts = collect_project_facts(project_path);
  lg().info("Advisor: collected context for {} — {} files, {} TODOs", project_path, facts.source_file_count,
            facts.marker_count);
  publish_phase(state, id, "analysing",
                fmt::format("Running AI analysis via {} ({})...", provider.provider_type, provider.model));
  const AdvisorReply reply = call_advisor_provider(provider, build_advisor_prompt(facts));
  if (!reply.text) {
    lg().warn("Advisor: LLM call failed: {}", reply.error);
    publish_phase(state, id, "error", fmt::format("Analysis failed: {}", reply.error));
    return;
  }
  const std::string cleaned = clean_advisor_reply(*reply.text);
  auto parsed = json::parse(cleaned);
  std::string error;
  if (!parsed) {
    error = parsed.error().to_string();
  } else if (!parsed->is_array()) {
    json::Error e(json::fields::invalid_type(*parsed, "a sequence"), json::fields::found_at(*parsed));
    e.locate(cleaned);
    error = e.to_string();
  }
  if (!error.empty()) {
    lg().warn("Advisor: LLM returned invalid JSON: {} ({} bytes)", error, reply.text->size());
    publish_phase(state, id, "error", fmt::format("AI returned invalid JSON: {}", error));
    return;
  }
  std::string suggestions;
  json::Writer(suggestions).any(*parsed);
  if (state.state_db) {
    std::string record;
    json::Writer(record)
        .begin_object()
        .field("analysed_at", text::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                       std::chrono::system_clock::now()),
                                                   {.offset = text::Rfc3339Style::Offset::plus_zero}))
        .field("analysis_id", id)
        .field("suggestions", suggestions)
        .end_object();
    try {
      state.state_db->set_setting("advisor_cache:" + project_path, record);
    } catch (const std::exception&) {
      // the suggestions still reach the client; only GetLastAnalysis misses them
    }
  }
  lg().info("Advisor: analysis complete — {} suggestions for {}", parsed->as_array().size(), project_path);
  if (state.event_bus) {
    state.event_bus->publish(
        protocol::WsEvent{{EventKind::AnalysisComplete, protocol::AnalysisCompleteData{id, std::move(suggestions)}}});
  }
}

}  // namespace

WsResponse handle_analyse_project(DaemonState& state, const std::string& project_path,
                                  const std::optional<std::string>& provider_id,
                                  const std::optional<std::string>& model) {
  // the entries are copied under the read lock; the credential checks (one
  // of which runs `claude --version`) run after it is released
  std::optional<Provider> entry;
  std::vector<std::pair<std::string, Provider>> all;
  if (state.provider_config) {
    const auto config = state.provider_config->read();
    if (provider_id) {
      if (auto it = config->providers.find(*provider_id); it != config->providers.end()) entry = it->second;
    } else {
      entry = config::get_active_provider(*config);
    }
    if (!entry) all.assign(config->providers.begin(), config->providers.end());
  }
  std::optional<AdvisorProvider> chosen;
  if (entry) {
    if (!config::is_configured(*entry)) {
      return refuse(fmt::format("Provider '{}' is not configured with valid credentials. {}", entry->name,
                                hint_for(entry->kind)));
    }
    if (entry->kind == ProviderKind::claude_max) {
      return refuse(
          "Claude Max uses CLI auth which is not supported for advisor analysis. Please configure an Anthropic API "
          "key in Settings > Providers.");
    }
    chosen = AdvisorProvider{std::string(type_of(entry->kind)), entry->api_key, model.value_or(entry->model)};
  } else if (auto key = text::utf8_env("ANTHROPIC_API_KEY"); key && !key->empty()) {
    chosen = AdvisorProvider{"anthropic", *key, model.value_or(std::string(kDefaultAdvisorModel))};
  } else {
    if (all.empty()) return refuse(std::string(kNoProvider));
    std::string usable;
    for (const auto& [id, p] : all) {
      if (!config::is_configured(p)) continue;
      if (!usable.empty()) usable += ", ";
      usable += id;
    }
    if (usable.empty()) return refuse(std::string(kNoProvider));
    return refuse(fmt::format(
        "Active provider has no credentials. Available providers with keys: {}. Select one or update your active "
        "provider in Settings > Providers.",
        usable));
  }
  std::string id = crypto::new_uuid();
  // the analysis blocks (a file walk, git, a model call of up to 90 s): it
  // runs on the blocking pool, and nothing waits for it
  runtime::blocking_pool().submit(
      [id, project_path, provider = std::move(*chosen), parts = AnalysisParts{state.event_bus, state.state_db}] {
        try {
          run_project_analysis(id, project_path, provider, parts);
        } catch (const std::exception& e) {
          lg().warn("Advisor: analysis {} ended abnormally: {}", id, e.what());
          publish_phase(parts, id, "error", fmt::format("Analysis failed: {}", e.what()));
        }
      });
  return WsResponse{{ResponseKind::ProjectAnalysisStarted, protocol::ProjectAnalysisStartedData{std::move(id)}}};
}

WsResponse handle_get_last_analysis(database::StateDatabase& db, const std::string& project_path) {
  protocol::LastAnalysisResultData result;
  try {
    if (auto stored = db.get_setting("advisor_cache:" + project_path)) {
      if (auto doc = json::parse(*stored); doc && doc->is_object()) {
        auto text_of = [&](std::string_view name) -> std::optional<std::string> {
          const json::Value* v = doc->find_last(name);
          if (v == nullptr || !v->is_string()) return std::nullopt;
          return v->as_string();
        };
        result.analysis_id = text_of("analysis_id");
        result.suggestions = text_of("suggestions");
        result.analysed_at = text_of("analysed_at");
      }
    }
  } catch (const std::exception&) {
    // a failed read answers three nulls, as nothing stored does
  }
  return WsResponse{{ResponseKind::LastAnalysisResult, std::move(result)}};
}

}  // namespace corvanta::daemon::costs
