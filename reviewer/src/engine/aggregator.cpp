/*
 * Merges the findings of separately reviewed files into one list without duplicates, ordered and
 * cut to the comment limit. collate() keeps the first finding of each dedupe_key, sorts with
 * sort_findings and only then cuts, so the least severe findings drop out first. The severity
 * counts cover the kept findings, while total_findings counts the list before the cut.
 */
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "corvanta/crypto/crypto.h"
#include "corvanta/log/log.h"
#include "corvanta/reviewer/engine.h"

namespace corvanta::reviewer::engine::aggregator {

// Title and severity are not part of the key, so findings that differ only there count as
// duplicates. An absent rule_id and an empty one give the same key.
std::string dedupe_key(std::string_view repo, std::string_view sha, const Finding& f) {
  const std::string text = fmt::format("{}|{}|{}|{}|{}|{}|{}", repo, sha, f.file_path, f.line_start, f.line_end,
                                       f.rule_id.value_or(""), f.body_md);
  return crypto::to_hex(crypto::sha256(text));
}

void sort_findings(std::vector<Finding>& findings) {
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    if (a.severity != b.severity) return a.severity < b.severity;
    // std::string compares its chars as unsigned bytes (char_traits<char>::lt)
    const std::string_view ra = a.rule_id ? std::string_view(*a.rule_id) : std::string_view();
    const std::string_view rb = b.rule_id ? std::string_view(*b.rule_id) : std::string_view();
    if (int c = ra.compare(rb); c != 0) return c < 0;
    if (int c = std::string_view(a.file_path).compare(b.file_path); c != 0) return c < 0;
    return a.line_start < b.line_start;
  });
}

CollatedFindings collate(std::vector<std::vector<Finding>> per_file, std::string_view repo, std::string_view sha,
                         std::uint64_t max_comments) {
  CollatedFindings out;
  std::unordered_set<std::string> seen;
  for (auto& list : per_file)
    for (auto& f : list)
      if (seen.insert(dedupe_key(repo, sha, f)).second) out.findings.push_back(std::move(f));
  out.total_findings = out.findings.size();
  sort_findings(out.findings);
  // With 35 unique findings and a limit of 30, overflow_count is 5 and 30 remain. The test keeps
  // the unsigned subtraction from wrapping; a limit of 0 keeps nothing.
  if (out.findings.size() > max_comments) {
    out.overflow_count = out.total_findings - max_comments;
    out.findings.resize(static_cast<std::size_t>(max_comments));
  }
  for (const Finding& f : out.findings) {
    switch (f.severity) {
      case rules::Severity::Critical: ++out.critical; break;
      case rules::Severity::Warning: ++out.warnings; break;
      case rules::Severity::Nit: ++out.nits; break;
    }
  }
  log::logger("corvanta_reviewer::engine::aggregator")
      .debug("Review collation complete total={} capped={} overflow={}", out.total_findings, out.findings.size(),
             out.overflow_count);
  return out;
}

}  // namespace corvanta::reviewer::engine::aggregator
