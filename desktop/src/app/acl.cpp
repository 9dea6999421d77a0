/*
 * Decides which commands a caller may run and which paths lie inside the folders opened to them. A
 * command is first looked up with admitted, whose grant carries a scope number; scope_paths turns
 * that number into path patterns, and path_in_scope tests a path against them. Patterns start with
 * a variable such as $HOME, which is turned into a real folder at the time of the check, so
 * changes to the environment or to user-dirs.dirs count from the next call. What is unknown on the
 * way (a command, a scope, a variable) gives an empty answer, and an empty list of patterns admits
 * no path.
 */
#include "app/acl.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>

#include "corvanta/files/files.h"

namespace corvanta::desktop::app {
namespace fs = std::filesystem;
namespace {

// Ascending byte order; within it the namespaces app, dialog, event, fs,
// image, menu, notification, path, process, pty, resources, sentry, shell,
// tray, webview, window.
constexpr CommandGrant kAllowed[] = {
    {"plugin:app|bundle_type"},
    {"plugin:app|identifier"},
    {"plugin:app|name"},
    {"plugin:app|register_listener"},
    {"plugin:app|remove_listener"},
    {"plugin:app|runtime_version"},
    {"plugin:app|version"},
    {"plugin:dialog|ask"},
    {"plugin:dialog|confirm"},
    {"plugin:dialog|message"},
    {"plugin:dialog|open"},
    {"plugin:dialog|save"},
    {"plugin:event|emit"},
    {"plugin:event|emit_to"},
    {"plugin:event|listen"},
    {"plugin:event|unlisten"},
    {"plugin:fs|exists"},
    {"plugin:fs|mkdir"},
    {"plugin:fs|read_dir", 4},
    {"plugin:fs|read_text_file", 2},
    {"plugin:fs|remove", 5},
    {"plugin:fs|rename", 6},
    {"plugin:fs|stat"},
    {"plugin:fs|write_text_file", 3},
    {"plugin:image|from_bytes"},
    {"plugin:image|from_path"},
    {"plugin:image|new"},
    {"plugin:image|rgba"},
    {"plugin:image|size"},
    {"plugin:menu|append"},
    {"plugin:menu|create_default"},
    {"plugin:menu|get"},
    {"plugin:menu|insert"},
    {"plugin:menu|is_checked"},
    {"plugin:menu|is_enabled"},
    {"plugin:menu|items"},
    {"plugin:menu|new"},
    {"plugin:menu|popup"},
    {"plugin:menu|prepend"},
    {"plugin:menu|remove"},
    {"plugin:menu|remove_at"},
    {"plugin:menu|set_accelerator"},
    {"plugin:menu|set_as_app_menu"},
    {"plugin:menu|set_as_help_menu_for_nsapp"},
    {"plugin:menu|set_as_window_menu"},
    {"plugin:menu|set_as_windows_menu_for_nsapp"},
    {"plugin:menu|set_checked"},
    {"plugin:menu|set_enabled"},
    {"plugin:menu|set_icon"},
    {"plugin:menu|set_text"},
    {"plugin:menu|text"},
    {"plugin:notification|batch"},
    {"plugin:notification|cancel"},
    {"plugin:notification|check_permissions"},
    {"plugin:notification|create_channel"},
    {"plugin:notification|delete_channel"},
    {"plugin:notification|get_active"},
    {"plugin:notification|get_pending"},
    {"plugin:notification|is_permission_granted"},
    {"plugin:notification|list_channels"},
    {"plugin:notification|notify"},
    {"plugin:notification|permission_state"},
    {"plugin:notification|register_action_types"},
    {"plugin:notification|register_listener"},
    {"plugin:notification|remove_active"},
    {"plugin:notification|request_permission"},
    {"plugin:notification|show"},
    {"plugin:path|basename"},
    {"plugin:path|dirname"},
    {"plugin:path|extname"},
    {"plugin:path|is_absolute"},
    {"plugin:path|join"},
    {"plugin:path|normalize"},
    {"plugin:path|resolve"},
    {"plugin:path|resolve_directory"},
    {"plugin:process|exit"},
    {"plugin:process|restart"},
    {"plugin:pty|exitstatus"},
    {"plugin:pty|kill"},
    {"plugin:pty|read"},
    {"plugin:pty|resize"},
    {"plugin:pty|spawn"},
    {"plugin:pty|write"},
    {"plugin:resources|close"},
    {"plugin:sentry|breadcrumb"},
    {"plugin:sentry|envelope"},
    {"plugin:shell|execute", 1},
    {"plugin:shell|open"},
    {"plugin:tray|get_by_id"},
    {"plugin:tray|new"},
    {"plugin:tray|remove_by_id"},
    {"plugin:tray|set_icon"},
    {"plugin:tray|set_icon_as_template"},
    {"plugin:tray|set_menu"},
    {"plugin:tray|set_show_menu_on_left_click"},
    {"plugin:tray|set_temp_dir_path"},
    {"plugin:tray|set_title"},
    {"plugin:tray|set_tooltip"},
    {"plugin:tray|set_visible"},
    {"plugin:webview|get_all_webviews"},
    {"plugin:webview|internal_toggle_devtools"},
    {"plugin:webview|webview_position"},
    {"plugin:webview|webview_size"},
    {"plugin:window|available_monitors"},
    {"plugin:window|current_monitor"},
    {"plugin:window|cursor_position"},
    {"plugin:window|get_all_windows"},
    {"plugin:window|inner_position"},
    {"plugin:window|inner_size"},
    {"plugin:window|internal_toggle_maximize"},
    {"plugin:window|is_always_on_top"},
    {"plugin:window|is_closable"},
    {"plugin:window|is_decorated"},
    {"plugin:window|is_enabled"},
    {"plugin:window|is_focused"},
    {"plugin:window|is_fullscreen"},
    {"plugin:window|is_maximizable"},
    {"plugin:window|is_maximized"},
    {"plugin:window|is_minimizable"},
    {"plugin:window|is_minimized"},
    {"plugin:window|is_resizable"},
    {"plugin:window|is_visible"},
    {"plugin:window|monitor_from_point"},
    {"plugin:window|outer_position"},
    {"plugin:window|outer_size"},
    {"plugin:window|primary_monitor"},
    {"plugin:window|scale_factor"},
    {"plugin:window|start_dragging"},
    {"plugin:window|theme"},
    {"plugin:window|title"},
};
// Adding or removing a command means changing this number too, or the build stops. Only the count
// is checked, not the order, and a command out of order can be missed by the binary search in
// admitted.
static_assert(std::size(kAllowed) == 130);

constexpr std::string_view kAppData = "$APPDATA/**", kCorvanta = "$HOME/.corvanta/**", kHome = "$HOME/**";
constexpr std::string_view kReadText[] = {kAppData, kCorvanta, "$DOCUMENT/**", "$DESKTOP/**"};
// Used for writing, removing and renaming, so these reach less than reading text does, which also
// has the documents and desktop folders.
constexpr std::string_view kAppOwn[] = {kAppData, kCorvanta};
constexpr std::string_view kHomeOnly[] = {kHome};

// A base folder as the folder the user chose (resolved where it is used:
// a home reached through a link is still the user's home) and the names
// below it that this program gives it (taken as they are named).
struct Anchored {
  fs::path chosen;
  fs::path below;
};

// The folder of an XDG user directory ("DOCUMENTS", "DESKTOP") from
// user-dirs.dirs, else the usual name in the home folder.
Anchored user_dir(std::string_view key, std::string_view fallback, const fs::path& home) {
  // A missing or unreadable file is no error: the loop then reads no line and the fallback name is
  // used.
  std::ifstream in(files::config_dir() / "user-dirs.dirs");
  const std::string prefix = "XDG_" + std::string(key) + "_DIR=\"";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(prefix) || !line.ends_with('"')) continue;
    // Takes what stands between the quotes. The line XDG_DESKTOP_DIR="$HOME/Schreibtisch" has 36
    // characters and its prefix 17, which leaves 36 - 17 - 1 = 18: $HOME/Schreibtisch. The next
    // line splits that into the home folder and "Schreibtisch".
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (value.starts_with("$HOME/")) return {home, value.substr(6)};
    // An absolute folder counts as chosen by the user in full, so links in it are followed later.
    // A value of neither form is passed over and the search goes on.
    if (value.starts_with('/')) return {value, {}};
  }
  return {home, fallback};
}

