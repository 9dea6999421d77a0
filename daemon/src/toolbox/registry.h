#pragma once
// The toolbox registry: the daemon's list of named tools that clients
// browse. Fifteen built-in entries made at every start, custom entries kept
// in toolbox_registry.json (in the application-data folder), and drafts of
// new tools waiting for the user's approval (memory only). It stores and
// reports entries; nothing in the daemon runs an entry's executor.
//
// One registry per daemon, shared by every connection. The custom entries
// and the drafts each have their own mutex (drafts before custom when both
// are held); saves are serialised, and each writes the file atomically, so
// the file always holds one whole registry.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "toolbox/executor.h"
#include "toolbox/registry_records.h"

namespace corvanta::daemon::toolbox {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What listing gives of each entry.
struct ToolSummary {
  std::string id;
  std::string name;
  std::string category;
  std::string description;
  bool enabled = true;
  bool built_in = false;
  ToolScope scope = ToolScope::Global;
  bool operator==(const ToolSummary&) const = default;
};

// A proposed tool waiting for approval.
struct ToolboxDraft {
  std::string id;
  std::string name;
  std::string category;
  std::string description;
  ToolExecutor executor;
  std::string created_by;
  std::string session_id;
  std::string created_at;
  bool operator==(const ToolboxDraft&) const = default;
};

class ToolboxRegistry {
 public:
  ToolboxRegistry(std::vector<ToolboxEntry> built_in, std::filesystem::path registry_path);

  // The built-in entries in their order, then the custom ones in theirs.
  std::vector<ToolSummary> list_tools() const;
  // The entry with that id, built-in entries first; nullopt when none.
  std::optional<ToolboxEntry> get_tool(std::string_view id) const;
  // Switches the first custom entry with that id and saves; an id of no
  // custom entry (a built-in one included) changes and saves nothing.
  void set_tool_enabled(std::string_view id, bool enabled);

  std::vector<ToolboxDraft> list_drafts() const;
  // Adds a draft at the end (the agents' proposals; tests).
  void add_draft(ToolboxDraft draft);
  // Turns the draft into a custom entry ("custom-<hex nanoseconds>"), saves,
  // and returns the entry's id. Error "Draft '{}' not found".
  std::string approve_draft(std::string_view draft_id);
  // Drops the draft. Error "Draft '{}' not found".
  void reject_draft(std::string_view draft_id);

  // Writes the custom entries to the registry file; failures are logged.
  void save_registry();

  const std::filesystem::path& registry_path() const { return registry_path_; }
  // Start-up: the entries read from the file.
  void set_custom(std::vector<ToolboxEntry> custom);

 private:
  const std::vector<ToolboxEntry> built_in_;
  const std::filesystem::path registry_path_;
  mutable std::mutex drafts_mutex_;
  std::vector<ToolboxDraft> drafts_;
  mutable std::mutex custom_mutex_;
  std::vector<ToolboxEntry> custom_;
  // Saves run one at a time, each writing the entries as they are when it
  // gets its turn; a save that finds them already written is skipped (many
  // switches at once cost one or two writes, not one each).
  std::mutex save_mutex_;
  std::uint64_t changes_ = 0;        // under custom_mutex_
  std::uint64_t saved_changes_ = 0;  // under save_mutex_
  // Saves unless the file already holds change number `change`.
  void save_through(std::uint64_t change);
};

// files::app_data_dir()/toolbox_registry.json, or
// ./corvanta/toolbox_registry.json when no home folder is known.
std::filesystem::path default_registry_path();
// Start-up: the built-in entries and whatever custom entries the file
// holds. A missing file is normal; an unreadable or malformed one is logged
// and no custom entries are taken (the file stays as it is).
std::shared_ptr<ToolboxRegistry> load_registry(const std::filesystem::path& registry_path = default_registry_path());

// The fifteen default entries, all stamped with `timestamp`.
std::vector<ToolboxEntry> builtin_entries(const std::string& timestamp);
ToolboxEntry new_builtin_entry(std::string id, std::string name, std::string category, std::string description,
                               std::string command, const std::string& timestamp);
// The current UTC time in whole seconds: "2026-12-15T23:13:03Z".
std::string utc_timestamp_now();

// The registry file's text for these entries (pretty, two-space indentation).
std::string registry_file_text(const std::vector<ToolboxEntry>& custom);

}  // namespace corvanta::daemon::toolbox
