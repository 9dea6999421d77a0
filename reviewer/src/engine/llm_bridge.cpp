/*
 * Asks a language model to review one file's diff and turns the answer into findings. review_file
 * builds a system and a user message, sends them through an LlmBackend and passes the reply text
 * to read_findings, which accepts the whole JSON array or throws. provider_backend adapts the
 * agent harness's ModelProvider to the LlmBackend interface. estimate_cost_usd stands apart from
 * this path and prices token counts by model name.
 */
#include <fmt/format.h>

#include "corvanta/agent/harness/conversation.h"
#include "corvanta/agent/harness/model_provider.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/reviewer/engine.h"
#include "corvanta/reviewer/engine/finding_records.h"
#include "corvanta/reviewer/error.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"

namespace corvanta::reviewer::engine {
namespace {

spdlog::logger& lg() { return log::logger("corvanta_reviewer::engine::llm_bridge"); }

class ProviderBackend final : public LlmBackend {
 public:
  explicit ProviderBackend(std::shared_ptr<const agent::harness::ModelProvider> p) : provider_(std::move(p)) {}

  // System text becomes the conversation's system prompt, and a message of any other role goes in
  // as user text. A failed outcome is thrown as a ReviewError.
  boost::asio::awaitable<LlmReply> complete(std::vector<ChatMessage> messages) const override {
    agent::harness::Conversation conversation;
    for (ChatMessage& m : messages) {
      if (m.role == ChatMessage::Role::System)
        conversation.with_system_prompt(std::move(m.text));
      else
        conversation.push(agent::harness::user_text_message(std::move(m.text)));
    }
    // conversation, no_tools and never are locals of this coroutine, so they live in its frame
    // until the awaited call has ended. Nothing here cancels never, so a request under way is not
    // stopped through it.
    const std::vector<agent::harness::ToolSpec> no_tools;
    runtime::CancellationToken never;
    auto call = provider_->complete(conversation, no_tools, never);
    agent::harness::CompletionOutcome outcome = co_await std::move(call);
    if (!outcome.ok()) throw ReviewError::llm(outcome.error());
    LlmReply reply;
    reply.text = std::move(outcome.response().text);
    if (outcome.response().usage) {
      reply.tokens_in = outcome.response().usage->input_tokens;
      reply.tokens_out = outcome.response().usage->output_tokens;
    }
    co_return reply;
  }

  std::string model() const override { return provider_->model(); }

