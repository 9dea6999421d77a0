#pragma once
// A repository's reviewer.yaml: what it may hold, its defaults, and the test
// that leaves a changed file out of the review.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvanta::reviewer::rules {

// Most severe first; compares by rank.
enum class Severity : std::uint8_t { Critical, Warning, Nit };

// "critical", "warning", "nit".
std::string_view to_text(Severity s);
// The severity of exactly that text; nullopt for any other.
std::optional<Severity> severity_from_text(std::string_view text);
// "unknown variant `{text}`, expected one of `critical`, `warning`, `nit`".
std::string unknown_severity(std::string_view text);

struct ReviewerRules {
  std::vector<std::string> ignore_paths;
  std::vector<std::string> generated_detectors;  // checked to compile; the review does not match them
  std::unordered_map<std::string, Severity> severity_overrides;
  std::uint64_t max_comments = 30;
  bool require_codeowners_approval = false;

  // Whether the changed file (repository-relative, "/" separators) is left
  // out: a prefix of ignore_paths, a vendored folder at the top, or a lock file.
  bool is_ignored(std::string_view path) const;
};

namespace yaml {
// The rules of a reviewer.yaml text: exactly one document, a mapping of the
// five known keys (each at most once; others skipped). Throws ReviewError
// InvalidInput "reviewer.yaml parse error: {reason}" or
// "generated_detectors[{i}] invalid regex `{pattern}`: {reason}".
ReviewerRules load_rules(std::string_view text);
}  // namespace yaml

}  // namespace corvanta::reviewer::rules
