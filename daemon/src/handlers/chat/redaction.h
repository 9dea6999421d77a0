#pragma once
// The secret values the daemon holds never reach a client in an event: the
// event bus hands every event to the redactor made here before it numbers
// and sends it, and the redactor replaces each such value in the event's
// texts with "[REDACTED]". The values are gathered at start-up and again
// after every request that may change one, and handed to the process's set
// (corvanta/redaction/secret_values.h), with which the log's sink, the
// stores and the search index replace them in what they write.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/protocol/envelope.h"
#include "corvanta/redaction/secret_values.h"
#include "corvanta/runtime/rw_lock.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::chat {

using redaction::kMinSecretBytes;

// Every secret value the daemon holds now, longest first, without repeats:
// the local token and the JWT secret, the providers' API keys, the
// gateway's administrator key and the signed-in user's (account) token, the
// vault's values and the MCP servers' environment values.
// Blocking (reads the vault); a source that cannot be read is skipped with
// a warning.
std::vector<std::string> collect_secret_values(DaemonState& state);
// Replaces state.redaction_values and the process's set (which the log, the
// stores and the search index redact with) with collect_secret_values.
void refresh_redaction_values(DaemonState& state);
// Whether handling this request may have changed a secret value: the
// vault, MCP server, gateway and configuration families, and a chat message
// that carries a sign-in token.
bool may_change_secrets(const protocol::WsRequest& request);

// The event with every secret in its texts replaced by "[REDACTED]"; an
// event that holds none is left as it is (the usual case costs one writing
// of the event).
void redact_event(protocol::WsEvent& event, const std::vector<std::string>& secrets);
// The bus's redactor over the current values (state.redaction_values).
std::function<void(protocol::WsEvent&)> event_redactor(std::shared_ptr<runtime::RwLock<std::vector<std::string>>> values);

}  // namespace corvanta::daemon::handlers::chat
