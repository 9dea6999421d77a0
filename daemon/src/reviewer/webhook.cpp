/*
 * Handles GitHub webhook deliveries and formats review job events for a stream. A delivery passes
 * through three steps that the caller runs in order: the headers are checked for presence, the
 * signature is checked against the body, and the delivery is processed. Processing does not check
 * the signature itself, so that step must come before it. It records the delivery id first, which
 * is how a repeat is recognised, and only then acts on the event type. Expected failures come back
 * as WebhookError values, and an empty optional means success.
 */
#include "reviewer/webhook.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <chrono>

#include "corvanta/crypto/crypto.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/file.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/utf8.h"
#include "reviewer/webhook_records.h"

namespace corvanta::daemon::reviewer::webhook {

namespace {

spdlog::logger& lg() { return corvanta::log::logger("corvanta_daemon::reviewer::webhook"); }

// The value of one hex digit in either case, or -1 for any other character, which verify_signature
// takes as a malformed signature.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses the body and reads it into T with the given reader. `error` is written only on failure,
// together with an empty result, so callers test the result and then return `error`.
template <class T>
std::optional<T> read_payload(std::string_view body, bool (*read)(const json::Value&, T&, json::fields::Failure&),
                              std::optional<WebhookError>& error) {
  auto r = json::read_document(body, [&](const json::Value& v) { return json::fields::read_or_throw<T>(v, read); });
  if (!r) {
    error = WebhookError{WebhookError::Kind::Json, r.error().to_string()};
    return std::nullopt;
  }
  return std::move(*r);
}

// Adds the installation or refreshes the one with the same id. On a conflict only the login and
// updated_at change; org_id, account_type and created_at keep their first values.
void upsert_installation(SQLite::Database& db, const InstallationDetails& inst, const std::string& now) {
  // account_type is required by the table: the account's type when GitHub
  // gives it as a text, "unknown" otherwise
  const std::string account_type = inst.account.type_.is_string() ? inst.account.type_.as_string() : "unknown";
  SQLite::Statement upsert(db,
                           "INSERT INTO reviewer_gh_installations\n"
                           "(installation_id, org_id, account_login, account_type, created_at, updated_at)\n"
                           "VALUES (?1, ?2, ?3, ?5, ?4, ?4)\n"
                           "ON CONFLICT (installation_id) DO UPDATE SET\n"
                           "account_login = excluded.account_login,\n"
                           "updated_at = excluded.updated_at");
  // SQLite integers are signed 64-bit, hence the cast.
  upsert.bind(1, static_cast<std::int64_t>(inst.id));
  upsert.bind(2, inst.account.login);
  upsert.bind(3, inst.account.login);
  // ?4 stands twice in the statement, so a new row starts with created_at equal to updated_at.
  upsert.bind(4, now);
  upsert.bind(5, account_type);
  upsert.exec();
}

// Acts on the event type. Event types and actions it has no use for count as success, so the
// sender gets no error for them; an error here means a body that could not be read as its event's
// payload.
std::optional<WebhookError> dispatch(const WebhookHeaders& headers, std::string_view body, SQLite::Database& db,
                                     const std::string& now) {
  std::optional<WebhookError> error;
  if (headers.event_type == "pull_request") {
    auto pr = read_payload<PullRequestPayload>(body, read_pull_request_payload, error);
    if (!pr) return error;
    if (pr->action == "opened" || pr->action == "reopened" || pr->action == "synchronize") {
      // the reviews themselves run in the desktop program: logged only
      lg().info("Enqueueing reviewer job for PR repo={} pr={} action={}", pr->repository.full_name, pr->number,
                pr->action);
    } else {
      lg().debug("ignoring PR action action={}", pr->action);
    }
    return std::nullopt;
  }
  if (headers.event_type == "installation") {
    auto inst = read_payload<InstallationPayload>(body, read_installation_payload, error);
    if (!inst) return error;
    if (inst->action == "created") {
      upsert_installation(db, inst->installation, now);
      lg().info("GitHub App installation created via webhook installation_id={} account={}", inst->installation.id,
                inst->installation.account.login);
    }
    return std::nullopt;
  }
  lg().debug("unhandled webhook event type event_type={}", headers.event_type);
  return std::nullopt;
}

}  // namespace

// The values are written as JSON strings, so quotes and control characters in a header are escaped
// and cannot break up the log line.
std::string WebhookHeaders::debug() const {
  std::string o = "WebhookHeaders { signature: ";
  json::write_string(o, signature);
  o += ", delivery_id: ";
  json::write_string(o, delivery_id);
  o += ", event_type: ";
  json::write_string(o, event_type);
  o += " }";
  return o;
}

// `detail` is used only by the last three kinds: the delivery id for a duplicate, the underlying
// message for the other two.
std::string WebhookError::display() const {
  switch (kind) {
    case Kind::InvalidSignature: return "invalid HMAC signature \u2014 webhook secret mismatch";
    case Kind::MissingSignature: return "missing X-Hub-Signature-256 header";
    case Kind::MissingDelivery: return "missing X-GitHub-Delivery header";
    case Kind::MissingEvent: return "missing X-GitHub-Event header";
    case Kind::Duplicate: return fmt::format("duplicate delivery {} \u2014 already processed", detail);
    case Kind::Json: return fmt::format("JSON parse error: {}", detail);
    case Kind::Database: return fmt::format("database error: {}", detail);
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return {};
}

// The first missing header decides the error, in the order signature, delivery, event. Only
// presence is tested: an empty value passes here.
ParsedHeaders parse_webhook_headers(std::optional<std::string> signature, std::optional<std::string> delivery_id,
                                    std::optional<std::string> event_type) {
  using K = WebhookError::Kind;
  if (!signature) return {std::nullopt, WebhookError{K::MissingSignature, {}}};
  if (!delivery_id) return {std::nullopt, WebhookError{K::MissingDelivery, {}}};
  if (!event_type) return {std::nullopt, WebhookError{K::MissingEvent, {}}};
  return {WebhookHeaders{std::move(*signature), std::move(*delivery_id), std::move(*event_type)}, std::nullopt};
}

// Expects "sha256=" and 64 hex digits, and recomputes the HMAC over `body`. The body must be the
// bytes as received, since parsing and rewriting the JSON could change them and so the code. Each
// kind of mismatch gives the same InvalidSignature.
std::optional<WebhookError> verify_signature(std::string_view body, std::string_view secret, std::string_view signature) {
  const WebhookError invalid{WebhookError::Kind::InvalidSignature, {}};
  constexpr std::string_view prefix = "sha256=";
  if (!signature.starts_with(prefix)) return invalid;
  const std::string_view hex = signature.substr(prefix.size());
  // a SHA-256 code is 32 bytes: any other length is no match, and the
  // comparison below sees only equal lengths
  if (hex.size() != 64) return invalid;
  std::string presented(32, '\0');
  // Two digits make one byte: "a3" is 10 * 16 + 3 = 163. Comparing bytes instead of text makes the
  // case of the digits irrelevant.
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_digit(hex[2 * i]);
    const int lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return invalid;
    presented[i] = static_cast<char>(hi * 16 + lo);
  }
  const std::string expected = crypto::hmac_sha256(secret, body);
  if (!crypto::constant_time_equal(presented, expected)) return invalid;
  return std::nullopt;
}

std::optional<WebhookError> process_webhook(const WebhookHeaders& headers, std::string_view body, SQLite::Database& db) {
  lg().debug("process_webhook headers={} event_type={} delivery_id={}", headers.debug(), headers.event_type,
             headers.delivery_id);
  // Read once, so the event row and an installation row written for the same delivery carry the
  // same time.
  const std::string now = text::now_rfc3339(text::kPlusZero);
  try {
    // the insert decides: of two deliveries of one id, whichever comes
    // second inserts nothing
    SQLite::Statement record(db,
                             "INSERT OR IGNORE INTO reviewer_webhook_events\n"
                             "(delivery_id, event_type, payload, created_at)\n"
                             "VALUES (?1, ?2, ?3, ?4)");
    record.bind(1, headers.delivery_id);
    record.bind(2, headers.event_type);
    // The column gets valid UTF-8 text; dispatch below still parses the body as it came.
    record.bind(3, text::utf8_lossy(body));
    record.bind(4, now);
    // exec() returns the number of rows changed, so 0 means the insert was ignored. Returning here
    // keeps a repeated delivery from being dispatched again.
    if (record.exec() == 0) {
      lg().warn("duplicate webhook delivery \u2014 skipping delivery_id={}", headers.delivery_id);
      return WebhookError{WebhookError::Kind::Duplicate, headers.delivery_id};
    }
    return dispatch(headers, body, db, now);
  } catch (const SQLite::Exception& e) {
    // Also catches database failures from the installation upsert inside dispatch.
    return WebhookError{WebhookError::Kind::Database, e.what()};
  }
}

// Builds one server-sent event: an event line with the tag, a data line with the JSON, and the
// blank line that ends it. The tag is repeated in the JSON as "type", beside the job id and the
// fields of that kind.
std::string format_progress_event(const ReviewJobEvent& event) {
  using K = ReviewJobEvent::Kind;
  const char* tag = event.kind == K::Progress   ? "progress"
                    : event.kind == K::Finding  ? "finding"
                    : event.kind == K::Complete ? "complete"
                                                : "error";
  std::string data;
  try {
    json::Writer w(data);
    w.begin_object().field("type", tag).field("job_id", event.job_id);
    switch (event.kind) {
      case K::Progress:
        w.field("phase", event.phase)
            .field("current_file", event.current_file)
            .field("total_files", event.total_files)
            .field("files_done", event.files_done);
        break;
      case K::Finding: w.field("finding", event.finding); break;
      case K::Complete: w.field("stats", event.stats); break;
      case K::Error: w.field("code", event.code).field("message", event.message); break;
    }
    w.end_object();
  } catch (const std::exception&) {
    // Drops whatever part of the JSON was written before the exception, so no cut-off object is
    // sent.
    data.clear();  // the data line stays empty
  }
  return fmt::format("event: {}\ndata: {}\n\n", tag, data);
}

}  // namespace corvanta::daemon::reviewer::webhook
