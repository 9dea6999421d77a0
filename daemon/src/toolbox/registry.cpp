// The toolbox registry: its default entries, file, listing, switching and
// drafts.

#include "toolbox/registry.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <chrono>
#include <system_error>

#include "corvanta/config/startup.h"
#include "corvanta/files/files.h"
#include "corvanta/json/file.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"

namespace corvanta::daemon::toolbox {
namespace fs = std::filesystem;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::toolbox"); }

ToolSummary summary_of(const ToolboxEntry& e) {
  return ToolSummary{e.id, e.name, e.category, e.description, e.enabled, e.built_in, e.scope};
}

std::string draft_not_found(std::string_view id) { return fmt::format("Draft '{}' not found", id); }

}  // namespace

ToolboxRegistry::ToolboxRegistry(std::vector<ToolboxEntry> built_in, fs::path registry_path)
    : built_in_(std::move(built_in)), registry_path_(std::move(registry_path)) {}

std::vector<ToolSummary> ToolboxRegistry::list_tools() const {
  std::vector<ToolSummary> out;
  for (const auto& e : built_in_) out.push_back(summary_of(e));
  std::lock_guard lock(custom_mutex_);
  for (const auto& e : custom_) out.push_back(summary_of(e));
  return out;
}

std::optional<ToolboxEntry> ToolboxRegistry::get_tool(std::string_view id) const {
  for (const auto& e : built_in_) {
    if (e.id == id) return e;
  }
  std::lock_guard lock(custom_mutex_);
  for (const auto& e : custom_) {
    if (e.id == id) return e;
  }
  return std::nullopt;
}

void ToolboxRegistry::set_tool_enabled(std::string_view id, bool enabled) {
  std::uint64_t change = 0;
  {
    std::lock_guard lock(custom_mutex_);
    auto it = std::find_if(custom_.begin(), custom_.end(), [&](const ToolboxEntry& e) { return e.id == id; });
    if (it == custom_.end()) return;
    it->enabled = enabled;
    it->updated_at = utc_timestamp_now();
    change = ++changes_;
  }
  save_through(change);
}

std::vector<ToolboxDraft> ToolboxRegistry::list_drafts() const {
  std::lock_guard lock(drafts_mutex_);
  return drafts_;
}

void ToolboxRegistry::add_draft(ToolboxDraft draft) {
  std::lock_guard lock(drafts_mutex_);
  drafts_.push_back(std::move(draft));
}

std::string ToolboxRegistry::approve_draft(std::string_view draft_id) {
  std::lock_guard drafts_lock(drafts_mutex_);
  auto it = std::find_if(drafts_.begin(), drafts_.end(), [&](const ToolboxDraft& d) { return d.id == draft_id; });
  if (it == drafts_.end()) throw Error(draft_not_found(draft_id));
  ToolboxDraft draft = std::move(*it);
  drafts_.erase(it);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  ToolboxEntry entry;
  entry.id = fmt::format("custom-{:x}", nanos > 0 ? static_cast<unsigned long long>(nanos) : 0ULL);
  entry.name = std::move(draft.name);
  entry.category = std::move(draft.category);
  entry.description = std::move(draft.description);
  entry.executor = std::move(draft.executor);
  entry.enabled = true;
  entry.built_in = false;
  entry.scope = ToolScope::Global;
  entry.created_at = utc_timestamp_now();
  entry.updated_at = entry.created_at;
  std::string id = entry.id;
  std::uint64_t change = 0;
  {
    std::lock_guard custom_lock(custom_mutex_);
    custom_.push_back(std::move(entry));
    change = ++changes_;
  }
  save_through(change);
  lg().info("Toolbox draft {} approved → tool {}", draft.id, id);
  return id;
}

void ToolboxRegistry::reject_draft(std::string_view draft_id) {
  std::lock_guard lock(drafts_mutex_);
  auto it = std::find_if(drafts_.begin(), drafts_.end(), [&](const ToolboxDraft& d) { return d.id == draft_id; });
  if (it == drafts_.end()) throw Error(draft_not_found(draft_id));
  drafts_.erase(it);
  lg().info("Toolbox draft {} rejected", draft_id);
}

void ToolboxRegistry::set_custom(std::vector<ToolboxEntry> custom) {
  std::lock_guard lock(custom_mutex_);
  custom_ = std::move(custom);
}

void ToolboxRegistry::save_registry() {
  std::uint64_t current = 0;
  {
    std::lock_guard lock(custom_mutex_);
    current = changes_;
  }
  save_through(current);
}

void ToolboxRegistry::save_through(std::uint64_t change) {
  std::lock_guard save_lock(save_mutex_);
  // a save that ran while this one waited wrote this change already
  if (change != 0 && saved_changes_ >= change) return;
  std::vector<ToolboxEntry> copies;
  std::uint64_t changes = 0;
  {
    std::lock_guard lock(custom_mutex_);
    copies = custom_;
    changes = changes_;
  }
  const std::string text = registry_file_text(copies);
  try {
    json::write_file_text(registry_path_, text, json::Access::owner_only);
    saved_changes_ = changes;
  } catch (const std::exception& e) {
    lg().warn("Failed to save toolbox registry: {}", e.what());
  }
}

std::string registry_file_text(const std::vector<ToolboxEntry>& custom) {
  std::string out;
  write_registry_file_object(out, RegistryFile{custom});
  return json::pretty_text(out);
}

