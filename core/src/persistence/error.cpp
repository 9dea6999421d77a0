/*
 * Builds the errors of the persistence code and translates error codes to and from their names.
 * One table, kCodes, pairs codes with names; the list of codes, both name lookups and the JSON
 * list writer draw on it. The factories format a message and hand it to make, where the OrchError
 * constructor derives the category from the code's number and stamps the time. Those that wrap a
 * lower-level failure then pass through finish_core_error, which records the underlying text as
 * the source.
 */
#include "corvanta/persistence/error.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "corvanta/json/write.h"

namespace corvanta::persistence {

namespace {

struct CodeEntry {
  ErrorCode code;
  std::string_view name;
};

// The # operator takes the enumerator's own spelling, so a rename in the enum cannot leave an old
// name behind in the table.
#define CORVANTA_CODE(name) \
  CodeEntry { ErrorCode::name, #name }
// The size is written by hand: a 45th entry does not compile, while a removed one would leave a
// zero-initialised entry with an empty name. The order here is also that of all_error_codes(),
// whose positions read_error_code turns back into codes.
constexpr std::array<CodeEntry, 44> kCodes{{
    CORVANTA_CODE(SessionNotFound),
    CORVANTA_CODE(SessionAlreadyExists),
    CORVANTA_CODE(SessionInvalidState),
    CORVANTA_CODE(SessionCreationFailed),
    CORVANTA_CODE(CheckpointFailed),
    CORVANTA_CODE(ResumeFailed),
    CORVANTA_CODE(SessionLimitExceeded),
    CORVANTA_CODE(AgentNotFound),
    CORVANTA_CODE(AgentSpawnFailed),
    CORVANTA_CODE(AgentPoolExhausted),
    CORVANTA_CODE(AgentExecutionFailed),
    CORVANTA_CODE(AgentTimeout),
    CORVANTA_CODE(AgentConfigInvalid),
    CORVANTA_CODE(TaskNotFound),
    CORVANTA_CODE(TaskAlreadyClaimed),
    CORVANTA_CODE(TaskDependenciesNotMet),
    CORVANTA_CODE(TaskExecutionFailed),
    CORVANTA_CODE(TaskInvalidState),
    CORVANTA_CODE(TaskQueueFull),
    CORVANTA_CODE(ProviderNotAvailable),
    CORVANTA_CODE(ProviderRateLimited),
    CORVANTA_CODE(ProviderAuthFailed),
    CORVANTA_CODE(ProviderRequestFailed),
    CORVANTA_CODE(ContextLengthExceeded),
    CORVANTA_CODE(ModelNotAvailable),
    CORVANTA_CODE(DbConnectionFailed),
    CORVANTA_CODE(DbQueryFailed),
    CORVANTA_CODE(DbWriteFailed),
    CORVANTA_CODE(DbMigrationFailed),
    CORVANTA_CODE(DbPoolExhausted),
    CORVANTA_CODE(BotNotFound),
    CORVANTA_CODE(BotAlreadyExists),
    CORVANTA_CODE(BotEngineNotInstalled),
    CORVANTA_CODE(BotNotRunning),
    CORVANTA_CODE(BotCageError),
    CORVANTA_CODE(BotInvalidConfig),
    CORVANTA_CODE(BotSecretNotFound),
    CORVANTA_CODE(BotSecretScopeViolation),
    CORVANTA_CODE(InternalError),
    CORVANTA_CODE(ConfigError),
    CORVANTA_CODE(CommunicationError),
    CORVANTA_CODE(ShutdownInProgress),
    CORVANTA_CODE(Cancelled),
    CORVANTA_CODE(Unknown),
}};
#undef CORVANTA_CODE

constexpr std::array<ErrorCode, 44> kCodeList = [] {
  std::array<ErrorCode, 44> out{};
  for (std::size_t i = 0; i < kCodes.size(); ++i) out[i] = kCodes[i].code;
  return out;
}();

OrchError make(ErrorCode code, std::string message, bool recoverable = false,
               std::optional<ErrorRecovery> recovery = std::nullopt) {
  OrchError e(code, std::move(message));
  e.recoverable = recoverable;
  e.recovery = std::move(recovery);
  return e;
}

}  // namespace

std::span<const ErrorCode> all_error_codes() { return kCodeList; }

// A value outside the table gets the same text as ErrorCode::Unknown, so the name alone does not
// tell the two apart.
std::string_view error_code_name(ErrorCode code) {
  for (const auto& entry : kCodes)
    if (entry.code == code) return entry.name;
  return "Unknown";
}

// Matches exactly, case included. A name outside the table gives nullopt, not ErrorCode::Unknown.
std::optional<ErrorCode> read_error_code_name(std::string_view name) {
  for (const auto& entry : kCodes)
    if (entry.name == name) return entry.code;
  return std::nullopt;
}

void write_error_code_list(json::Writer& out, std::string_view key, std::span<const ErrorCode> codes) {
  out.key(key).begin_array();
  for (ErrorCode code : codes) out.value(error_code_name(code));
  out.end_array();
}

std::string_view error_category_name(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::Session: return "Session";
    case ErrorCategory::Agent: return "Agent";
    case ErrorCategory::Task: return "Task";
    case ErrorCategory::Provider: return "Provider";
    case ErrorCategory::Database: return "Database";
    case ErrorCategory::Internal: return "Internal";
  }
  // Reached only by a value that no case names, such as one cast from a number.
  return "Internal";
}

// Integer division leaves the thousands: 3002 gives 3, hence Task, while 999 gives 0 and falls to
// Internal with everything else outside 1000 to 5999.
ErrorCategory category_of(ErrorCode code) {
  switch (error_code_number(code) / 1000) {
    case 1: return ErrorCategory::Session;
    case 2: return ErrorCategory::Agent;
    case 3: return ErrorCategory::Task;
    case 4: return ErrorCategory::Provider;
    case 5: return ErrorCategory::Database;
    default: return ErrorCategory::Internal;
  }
}

// text() reads code and message, so what_ must stay declared after both in the class: members are
// initialised in declaration order, whatever the order written here.
OrchError::OrchError(ErrorCode c, std::string m)
    : code(c),
      message(std::move(m)),
      category(category_of(c)),
      timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())),
      what_(text()) {}