 private:
  std::shared_ptr<const agent::harness::ModelProvider> provider_;
};

rules::Severity severity_of(Severity s) {
  switch (s) {
    case Severity::Critical: return rules::Severity::Critical;
    case Severity::Warning: return rules::Severity::Warning;
    case Severity::Nit: return rules::Severity::Nit;
  }
  return rules::Severity::Nit;
}

// Names a parsed value for the type error in read_findings. That caller has already ruled out
// arrays, so what is left at the end is a number.
std::string_view kind_name(const json::Value& v) {
  if (v.is_object()) return "map";
  if (v.is_string()) return "string";
  if (v.is_bool()) return "boolean";
  if (v.is_null()) return "unit value";
  return "number";
}

// The JSON between an opening fence and its closing fences; the trimmed text
// itself when it does not open with a fence.
std::string_view cut_fences(std::string_view reply) {
  std::string_view t = text::trim_unicode_whitespace(reply);
  // The longer fence is tested first: "```json" also starts with "```", and the shorter cut would
  // leave "json" in front of the array.
  if (t.starts_with("```json"))
    t.remove_prefix(7);
  else if (t.starts_with("```"))
    t.remove_prefix(3);
  else
    return t;
  // the whole text was trimmed already, so this trims the leading side only
  t = text::trim_unicode_whitespace(t);
  while (t.ends_with("```")) t.remove_suffix(3);
  return t;
}

}  // namespace

std::shared_ptr<LlmBackend> provider_backend(std::shared_ptr<const agent::harness::ModelProvider> provider) {
  return std::make_shared<ProviderBackend>(std::move(provider));
}

namespace llm_bridge {

// read_findings relies on this schema: it requires an array at the top and exactly two entries in
// line_range. Change the text and the reader together.
const std::string_view SYSTEM_PROMPT =
    "You are Corvanta Reviewer, an expert code reviewer. Your job is to analyse a unified diff for a single file "
    "and produce a list of findings in JSON format. Focus on correctness, security vulnerabilities, performance "
    "anti-patterns, and violations of the project rules. Ignore style nitpicks unless they indicate a real defect. "
    "Return ONLY valid JSON \u2014 no prose, no markdown fences.\n"
    "\n"
    "Output schema (array of objects):\n"
    "[\n"
    "{\n"
    "\"file_path\": \"src/example.rs\",\n"
    "\"line_start\": 10,\n"
    "\"line_end\": 12,\n"
    "\"severity\": \"critical\" | \"warning\" | \"nit\",\n"
    "\"rule_id\": \"optional-rule-id\" | null,\n"
    "\"title\": \"Short title\",\n"
    "\"body_md\": \"Markdown explanation\",\n"
    "\"suggested_edit\": { \"replacement\": \"...\", \"line_range\": [10, 12] } | null\n"
    "}\n"
    "]\n"
    "Return an empty array `[]` if there are no findings.";

std::string build_file_prompt(const diff::FileDiff& file, std::string_view language, const rules::ReviewerRules& rules) {
  std::string out = fmt::format("## File: {}\nLanguage: {}", file.path, language);
  if (!rules.ignore_paths.empty()) {
    out += "\nConfigured ignore paths: ";
    for (std::size_t i = 0; i < rules.ignore_paths.size(); ++i) out += (i ? ", " : "") + rules.ignore_paths[i];
  }
  if (!rules.severity_overrides.empty()) {
    out += "\nSeverity overrides: ";
    bool first = true;
    // The map is unordered, so the order of the overrides in the prompt is not fixed.
    for (const auto& [key, severity] : rules.severity_overrides) {
      out += fmt::format("{}{} -> {}", first ? "" : ", ", key, rules::to_text(severity));
      first = false;
    }
  }
  out += "\n\n## Diff";
  for (const diff::Hunk& h : file.hunks) {
    // The header is rebuilt from the parsed numbers, so a count the diff left out is written in
    // full: "@@ -5 +5 @@" becomes "@@ -5,1 +5,1 @@". The section text is not sent.
    out += fmt::format("\n@@ -{},{} +{},{} @@", h.old_start, h.old_lines, h.new_start, h.new_lines);
    for (const diff::DiffLine& l : h.lines) {
      out += '\n';
      out += l.kind == diff::LineKind::Added ? '+' : l.kind == diff::LineKind::Removed ? '-' : ' ';
      out += l.content;
    }
  }
  return out;
}

std::vector<Finding> read_findings(std::string_view reply_text) {
  // body is a view into reply_text. Error positions are located in body, so after an opening fence
  // they do not count from the start of the reply.
  const std::string_view body = cut_fences(reply_text);
  auto invalid = [](const std::string& why) {
    lg().warn("LLM returned unparseable findings JSON error={}", why);
    return ReviewError::llm_response_invalid("JSON parse failed: " + why);
  };
  json::Result<json::Value> parsed = json::parse(body);
  if (!parsed) throw invalid(parsed.error().to_string());
  const json::Value& root = *parsed;
  if (!root.is_array()) throw invalid(fmt::format("invalid type: {}, expected a sequence", kind_name(root)));
  std::vector<Finding> out;
  out.reserve(root.as_array().size());
  for (const json::Value& element : root.as_array()) {
    RawFinding raw;
    json::fields::Failure failure;
    // One bad element rejects the whole reply, including the findings already read from it.
    if (!read_raw_finding(element, raw, failure))
      throw invalid(json::Error(failure.text, failure.offset).locate(body).to_string());
    Finding f;
    if (raw.suggested_edit) {
      if (raw.suggested_edit->line_range.size() != 2)
        throw invalid(json::Error(fmt::format("invalid length {}, expected a tuple of size 2",
                                              raw.suggested_edit->line_range.size()),
                                  element.begin())
                          .locate(body)
                          .to_string());
      f.suggested_edit = SuggestedEdit{std::move(raw.suggested_edit->replacement),
                                       {raw.suggested_edit->line_range[0], raw.suggested_edit->line_range[1]}};
    }
    // The id is made here, not taken from the model, so reading the same reply twice gives
    // different ids.
    f.id = crypto::new_uuid();
    f.file_path = std::move(raw.file_path);
    f.line_start = raw.line_start;
    f.line_end = raw.line_end;
    f.severity = severity_of(raw.severity);
    f.rule_id = std::move(raw.rule_id);
    f.title = std::move(raw.title);
    f.body_md = std::move(raw.body_md);
    out.push_back(std::move(f));
  }
  return out;
}

// llm, file and rules are held by reference across the await, so the caller must keep them alive
// until the coroutine ends. The strings are passed by value and belong to it.
boost::asio::awaitable<FileReview> review_file(const LlmBackend& llm, const diff::FileDiff& file, std::string language,
                                               const rules::ReviewerRules& rules, std::string org_id,
                                               std::string review_id) {
  lg().info("review_file file={} org_id={} review_id={}", file.path, org_id, review_id);
  FileReview out;
  // A binary file or a rename without edits has no hunks; it gives an empty review and costs no
  // request.
  if (file.hunks.empty()) {
    lg().debug("Skipping file with no hunks");
    co_return out;
  }
  std::vector<ChatMessage> messages(2);
  messages[0].role = ChatMessage::Role::System;
  messages[0].text = SYSTEM_PROMPT;
  messages[1].role = ChatMessage::Role::User;
  messages[1].text = build_file_prompt(file, language, rules);
  lg().debug("Sending file to LLM for review org_id={} review_id={}", org_id, review_id);
  auto call = llm.complete(std::move(messages));
  LlmReply reply = co_await std::move(call);
  // A reply that does not parse throws here, so the caller gets neither findings nor token counts
  // for this file.
  out.findings = read_findings(reply.text);
  out.tokens_in = reply.tokens_in;
  out.tokens_out = reply.tokens_out;
  lg().debug("Findings parsed from LLM response count={} tokens_in={} tokens_out={}", out.findings.size(),
             out.tokens_in, out.tokens_out);
  co_return out;
}

double estimate_cost_usd(std::uint64_t tokens_in, std::uint64_t tokens_out, std::string_view model) {
  const std::string id = text::to_lower(model);
  auto has = [&](std::string_view s) { return id.find(s) != std::string::npos; };
  // US dollars per million tokens; these starting rates stay when no name below matches.
  double in = 3.0, out = 15.0;
  const bool anthropic = has("claude") || has("anthropic");
  // The narrower name has to come first in each family: "gpt-4o-mini" also contains "gpt-4o" and
  // would otherwise get the higher rates.
  if (anthropic && has("haiku")) {
    in = 0.25;
    out = 1.25;
  } else if (anthropic) {
    in = 3.0;
    out = 15.0;
  } else if (has("gpt-4o-mini") || has("gpt4o-mini")) {
    in = 0.15;
    out = 0.60;
  } else if (has("gpt-4o") || has("gpt4o")) {
    in = 2.50;
    out = 10.00;
  }
  // At rates 3.0 and 15.0, 200,000 tokens in and 10,000 out give 0.60 + 0.15 = 0.75 dollars.
  // Dividing as double keeps counts below a million from becoming 0.
  return in * (static_cast<double>(tokens_in) / 1'000'000.0) + out * (static_cast<double>(tokens_out) / 1'000'000.0);
}

}  // namespace llm_bridge
}  // namespace corvanta::reviewer::engine
