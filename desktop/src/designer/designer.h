#pragma once
// The page designer: designs stored as JSON files inside a project
// ({project}/.corvanta/designs/{id}/design.json and usage.json), generated
// from a prompt through the model gateway or from a built-in template,
// refined, given new design tokens and exported.
//
// Every command runs on a thread of the blocking pool and fails by throwing
// std::runtime_error whose what() is the one text the front end shows.
// Answers are compact JSON texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/json/value.h"
#include "designer/designer_records.h"

namespace corvanta::desktop::designer {

// The checks every command applies before it touches the disk: the error
// text, or nullopt when the value is accepted.
std::optional<std::string> validate_project_path(std::string_view path);
std::optional<std::string> validate_design_id(std::string_view id);

// Design tokens and templates; each call builds a fresh tree, object
// members in byte order, every node with a new id.
json::Value default_design_tokens();
json::Value template_tree(std::string_view template_id);
json::Value blank_page_tree();
// "landing_page" gives "Landing Page"; pieces are not lower-cased.
std::string template_display_name(std::string_view template_id);

// Export helpers.
std::string react_component_name(std::string_view name);
std::string html_export(const json::Value& design);
std::string tokens_export(const json::Value& design);

// The model gateway.
inline constexpr std::size_t kMaxPromptChars = 32000;
inline constexpr std::string_view kDefaultDesignModel = "claude-haiku-4-5-20251001";

struct DesignModelReply {
  std::string text;
  std::string model;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<double> credits_charged;
};

struct DesignModelOutcome {
  enum class Kind { answered, unavailable, failed } kind = Kind::unavailable;
  DesignModelReply reply;  // when answered
  std::string message;     // when failed
};

struct DesignModelCall {
  std::string_view prompt;
  std::string_view viewport;
  std::string_view tokens_json;
  std::optional<std::string_view> style_guide;
  std::optional<std::string_view> template_id;
  std::string_view model;
  std::string_view provider;
  std::string_view auth_token;
};

// One request to the gateway (90 s in all); nothing is retried.
DesignModelOutcome call_design_model(const DesignModelCall& call);
// The system prompt the model is given.
std::string design_system_prompt(std::string_view viewport, std::string_view tokens_json,
                                 std::optional<std::string_view> style_guide,
                                 std::optional<std::string_view> template_id);
// The node tree in a model's answer text, if it holds one.
std::optional<json::Value> extract_design_root(std::string_view text);
double estimate_cost_usd(std::uint32_t input_tokens, std::uint32_t output_tokens);
std::string design_name_from_prompt(std::string_view prompt);

// The commands, arguments already read.
std::string list_designs(const ProjectArgs& args);
std::string delete_design(const DesignArgs& args);
std::string export_design(const DesignExportRequest& request);
std::string save_to_project(const SaveToProjectRequest& request);
std::string generate(const DesignGenerateRequest& request);
std::string refine(const DesignRefineRequest& request);
std::string get_usage(const UsageArgs& args);
std::string get_tokens(const DesignTokensRequest& request);
std::string set_tokens(const DesignTokensSetRequest& request);
std::string list_templates();
std::string load_template(const LoadTemplateArgs& args);

}  // namespace corvanta::desktop::designer
