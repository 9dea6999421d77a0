#pragma once
// The per-file LLM review (prompt, answer reading, price table) and the
// aggregation of a review's findings (key, order, cap, counts).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvanta/reviewer/diff.h"
#include "corvanta/reviewer/rules.h"

namespace corvanta::agent::harness {
class ModelProvider;
}

namespace corvanta::reviewer::engine {

struct SuggestedEdit {
  std::string replacement;
  std::array<std::uint32_t, 2> line_range{};
  friend bool operator==(const SuggestedEdit&, const SuggestedEdit&) = default;
};

struct Finding {
  std::string id;  // a new version-4 UUID per finding
  std::string file_path;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  rules::Severity severity = rules::Severity::Nit;
  std::optional<std::string> rule_id;
  std::string title;
  std::string body_md;
  std::optional<SuggestedEdit> suggested_edit;
};

struct ChatMessage {
  enum class Role : std::uint8_t { System, User } role = Role::User;
  std::string text;
};

struct LlmReply {
  std::string text;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
};

// The one LLM operation a per-file review needs. Throws ReviewError (Llm
// with the provider's message) on failure.
class LlmBackend {
 public:
  virtual ~LlmBackend() = default;
  virtual boost::asio::awaitable<LlmReply> complete(std::vector<ChatMessage> messages) const = 0;
  // The model the backend asks, for the price table.
  virtual std::string model() const = 0;
};

// A backend over one of the harness's model providers: the system message
// becomes the conversation's system prompt, the user message its one turn;
// the answer's text and token counts are read back.
std::shared_ptr<LlmBackend> provider_backend(std::shared_ptr<const agent::harness::ModelProvider> provider);

namespace llm_bridge {

// The fixed system prompt of every per-file review.
extern const std::string_view SYSTEM_PROMPT;

// The user prompt for one file: path, language, the rules' ignore paths and
// overrides, then the hunks with their headers.
std::string build_file_prompt(const diff::FileDiff& file, std::string_view language, const rules::ReviewerRules& rules);

// The findings of a reply text: fences cut, then one JSON array of findings
// (objects or arrays of their values), each with a new id. Throws
// ReviewError LlmResponseInvalid "JSON parse failed: {reason}".
std::vector<Finding> read_findings(std::string_view reply_text);

struct FileReview {
  std::vector<Finding> findings;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
};

// One file's review: no call for a file without hunks; else one completion
// and its findings in answer order. Throws the backend's ReviewError or
// LlmResponseInvalid.
boost::asio::awaitable<FileReview> review_file(const LlmBackend& llm, const diff::FileDiff& file, std::string language,
                                               const rules::ReviewerRules& rules, std::string org_id,
                                               std::string review_id);

// US dollars for the tokens at the model's prices (per million tokens).
double estimate_cost_usd(std::uint64_t tokens_in, std::uint64_t tokens_out, std::string_view model);

}  // namespace llm_bridge

namespace aggregator {

struct CollatedFindings {
  std::vector<Finding> findings;
  std::uint64_t total_findings = 0;
  std::uint64_t critical = 0;
  std::uint64_t warnings = 0;
  std::uint64_t nits = 0;
  std::uint64_t overflow_count = 0;
};

// SHA-256 (64 lower-case hex digits) of
// "{repo}|{sha}|{file_path}|{line_start}|{line_end}|{rule_id}|{body_md}".
std::string dedupe_key(std::string_view repo, std::string_view sha, const Finding& f);

// Stable: severity rank, rule id (none as ""), path, first line.
void sort_findings(std::vector<Finding>& findings);

// One list without duplicates (the first of a key stays), sorted, cut to
// max_comments, counted.
CollatedFindings collate(std::vector<std::vector<Finding>> per_file, std::string_view repo, std::string_view sha,
                         std::uint64_t max_comments);

}  // namespace aggregator
}  // namespace corvanta::reviewer::engine
