// StartReview and the requests on a review's findings and summary; the
// review task that runs the two built-in checklists and announces each
// finding, each finished reviewer and the end.

#include "handlers/github/review.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

#include "corvanta/crypto/crypto.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/fields.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/github.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/unicode_case.h"
#include "events/event_bus.h"
#include "handlers/git/step.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::github {
using protocol::EventKind;
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

// Keeps reviews in the in-memory store and answers the requests on them. Starting one inserts a
// pending session and hands a task to the blocking pool; the task appends two fixed checklists of
// findings, then sets the final status and summary. Requests and task share the store under its
// one mutex, so insert_review and summarize_review take no lock themselves and expect it to be
// held. A review can be dropped while its task still runs, so the task looks it up again by id at
// each step and goes on publishing when it is gone.
spdlog::logger& lg() { return corvanta::log::logger("corvanta_daemon::handlers::review"); }

// A clock set before 1970 gives 0; without the check the cast to unsigned would turn the negative
// count into a huge time.
std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0
                           : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// One checklist entry; the views point at string literals, so they stay valid for the life of the
// program.
struct Rule {
  std::string_view name;
  std::string_view description;
};
// The order here is the order in which the findings are stored and announced. Adding a row adds a
// finding, and so an event, to each new review.
constexpr Rule kSecurityRules[] = {
    {"SQL injection", "raw string concatenation in SQL queries"},
    {"XSS", "innerHTML, dangerouslySetInnerHTML without sanitization"},
    {"Hardcoded secrets", "API keys, passwords, tokens in source"},
    {"Insecure deps", "known vulnerable packages"},
    {"Command injection", "unsanitized input in shell commands"},
};
constexpr Rule kPerformanceRules[] = {
    {"N+1 queries", "database calls inside loops"},
    {"O(n^2)", "nested loops over same collection"},
    {"Unnecessary allocations", "clone() in hot paths, String concatenation in loops"},
    {"Missing indexes", "large table scans"},
    {"Blocking IO", "sync IO in async context"},
};

// None means "do not filter", for a missing word and for an unknown one alike: "MINOR" selects
// Minor, while "urgent" lets findings of each severity through.
std::optional<FindingSeverity> severity_filter(const std::optional<std::string>& word) {
  if (!word) return std::nullopt;
  const std::string w = text::to_lower(*word);
  if (w == "actionrequired" || w == "action_required") return FindingSeverity::ActionRequired;
  if (w == "recommended") return FindingSeverity::Recommended;
  if (w == "minor") return FindingSeverity::Minor;
  return std::nullopt;
}

// Works as severity_filter does: letter case is ignored and an unknown word filters nothing.
std::optional<FindingCategory> category_filter(const std::optional<std::string>& word) {
  if (!word) return std::nullopt;
  const std::string w = text::to_lower(*word);
  if (w == "security") return FindingCategory::Security;
  if (w == "performance") return FindingCategory::Performance;
  if (w == "correctness") return FindingCategory::Correctness;
  if (w == "style") return FindingCategory::Style;
  return std::nullopt;
}

void publish(DaemonState& state, protocol::WsEvent event) {
  // no subscriber is no failure: the review goes on
  if (state.event_bus) state.event_bus->publish(std::move(event));
}

// Falls back to the default when there is no database, the setting is unset, the read throws, or
// the text is not a count above zero. The result is therefore at least 1, and a bad setting does
// not stop a review from starting.
std::size_t review_limit(DaemonState& state) {
  if (!state.state_db) return kDefaultReviewLimit;
  try {
    if (auto v = state.state_db->get_setting(kReviewLimitKey))
      if (auto n = git::parse_count(git::trim_ascii(*v)); n && *n > 0) return *n;
  } catch (const std::exception& e) {
    lg().warn("Failed to read setting {}: {}", kReviewLimitKey, e.what());
  }
  return kDefaultReviewLimit;
}

WsResponse review_not_found(const std::string& review_id) {
  return protocol::error_response(404, fmt::format("Review session {} not found", review_id), true);
}

// Sets a flag on one finding: the answer of DismissReviewFinding and
// ApplyReviewFix.
template <class Mark>
WsResponse mark_finding(DaemonState& state, const std::string& review_id, const std::string& finding_id, Mark mark,
                        std::string ok) {
  // The caller has checked that review_sessions is set. The lock is held through mark, so mark
  // must not take it again; marking a finding twice gives the same ok answer.
  std::lock_guard lock(state.review_sessions->mutex);
  auto it = state.review_sessions->reviews.find(review_id);
  if (it == state.review_sessions->reviews.end()) return review_not_found(review_id);
  for (ReviewFinding& f : it->second.findings) {
    if (f.id == finding_id) {
      mark(f);
      return protocol::ok_response(std::move(ok));
    }
  }
  return protocol::error_response(404, fmt::format("Finding {} not found", finding_id), true);
}

