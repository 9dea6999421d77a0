#pragma once
// The session review: a fixed checklist of security and performance
// reminders made per chat session, kept in memory (DaemonState::
// review_sessions), with its findings, summary, dismissals and fix marks.
// It reads no code: the session id only labels the review. These types are
// the daemon's own and have nothing to do with the desktop reviewer's.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::github {

enum class ReviewerKind { SecurityReviewer, PerformanceReviewer, CorrectnessReviewer, StyleReviewer };
enum class FindingSeverity { ActionRequired, Recommended, Minor };
enum class FindingCategory { Security, Performance, Correctness, Style };
enum class ReviewStatus { Pending, Running, Passed, Blocked };

std::string_view name_of(ReviewerKind k);
std::string_view name_of(FindingSeverity s);
std::string_view name_of(FindingCategory c);

struct ReviewFinding {
  std::string id;
  ReviewerKind reviewer = ReviewerKind::SecurityReviewer;
  FindingSeverity severity = FindingSeverity::Recommended;
  FindingCategory category = FindingCategory::Security;
  std::string file;
  std::uint32_t line = 0;
  std::string message;
  std::optional<std::string> suggestion;
  float confidence = 0;
  bool dismissed = false;
  bool fix_applied = false;
};

struct ReviewSession {
  std::string review_id;
  std::string session_id;
  std::vector<ReviewFinding> findings;
  std::vector<ReviewerKind> reviewers_run;
  ReviewStatus status = ReviewStatus::Pending;
  std::uint64_t started_at = 0;  // seconds since the Unix epoch
  std::optional<std::uint64_t> completed_at;
  std::uint64_t order = 0;  // insertion order, for dropping the oldest
};

// The reviews by id behind one lock; every operation on them is made in one
// hold of it.
struct ReviewSessions {
  std::mutex mutex;
  std::map<std::string, ReviewSession> reviews;
  std::uint64_t next_order = 0;
};

// The most reviews kept (setting review_sessions_limit, 1,000 when unset).
inline constexpr const char* kReviewLimitKey = "review_sessions_limit";
inline constexpr std::size_t kDefaultReviewLimit = 1000;
// Adds the review (the caller holds the lock); at the limit the oldest
// finished review goes first, or the oldest one when none has finished.
void insert_review(ReviewSessions& store, ReviewSession review, std::size_t limit);

// The JSON texts the messages carry: one finding (members in their order,
// confidence in its shortest 32-bit form, null when not finite), a list
// of them, and a summary. Nothing is written with white space.
std::string finding_to_json(const ReviewFinding& finding);
std::string findings_to_json(const std::vector<const ReviewFinding*>& findings);
// The summary of a review, or none when there is no such review (the
// caller holds the lock).
std::optional<std::string> summarize_review(const ReviewSessions& store, const std::string& review_id);

// The ten findings of the two built-in reviewers, with fresh ids.
std::vector<ReviewFinding> checklist(ReviewerKind reviewer);

protocol::WsResponse handle_start_review(DaemonState& state, const std::string& session_id);
protocol::WsResponse handle_get_review_findings(DaemonState& state, const std::string& review_id,
                                                const std::optional<std::string>& severity,
                                                const std::optional<std::string>& category);
protocol::WsResponse handle_get_review_summary(DaemonState& state, const std::string& review_id);
protocol::WsResponse handle_dismiss_review_finding(DaemonState& state, const std::string& review_id,
                                                   const std::string& finding_id);
protocol::WsResponse handle_apply_review_fix(DaemonState& state, const std::string& review_id,
                                             const std::string& finding_id);

// The review's run: 13 events, from ReviewStarted to ReviewComplete.
void run_session_review(DaemonState& state, const std::string& review_id, const std::string& session_id);

}  // namespace corvanta::daemon::handlers::github
