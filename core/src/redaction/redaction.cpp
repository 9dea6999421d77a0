#include "corvanta/redaction/redaction.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <memory>

namespace corvanta::redaction {
namespace {

// RE2's \s and \d are ASCII only; crash texts are any language, so white
// space and digits are spelled as the Unicode classes.
#define CORVANTA_USPACE R"([\t\n\x0B\f\r\x{85}\p{Z}])"
#define CORVANTA_UDIGIT R"(\p{Nd})"

struct Rule {
  const char* pattern;
  const char* replacement;
};

// Replacement order decides overlaps: the token rules run before the bearer
// rule ("Bearer ghp_..." keeps its word and masks the token), the path rule
// last (no placeholder holds a "/", so it never cuts into one).
constexpr std::array<Rule, 6> kLiteralRules{{
    {R"(github_pat_[A-Za-z0-9_]{82,})", "<redacted:github-pat>"},
    {R"(ghp_[A-Za-z0-9]{36})", "<redacted:ghp-token>"},
    {R"(ghs_[A-Za-z0-9]{36,})", "<redacted:ghs-token>"},
    {R"(sk-[A-Za-z0-9_\-]{20,})", "<redacted:sk-key>"},
    {R"((?i)Bearer)" CORVANTA_USPACE R"(+[A-Za-z0-9\-._~+/]+=*)", "<redacted:bearer-token>"},
    {R"(/[a-zA-Z0-9_\-]+/[a-zA-Z0-9_\-.]+(?:/pull/)" CORVANTA_UDIGIT R"(+)?)", "<redacted:repo-path>"},
}};

// Group 1: the hunk header line with its line feed; group 2: the body lines
// that follow it (" ", "+" or "-" first), up to the first other line.
constexpr const char* kDiffHunk = R"((?m)(^@@[^\n]*@@[^\n]*\n)((?:[+\- ][^\n]*\n?)*))";
constexpr std::string_view kHunkBodyPlaceholder = "<redacted:diff-hunk-body>\n";

struct Patterns {
  Patterns() : diff_hunk(kDiffHunk), any(RE2::Options(), RE2::UNANCHORED) {
    for (std::size_t i = 0; i < kLiteralRules.size(); ++i) literal[i] = std::make_unique<RE2>(kLiteralRules[i].pattern);
    for (const auto& rule : kLiteralRules) any.Add(rule.pattern, nullptr);
    any.Add(kDiffHunk, nullptr);
    any.Compile();
  }

  std::array<std::unique_ptr<RE2>, kLiteralRules.size()> literal;
  RE2 diff_hunk;
  RE2::Set any;
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

std::string mask_hunk_bodies(const RE2& re, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  std::array<re2::StringPiece, 3> groups;
  while (pos <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                                        groups.data(), static_cast<int>(groups.size()))) {
    std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    std::size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    out.append(groups[1].data(), groups[1].size());
    if (!groups[2].empty()) out.append(kHunkBodyPlaceholder);
    // a match always holds its header's line feed, so the scan moves on
    pos = end;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string redact(std::string_view text) {
  const Patterns& p = patterns();
  if (!p.any.Match(re2::StringPiece(text.data(), text.size()), nullptr)) return std::string(text);
  std::string out = mask_hunk_bodies(p.diff_hunk, text);
  for (std::size_t i = 0; i < kLiteralRules.size(); ++i)
    RE2::GlobalReplace(&out, *p.literal[i], kLiteralRules[i].replacement);
  return out;
}

}  // namespace corvanta::redaction