std::string OrchError::text() const { return fmt::format("[{}] {}", error_code_number(code), message); }

OrchError finish_core_error(OrchError error, std::string_view text) {
  error.source = std::string(text);
  return error;
}

// With "disk full" the source becomes "IO error: disk full" and the message "Internal error: IO
// error: disk full".
OrchError error_from_io(std::string_view io_error_text) {
  std::string source = fmt::format("IO error: {}", io_error_text);
  return finish_core_error(make(ErrorCode::InternalError, fmt::format("Internal error: {}", source)), source);
}

OrchError error_from_io(const std::error_code& ec) { return error_from_io(ec.message()); }

OrchError error_from_json(std::string_view json_error_text) {
  std::string source = fmt::format("JSON error: {}", json_error_text);
  return finish_core_error(make(ErrorCode::InternalError, fmt::format("Internal error: {}", source)), source);
}

// text points into the exception's own buffer, so message and source are built from it before this
// returns. The source is the bare text, without the message's prefix.
OrchError error_from_sqlite(const std::exception& sqlite_error) {
  std::string_view text = sqlite_error.what();
  return finish_core_error(make(ErrorCode::DbQueryFailed, fmt::format("Database query failed: {}", text)), text);
}

OrchError error_query_failed(std::string_view text) {
  return make(ErrorCode::DbQueryFailed, fmt::format("Database query failed: {}", text));
}

// Marked recoverable and given a RetryRecovery; the connection pool reports its timeouts through
// this.
OrchError error_connection_failed(std::string_view text) {
  return make(ErrorCode::DbConnectionFailed, fmt::format("Database connection failed: {}", text), true,
              RetryRecovery{5, 1000});
}

OrchError write_error_from_sqlite(std::string_view text) {
  return make(ErrorCode::DbWriteFailed, fmt::format("Database write failed: {}", text), true, RetryRecovery{3, 500});
}

OrchError error_internal(std::string_view text) {
  return make(ErrorCode::InternalError, fmt::format("Internal error: {}", text));
}

OrchError error_config(std::string_view text) {
  return make(ErrorCode::ConfigError, fmt::format("Configuration error: {}", text));
}

OrchError error_task_not_found(std::string_view task_id) {
  return make(ErrorCode::TaskNotFound, fmt::format("Task not found: {}", task_id));
}

OrchError error_bot_not_found(std::string_view bot_id) {
  return make(ErrorCode::BotNotFound, fmt::format("Bot not found: {}", bot_id));
}

// Recoverable, yet with no recovery attached: that field stays nullopt.
OrchError error_bot_cage(std::string_view bot_id, std::string_view text) {
  return make(ErrorCode::BotCageError, fmt::format("Bot '{}' cage error: {}", bot_id, text), true);
}

}  // namespace corvanta::persistence
