#pragma once
// Every environment variable any part of Corvanta reads, and the daemon's
// tunable settings rows, each with its default and meaning: the one list
// that docs/settings.md is made from (scripts/settings-table). A new
// variable read anywhere is added here; a test scans the sources and fails
// for a name missing from the list, or listed but read nowhere.

#include <span>
#include <string_view>

namespace corvanta::config {

struct SettingEntry {
  std::string_view name;           // "CORVANTA_LOG", or a family "CORVANTA_STT_MODEL_SHA256_<SIZE>"
  std::string_view default_value;  // as the reader takes it when unset; "" when there is none
  std::string_view meaning;
};

// The environment variables, in name order.
std::span<const SettingEntry> environment_list();
// The state database's settings rows the daemon reads as tunables, in name order.
std::span<const SettingEntry> tunable_setting_list();

// The entry of that name, or nullptr.
const SettingEntry* find_environment_variable(std::string_view name);

}  // namespace corvanta::config
