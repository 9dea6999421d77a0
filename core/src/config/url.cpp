// config.json's api_url in the URL standard's serialised form (WHATWG URL,
// parsed without a base). Boost.URL follows RFC 3986, which refuses what
// browsers accept and the file may hold (blanks, backslashes, "|"), and
// normalises differently (it decodes escapes of unreserved characters), so
// the parse is done here; Boost.URL reads IPv6 addresses and ICU maps
// domain names (UTS #46, as the standard asks).
//
// Not handled: Windows drive letters of file URLs.

// The one place that compiles Boost.URL (no separate library is installed).
#include <boost/url/src.hpp>

#include <boost/url/ipv6_address.hpp>
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "corvanta/config/config.h"

namespace corvanta::config {
namespace {

// The standard's percent-encode sets, each a superset of the one before.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path: return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// Escapes already in the text stay as they are, even malformed ones.
std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The port a special scheme leaves out; nullopt for other schemes. file has none.
std::optional<int> special_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return -1;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Hosts

std::string serialize_ipv6(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // the first longest run of two or more zero pieces becomes "::"
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// One part of an IPv4 address in decimal, 0x-hex or 0-octal; nullopt when
// it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t n = 0;
  for (const char c : part) {
    const int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
    n = n * base + static_cast<unsigned>(d);
    if (n > 0xFFFFFFFFull * 256) n = 0xFFFFFFFFull * 256;  // already too big; stop growing
  }
  return n;
}

// A domain whose last label is a number is an IPv4 address.
bool ends_in_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  const auto dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x';
}

std::string parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = domain.find('.', start);
    parts.push_back(domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) throw Error("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = ipv4_number(part);
    if (!n) throw Error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) throw Error("invalid IPv4 address");
  }
  const std::size_t last_bits = 8 * (5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << last_bits)) throw Error("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", address >> 24 & 255, address >> 16 & 255, address >> 8 & 255, address & 255);
}

// UTS #46 processing with the standard's options: no hyphen checks, no DNS
// length limits, non-transitional.
std::string domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  static UIDNA* const idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status);
  if (idna == nullptr) throw Error("domain names cannot be mapped");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) throw Error("invalid domain name");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F; }

std::string parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') throw Error("invalid IPv6 address");
    const auto v6 = boost::urls::parse_ipv6_address(input.substr(1, input.size() - 2));
    if (!v6) throw Error("invalid IPv6 address");
    return serialize_ipv6(v6->to_bytes());
  }
  if (!special) {
    for (const char c : input) {
      if (forbidden_host_char(static_cast<unsigned char>(c))) throw Error("invalid host");
    }
    return encode(input, EncodeSet::c0_control);
  }
  const std::string ascii = domain_to_ascii(percent_decode(input));
  for (const char c : ascii) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) throw Error("invalid host");
  }
  if (ascii.empty()) throw Error("empty host");
  return ends_in_number(ascii) ? parse_ipv4(ascii) : ascii;
}

// ---------------------------------------------------------------------------
// Paths

bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The segments of a hierarchical path (its leading separator removed), with
// dot segments resolved; joined with "/" after a leading "/".
std::string parse_path(std::string_view input, bool special) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < input.size() && !(input[end] == '/' || (special && input[end] == '\\'))) ++end;
    const std::string_view segment = input.substr(start, end - start);
    const bool last = end >= input.size();
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(segment, EncodeSet::path));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

// userinfo@host:port of a URL with a host, serialised; the default port of
// a special scheme is left out.
std::string parse_authority(std::string_view authority, const std::string& scheme, bool special) {
  const bool file = scheme == "file";
  std::string_view host_port = authority;
  std::string userinfo;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (file) throw Error("file URLs have no credentials");
    const std::string_view credentials = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    const auto sep = credentials.find(':');
    const std::string user = encode(credentials.substr(0, sep), EncodeSet::userinfo);
    const std::string password =
        sep == std::string_view::npos ? std::string() : encode(credentials.substr(sep + 1), EncodeSet::userinfo);
    if (!user.empty() || !password.empty()) userinfo = user + (password.empty() ? "" : ":" + password) + "@";
  }
  std::string_view host_text = host_port;
  std::optional<long> port;
  const auto bracket = host_port.rfind(']');
  const auto port_colon = host_port.rfind(':');
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    const std::string_view digits = host_port.substr(port_colon + 1);
    host_text = host_port.substr(0, port_colon);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) throw Error("invalid port");
    if (!digits.empty()) {
      long n = 0;
      for (const char c : digits) {
        n = n * 10 + (c - '0');
        if (n > 65535) throw Error("invalid port");
      }
      port = n;
    }
  }
  if (file) {
    if (port) throw Error("file URLs have no port");
    const std::string host = host_text.empty() ? std::string() : parse_host(host_text, true);
    return host == "localhost" ? std::string() : host;
  }
  if (host_text.empty() && (special || !userinfo.empty() || port)) throw Error("empty host");
  std::string out = userinfo + (host_text.empty() ? std::string() : parse_host(host_text, special));
  const std::optional<int> default_port = special_port(scheme);
  if (port && (!default_port || *port != *default_port)) fmt::format_to(std::back_inserter(out), ":{}", *port);
  return out;
}

}  // namespace

std::string normalize_url(std::string_view text) {
  // blanks and control characters at both ends go, tabs and line breaks anywhere
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  // scheme
  std::size_t colon = 0;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (input.empty() || !alpha(input[0])) throw Error("relative URL without a base");
  while (colon < input.size() && (alpha(input[colon]) || (input[colon] >= '0' && input[colon] <= '9') ||
                                  input[colon] == '+' || input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon >= input.size() || input[colon] != ':') throw Error("relative URL without a base");
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) scheme += lower(input[i]);
  const bool special = special_port(scheme).has_value();
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // the fragment and the query end the rest
  std::optional<std::string> fragment, query;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = encode(rest.substr(hash + 1), EncodeSet::fragment);
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = encode(rest.substr(q + 1), special ? EncodeSet::special_query : EncodeSet::query);
    rest = rest.substr(0, q);
  }
  const auto slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  std::string out = scheme + ":";
  std::string path;
  const bool file = scheme == "file";
  std::size_t slashes = 0;
  while (slashes < rest.size() && slash(rest[slashes])) ++slashes;
  if (special || slashes >= 2) {
    // a web address takes any number of slashes before its host; file and
    // the other schemes have a host after exactly two
    bool has_authority = true;
    if (special && !file) {
      rest.remove_prefix(slashes);
    } else if (slashes >= 2) {
      rest.remove_prefix(2);
    } else {
      has_authority = false;  // "file:/x" and "file:x": no host
    }
    std::string authority_text;
    if (has_authority) {
      std::size_t end = 0;
      while (end < rest.size() && !slash(rest[end])) ++end;
      authority_text = parse_authority(rest.substr(0, end), scheme, special);
      rest.remove_prefix(end);
    }
    out += "//" + authority_text;
    if (!rest.empty() && slash(rest[0])) {
      path = parse_path(rest.substr(1), special);
    } else if (special) {
      path = parse_path(rest, special);  // never empty: at least "/"
    }
  } else if (!rest.empty() && rest[0] == '/') {
    path = parse_path(rest.substr(1), false);
  } else {
    // an opaque path (mailto:, urn:, data:): only controls are escaped
    path = encode(rest, EncodeSet::c0_control);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace corvanta::config
