#pragma once
// The MCP servers the daemon knows: ~/.corvanta/mcp_config.json, its three
// default servers, the start-up load, the launch checks that guard what is
// stored or test-started, the test start itself, and the copy of the servers
// into the model CLI's settings (~/.claude/settings.json).
//
// File operations throw corvanta::mcp::Error with the system's or the JSON
// reader's text.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/mcp/mcp_records.h"
#include "corvanta/runtime/rw_lock.h"

namespace corvanta::files {
class UserFile;
}

namespace corvanta::mcp {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The configuration as the daemon shares it. `backup_pending` says that the
// file on disk could not be read at start-up: the first save copies it to
// mcp_config.json.bak before overwriting it, so that a hand-edited file with
// a typo is not lost.
struct McpConfigState {
  std::vector<McpServer> servers;
  bool backup_pending = false;
};
using SharedMcpConfig = runtime::RwLock<McpConfigState>;

// The keeper of mcp_config.json (see files/user_file.h): a person may edit
// it while the daemon runs, so the daemon's copy is brought up to date with
// it before every list and every change.
files::UserFile& mcp_config_file();

// Brings `state.servers` (the caller holds the write lock) up to date with
// the file when it changed: no servers when there is none. Returns the
// words to answer with when the file does not read: it is left as it is,
// and the servers as they were. A file that reads needs no copy kept.
std::optional<std::string> sync_mcp_config(McpConfigState& state);

// ~/.corvanta/mcp_config.json; Error "Could not find home directory".
std::filesystem::path mcp_config_path();
// The file's servers. A missing file is first written with no servers.
McpConfig load_mcp_config();
// The configuration from the file's text (Error: the reader's located text).
McpConfig mcp_config_from_json_text(std::string_view text);
// Pretty JSON, two-space indentation, no line break at the end.
std::string mcp_config_to_json_text(const std::vector<McpServer>& servers);
// Writes all servers (atomically, owner-only: environments hold API keys).
void save_mcp_config(const std::vector<McpServer>& servers);
// The same for the shared state: copies the unreadable file aside first
// when a backup is pending.
void save_mcp_config(McpConfigState& state);

// A server with no arguments, no environment, no permissions, disconnected.
McpServer new_mcp_server(std::string id, std::string name, std::string command);
// filesystem, git and firecrawl, built afresh.
std::vector<McpServer> default_mcp_servers();

// Start-up: load (defaults in memory when the file is unreadable), fill an
// empty list with the defaults and save it, sync every server into the
// model CLI's settings. Logs its failures; never throws.
std::shared_ptr<SharedMcpConfig> init_mcp_config();

// The launch checks: nullopt when the input passes, else the one message.
// A listing id that names no known server becomes the package "{id}-mcp"
// on npx's command line: ASCII letters, digits, '-', '_', '.' and '@' only,
// and no '-' first.
std::optional<std::string> validate_listing_id(std::string_view listing_id);
std::optional<std::string> validate_command(std::string_view command);
std::optional<std::string> validate_args(const std::vector<std::string>& args);
std::optional<std::string> validate_env(const std::map<std::string, std::string>& env);

// ~/.claude/settings.json.
std::filesystem::path claude_settings_path();
// Adds or replaces one "mcpServers" entry per server (a server whose
// environment holds only empty values is left out), removes the entries of
// `removed` servers that are exactly what this sync wrote for them (an entry
// the user changed stays), and writes the whole document back with every
// object's keys in byte order. A file that is not a JSON object (or null) is
// left untouched and the sync fails.
void sync_claude_settings(const std::vector<McpServer>& servers, const std::vector<McpServer>& removed = {});

// Starts `command` once (daemon environment without its secrets, plus
// `env`; stdin, stdout and stderr pipes) and judges it after 1.5 s: still
// running, or ended with status 0, passes (nullopt); otherwise the message
// ("Failed to spawn process: ..." or "Process exited with status ...").
// Whatever it started is killed before returning. Blocks the caller.
std::optional<std::string> test_start(const std::string& command, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env);

// "exit status: 1" or "signal: 15 (SIGTERM)".
std::string describe_exit(int code, int signal);

}  // namespace corvanta::mcp
