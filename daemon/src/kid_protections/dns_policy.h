#pragma once
// The DNS policy of the backend calls: the policy client looks every host
// name up through a filtering public resolver over DNS-over-HTTPS (JSON),
// so that a name the resolver refuses cannot be reached. Mode 0 is a plain
// client; mode 1 filters malware (resolver 1.1.1.2), any other mode filters
// for families (1.1.1.3).
//
// The DoH endpoint is pinned to the resolver address, so asking it needs no
// lookup of its own. Answers are kept 300 s, refusals and empty answers
// included; a failed query is remembered for 30 s, in which the name has no
// address without a new query: every call does not wait on a resolver that
// is down. The DoH origin and the resolver
// address can be set (CORVANTA_DOH_URL, CORVANTA_DOH_RESOLVER_ADDRESS) for
// tests on loopback.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "corvanta/http/client.h"

namespace corvanta::runtime {
class Clock;
}

namespace corvanta::daemon::kid_protections {

using DnsPolicyMode = std::uint8_t;
inline constexpr DnsPolicyMode kDnsPolicyOff = 0;
inline constexpr DnsPolicyMode kDnsPolicyMalwareProtection = 1;
inline constexpr DnsPolicyMode kDnsPolicyFamily = 2;

// What start-up logs after "[dns] Policy: ".
inline constexpr std::string_view kMalwareProtectionName = "Cloudflare Malware Protection (1.1.1.2)";

struct DohSettings {
  // scheme://host[:port] of the DNS-over-HTTPS JSON endpoint, no trailing slash
  std::string origin = "https://cloudflare-dns.com";
  // the address the endpoint's host is pinned to; empty: the mode's resolver
  std::string resolver_address;
  // the clock of the answers' 300-s lifetime; empty: the system's
  std::shared_ptr<runtime::Clock> clock;
  // a query's whole limit
  std::chrono::milliseconds query_limit{5000};
};

// The defaults with CORVANTA_DOH_URL and CORVANTA_DOH_RESOLVER_ADDRESS applied.
DohSettings doh_settings_from_environment();

// Host names to IPv4 addresses through the DoH endpoint, with the cache.
class DnsPolicyResolver {
 public:
  static constexpr std::size_t kMaxNames = 1024;
  static constexpr std::chrono::seconds kLifetime{300};
  static constexpr std::chrono::seconds kFailureBackoff{30};

  DnsPolicyResolver(http::Client doh_client, std::string origin, std::shared_ptr<runtime::Clock> clock);
  // The A records of `host` (dotted IPv4 texts); empty when the name is
  // refused, has none, or the query failed (now or within the back-off).
  // Never throws.
  std::vector<std::string> resolve(const std::string& host);
  std::size_t cached_names() const;

 private:
  struct Entry {
    std::vector<std::string> addresses;
    std::chrono::steady_clock::duration expires;
  };
  std::optional<std::vector<std::string>> query(const std::string& host);
  void store(const std::string& host, std::vector<std::string> addresses, std::chrono::seconds lifetime);

  http::Client doh_client_;
  std::string origin_;
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mutex_;  // held for a look-up or a store, never across a query
  std::map<std::string, Entry> cache_;
};

// The client every backend call of the kid protections goes through.
class PolicyClient {
 public:
  PolicyClient(DnsPolicyMode mode, http::Client main, std::shared_ptr<DnsPolicyResolver> resolver, std::string doh_host);

  DnsPolicyMode mode() const { return mode_; }
  // A request carrying the client's settings (its 30-s limit among them).
  http::Request request(std::string method, std::string url) const {
    return main_.request(std::move(method), std::move(url));
  }
  // Sends `request` with its host's addresses from the resolver (an IP
  // address host as it is); a name with no address fails to connect
  // (http::Error, ErrorKind::connect). Blocks: run it on the blocking pool.
  http::Response send(http::Request request, std::stop_token stop = {}) const;
  // The resolver of a filtering client, none for mode 0.
  const std::shared_ptr<DnsPolicyResolver>& resolver() const { return resolver_; }

 private:
  DnsPolicyMode mode_;
  http::Client main_;
  std::shared_ptr<DnsPolicyResolver> resolver_;
  std::string doh_host_;
};

// The policy client for `mode`, with a new resolver and an empty cache.
std::shared_ptr<const PolicyClient> build_policy_client(DnsPolicyMode mode,
                                                        const DohSettings& settings = doh_settings_from_environment());

}  // namespace corvanta::daemon::kid_protections
