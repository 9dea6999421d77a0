// The one place that compiles Boost.URL (no separate library is installed).
#include <boost/url/src.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

#include "corvanta/config/config.h"

namespace corvanta::config {

std::string normalize_url(std::string_view text) {
  namespace urls = boost::urls;
  // the URL standard drops blanks and control characters at both ends
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text.front()))) {
    throw Error("relative URL without a base");
  }
  auto parsed = urls::parse_uri(text);
  if (!parsed) throw Error("invalid URL: " + parsed.error().message());
  urls::url u(*parsed);
  u.normalize_scheme();
  int default_port = -1;
  switch (u.scheme_id()) {
    case urls::scheme::http:
    case urls::scheme::ws: default_port = 80; break;
    case urls::scheme::https:
    case urls::scheme::wss: default_port = 443; break;
    case urls::scheme::ftp: default_port = 21; break;
    case urls::scheme::file: default_port = 0; break;
    default: break;
  }
  const bool special = default_port >= 0;
  if (special) {
    if (u.scheme_id() != urls::scheme::file && (!u.has_authority() || u.encoded_host().empty())) {
      throw Error("empty host");
    }
    if (u.host_type() == urls::host_type::name) {
      std::string host(u.encoded_host());
      std::transform(host.begin(), host.end(), host.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      u.set_encoded_host(host);
    }
    if (u.has_port() && (u.port().empty() || u.port_number() == default_port)) u.remove_port();
    if (u.encoded_path().empty()) u.set_path_absolute(true);
  }
  return std::string(u.buffer());
}

}  // namespace corvanta::config
