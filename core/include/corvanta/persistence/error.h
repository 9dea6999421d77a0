#pragma once
// OrchError: the one error value of the orchestration database and its
// stores. Store operations throw it; what() is its text form
// "[{code number}] {message}", which handlers put into their own messages.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace corvanta::json {
class Writer;
}

namespace corvanta::persistence {

// The value of each code is its number; JSON holds the name, never the number.
enum class ErrorCode : std::uint32_t {
  SessionNotFound = 1001,
  SessionAlreadyExists = 1002,
  SessionInvalidState = 1003,
  SessionCreationFailed = 1004,
  CheckpointFailed = 1005,
  ResumeFailed = 1006,
  SessionLimitExceeded = 1007,
  AgentNotFound = 2001,
  AgentSpawnFailed = 2002,
  AgentPoolExhausted = 2003,
  AgentExecutionFailed = 2004,
  AgentTimeout = 2005,
  AgentConfigInvalid = 2006,
  TaskNotFound = 3001,
  TaskAlreadyClaimed = 3002,
  TaskDependenciesNotMet = 3003,
  TaskExecutionFailed = 3004,
  TaskInvalidState = 3005,
  TaskQueueFull = 3006,
  ProviderNotAvailable = 4001,
  ProviderRateLimited = 4002,
  ProviderAuthFailed = 4003,
  ProviderRequestFailed = 4004,
  ContextLengthExceeded = 4005,
  ModelNotAvailable = 4006,
  DbConnectionFailed = 5001,
  DbQueryFailed = 5002,
  DbWriteFailed = 5003,
  DbMigrationFailed = 5004,
  DbPoolExhausted = 5005,
  BotNotFound = 6001,
  BotAlreadyExists = 6002,
  BotEngineNotInstalled = 6003,
  BotNotRunning = 6004,
  BotCageError = 6005,
  BotInvalidConfig = 6006,
  BotSecretNotFound = 6007,
  BotSecretScopeViolation = 6008,
  InternalError = 9001,
  ConfigError = 9002,
  CommunicationError = 9003,
  ShutdownInProgress = 9004,
  Cancelled = 9005,
  Unknown = 9999,
};

// Every code in declared order (44).
std::span<const ErrorCode> all_error_codes();

constexpr std::uint32_t error_code_number(ErrorCode code) { return static_cast<std::uint32_t>(code); }

// The code's name as written in JSON ("DbQueryFailed").
std::string_view error_code_name(ErrorCode code);

// Exactly one of the 44 names, case-sensitively; nullopt for any other text.
std::optional<ErrorCode> read_error_code_name(std::string_view name);

// Writes one member `key` of the object being written: the codes as an
// array of names ("[]" when empty).
void write_error_code_list(json::Writer& out, std::string_view key, std::span<const ErrorCode> codes);

enum class ErrorCategory : std::uint8_t { Session, Agent, Task, Provider, Database, Internal };

std::string_view error_category_name(ErrorCategory category);

// The category of a code's domain; bots and general codes (and Unknown) are Internal.
ErrorCategory category_of(ErrorCode code);

struct RetryRecovery {
  std::uint32_t max_attempts = 0;
  std::uint64_t delay_ms = 0;
  bool operator==(const RetryRecovery&) const = default;
};
struct ResumeFromCheckpointRecovery {
  std::string checkpoint_id;
  bool operator==(const ResumeFromCheckpointRecovery&) const = default;
};
struct FallbackProviderRecovery {
  std::string provider;
  bool operator==(const FallbackProviderRecovery&) const = default;
};
struct UserInterventionRecovery {
  std::string prompt;
  bool operator==(const UserInterventionRecovery&) const = default;
};
struct SkipRecovery {
  std::string reason;
  bool operator==(const SkipRecovery&) const = default;
};
struct AbortRecovery {
  std::vector<std::string> cleanup_actions;
  bool operator==(const AbortRecovery&) const = default;
};

// A suggested way to recover; only Retry is made by the constructors below.
using ErrorRecovery = std::variant<RetryRecovery, ResumeFromCheckpointRecovery, FallbackProviderRecovery,
                                   UserInterventionRecovery, SkipRecovery, AbortRecovery>;

class OrchError : public std::exception {
 public:
  using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

  // Category from the code's domain, not recoverable, no recovery or
  // source, stamped now. The constructors below are the usual way in.
  OrchError(ErrorCode code, std::string message);

  ErrorCode code;
  std::string message;
  ErrorCategory category;
  bool recoverable = false;
  std::optional<ErrorRecovery> recovery;
  std::optional<std::string> source;
  Timestamp timestamp;

  // "[5001] Database connection failed: ...", from code and message now.
  std::string text() const;
  // The text form as it was at construction.
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

// Sets `source` to a copy of `text`, discarding an earlier one.
OrchError finish_core_error(OrchError error, std::string_view text);

OrchError error_from_io(std::string_view io_error_text);
OrchError error_from_io(const std::error_code& ec);
OrchError error_from_json(std::string_view json_error_text);
// A SQLite error (SQLite::Exception or the sqlite module's ColumnError);
// its text is kept as `source`.
OrchError error_from_sqlite(const std::exception& sqlite_error);
OrchError error_query_failed(std::string_view text);
OrchError error_connection_failed(std::string_view text);
OrchError write_error_from_sqlite(std::string_view text);
OrchError error_internal(std::string_view text);
OrchError error_config(std::string_view text);
OrchError error_task_not_found(std::string_view task_id);
OrchError error_bot_not_found(std::string_view bot_id);
OrchError error_bot_cage(std::string_view bot_id, std::string_view text);

}  // namespace corvanta::persistence
