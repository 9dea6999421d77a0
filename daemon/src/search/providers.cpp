/*
 * Keeps the list of web-search providers as one JSON array in a single setting and answers the
 * requests to configure a provider and to search through one. Configuring passes a non-empty key
 * to the credential store first, then rewrites the whole list inside the database's update call,
 * and holds one mutex across both steps. A search takes no lock: it loads the list and checks the
 * provider's flags. Reading falls back to the built-in defaults, so both handlers have a list to
 * work on.
 */
#include "search/providers.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "corvanta/database/state_database.h"
#include "corvanta/credentials/credential_store.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/search.h"

namespace corvanta::daemon::search {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::misc::search"); }

constexpr std::string_view kSettingKey = "search_providers";

std::vector<protocol::SearchProviderInfo> default_providers() {
  return {
      {"tavily", "Tavily", false, false, "AI-optimized search API for LLM applications"},
      {"brave", "Brave Search", false, false, "Privacy-focused web search API"},
      {"serper", "Serper (Google)", false, false, "Google Search results via Serper API"},
  };
}

// Gives the entry for an id the list does not hold yet. Bing has a name here but is no default, so
// a search through it answers 404 until it has been configured once. Any other id serves as its
// own display name: "foo" gets the description "Search provider: foo".
protocol::SearchProviderInfo new_provider(const std::string& id) {
  if (id == "bing") return {id, "Bing Search", false, false, "Microsoft Bing Web Search API"};
  if (id == "brave") return {id, "Brave Search", false, false, "Privacy-focused web search API"};
  if (id == "tavily") return {id, "Tavily", false, false, "AI-optimized search API for LLM applications"};
  if (id == "serper") return {id, "Serper (Google)", false, false, "Google Search results via Serper API"};
  return {id, id, false, false, fmt::format("Search provider: {}", id)};
}

// Takes the stored text whole or not at all: one entry that cannot be read discards the others too
// and yields the defaults. A stored "[]" is valid and stays an empty list, which is not the same
// as nothing stored.
std::vector<protocol::SearchProviderInfo> read_list(const std::optional<std::string>& stored) {
  if (!stored) return default_providers();
  auto parsed = json::parse(*stored);
  if (!parsed || !parsed.value().is_array()) return default_providers();
  std::vector<protocol::SearchProviderInfo> out;
  for (const auto& item : parsed.value().as_array()) {
    protocol::SearchProviderInfo info;
    std::string err;
    if (!protocol::read_search_provider_info_data(item, info, err)) return default_providers();
    out.push_back(std::move(info));
  }
  return out;
}

std::string write_list(const std::vector<protocol::SearchProviderInfo>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    protocol::write_search_provider_info_data_object(out, list[i]);
  }
  return out + "]";
}

// One configuration at a time: the key and the list change together.
std::mutex& configure_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

StoreSecret credential_store_writer(std::shared_ptr<credentials::CredentialStore> store) {
  if (!store) return {};
  // The lambda holds its own shared_ptr, so the credential store lives at least as long as any
  // copy of the returned function.
  return [store](const std::string& account, const std::string& secret) {
    store->set_password(store->entry("com.corvanta.search", account), secret);
  };
}

std::vector<protocol::SearchProviderInfo> load_search_providers(database::StateDatabase& db) {
  try {
    return read_list(db.get_setting(kSettingKey));
  } catch (const std::exception&) {
    return default_providers();
  }
}

protocol::WsResponse handle_configure_search_provider(database::StateDatabase& db, const StoreSecret& store,
                                                      const std::string& provider, const std::string& api_key,
                                                      bool enabled) {
  // Held to the end of the handler. Without it, two calls for the same provider could interleave
  // and leave the key of one beside the flags of the other.
  std::lock_guard serial(configure_mutex());
  if (!api_key.empty()) {
    if (!store) {
      lg().warn("No credential store: the API key of search provider {} is not kept", provider);
    } else {
      try {
        store(fmt::format("search_provider_key:{}", provider), api_key);
      } catch (const std::exception& e) {
        // the store's message names the account, never the key
        lg().warn("Storing the API key of search provider {} failed: {}", provider, e.what());
      }
    }
  }
  try {
    db.update_setting(kSettingKey, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
      // Starts from the value the update hands in, not from a list loaded earlier, so that changes
      // saved in between are not overwritten.
      auto list = read_list(current);
      auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.id == provider; });
      if (it == list.end()) {
        list.push_back(new_provider(provider));
        // push_back invalidates the end iterator and may move the elements, so the position is
        // taken anew.
        it = list.end() - 1;
      }
      it->enabled = enabled;
      it->has_api_key = !api_key.empty();
      return write_list(list);
    });
  } catch (const std::exception& e) {
    lg().warn("Saving the search providers failed: {}", e.what());
  }
  return protocol::WsResponse{
      {protocol::ResponseKind::SearchProviderConfigured, protocol::SearchProviderConfiguredData{provider}}};
}

protocol::WsResponse handle_search_with_provider(database::StateDatabase& db, const std::string& provider,
                                                 const std::string& query) {
  const auto started = std::chrono::steady_clock::now();
  const auto list = load_search_providers(db);
  const auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.id == provider; });
  if (it == list.end())
    return protocol::error_response(404, fmt::format("Unknown search provider '{}'", provider), true);
  // The order of the checks decides the answer: a provider that is neither enabled nor has a key
  // is reported as not enabled. The defaults have both flags off, so when the setting cannot be
  // read "brave" gets this 400, while an id outside the defaults gets the 404 above.
  if (!it->enabled) {
    return protocol::error_response(400, fmt::format("Search provider '{}' is not enabled", provider), true);
  }
  if (!it->has_api_key) {
    return protocol::error_response(400, fmt::format("Search provider '{}' has no API key configured", provider), true);
  }
  protocol::SearchResultsData out;
  out.provider = provider;
  out.query = query;
  // Covers loading the list and the checks; the steady clock keeps the difference from going
  // negative when the system time is set back.
  out.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return protocol::WsResponse{{protocol::ResponseKind::SearchResults, std::move(out)}};
}

}  // namespace corvanta::daemon::search
