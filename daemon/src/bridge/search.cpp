// Code search: the workspace search (HybridSearch, GetSearchStats,
// RebuildSearchIndex) and the web-search providers.

#include "bridge/handlers.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/search.h"
#include "search/handlers.h"
#include "search/providers.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;
using protocol::WsResponse;

WsResponse handle_search(const protocol::WsRequest& request, DaemonState& state) {
  switch (request.kind) {
    case RequestKind::HybridSearch: {
      const auto* data = protocol::record_of<RequestKind::HybridSearch>(request);
      if (data == nullptr) return mismatched_data(request.kind);
      return search::handle_hybrid_search(*data, state);
    }
    case RequestKind::GetSearchStats: return search::handle_get_search_stats(state);
    case RequestKind::RebuildSearchIndex:
      return search::handle_rebuild_search_index(state, search::plan_store_lister());
    case RequestKind::ListSearchProviders: {
      protocol::SearchProviderListData out;
      if (state.state_db) out.providers = search::load_search_providers(*state.state_db);
      return WsResponse{{protocol::ResponseKind::SearchProviderList, std::move(out)}};
    }
    case RequestKind::ConfigureSearchProvider: {
      const auto* data = protocol::record_of<RequestKind::ConfigureSearchProvider>(request);
      if (data == nullptr) return mismatched_data(request.kind);
      if (!state.state_db) return protocol::error_response(500, "The state database is not open", true);
      return search::handle_configure_search_provider(*state.state_db,
                                                      search::credential_store_writer(state.credential_store),
                                                      data->provider, data->api_key, data->enabled);
    }
    case RequestKind::SearchWithProvider: {
      const auto* data = protocol::record_of<RequestKind::SearchWithProvider>(request);
      if (data == nullptr) return mismatched_data(request.kind);
      if (!state.state_db) return protocol::error_response(500, "The state database is not open", true);
      return search::handle_search_with_provider(*state.state_db, data->provider, data->query);
    }
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
