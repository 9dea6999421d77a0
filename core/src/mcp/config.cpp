// mcp_config.json: path, load, save, the default servers and the start-up
// step that puts the configuration into the daemon's state.

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <filesystem>
#include <system_error>

#include "corvanta/mcp/mcp.h"
#include "corvanta/files/files.h"
#include "corvanta/files/user_file.h"
#include "corvanta/json/file.h"
#include "corvanta/json/kept_members.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"

namespace corvanta::mcp {
namespace fs = std::filesystem;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::main"); }

}  // namespace

fs::path mcp_config_path() {
  try {
    return files::global_dir() / "mcp_config.json";
  } catch (const std::system_error&) {
    throw Error("Could not find home directory");
  }
}

// Syntax errors and members of the wrong shape both come back from read_document as one failure,
// rethrown here as Error, so callers have a single type to catch for bad content.
McpConfig mcp_config_from_json_text(std::string_view text) {
  auto r =
      json::read_document(text, [](const json::Value& v) { return json::fields::read_or_throw(v, read_mcp_config); });
  if (!r) throw Error(r.error().to_string());
  return std::move(r).value();
}

std::string mcp_config_to_json_text(const std::vector<McpServer>& servers) {
  std::string out;
  write_mcp_config_object(out, McpConfig{servers});
  return json::pretty_text(out);
}