// Splits a variable into its two parts, or gives nullopt for an unknown one. Exceptions from the
// lookups end as nullopt too, so callers see a folder that cannot be found as one that does not
// exist.
std::optional<Anchored> anchored_folder(std::string_view variable) {
  try {
    const fs::path home = files::home_dir();
    if (variable == "$HOME") return Anchored{home, {}};
    if (variable == "$APPDATA") {
      const char* xdg = std::getenv("XDG_DATA_HOME");
      // A relative XDG_DATA_HOME is ignored, as if it were not set; otherwise the folder would
      // depend on the working directory.
      if (xdg && fs::path(xdg).is_absolute()) return Anchored{xdg, "com.corvanta.app"};
      return Anchored{home, fs::path(".local") / "share" / "com.corvanta.app"};
    }
    if (variable == "$DOCUMENT") return user_dir("DOCUMENTS", "Documents", home);
    if (variable == "$DESKTOP") return user_dir("DESKTOP", "Desktop", home);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

// The spans handed out here and below point into constant tables that last as long as the program,
// so callers may keep them.
std::span<const CommandGrant> allowed_commands() { return kAllowed; }

std::span<const std::string_view> scope_paths(std::uint8_t scope) {
  switch (scope) {
    case 2: return kReadText;
    case 3:
    case 5:
    case 6: return kAppOwn;
    case 4: return kHomeOnly;
    // Also reached by scope 1, the one shell|execute carries: it has no path patterns, so
    // path_in_scope would refuse every path for it.
    default: return {};
  }
}

std::span<const std::string_view> fs_global_paths() { return kHomeOnly; }

// Window and origin must both match exactly before the table is looked at. The search gives the
// first entry not below the identifier, which still has to be compared: "plugin:fs|rename" finds
// itself and returns scope 6, while "plugin:fs|copy" lands on "plugin:fs|exists" and is refused.
std::optional<CommandGrant> admitted(std::string_view identifier, const Caller& caller) {
  if (caller.window != "main" || caller.origin != kAppOrigin) return std::nullopt;
  auto it = std::lower_bound(std::begin(kAllowed), std::end(kAllowed), identifier,
                             [](const CommandGrant& g, std::string_view id) { return g.identifier < id; });
  if (it == std::end(kAllowed) || it->identifier != identifier) return std::nullopt;
  return *it;
}

std::optional<fs::path> base_folder(std::string_view variable) {
  auto a = anchored_folder(variable);
  if (!a) return std::nullopt;
  // Joining an empty path would add a trailing separator, so a folder with nothing below it is
  // returned as it is.
  return a->below.empty() ? a->chosen : a->chosen / a->below;
}

bool path_in_scope(const fs::path& path, std::span<const std::string_view> patterns) {
  if (!path.is_absolute()) return false;
  std::error_code ec;
  // "$HOME/.corvanta/../x" is $HOME/x, and a link out of a folder leads out of it
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  for (auto pattern : patterns) {
    if (!pattern.ends_with("/**")) continue;
    const auto slash = pattern.find('/');
    auto base = anchored_folder(pattern.substr(0, slash));
    if (!base) continue;
    // the folder the user chose as it really is; the names below it as they
    // are named: a link there leads out of the scope, not the scope along
    // with it
    fs::path folder = fs::weakly_canonical(base->chosen, ec);
    if (ec) continue;
    // An empty name must not be appended: it would leave an empty last component in folder, which
    // the paths inside it do not have at that place, and the comparison below would fail.
    if (!base->below.empty()) folder /= base->below;
    if (slash + 3 < pattern.size()) folder /= std::string(pattern.substr(slash + 1, pattern.size() - slash - 4));
    // Compares whole components, not characters, so "/home/u/.corvanta2" is not inside
    // "/home/u/.corvanta". The path is in scope when the folder runs out first, which includes the
    // folder itself; a path shorter than the folder is not.
    auto [f, p] = std::mismatch(folder.begin(), folder.end(), real.begin(), real.end());
    if (f == folder.end()) return true;
  }
  return false;
}

}  // namespace corvanta::desktop::app
