#pragma once
// config.json in ~/.corvanta: the maker's web service address, two recorded
// storage paths and the colour scheme; and the triggers folder beside it.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvanta::config {

// What the operations of this module throw: one message, shown as it is.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The maker's public web site.
inline constexpr std::string_view kDefaultApiUrl = "https://corvanta.dev/";

}  // namespace corvanta::config

// ColorScheme and Config are declared in config.schema.
#include "corvanta/config/config_records.h"

namespace corvanta::config {

// ~/.corvanta, created with its ancestors. Throws Error("Could not find home
// directory") or the file system's error.
std::filesystem::path ensure_global_dir();

// The default record for the global folder `global`.
Config default_config(const std::filesystem::path& global);

// The URL in the URL standard's (WHATWG) serialised form: scheme and host
// of web addresses in lower case (international names in ASCII), default
// port dropped, dot segments resolved, "/" for an empty path, characters
// outside each part's set percent-encoded, backslashes read as slashes in
// web addresses; throws Error with the reason ("relative URL without a
// base", ...) when it is not an absolute URL.
std::string normalize_url(std::string_view text);

// The file text (pretty, no final line break) and back. Reading throws Error
// with the JSON reader's message, located; writing throws
// Error("path contains invalid UTF-8 characters").
std::string config_to_json_text(const Config& config);
Config config_from_json_text(std::string_view text);

// Reads config.json; writes and returns the default when it does not exist.
// The two storage paths are always those of the global folder, whatever the
// file says (the file is not rewritten for that).
Config load_config();
// Writes config.json atomically; the old file stays on failure.
void save_config(const Config& config);

// ~/.corvanta/triggers, or .corvanta/triggers in the working folder when no
// home folder is known. Nothing is created.
std::filesystem::path triggers_dir();

}  // namespace corvanta::config
