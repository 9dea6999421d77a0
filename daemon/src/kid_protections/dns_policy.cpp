/*
 * Sends HTTP requests whose host is first resolved over DNS-over-HTTPS, so that a name without an
 * address there is not contacted. build_policy_client wires two HTTP clients, one for the queries
 * and one for the requests themselves. On send, the URL's host goes to the resolver, which answers
 * from its cache or queries and stores the result; the addresses then travel with the request as a
 * host override. The cache is the state that concurrent senders share, guarded by one mutex.
 */
#include "kid_protections/dns_policy.h"

#include <boost/url/parse.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "corvanta/http/status.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/json/error.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/text/utf8.h"
#include "kid_protections/kid_records.h"

namespace corvanta::daemon::kid_protections {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::dns_policy"); }

constexpr std::chrono::seconds kMainClientLimit{30};

struct Origin {
  std::string host;  // lower case
  std::uint16_t port = 0;
};

// Changes the bytes A to Z only, whatever the locale; taking each byte as unsigned char keeps
// those of 0x80 and above out of the range.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Host and port of an http(s) URL; none when it does not parse.
std::optional<Origin> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  Origin o;
  // Lower case because send() compares hosts as plain text. An IPv6 host keeps its brackets here,
  // which is_ip_literal relies on.
  o.host = ascii_lower(parsed->encoded_host());
  if (parsed->has_port()) {
    o.port = parsed->port_number();
  } else {
    o.port = ascii_lower(parsed->scheme()) == "http" ? 80 : 443;
  }
  return o;
}

// Four decimal parts, each 0-255 without leading zeros, nothing else.
bool is_dotted_ipv4(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) value = value * 10 + (s[i++] - '0');
    const std::size_t len = i - start;
    // At most three digits were read, so value cannot exceed 999 before this test. "0" passes,
    // "01" and "256" do not, and an empty part, as after the last dot of "1.2.3.", has len 0.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) break;
    // A fourth digit in a part fails here, and so does anything after the fourth part; "1.2.3"
    // leaves the loop early and fails the final count.
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

bool is_ip_literal(std::string_view host) { return is_dotted_ipv4(host) || (!host.empty() && host.front() == '['); }

}  // namespace

DohSettings doh_settings_from_environment() {
  DohSettings s;
  // A variable that is unset or empty leaves the default in place.
  if (auto url = text::utf8_env("CORVANTA_DOH_URL"); url && !url->empty()) s.origin = *url;
  if (auto address = text::utf8_env("CORVANTA_DOH_RESOLVER_ADDRESS"); address && !address->empty()) {
    s.resolver_address = *address;
  }
  return s;
}

DnsPolicyResolver::DnsPolicyResolver(http::Client doh_client, std::string origin, std::shared_ptr<runtime::Clock> clock)
    : doh_client_(std::move(doh_client)), origin_(std::move(origin)), clock_(std::move(clock)) {
  if (!clock_) clock_ = std::make_shared<runtime::SystemClock>();
}

std::size_t DnsPolicyResolver::cached_names() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

std::vector<std::string> DnsPolicyResolver::resolve(const std::string& host) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(host); it != cache_.end()) {
      // An entry with no addresses is a hit too, returned without a query. An expired one falls
      // through and is replaced by the store below.
      if (clock_->steady_now().time_since_epoch() < it->second.expires) return it->second.addresses;
    }
  }
  // Runs without the lock, so a slow query does not hold up look-ups of other names. Two callers
  // missing the same name may both query; the later store wins.
  auto answered = query(host);
  if (!answered) {
    // remembered: the next calls within the back-off ask nothing
    store(host, {}, kFailureBackoff);
    return {};
  }
  store(host, *answered, kLifetime);
  return std::move(*answered);
}

