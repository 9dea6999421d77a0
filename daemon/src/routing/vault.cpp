// The secret vault and the plugin security scan: the request's free-form
// scope and metadata are read here, and a request whose scope does not read
// reaches no vault operation.

#include <fmt/format.h>

#include <stdexcept>

#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/vault.h"
#include "corvanta/runtime/broadcast.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/rw_lock.h"
#include "events/event_bus.h"
#include "routing/handlers.h"
#include "security_scanner/security_scanner.h"
#include "state/daemon_state.h"
#include "vault/vault.h"

namespace corvanta::daemon::routing {
using protocol::RequestKind;
using protocol::WsResponse;

namespace {

// Nothing in this file catches the throw, so a store that is not open leaves handle_vault as an
// exception and not as an error response. The reference points at the object the state holds; no
// ownership passes to the caller.
credentials::CredentialStore& store_of(DaemonState& state) {
  if (!state.credential_store) throw std::runtime_error("the credential store is not open");
  return *state.credential_store;
}

WsResponse invalid_scope(const json::Error& e) {
  return protocol::error_response(400, fmt::format("Invalid scope: {}", e.message), true);
}

// Each case repeats its own label as Kind, because Kind chooses the record type that f receives as
// its first argument. f runs only after the record and the scope have both been read, and callers
// fetch the store inside f, so a malformed scope is answered with 400 even while the store is not
// open.
template <RequestKind Kind, class F>
WsResponse with_scope(const protocol::WsRequest& request, F&& f) {
  const auto* data = protocol::record_of<Kind>(request);
  if (data == nullptr) return mismatched_data(request.kind);
  auto scope = vault::read_secret_scope(data->scope);
  if (!scope) return invalid_scope(scope.error());
  return f(*data, *scope);
}

// Set needs metadata as well as a scope, so it reads both itself instead of going through
// with_scope. Both are read before either is tested, and one message answers for both, without the
// reader's detail that invalid_scope passes on.
WsResponse vault_set(const protocol::WsRequest& request, DaemonState& state) {
  const auto* data = protocol::record_of<RequestKind::VaultSet>(request);
  if (data == nullptr) return mismatched_data(request.kind);
  auto scope = vault::read_secret_scope(data->scope);
  auto metadata = vault::read_secret_metadata(data->metadata);
  if (!scope || !metadata) return protocol::error_response(400, "Invalid scope or metadata", true);
  return vault::handle_vault_set(store_of(state), state.vault_metadata_path, *scope, data->name, data->value, *metadata);
}

security_scanner::ScanContext scan_context(DaemonState& state) {
  security_scanner::ScanContext context;
  // straight on the channel, not through the replay log: a scan's events are
  // for those listening while it runs; a send without listeners is dropped
  context.send_event = [sender = state.event_sender](protocol::WsEvent event) {
    // The lambda holds its own copy of the sender, so it does not reach back into state when a
    // scan calls it. With a null sender the event is dropped.
    if (sender) (void)sender->send(std::move(event));
  };
  context.clone_time_limit = state.scan_clone_time_limit;
  // Without a shutdown token the context keeps its default stop value.
  if (state.shutdown_token) context.stop = state.shutdown_token->stop_token();
  return context;
}

}  // namespace

WsResponse handle_vault(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::VaultSet: return vault_set(request, state);
    case RequestKind::VaultGet:
      return with_scope<RequestKind::VaultGet>(request, [&](const auto& d, const vault::SecretScope& scope) {
        return vault::handle_vault_get(store_of(state), scope, d.name);
      });
    case RequestKind::VaultList:
      return with_scope<RequestKind::VaultList>(request, [&](const auto&, const vault::SecretScope& scope) {
        // Listing is given the metadata path and no store, so a store that is not open does not
        // make this case throw.
        return vault::handle_vault_list(state.vault_metadata_path, scope);
      });
    case RequestKind::VaultDelete:
      return with_scope<RequestKind::VaultDelete>(request, [&](const auto& d, const vault::SecretScope& scope) {
        return vault::handle_vault_delete(store_of(state), state.vault_metadata_path, scope, d.name);
      });
    case RequestKind::VaultImport:
      return with_scope<RequestKind::VaultImport>(request, [&](const auto& d, const vault::SecretScope& scope) {
        // Stays empty when there is no project registry; the import still runs, just without
        // project folders.
        std::vector<std::filesystem::path> folders;
        if (state.project_registry)
          for (const auto& [id, p] : state.project_registry->read()->projects) folders.emplace_back(p.path);
        return vault::handle_vault_import(store_of(state), state.vault_metadata_path, scope, d.file_path, folders);
      });
    case RequestKind::VaultCheck: {
      const auto* data = protocol::record_of<RequestKind::VaultCheck>(request);
      if (data == nullptr) return mismatched_data(request.kind);
      // Called only for its throw: the check below takes the whole state, so a store that is not
      // open ends the request here, before the check starts.
      store_of(state);
      return vault::handle_vault_check(state, data->project_id);
    }
    case RequestKind::ScanPluginSecurity: {
      const auto* data = protocol::record_of<RequestKind::ScanPluginSecurity>(request);
      if (data == nullptr) return mismatched_data(request.kind);
      return security_scanner::answer_scan(*data, scan_context(state));
    }
    case RequestKind::GetSecurityScanResult: {
      const auto* data = protocol::record_of<RequestKind::GetSecurityScanResult>(request);
      if (data == nullptr) return mismatched_data(request.kind);
      return security_scanner::answer_get_result(data->plugin_id);
    }
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::routing
