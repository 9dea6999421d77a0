#pragma once
// The project advisor: facts about a project on disk, one question to a
// model built from them, and the model's suggestions stored under
// advisor_cache:{project path}.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvanta::daemon::costs {

struct ProjectFacts {
  std::string project_path;
  std::uint64_t source_file_count = 0;
  std::map<std::string, std::uint64_t> extension_counts;  // lower-cased extension -> files
  std::uint64_t test_file_count = 0;
  std::vector<std::string> large_files;  // "<relative path> (<n> lines)", at most 5
  std::uint64_t marker_count = 0;        // TODO, FIXME and HACK
  std::optional<std::string> npm_package_name;
  std::uint64_t npm_dependency_count = 0;
  std::optional<std::string> cargo_package_name;
  std::string commit_log;
};

// Files above this size are counted but not read.
inline constexpr std::uintmax_t kMaxFactsFileBytes = 10u << 20;
// At most this many large files are listed.
inline constexpr std::size_t kMaxLargeFiles = 5;

// Never fails: what cannot be read stays empty. Blocks (a file walk, git).
ProjectFacts collect_project_facts(const std::string& project_path);

// The provider and model an analysis asks.
struct AdvisorProvider {
  std::string provider_type;  // "anthropic", "openai", "gemini" or "minimax"
  std::string api_key;
  std::string model;
};

// The question put to the model.
std::string build_advisor_prompt(const ProjectFacts& facts);

// One completion request (90 s at most); the reply text or an error text.
// The base addresses come from ANTHROPIC_BASE_URL, OPENAI_BASE_URL and
// GEMINI_BASE_URL when they are set.
struct AdvisorReply {
  std::optional<std::string> text;
  std::string error;
};
AdvisorReply call_advisor_provider(const AdvisorProvider& provider, const std::string& prompt);

// The reply without white space and code fences around it.
std::string clean_advisor_reply(std::string_view reply);

}  // namespace corvanta::daemon::costs
