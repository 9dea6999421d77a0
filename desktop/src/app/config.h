#pragma once
// What the program carries about itself, fixed when it is built: its
// identity and package data, window "main", where the front end comes
// from, the packaging settings, the settings of the deep-link, shell and
// updater integrations, and the default window icon. Built once at
// start-up (build_app_context) on a thread with a large stack.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json/value.h"

namespace corvanta::desktop::app {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;     // empty: none
  std::string build_metadata;  // empty: none
  bool operator==(const SemVer&) const = default;
};
// "MAJOR.MINOR.PATCH[-pre][+build]" with numbers without leading zeros;
// nullopt for anything else.
std::optional<SemVer> parse_semver(std::string_view text);

struct WindowConfig {
  std::string label;
  std::string url;  // the application page
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool centered = false;
  bool resizable = true;
};

struct PackageInfo {
  std::string_view name;  // product name
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // exactly one: "main"
  // The development server with live reload; Debug builds only.
  std::optional<std::string> dev_url;
  std::string frontend_dist;  // relative to desktop/
  std::vector<std::string> icons;
  std::vector<std::string> external_bins;  // packaged beside the program
  std::string rpm_release;
  // One JSON settings value per integration, by name: "deep-link", "shell", "updater".
  json::Value plugins;
};

// The default window icon: 32 x 32, RGBA, drawn when the program is built.
struct WindowIcon {
  std::span<const std::uint8_t> rgba;
  int width = 0, height = 0;
};
WindowIcon window_icon();

// The public half of the key that signs update packages: a minisign
// public-key file (comment line naming the key id, then the key line),
// Base64-encoded as the updater reads it.
extern const std::string_view kUpdaterPublicKey;
// Where the updater asks for a manifest; the channel segment is sent as written.
extern const std::string_view kUpdaterEndpoint;

struct AppContext {
  AppConfig config;
  PackageInfo package;
  WindowIcon icon;
};

// Builds the whole context; throws std::runtime_error when a fixed value
// does not parse (the development server's address, the version).
AppContext build_app_context();

}  // namespace corvanta::desktop::app