// An empty list means the resolver answered without a usable address, nullopt that no answer was
// obtained; resolve() picks the lifetime by this difference.
std::optional<std::vector<std::string>> DnsPolicyResolver::query(const std::string& host) {
  try {
    // the name is one query value: "&" or "#" in it adds no parameter
    const std::string url = fmt::format("{}/dns-query?name={}&type=A", origin_, http::query_value(host));
    const http::Response response = doh_client_.get(url).header("Accept", "application/dns-json").send();
    if (response.status < 200 || response.status > 299) {
      throw std::runtime_error(fmt::format("DoH query failed with status {}", http::status_text(response.status)));
    }
    auto doc = json::parse(response.body);
    if (!doc) throw std::runtime_error(doc.error().to_string());
    DohResponse answer;
    json::fields::Failure failure;
    if (!read_doh_response(*doc, answer, failure)) {
      json::Error e(failure.text, failure.offset);
      e.locate(response.body);
      throw std::runtime_error(e.to_string());
    }
    std::vector<std::string> addresses;
    // A non-zero status counts as an answer, not a failure, so it is kept for the full 300 s.
    if (answer.status != 0) {
      lg().debug("DoH returned status {} for {} (likely blocked)", answer.status, host);
      return addresses;
    }
    for (const DohAnswer& record : answer.answer) {
      // Other record types in the answer, such as aliases, are skipped. The text is checked
      // because send() joins it with commas into an override.
      if (record.type_ == 1 && is_dotted_ipv4(record.data)) addresses.push_back(record.data);
    }
    if (addresses.empty()) lg().debug("DoH returned no A records for {}", host);
    return addresses;
  } catch (const std::exception& e) {
    lg().warn("CF DoH resolution failed, falling back to empty: {}", e.what());
    return std::nullopt;
  }
}

void DnsPolicyResolver::store(const std::string& host, std::vector<std::string> addresses,
                              std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  const auto now = clock_->steady_now().time_since_epoch();
  // expired names go whenever one is stored, and the map stays bounded: at
  // the bound the name closest to expiry makes room
  std::erase_if(cache_, [&](const auto& e) { return e.second.expires <= now; });
  // Replacing a name already present needs no room, so nothing is evicted for it.
  if (cache_.size() >= kMaxNames && !cache_.contains(host)) {
    // Expiry decides, not age: a failure stored at second 100 expires at 130 and goes before an
    // answer stored at second 0, which expires at 300.
    auto oldest = std::min_element(cache_.begin(), cache_.end(),
                                   [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    cache_.erase(oldest);
  }
  cache_.insert_or_assign(host, Entry{std::move(addresses),
                                      now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(lifetime)});
}

PolicyClient::PolicyClient(DnsPolicyMode mode, http::Client main, std::shared_ptr<DnsPolicyResolver> resolver,
                           std::string doh_host)
    : mode_(mode), main_(std::move(main)), resolver_(std::move(resolver)), doh_host_(std::move(doh_host)) {}

http::Response PolicyClient::send(http::Request request, std::stop_token stop) const {
  if (resolver_) {
    // a URL that does not parse goes as it is: the transfer reports it
    if (auto origin = origin_of(request.url); origin && origin->host != doh_host_ && !is_ip_literal(origin->host)) {
      const std::vector<std::string> addresses = resolver_->resolve(origin->host);
      if (addresses.empty()) {
        // Thrown before anything is sent: without an override the name would be left to the
        // transport's own look-up, past the policy.
        throw http::Error(http::ErrorKind::connect, fmt::format("the DNS policy gave no address for {}", origin->host));
      }
      std::string joined;
      for (const std::string& a : addresses) joined += (joined.empty() ? "" : ",") + a;
      // The request was taken by value, so the override lasts for this one send.
      request.settings.host_overrides.push_back(http::HostOverride{origin->host, origin->port, joined});
    }
  }
  return request.send(stop);
}

std::shared_ptr<const PolicyClient> build_policy_client(DnsPolicyMode mode, const DohSettings& settings) {
  http::Settings main;
  main.timeouts.total = kMainClientLimit;
  if (mode == kDnsPolicyOff) return std::make_shared<const PolicyClient>(mode, http::Client(main), nullptr, "");
  const std::string address =
      !settings.resolver_address.empty() ? settings.resolver_address : (mode == 1 ? "1.1.1.2" : "1.1.1.3");
  const std::optional<Origin> doh = origin_of(settings.origin);
  http::Settings doh_settings;
  // Separate from the main limit: the query ends before the request starts, so with the defaults a
  // send may take about 5 s plus 30 s.
  doh_settings.timeouts.total = settings.query_limit;
  doh_settings.proxy = "";  // neither configured proxies nor the environment's
  std::string doh_host;
  if (doh) {
    doh_host = doh->host;
    const http::HostOverride pin{doh->host, doh->port, address};
    doh_settings.host_overrides.push_back(pin);
    // The main client needs the pin as well, since send() skips the resolver for doh_host_. With
    // the defaults and mode 1, both clients reach cloudflare-dns.com on port 443 at 1.1.1.2.
    main.host_overrides.push_back(pin);
  }
  auto resolver = std::make_shared<DnsPolicyResolver>(http::Client(doh_settings), settings.origin, settings.clock);
  return std::make_shared<const PolicyClient>(mode, http::Client(main), std::move(resolver), std::move(doh_host));
}

}  // namespace corvanta::daemon::kid_protections
