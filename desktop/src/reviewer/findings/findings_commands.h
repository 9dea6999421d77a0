#pragma once
// The reviewer's commands on an organisation's custom rules and on stored
// findings: rules CRUD, feedback on a finding, applying suggested fixes on a
// new git branch and asking the LLM about one finding.
//
// Each command opens the state database for its one call (the reviewer
// store's file, files::global_dir()/state.db), runs its statements under
// the handle's lock, and answers compact JSON or throws FindingsCommandError,
// whose what() is the text the front end receives. They block (SQLite, git,
// the LLM request): the dispatcher runs them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "reviewer/findings/findings_args.h"

namespace corvanta::database {
class StateDatabase;
}

namespace corvanta::desktop::reviewer::findings {

class FindingsCommandError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { EmptyParameter, NotFound, Validation, Database, Llm, Git, Internal };
  static FindingsCommandError empty_parameter(std::string_view t) {
    return {Kind::EmptyParameter, "empty parameter: ", t};
  }
  static FindingsCommandError not_found(std::string_view t) { return {Kind::NotFound, "not found: ", t}; }
  static FindingsCommandError validation(std::string_view t) { return {Kind::Validation, "validation error: ", t}; }
  static FindingsCommandError database(std::string_view t) { return {Kind::Database, "database error: ", t}; }
  static FindingsCommandError llm(std::string_view t) { return {Kind::Llm, "LLM error: ", t}; }
  static FindingsCommandError git(std::string_view t) { return {Kind::Git, "git error: ", t}; }
  static FindingsCommandError internal(std::string_view t) { return {Kind::Internal, "internal error: ", t}; }
  Kind kind() const { return kind_; }

 private:
  FindingsCommandError(Kind kind, std::string_view prefix, std::string_view t)
      : std::runtime_error(std::string(prefix) + std::string(t)), kind_(kind) {}
  Kind kind_;
};

// Settings (environment variables, whole seconds above zero):
// CORVANTA_REVIEWER_GIT_TIMEOUT_SECS bounds every git run of apply_fixes
// (60 s by default), CORVANTA_REVIEWER_CHAT_TIMEOUT_SECS the LLM request of
// chat_ask (120 s). ANTHROPIC_BASE_URL is the Anthropic API's origin.
inline constexpr const char* kGitTimeoutVariable = "CORVANTA_REVIEWER_GIT_TIMEOUT_SECS";
inline constexpr const char* kChatTimeoutVariable = "CORVANTA_REVIEWER_CHAT_TIMEOUT_SECS";
std::chrono::seconds git_time_limit();
std::chrono::seconds chat_time_limit();

// The state database brought to the current schema. Internal "could not
// locate home directory" without a home folder, Database with the failure's
// text when it cannot be opened or migrated.
std::shared_ptr<database::StateDatabase> open_state_db();

// Custom rules: kept per organisation, the YAML body stored verbatim (at
// most 16384 bytes). Update and delete name a rule by id alone.
std::string create_custom_rule(const CreateCustomRuleArgs& args);  // the CustomRule
std::string update_custom_rule(const UpdateCustomRuleArgs& args);  // null
std::string list_custom_rules(const RulesOrgArgs& args);           // [CustomRule], by name
std::string delete_custom_rule(const RuleIdArgs& args);            // null

// Appends one "accept" or "dismiss" row for the finding; the finding itself
// is left as it is. null.
std::string record_feedback(const RecordFeedbackArgs& args);

// Applies the stored suggested edits of the findings on a new branch
// "corvanta/fixes/<UTC %Y%m%d%H%M%S>" of their review's checkout and
// commits the patched files alone: {"branch","applied","failed","prUrl"}.
std::string apply_fixes(const ApplyFixesArgs& args);

// The unified diff that replaces lines first..last (1-based, inclusive) of
// `old_text`, the content of `path`, with `replacement`, carrying the old
// lines and up to three lines of context on each side, so that git refuses
// it for a file whose lines differ. Nullopt when the range is not within the
// file.
std::optional<std::string> suggested_edit_patch(std::string_view path, std::string_view old_text, std::uint32_t first,
                                                std::uint32_t last, std::string_view replacement);

// One question about one finding, answered by the LLM: {"answer": text}.
std::string chat_ask(const ChatAskArgs& args);

}  // namespace corvanta::desktop::reviewer::findings