fs::path default_registry_path() {
  try {
    return files::app_data_dir() / "toolbox_registry.json";
  } catch (const std::system_error&) {
    return fs::path("corvanta") / "toolbox_registry.json";
  }
}

std::string utc_timestamp_now() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto secs = now.time_since_epoch().count() > 0 ? now : std::chrono::sys_seconds{};
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(secs - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

ToolboxEntry new_builtin_entry(std::string id, std::string name, std::string category, std::string description,
                               std::string command, const std::string& timestamp) {
  ToolboxEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.category = std::move(category);
  e.description = std::move(description);
  e.executor = bash_executor(std::move(command));
  e.enabled = true;
  e.built_in = true;
  e.scope = ToolScope::Global;
  e.created_at = timestamp;
  e.updated_at = timestamp;
  return e;
}

std::vector<ToolboxEntry> builtin_entries(const std::string& t) {
  // Commands are shown to clients as the entries' definitions; nothing in the
  // daemon runs them.
  return {
      new_builtin_entry("read-file", "Read File", "file-ops", "Print file contents to stdout",
                        "bash -c 'cat \"$FILE\"'", t),
      new_builtin_entry("list-files", "List Files", "file-ops", "List directory tree (2 levels deep)",
                        "bash -c 'find . -maxdepth 2 -not -path \"*/node_modules/*\" -not -path \"*/.git/*\"'", t),
      new_builtin_entry("find-in-files", "Search in Files", "search", "Grep pattern across codebase",
                        "bash -c 'rg --json \"$PATTERN\" | head -200'", t),
      new_builtin_entry("npm-audit", "NPM Security Audit", "security", "OWASP/CVE analysis via npm audit",
                        "bash -c 'npm audit --json 2>/dev/null | head -200'", t),
      new_builtin_entry("cargo-audit", "Cargo Security Audit", "security", "CVE analysis for Rust dependencies",
                        "bash -c 'cargo audit --json 2>/dev/null | head -200'", t),
      new_builtin_entry("run-tests", "Run Tests", "testing", "Execute the project test suite",
                        "bash -c 'npm test 2>&1 | tail -60'", t),
      new_builtin_entry("run-rust-tests", "Run Rust Tests", "testing", "Run Rust unit tests (no default features)",
                        "bash -c 'cargo test --lib --no-default-features 2>&1 | tail -80'", t),
      new_builtin_entry("build-check", "Build Check", "build", "Type-check without emitting (fast)",
                        "bash -c 'npx tsc --noEmit 2>&1 | head -50'", t),
      new_builtin_entry("cargo-check", "Cargo Check", "build", "Check Rust crate for errors (no codegen)",
                        "bash -c 'cargo check 2>&1 | tail -60'", t),
      new_builtin_entry("lint", "Lint", "quality", "Run ESLint on TypeScript source",
                        "bash -c 'npx eslint src --ext .ts,.tsx --max-warnings 20 2>&1 | tail -50'", t),
      new_builtin_entry("format-check", "Format Check", "quality", "Check code formatting with Prettier",
                        "bash -c 'npx prettier --check src 2>&1 | tail -30'", t),
      new_builtin_entry("git-status", "Git Status", "git", "Show working tree status", "bash -c 'git status --short'", t),
      new_builtin_entry("git-diff", "Git Diff", "git", "Show unstaged + staged changes",
                        "bash -c 'git diff HEAD 2>&1 | head -200'", t),
      new_builtin_entry("git-log", "Git Log", "git", "Show recent commits (last 10)", "bash -c 'git log --oneline -10'",
                        t),
      new_builtin_entry("bundle-size", "Bundle Size", "performance", "Analyze production bundle sizes",
                        "bash -c 'npm run build 2>&1 | grep -E \"(chunk|asset|dist)\" | head -30'", t),
  };
}

namespace {

// The custom entries the file may still hold are not replaced by the next
// save: the file goes aside first.
void keep_aside(const fs::path& registry_path) {
  try {
    const fs::path aside = config::move_aside(registry_path);
    lg().warn("The toolbox registry that failed to load was kept as {}", aside.string());
  } catch (const std::exception& e) {
    lg().warn("Could not move {} aside: {}; the next save will replace it", registry_path.string(), e.what());
  }
}

}  // namespace

std::shared_ptr<ToolboxRegistry> load_registry(const fs::path& registry_path) {
  auto registry = std::make_shared<ToolboxRegistry>(builtin_entries(utc_timestamp_now()), registry_path);
  std::optional<json::FileText> file;
  try {
    file = json::read_file_text(registry_path);
  } catch (const std::exception& e) {
    lg().warn("Failed to read toolbox registry: {}", e.what());
    keep_aside(registry_path);
    return registry;
  }
  if (!file) return registry;
  auto parsed = json::read_document(
      file->text, [](const json::Value& v) { return json::fields::read_or_throw(v, read_registry_file); });
  if (!parsed) {
    lg().warn("Failed to parse toolbox registry: {}", parsed.error().to_string());
    keep_aside(registry_path);
    return registry;
  }
  const std::size_t count = parsed->custom_tools.size();
  registry->set_custom(std::move(parsed->custom_tools));
  lg().info("Loaded {} custom toolbox entries from disk", count);
  return registry;
}

}  // namespace corvanta::daemon::toolbox
