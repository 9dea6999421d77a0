#pragma once
// The web-search providers: a user-editable list kept in the settings table
// under "search_providers", each provider's API key in the credential store
// under "search_provider_key:{id}". A search through a provider checks it
// and answers no results; no outside service is contacted.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/protocol/envelope.h"

namespace corvanta::protocol {
struct SearchProviderInfo;
}
namespace corvanta::credentials {
class CredentialStore;
}
namespace corvanta::database {
class StateDatabase;
}

namespace corvanta::daemon::search {

// Stores a secret under an account name in the credential store; throws on
// failure. Keys never pass through anything else (no log, no setting).
using StoreSecret = std::function<void(const std::string& account, const std::string& secret)>;
// Writes to the credential store under the search's own service name; a
// null store gives an empty function (keys are then not kept).
StoreSecret credential_store_writer(std::shared_ptr<credentials::CredentialStore> store);

// The stored list, or the three defaults (tavily, brave, serper) when
// nothing valid is stored. Never fails.
std::vector<protocol::SearchProviderInfo> load_search_providers(database::StateDatabase& db);
// Enables or disables a provider (adding it when unknown) and records
// whether a key was given; a non-empty key goes to the credential store.
// Configurations are serialised: two at once both land. Answers
// SearchProviderConfigured.
protocol::WsResponse handle_configure_search_provider(database::StateDatabase& db, const StoreSecret& store,
                                                      const std::string& provider, const std::string& api_key,
                                                      bool enabled);
// SearchResults with no results, or Error 404 unknown / 400 not enabled /
// 400 no API key.
protocol::WsResponse handle_search_with_provider(database::StateDatabase& db, const std::string& provider,
                                                 const std::string& query);

}  // namespace corvanta::daemon::search