// One reviewer's turn: its findings added and announced under the lock, so
// that a client asking on the event finds them all in place.
void run_reviewer(DaemonState& state, const std::string& review_id, ReviewerKind reviewer) {
  // Built before the lock is taken, so that making ids and formatting messages does not hold up
  // other requests.
  std::vector<ReviewFinding> findings = checklist(reviewer);
  {
    std::lock_guard lock(state.review_sessions->mutex);
    // The end iterator here means the review was dropped to make room. Its findings are then
    // announced but stored nowhere. The iterator stays good for the whole block, since erasing
    // needs the same lock.
    auto it = state.review_sessions->reviews.find(review_id);
    for (ReviewFinding& f : findings) {
      if (it != state.review_sessions->reviews.end()) {
        it->second.findings.push_back(f);
        // The first stored finding moves the review from Pending to Running; later ones leave the
        // status alone.
        if (it->second.status == ReviewStatus::Pending) it->second.status = ReviewStatus::Running;
      }
      publish(state, protocol::WsEvent{{EventKind::ReviewFindingAdded,
                                        protocol::ReviewFindingAddedData{review_id, finding_to_json(f)}}});
    }
    if (it != state.review_sessions->reviews.end()) {
      auto& run = it->second.reviewers_run;
      // Each reviewer is listed once, even if it were to run again for the same review.
      if (std::find(run.begin(), run.end(), reviewer) == run.end()) run.push_back(reviewer);
    }
  }
  // Sent after the lock is released and after the reviewer has been recorded, so a client that
  // asks for the summary on this event finds the reviewer in reviewers_run.
  publish(state, protocol::WsEvent{{EventKind::ReviewerCompleted,
                                    protocol::ReviewerCompletedData{review_id, std::string(name_of(reviewer))}}});
}

}  // namespace

// The enum value is the index, so the names must stand in the order of the enumerators, and a new
// enumerator needs its name here or the read goes past the table. The same holds for the two
// overloads below.
std::string_view name_of(ReviewerKind k) {
  constexpr std::string_view names[] = {"SecurityReviewer", "PerformanceReviewer", "CorrectnessReviewer",
                                        "StyleReviewer"};
  return names[static_cast<int>(k)];
}
std::string_view name_of(FindingSeverity s) {
  constexpr std::string_view names[] = {"ActionRequired", "Recommended", "Minor"};
  return names[static_cast<int>(s)];
}
std::string_view name_of(FindingCategory c) {
  constexpr std::string_view names[] = {"Security", "Performance", "Correctness", "Style"};
  return names[static_cast<int>(c)];
}

void insert_review(ReviewSessions& store, ReviewSession review, std::size_t limit) {
  // Loops because the limit may have been lowered since the last insert: with 5 reviews kept and a
  // limit of 3, three are erased and the new one makes 3 again. The check for an empty store ends
  // the loop even for a limit of 0.
  while (!store.reviews.empty() && store.reviews.size() >= limit) {
    auto victim = store.reviews.end();
    bool victim_finished = false;
    for (auto it = store.reviews.begin(); it != store.reviews.end(); ++it) {
      const bool finished = it->second.completed_at.has_value();
      // A finished review beats an unfinished one, and among equals the lower order wins. With
      // order 0 still running and orders 1 and 2 finished, 1 is erased. The map is sorted by id,
      // not by age, so the whole store has to be scanned.
      if (victim == store.reviews.end() || (finished && !victim_finished) ||
          (finished == victim_finished && it->second.order < victim->second.order)) {
        victim = it;
        victim_finished = finished;
      }
    }
    store.reviews.erase(victim);
  }
  // Taken from the store under the lock, so orders are unique and rise with each insert, even for
  // reviews started within the same second.
  review.order = store.next_order++;
  // The key is copied out first, since the review that holds it is moved in the same call.
  std::string id = review.review_id;
  store.reviews.emplace(std::move(id), std::move(review));
}

