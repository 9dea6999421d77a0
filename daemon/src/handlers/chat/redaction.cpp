// The secret values of the daemon and their removal from events; the
// process's set they are handed to keeps them out of the log and the stores.

#include "handlers/chat/redaction.h"

#include <algorithm>

#include "corvanta/config/providers.h"
#include "corvanta/mcp/mcp.h"
#include "corvanta/credentials/credential_store.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/redaction/secret_values.h"
#include "auth/auth.h"
#include "handlers/chat/chat.h"
#include "state/daemon_state.h"
#include "vault/vault_internal.h"

namespace corvanta::daemon::handlers::chat {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::chat::redaction"); }

void add(std::vector<std::string>& out, const std::string& value) {
  if (value.size() >= kMinSecretBytes) out.push_back(value);
}

// A value as it appears inside a JSON string.
std::string json_form(const std::string& value) {
  std::string text = json::to_string(json::Value(value));
  return text.size() >= 2 ? text.substr(1, text.size() - 2) : text;
}

void redact_strings(json::Value& v, const std::vector<std::string>& secrets) {
  if (v.is_string()) {
    v = json::Value(redact_secrets(v.as_string(), secrets));
  } else if (v.is_array()) {
    for (json::Value& e : v.as_array()) redact_strings(e, secrets);
  } else if (v.is_object()) {
    for (json::Member& m : v.as_object()) redact_strings(m.value, secrets);
  }
}

}  // namespace

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  return redaction::replace_secret_values(std::move(text), secrets);
}

std::vector<std::string> collect_secret_values(DaemonState& state) {
  std::vector<std::string> out;
  if (state.auth_config) {
    // the local token (daemon.token or --auth-token) and the JWT secret
    if (state.auth_config->local_token) add(out, *state.auth_config->local_token);
    if (state.auth_config->jwt_secret) add(out, *state.auth_config->jwt_secret);
  }
  if (state.provider_config) {
    auto config = state.provider_config->read();
    for (const auto& [name, provider] : config->providers) add(out, provider.api_key);
  }
  if (state.gateway_client) {
    for (const std::string& token : state.gateway_client->held_tokens()) add(out, token);
  }
  if (state.mcp_config) {
    auto config = state.mcp_config->read();
    for (const auto& server : config->servers)
      for (const auto& [key, value] : server.env) add(out, value);
  }
  if (state.credential_store && !state.vault_metadata_path.empty()) {
    try {
      for (const vault::SecretEntry& entry : vault::read_secret_entries(state.vault_metadata_path)) {
        const credentials::Entry item = vault::make_entry(*state.credential_store, entry.scope, entry.name);
        if (auto value = state.credential_store->get_password(item)) add(out, *value);
      }
    } catch (const std::exception& e) {
      lg().warn("Vault values left out of redaction: {}", e.what());
    }
  }
  // longest first: a key that holds a shorter one is replaced whole
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void refresh_redaction_values(DaemonState& state) {
  std::vector<std::string> values = collect_secret_values(state);
  const std::size_t count = values.size();
  // the log, the stores and the search index redact with the process's set
  redaction::set_secret_values(values);
  if (state.redaction_values) *state.redaction_values->write() = std::move(values);
  lg().debug("Redaction: {} secret values", count);
}

bool may_change_secrets(const protocol::WsRequest& request) {
  switch (protocol::request_family(request.kind)) {
    case protocol::Family::vault:
    case protocol::Family::toolbox:
    case protocol::Family::gateway:
    case protocol::Family::projects:
    case protocol::Family::account_profile: return true;
    default: break;
  }
  if (request.kind == protocol::RequestKind::SendChatMessage) {
    const auto* data = protocol::record_of<protocol::RequestKind::SendChatMessage>(request);
    return data != nullptr && data->clerk_jwt.has_value();
  }
  return false;
}

void redact_event(protocol::WsEvent& event, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return;
  auto text = protocol::write_ws_message(protocol::WsMessage{"", event, std::nullopt});
  if (!text) return;
  // every event passes here: a secret that JSON writes as it is (keys and
  // tokens, nearly always) is looked for without making its written form
  const bool holds = std::any_of(secrets.begin(), secrets.end(), [&](const std::string& s) {
    const bool plain = std::none_of(
        s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; });
    return text->find(plain ? s : json_form(s)) != std::string::npos;
  });
  if (!holds) return;
  auto tree = json::parse(*text);
  if (!tree) return;
  redact_strings(*tree, secrets);
  auto again = protocol::read_ws_message(json::to_string(*tree));
  if (again) {
    if (auto* redacted = std::get_if<protocol::WsEvent>(&again->payload)) {
      event = std::move(*redacted);
      return;
    }
  }
  // the event does not read back with its texts changed: it is not sent as it was
  lg().warn("Event {} held a secret and could not be redacted; its data is dropped",
            protocol::event_variant_name(event.kind));
  event.data = protocol::VariantData();
}

std::function<void(protocol::WsEvent&)> event_redactor(std::shared_ptr<runtime::RwLock<std::vector<std::string>>> values) {
  return [values = std::move(values)](protocol::WsEvent& event) {
    // the process's set holds these once start-up handed them over, and the
    // signed tokens clients presented; a bus given values of its own before
    // that (or without it) redacts with those
    const auto process = redaction::secret_values();
    if (!process->empty() || !values) {
      redact_event(event, *process);
      return;
    }
    auto secrets = values->read();
    redact_event(event, *secrets);
  };
}

}  // namespace corvanta::daemon::handlers::chat
