#pragma once
// The code reviewer's GitHub App deliveries: the three headers, the
// HMAC-SHA256 signature over the raw body, and the processing of a
// delivery inside the caller's transaction on the state database (the
// delivery recorded once by its id, installations kept). It also writes
// one reviewer job event as a server-sent-events frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/json/value.h"

namespace SQLite {
class Database;
}

namespace corvanta::daemon::reviewer::webhook {

struct WebhookHeaders {
  std::string signature;    // X-Hub-Signature-256
  std::string delivery_id;  // X-GitHub-Delivery
  std::string event_type;   // X-GitHub-Event
  // "WebhookHeaders { signature: "...", delivery_id: "...", event_type: "..." }"
  std::string debug() const;
};

struct WebhookError {
  enum class Kind { InvalidSignature, MissingSignature, MissingDelivery, MissingEvent, Duplicate, Json, Database };
  Kind kind = Kind::InvalidSignature;
  std::string detail;  // the delivery id, the reader's or the database's message
  std::string display() const;
};

// The headers, or the error of the first absent one (signature, delivery,
// event, tested in that order).
struct ParsedHeaders {
  std::optional<WebhookHeaders> headers;
  std::optional<WebhookError> error;
};
ParsedHeaders parse_webhook_headers(std::optional<std::string> signature, std::optional<std::string> delivery_id,
                                    std::optional<std::string> event_type);

// None when `signature` is "sha256=" and the hexadecimal (either case) of
// the body's HMAC-SHA256 under `secret`, compared in constant time.
std::optional<WebhookError> verify_signature(std::string_view body, std::string_view secret, std::string_view signature);

// Records the delivery (INSERT OR IGNORE: nothing inserted means it was
// recorded before, Duplicate) and acts on it: a created installation is
// kept, a reviewable pull request logged. Runs inside the caller's
// transaction, which rolls back on Json or Database so that GitHub's
// redelivery is processed again.
std::optional<WebhookError> process_webhook(const WebhookHeaders& headers, std::string_view body, SQLite::Database& db);

// One event of a reviewer job.
struct ReviewJobEvent {
  enum class Kind { Progress, Finding, Complete, Error };
  Kind kind = Kind::Progress;
  std::string job_id;
  // Progress
  std::string phase;
  std::optional<std::string> current_file;
  std::uint64_t total_files = 0;
  std::uint64_t files_done = 0;
  // Finding, Complete
  json::Value finding;
  json::Value stats;
  // Error
  std::string code;
  std::string message;
};

// "event: {type}\ndata: {json}\n\n"
std::string format_progress_event(const ReviewJobEvent& event);

}  // namespace corvanta::daemon::reviewer::webhook