// Built by hand to keep the member order fixed. Strings go through write_string, because messages
// and file names may hold characters that JSON must escape.
std::string finding_to_json(const ReviewFinding& f) {
  std::string o = "{\"id\":";
  json::fields::write_string(o, f.id);
  o += ",\"reviewer\":";
  json::fields::write_string(o, name_of(f.reviewer));
  o += ",\"severity\":";
  json::fields::write_string(o, name_of(f.severity));
  o += ",\"category\":";
  json::fields::write_string(o, name_of(f.category));
  o += ",\"file\":";
  json::fields::write_string(o, f.file);
  o += ",\"line\":";
  json::fields::write_u32(o, f.line);
  o += ",\"message\":";
  json::fields::write_string(o, f.message);
  o += ",\"suggestion\":";
  if (f.suggestion) {
    json::fields::write_string(o, *f.suggestion);
  } else {
    o += "null";
  }
  o += ",\"confidence\":";
  // JSON has no form for NaN or infinity, so such a value is written as null to keep the text
  // parseable.
  if (std::isfinite(f.confidence)) {
    json::fields::write_f32(o, f.confidence);
  } else {
    o += "null";
  }
  o += ",\"dismissed\":";
  json::fields::write_bool(o, f.dismissed);
  o += ",\"fix_applied\":";
  json::fields::write_bool(o, f.fix_applied);
  o += '}';
  return o;
}

std::string findings_to_json(const std::vector<const ReviewFinding*>& findings) {
  std::string o = "[";
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (i > 0) o += ',';
    o += finding_to_json(*findings[i]);
  }
  o += ']';
  return o;
}

// Dismissed findings are left out of the counts, while fixed ones still count but no longer block.
// A completed, untouched review gives total_findings 10, by_severity {"Recommended":10} and
// by_category {"Performance":5,"Security":5}; dismissing one security finding makes that 9, 9 and
// 5 with 4.
std::optional<std::string> summarize_review(const ReviewSessions& store, const std::string& review_id) {
  auto it = store.reviews.find(review_id);
  if (it == store.reviews.end()) return std::nullopt;
  // Keyed by the names, so the members come out in alphabetical order and a severity or category
  // without findings is absent rather than 0. The views point at the literals in name_of and
  // outlive the maps.
  std::map<std::string_view, std::uint32_t> by_severity;
  std::map<std::string_view, std::uint32_t> by_category;
  std::uint32_t total = 0;
  bool blocking = false;
  for (const ReviewFinding& f : it->second.findings) {
    if (f.dismissed) continue;
    ++total;
    ++by_severity[name_of(f.severity)];
    ++by_category[name_of(f.category)];
    if (f.severity == FindingSeverity::ActionRequired && !f.fix_applied) blocking = true;
  }
  auto counts = [](std::string& o, const std::map<std::string_view, std::uint32_t>& m) {
    o += '{';
    bool first = true;
    for (const auto& [name, n] : m) {
      if (!first) o += ',';
      first = false;
      json::fields::write_string(o, name);
      o += ':';
      json::fields::write_u32(o, n);
    }
    o += '}';
  };
  std::string o = "{\"total_findings\":";
  json::fields::write_u32(o, total);
  o += ",\"by_severity\":";
  counts(o, by_severity);
  o += ",\"by_category\":";
  counts(o, by_category);
  o += ",\"has_blocking\":";
  json::fields::write_bool(o, blocking);
  o += ",\"reviewers_run\":[";
  for (std::size_t i = 0; i < it->second.reviewers_run.size(); ++i) {
    if (i > 0) o += ',';
    json::fields::write_string(o, name_of(it->second.reviewers_run[i]));
  }
  o += "]}";
  return o;
}

std::vector<ReviewFinding> checklist(ReviewerKind reviewer) {
  // Only the security reviewer has its own branch; any other kind gets the performance rules and
  // category.
  const bool security = reviewer == ReviewerKind::SecurityReviewer;
  std::vector<ReviewFinding> out;
  for (const Rule& rule : security ? std::span<const Rule>(kSecurityRules) : std::span<const Rule>(kPerformanceRules)) {
    ReviewFinding f;
    f.id = crypto::new_uuid();
    f.reviewer = reviewer;
    f.severity = FindingSeverity::Recommended;
    f.category = security ? FindingCategory::Security : FindingCategory::Performance;
    f.file = "unknown";
    f.line = 0;
    f.message = fmt::format("{}: {}", rule.name, rule.description);
    f.confidence = 0.5f;
    out.push_back(std::move(f));
  }
  return out;
}

