/*
 * Opens and closes windows that show an outside page, after checking the label and the address.
 * open_popout_window refuses reserved labels, has popout_url_refusal normalise and judge the URL,
 * and passes on the normalised text, so the address checked is the one handed to the window. The
 * allow-list is read from the environment again at each host check.
 */
#include "app/popout.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <stdexcept>

#include "corvanta/config/config.h"
#include "corvanta/text/utf8.h"

namespace corvanta::desktop::app {
namespace {

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

void refuse_reserved(std::string_view label) {
  if (std::find(std::begin(kReservedWindowLabels), std::end(kReservedWindowLabels), label) !=
      std::end(kReservedWindowLabels))
    fail(fmt::format("Window label '{}' is reserved", label));
}

}  // namespace

std::vector<std::string> popout_allowlist() {
  std::vector<std::string> hosts;
  if (auto v = text::utf8_env(kPopoutHostsVariable); v && !v->empty()) {
    std::string_view rest = *v;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view item = text::trim_unicode_whitespace(rest.substr(0, comma));
      if (!item.empty()) {
        std::string host(item);
        std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
        hosts.push_back(std::move(host));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // A setting of commas and blanks alone still counts as set: it gives an empty list, which
    // admits no host, and the defaults are not used.
    return hosts;
  }
  return {"liveview.firecrawl.dev", "firecrawl.dev"};
}

bool popout_host_allowed(std::string_view host) {
  if (host.empty()) return false;
  for (const auto& entry : popout_allowlist()) {
    if (host == entry) return true;
    // The dot test keeps the match on a label boundary: with the entry example.com (11
    // characters), a.example.com has a dot at 13 - 11 - 1 = 1 and passes, while badexample.com has
    // a d at 2 and fails.
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

std::string popout_url_refusal(std::string_view url, std::string* normalized) {
  std::string text;
  try {
    text = config::normalize_url(url);
  } catch (const std::exception& e) {
    return fmt::format("Invalid URL: {}", e.what());
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fmt::format("Invalid URL: {}", parsed.error().message());
  if (parsed->scheme() != "https") return fmt::format("Only HTTPS URLs are allowed, got: {}", parsed->scheme());
  // a name only: addresses are never on the list
  if (parsed->host_type() != boost::urls::host_type::name || !popout_host_allowed(parsed->host()))
    return fmt::format("Host '{}' is not in the popout allowlist", std::string(parsed->host()));
  // parsed is a view into text, so the move has to come after its last use. On a refusal
  // normalized is left untouched.
  if (normalized) *normalized = std::move(text);
  return {};
}

std::string open_popout_window(AppHandle& app, const std::string& label, const std::string& title, std::string_view url,
                               double width, double height) {
  refuse_reserved(label);
  std::string page;
  // Checked before the old window is closed, so a refused address leaves that window open.
  if (auto refusal = popout_url_refusal(url, &page); !refusal.empty()) fail(std::move(refusal));
  // the earlier pop-out of this label makes way; its close is not awaited
  if (app.has_window(label)) app.close_window(label);
  if (auto error = app.build_window(WindowSpec{label, title, page, width, height}); !error.empty())
    fail(fmt::format("Failed to create window: {}", error));
  return "null";
}

std::string close_popout_window(AppHandle& app, const std::string& label) {
  refuse_reserved(label);
  // A label with no window counts as closed already.
  if (app.has_window(label) && !app.close_window(label)) fail(fmt::format("window `{}` cannot be closed", label));
  return "null";
}

}  // namespace corvanta::desktop::app