// Reads the file and creates it when it is missing. Failed reads, bad content and a failed first
// write all leave as exceptions; an empty result therefore means a file without servers or a file
// just created.
McpConfig load_mcp_config() {
  const fs::path path = mcp_config_path();
  std::optional<json::FileText> file;
  try {
    file = json::read_file_text(path, json::Access::owner_only);
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
  if (!file) {
    save_mcp_config(std::vector<McpServer>{});
    return McpConfig{};
  }
  return mcp_config_from_json_text(file->text);
}

files::UserFile& mcp_config_file() { return files::shared_user_file(mcp_config_path(), "MCP config"); }

// Brings state.servers in line with the user's file through the shared file object that
// save_mcp_config also writes through. The returned text, when there is one, tells what was wrong
// with the file.
std::optional<std::string> sync_mcp_config(McpConfigState& state) {
  auto bad = files::sync_user_file(
      mcp_config_file(), state.servers,
      [](std::string_view text) {
        // The callback passes the message on as std::runtime_error, not as this module's Error.
        try {
          return mcp_config_from_json_text(text).servers;
        } catch (const Error& e) {
          throw std::runtime_error(e.what());
        }
      },
      std::vector<McpServer>{});
  // Once the file has synced without complaint there is no unreadable version left to preserve, so
  // the next save needs no backup. After a failure the flag keeps its earlier value.
  if (!bad) state.backup_pending = false;
  return bad;
}

// Writes the servers without looking at backup_pending. Code that holds a McpConfigState should
// call the other overload, which first preserves an unreadable file.
void save_mcp_config(const std::vector<McpServer>& servers) {
  const fs::path path = mcp_config_path();
  std::string text = mcp_config_to_json_text(servers);
  // what a person put in the file that the store does not know stays
  if (const auto& original = mcp_config_file().text()) {
    // The middle argument is the original text read into the store's types and written out again.
    // What the original has and this copy lacks is what the store does not know, and that is
    // carried over into the new text.
    try {
      text = json::keep_unknown_members(
          *original, mcp_config_to_json_text(mcp_config_from_json_text(*original).servers), text, true);
    } catch (const Error&) {
      // a version that did not read was never taken
    }
  }
  try {
    mcp_config_file().write(text);
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
}

void save_mcp_config(McpConfigState& state) {
  // The backup has to succeed before the file is overwritten. If reading or writing it throws, the
  // flag stays set and the save is not reached, so the unreadable content remains in place and the
  // next save tries again.
  if (state.backup_pending) {
    const fs::path path = mcp_config_path();
    fs::path backup = path;
    backup += ".bak";
    std::string content;
    bool present = true;
    try {
      content = files::read_regular(path);
    } catch (const std::system_error& e) {
      // A file that has vanished meanwhile leaves nothing to keep, so the save goes on; other read
      // errors stop it.
      if (e.code() != std::errc::no_such_file_or_directory) {
        throw Error(fmt::format("cannot keep the unreadable {} as {}: {}", path.string(), backup.string(), e.what()));
      }
      present = false;
    }
    if (present) {
      try {
        files::write_atomic(backup, content, 0600);
      } catch (const std::system_error& e) {
        throw Error(fmt::format("cannot keep the unreadable {} as {}: {}", path.string(), backup.string(), e.what()));
      }
      lg().warn("Kept the unreadable MCP config as {}", backup.string());
    }
    state.backup_pending = false;
  }
  save_mcp_config(state.servers);
}

McpServer new_mcp_server(std::string id, std::string name, std::string command) {
  McpServer s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.command = std::move(command);
  return s;
}

std::vector<McpServer> default_mcp_servers() {
  std::vector<McpServer> out;
  McpServer fsys = new_mcp_server("filesystem", "Filesystem MCP", "npx");
  fsys.args = {"-y", "@modelcontextprotocol/server-filesystem", "/tmp"};
  fsys.permissions.allowed_agents = {AgentRole::Coder, AgentRole::Planner};
  fsys.permissions.allowed_tools = {"read_file", "write_file", "list_directory"};
  out.push_back(std::move(fsys));
  // the npm registry holds no package of this name today; the entry stays
  // as users know it, and the model CLI reports the failed start itself
  McpServer git = new_mcp_server("git", "Git MCP", "npx");
  git.args = {"-y", "@modelcontextprotocol/server-git"};
  git.permissions.allowed_agents = {AgentRole::Coder, AgentRole::Reviewer};
  git.permissions.allowed_tools = {"git_status", "git_log", "git_diff"};
  out.push_back(std::move(git));
  McpServer fc = new_mcp_server("firecrawl", "Firecrawl Browser Agent", "npx");
  fc.args = {"-y", "firecrawl-mcp"};
  // The blank value marks a key still to be filled in. settings_entry leaves out a server whose
  // variables are all blank, so this one reaches the CLI's settings only after a key is set.
  fc.env = {{"FIRECRAWL_API_KEY", ""}};
  fc.permissions.allowed_agents = {AgentRole::Tester, AgentRole::Orchestrator};
  fc.permissions.allowed_tools = {"firecrawl_browser_create", "firecrawl_browser_execute", "firecrawl_browser_delete",
                                  "firecrawl_browser_list", "firecrawl_scrape"};
  out.push_back(std::move(fc));
  return out;
}

// Builds the shared state at start-up: load, fall back to defaults, then copy the servers to the
// CLI's settings. Problems with either file are logged as warnings, and the daemon carries on with
// what it has in memory.
std::shared_ptr<SharedMcpConfig> init_mcp_config() {
  McpConfigState initial;
  try {
    initial.servers = load_mcp_config().servers;
  } catch (const std::exception& e) {
    lg().warn("Failed to load MCP config from ~/.corvanta/mcp_config.json: {}. Using default servers.", e.what());
    initial.servers = default_mcp_servers();
    // The defaults live only in memory at this point. The list is no longer empty, so the block
    // below does not save it, and the unreadable file stays untouched until a later save backs it
    // up.
    initial.backup_pending = true;
  }
  auto shared = std::make_shared<SharedMcpConfig>(std::move(initial));
  auto config = shared->write();
  // Reached on a first start, when loading has just created an empty file, and equally when a user
  // has removed every server: the defaults then return at the next start.
  if (config->servers.empty()) {
    lg().info("Empty MCP config detected — populating with default servers");
    config->servers = default_mcp_servers();
    try {
      save_mcp_config(*config);
    } catch (const std::exception& e) {
      lg().warn("Failed to save default MCP config: {}", e.what());
    }
  }
  try {
    sync_claude_settings(config->servers);
    lg().info("Synced {} MCP servers to ~/.claude/settings.json", config->servers.size());
  } catch (const std::exception& e) {
    lg().warn("Failed to sync MCP servers to Claude settings: {}", e.what());
  }
  return shared;
}

}  // namespace corvanta::mcp