// Runs on a pool thread and publishes in a fixed order: the start, five findings and a completion
// for each of the two reviewers, then the end, which makes 1 + 6 + 6 + 1 = 14 events.
void run_session_review(DaemonState& state, const std::string& review_id, const std::string& session_id) {
  publish(state, protocol::WsEvent{{EventKind::ReviewStarted, protocol::ReviewStartedData{review_id, session_id}}});
  run_reviewer(state, review_id, ReviewerKind::SecurityReviewer);
  run_reviewer(state, review_id, ReviewerKind::PerformanceReviewer);
  // Stays empty when the review was dropped before the end; ReviewComplete is still sent, so a
  // waiting client learns that the run is over.
  std::string summary;
  {
    std::lock_guard lock(state.review_sessions->mutex);
    auto it = state.review_sessions->reviews.find(review_id);
    if (it != state.review_sessions->reviews.end()) {
      ReviewSession& r = it->second;
      // From here on insert_review sees the review as finished and prefers it when it has to make
      // room.
      r.completed_at = now_secs();
      const bool blocked = std::any_of(r.findings.begin(), r.findings.end(), [](const ReviewFinding& f) {
        return f.severity == FindingSeverity::ActionRequired && !f.dismissed && !f.fix_applied;
      });
      r.status = blocked ? ReviewStatus::Blocked : ReviewStatus::Passed;
      // Made in the same hold as the status, so no dismissal or fix mark can slip in between and
      // make the two disagree.
      summary = summarize_review(*state.review_sessions, review_id).value_or("");
    }
  }
  publish(state, protocol::WsEvent{{EventKind::ReviewComplete, protocol::ReviewCompleteData{review_id, summary}}});
}

WsResponse handle_start_review(DaemonState& state, const std::string& session_id) {
  if (!state.review_sessions) return protocol::not_available_response(protocol::RequestKind::StartReview);
  ReviewSession review;
  review.review_id = crypto::new_uuid();
  review.session_id = session_id;
  review.started_at = now_secs();
  // Copied before the review is moved into the store; the log line, the task and the answer need
  // it afterwards.
  const std::string review_id = review.review_id;
  // Read before the lock is taken, so that the database access does not block other review
  // requests.
  const std::size_t limit = review_limit(state);
  {
    std::lock_guard lock(state.review_sessions->mutex);
    // Must come before the task is submitted: a task that started first would find no review to
    // add its findings to.
    insert_review(*state.review_sessions, std::move(review), limit);
  }
  lg().info("Start review for session {} -> review {}", session_id, review_id);
  // detached: the answer does not wait for a single finding; the task keeps
  // the state alive while it runs
  runtime::blocking_pool().submit(
      [keep = state.shared_from_this(), review_id, session_id] { run_session_review(*keep, review_id, session_id); });
  return WsResponse{{ResponseKind::ReviewStartedResponse, protocol::ReviewIdData{review_id}}};
}

// Unlike the summary, an unknown review or a missing store is answered with an empty list, not
// with 404. Dismissed findings are listed too, with their flag set.
WsResponse handle_get_review_findings(DaemonState& state, const std::string& review_id,
                                      const std::optional<std::string>& severity,
                                      const std::optional<std::string>& category) {
  const auto s = severity_filter(severity);
  const auto c = category_filter(category);
  std::string text = "[]";
  if (state.review_sessions) {
    std::lock_guard lock(state.review_sessions->mutex);
    auto it = state.review_sessions->reviews.find(review_id);
    if (it != state.review_sessions->reviews.end()) {
      // Pointers into the stored vector, good only while the lock is held, since the running task
      // may append and move the elements. The text is therefore made before the lock is released.
      std::vector<const ReviewFinding*> kept;
      for (const ReviewFinding& f : it->second.findings) {
        if ((!s || f.severity == *s) && (!c || f.category == *c)) kept.push_back(&f);
      }
      text = findings_to_json(kept);
    }
  }
  return WsResponse{{ResponseKind::ReviewFindings, protocol::ReviewFindingsData{std::move(text)}}};
}

// Can be asked while the review still runs; the counts then cover the findings added so far.
WsResponse handle_get_review_summary(DaemonState& state, const std::string& review_id) {
  if (!state.review_sessions) return review_not_found(review_id);
  std::lock_guard lock(state.review_sessions->mutex);
  auto summary = summarize_review(*state.review_sessions, review_id);
  if (!summary) return review_not_found(review_id);
  return WsResponse{{ResponseKind::ReviewSummaryResponse, protocol::ReviewSummaryData{std::move(*summary)}}};
}

// The finding stays in the store with its flag set; only the summary and the final status pass
// over it.
WsResponse handle_dismiss_review_finding(DaemonState& state, const std::string& review_id,
                                         const std::string& finding_id) {
  if (!state.review_sessions) return review_not_found(review_id);
  return mark_finding(
      state, review_id, finding_id, [](ReviewFinding& f) { f.dismissed = true; },
      fmt::format("Finding {} dismissed", finding_id));
}

// Only records that the fix was applied; no file is changed here. The finding still counts in the
// summary but no longer blocks.
WsResponse handle_apply_review_fix(DaemonState& state, const std::string& review_id, const std::string& finding_id) {
  if (!state.review_sessions) return review_not_found(review_id);
  return mark_finding(
      state, review_id, finding_id, [](ReviewFinding& f) { f.fix_applied = true; },
      fmt::format("Fix applied for finding {}", finding_id));
}

}  // namespace corvanta::daemon::handlers::github
