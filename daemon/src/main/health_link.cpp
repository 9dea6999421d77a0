#include "main/health_link.h"

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "auth/sign_in_keys.h"
#include "corvanta/database/state_database.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/persistence/session.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/startup.h"
#include "corvanta/redaction/secret_values.h"
#include "corvanta/runtime/blocking.h"
#include "events/event_bus.h"
#include "health/health.h"
#include "reviewer/webhook.h"
#include "state/daemon_state.h"
#include "state/sign_in.h"

namespace corvanta::daemon::main {

namespace {

// The active sessions, counted on the blocking pool; a count that takes over
// a second (no free connection) reports 0 rather than holding up the probe.
std::size_t count_active_sessions(const std::shared_ptr<persistence::SessionStore>& store) {
  auto count = std::make_shared<std::promise<std::size_t>>();
  std::future<std::size_t> result = count->get_future();
  runtime::blocking_pool().submit([store, count] {
    try {
      count->set_value(store->list_active().size());
    } catch (...) {
      count->set_exception(std::current_exception());
    }
  });
  if (result.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return 0;
  return result.get();
}

// Recording and processing one delivery are one transaction: a payload that
// does not read or a statement that fails leaves nothing recorded, so
// GitHub's redelivery is processed rather than refused as a duplicate.
std::optional<reviewer::webhook::WebhookError> process_webhook_once(database::StateDatabase* db,
                                                                    const reviewer::webhook::WebhookHeaders& headers,
                                                                    std::string_view body) {
  if (!db) throw std::runtime_error("state database not open");
  struct Rollback {};
  std::optional<reviewer::webhook::WebhookError> error;
  try {
    db->transaction([&](SQLite::Database& connection) {
      error = reviewer::webhook::process_webhook(headers, body, connection);
      if (error && error->kind != reviewer::webhook::WebhookError::Kind::Duplicate) throw Rollback{};
    });
  } catch (const Rollback&) {
  }
  return error;
}

}  // namespace

health::DaemonLink daemon_link(const std::shared_ptr<DaemonState>& state) {
  health::DaemonLink link;
  // through the bus like every event: numbered, so a client that resumes
  // after a reconnect gets it again
  link.publish_webhook = [bus = state->event_bus](const health::WebhookReceived& w) {
    bus->publish(protocol::WsEvent{{protocol::EventKind::WebhookReceived,
                                    protocol::WebhookReceivedData{w.trigger_id, w.prompt, w.project_id, w.source}}});
  };
  link.count_active_sessions = [store = state->session_store]() -> std::size_t { return count_active_sessions(store); };
  link.github_webhook_secret = state->github_webhook_secret;
  link.process_webhook = [db = state->state_db](const reviewer::webhook::WebhookHeaders& headers, std::string_view body) {
    return process_webhook_once(db.get(), headers, body);
  };
  link.reviewer_job_org = [db = state->state_db](std::string_view job_id) {
    if (!db) throw std::runtime_error("state database not open");
    return db->reviewer_job_org(job_id);
  };
  link.verify_sign_in_token = [keys = std::make_shared<auth::SignInKeys>(auth::SignInKeys::url_from_environment())](
                                  std::string_view token) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return keys->verify(token, now);
  };
  // the state the sign-in page hands back is this run's, and good for one
  // sign-in
  state->sign_in_state = std::make_shared<SignInState>();
  link.take_account_token = [state](std::string_view given, std::string token) {
    if (!state->sign_in_state || !state->gateway_client || !state->sign_in_state->take(given)) return false;
    // the account's token is kept and logged nowhere from now on
    redaction::add_secret_value(token);
    state->gateway_client->set_auth_token(std::move(token));
    return true;
  };
  link.job_events = state->job_events;
  return link;
}

}  // namespace corvanta::daemon::main
