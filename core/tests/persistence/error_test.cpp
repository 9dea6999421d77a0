/*
 * Checks the functions that turn a failure into an OrchError and the lookups that give an
 * ErrorCode its number, name and category. A failure's detail goes into the message and, for some
 * constructors, also into source; text() then puts the number in front of the message, and what()
 * returns the same text. Names must survive a round trip through read_error_code_name, and they
 * are what a list of codes is written as in JSON. The tests share no state and can run in any
 * order.
 */
#include "corvanta/persistence/error.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "corvanta/json/write.h"

namespace corvanta::persistence {
namespace {

// One built error next to the values it must carry. nullopt for recovery or source is itself an
// expectation: the field must be absent, not merely ignored. name only labels a failure.
struct ConstructorCase {
  const char* name;
  OrchError error;
  std::uint32_t number;
  ErrorCategory category;
  bool recoverable;
  std::optional<ErrorRecovery> recovery;
  std::optional<std::string> source;
  std::string message;
};

TEST(OrchErrorTest, ConstructorsFillEveryField) {
  // The conversions from io, json and sqlite keep the original text in source, while
  // error_query_failed gives the same 5002 code and message without one. Recoverable does not
  // imply a recovery: the cage error is recoverable but has none, while the connection and write
  // errors carry a retry, RetryRecovery{5, 1000} and RetryRecovery{3, 500}.
  const std::vector<ConstructorCase> cases = {
      {"io", error_from_io("disk full"), 9001, ErrorCategory::Internal, false, std::nullopt, "IO error: disk full",
       "Internal error: IO error: disk full"},
      {"json", error_from_json("expected value at line 1 column 1"), 9001, ErrorCategory::Internal, false, std::nullopt,
       "JSON error: expected value at line 1 column 1", "Internal error: JSON error: expected value at line 1 column 1"},
      {"sqlite", error_from_sqlite(std::runtime_error("no such table: x")), 5002, ErrorCategory::Database, false,
       std::nullopt, "no such table: x", "Database query failed: no such table: x"},
      {"query", error_query_failed("no such table: x"), 5002, ErrorCategory::Database, false, std::nullopt,
       std::nullopt, "Database query failed: no such table: x"},
      {"connection", error_connection_failed("timed out waiting for connection"), 5001, ErrorCategory::Database, true,
       RetryRecovery{5, 1000}, std::nullopt, "Database connection failed: timed out waiting for connection"},
      {"write", write_error_from_sqlite("disk I/O error"), 5003, ErrorCategory::Database, true, RetryRecovery{3, 500},
       std::nullopt, "Database write failed: disk I/O error"},
      {"internal", error_internal("x"), 9001, ErrorCategory::Internal, false, std::nullopt, std::nullopt,
       "Internal error: x"},
      {"config", error_config("Could not determine config directory"), 9002, ErrorCategory::Internal, false,
       std::nullopt, std::nullopt, "Configuration error: Could not determine config directory"},
      {"task", error_task_not_found("t-1"), 3001, ErrorCategory::Task, false, std::nullopt, std::nullopt,
       "Task not found: t-1"},
      {"bot", error_bot_not_found("b-1"), 6001, ErrorCategory::Internal, false, std::nullopt, std::nullopt,
       "Bot not found: b-1"},
      {"cage", error_bot_cage("b-1", "denied"), 6005, ErrorCategory::Internal, true, std::nullopt, std::nullopt,
       "Bot 'b-1' cage error: denied"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to failures reported inside the loop, which would otherwise all point
    // at the same lines.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_code_number(c.error.code), c.number);
    EXPECT_EQ(c.error.category, c.category);
    EXPECT_EQ(c.error.recoverable, c.recoverable);
    EXPECT_EQ(c.error.recovery, c.recovery);
    EXPECT_EQ(c.error.source, c.source);
    EXPECT_EQ(c.error.message, c.message);
    // For the connection case this is "[5001] Database connection failed: timed out waiting for
    // connection".
    EXPECT_EQ(c.error.text(), fmt::format("[{}] {}", c.number, c.message));
    EXPECT_STREQ(c.error.what(), c.error.text().c_str());
  }
}

TEST(OrchErrorTest, TimestampIsTheMomentOfMaking) {
  auto before = std::chrono::system_clock::now();
  OrchError e = error_internal("x");
  auto after = std::chrono::system_clock::now();
  // The bounds are inclusive, since neighbouring clock readings can be equal.
  EXPECT_LE(before, e.timestamp);
  EXPECT_GE(after, e.timestamp);
}

TEST(OrchErrorTest, FinishReplacesTheSource) {
  // The source was "IO error: a" before the call. Only source is replaced; the message was
  // composed earlier and keeps the first cause.
  OrchError e = finish_core_error(error_from_io("a"), "b");
  EXPECT_EQ(e.source, "b");
  EXPECT_EQ(e.message, "Internal error: IO error: a");
}

TEST(OrchErrorTest, ThrownAndCaughtAsStdException) {
  try {
    throw error_task_not_found("t");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "[3001] Task not found: t");
  }
}

TEST(ErrorCodeTest, FortyFourNamesInOrderThatReadBack) {
  auto codes = all_error_codes();
  // Adding a code means changing this count and the one for the names. The first and last entries
  // pin the ends of the order.
  ASSERT_EQ(codes.size(), 44u);
  EXPECT_EQ(codes.front(), ErrorCode::SessionNotFound);
  EXPECT_EQ(codes.back(), ErrorCode::Unknown);
  // A set drops duplicates, so two codes sharing a name would leave fewer than 44 entries.
  std::set<std::string_view> names;
  for (ErrorCode c : codes) {
    names.insert(error_code_name(c));
    EXPECT_EQ(read_error_code_name(error_code_name(c)), c);
  }
  EXPECT_EQ(names.size(), 44u);
  EXPECT_EQ(error_code_name(ErrorCode::Unknown), "Unknown");
  // A directly constructed error uses its message as given; prefixes such as "Internal error: "
  // come from the constructor functions.
  EXPECT_EQ(OrchError(ErrorCode::Unknown, "m").text(), "[9999] m");
}

TEST(ErrorCodeTest, NamesAreCaseSensitive) {
  // An unrecognized name gives nullopt, not ErrorCode::Unknown, so the caller can tell the two
  // apart. The number is not accepted as a name, and a trailing space is not trimmed.
  for (const char* bad : {"dbQueryFailed", "DBQUERYFAILED", "5002", "", "DbQueryFailed "})
    EXPECT_EQ(read_error_code_name(bad), std::nullopt) << bad;
}

TEST(ErrorCodeTest, CategoriesFollowTheDomain) {
  EXPECT_EQ(category_of(ErrorCode::Cancelled), ErrorCategory::Internal);
  // Bot codes count as Internal, which matches the categories expected of the bot errors above.
  EXPECT_EQ(category_of(ErrorCode::BotSecretScopeViolation), ErrorCategory::Internal);
  EXPECT_EQ(category_of(ErrorCode::SessionLimitExceeded), ErrorCategory::Session);
  EXPECT_EQ(category_of(ErrorCode::AgentTimeout), ErrorCategory::Agent);
  EXPECT_EQ(category_of(ErrorCode::ModelNotAvailable), ErrorCategory::Provider);
  EXPECT_EQ(category_of(ErrorCode::DbPoolExhausted), ErrorCategory::Database);
}

TEST(ErrorCodeTest, ListMemberWritesNames) {
  std::string out;
  json::Writer w(out);
  // A member is written first so that the lists must join an object already in progress, with the
  // right commas between members.
  w.begin_object().key("a").value(1);
  const std::vector<ErrorCode> codes = {ErrorCode::AgentTimeout, ErrorCode::Unknown};
  write_error_code_list(w, "restart_on", codes);
  // An empty list is still written, as [], and its key is not left out.
  write_error_code_list(w, "abort_on", {});
  w.end_object();
  EXPECT_EQ(out, R"({"a":1,"restart_on":["AgentTimeout","Unknown"],"abort_on":[]})");
}

}  // namespace
}  // namespace corvanta::persistence
