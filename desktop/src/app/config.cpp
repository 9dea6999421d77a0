/*
 * Fills one AppContext from compiled-in constants and checks the version text on the way.
 * build_app_context sets the configuration, then parses the version, then attaches package data
 * and icon, so a throw hands the caller no half-built context. The version parser cuts its text
 * from the right, build metadata first, and leaves the character rules to two small helpers.
 * Package strings and icon pixels are views on constants, not copies.
 */
#include "app/config.h"

#include <cctype>
#include <charconv>
#include <stdexcept>

#include "app/version.h"
#include "corvanta/config/config.h"

namespace corvanta::desktop::app {

// drawn at build time by corvanta_icon_pixels
extern const std::array<std::uint8_t, 4096> kWindowIconRgba;

// Our own minisign key pair: the secret half signs update packages and is
// never kept with the sources; this is the public half.
const std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOERDMUM4QTE0QjM2N0NBNgpSV1NtZkRaTG9jakJqU1pHaUVEMGt6MFNp"
    "R3hheDdCa1ZTM3dFTXBuQnY4TkMxNVhqbnR1TXFOYgo=";
// "$CORVANTA_UPDATE_CHANNEL" is no variable of ours: the update server reads
// the segment as written
const std::string_view kUpdaterEndpoint =
    "https://updates.corvanta.dev/$CORVANTA_UPDATE_CHANNEL/{{target}}/{{arch}}/{{current_version}}";

namespace {

// The dash is spelled as UTF-8 bytes, so the text does not depend on the source encoding. The
// space after the last escape matters: a hex escape takes in every hex digit that follows it.
constexpr std::string_view kDescription =
    "Corvanta desktop shell \xE2\x80\x94 a thin wrapper which launches the daemon and serves the web front end.";
#ifndef NDEBUG
constexpr std::string_view kDevServer = "http://localhost:5599/";
#endif

// Accepts the whole text or nothing: "0" passes, "01" fails on the leading zero, "12x" fails
// because parsing stops before the end, and a value above 64 bits fails through ec. Signs are
// refused as well.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Dot-separated, non-empty runs of letters, digits and hyphens. For "rc." the last part starts at
// the end of the text, comes out empty and is refused.
bool identifiers_ok(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t start = 0;;) {
    auto dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [name, value] : members) o.push_back(json::Member{name, value});
  return json::Value(std::move(o));
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Build metadata goes first because it may hold hyphens: in "1.2.3+a-b" a search for '-' in the
  // full text would mistake "b" for a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build_metadata = std::string(text.substr(plus + 1));
    if (!identifiers_ok(v.build_metadata)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!identifiers_ok(v.pre_release)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto d1 = text.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto major = number(text.substr(0, d1)), minor = number(text.substr(d1 + 1, d2 - d1 - 1)),
       patch = number(text.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// The sides must agree with the array: 32 * 32 pixels of 4 bytes are its 4096 bytes.
WindowIcon window_icon() { return WindowIcon{kWindowIconRgba, 32, 32}; }

AppContext build_app_context() {
  AppContext ctx;
  AppConfig& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = CORVANTA_VERSION;
  c.identifier = std::string(kIdentifier);
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Corvanta";
  main.width = 1200;
  main.height = 800;
  main.min_width = 800;
  main.min_height = 600;
  main.centered = true;
  c.windows.push_back(std::move(main));
#ifndef NDEBUG
  // A failure is thrown again with a prefix, so the message tells which fixed value was bad.
  try {
    c.dev_url = config::normalize_url(kDevServer);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("development server address: ") + e.what());
  }
#endif
  c.frontend_dist = "../../dist";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
             "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};
  c.external_bins = {"binaries/corvanta-daemon"};
  c.rpm_release = "1";
  c.plugins = object({
      {"deep-link",
       object({{"desktop", object({{"schemes", json::Array{json::Value("corvanta")}}})}, {"mobile", json::Array{}}})},
      {"shell", object({{"open", true}})},
      {"updater",
       object({{"endpoints", json::Array{json::Value(kUpdaterEndpoint)}}, {"pubkey", json::Value(kUpdaterPublicKey)}})},
  });

  auto version = parse_semver(CORVANTA_VERSION);
  if (!version) throw std::runtime_error(std::string("version is no semantic version: ") + CORVANTA_VERSION);
  ctx.package = PackageInfo{kProductName, *version, "", kDescription, kPackageName};
  ctx.icon = window_icon();
  return ctx;
}

}  // namespace corvanta::desktop::app
