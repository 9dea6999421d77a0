// The machine's listening ports, a project's runnable scripts, and moving
// a server to another port in the project file its command reads.

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "corvanta/files/files.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/process/command.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/lines.h"
#include "corvanta/text/utf8.h"
#include "dev_server/dev_server.h"
#include "handlers/dev_server/dev_server.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::dev_server {

namespace fs = std::filesystem;
namespace servers = corvanta::daemon::dev_server;
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

// Built on first use through a function, so the logger is looked up when a message is written and
// not during static initialisation.
spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::dev_server"); }

// A decimal number with an optional leading "+", nothing else.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  // Only one sign is dropped: "+80" gives 80, while "++80" fails because from_chars accepts no
  // plus itself.
  if (s.starts_with('+')) s.remove_prefix(1);
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole string must be consumed and fit T. For a uint16_t, "70000" is out of range and "80a"
  // stops early, so both give nullopt, as does a lone "+".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A missing, unreadable or malformed package.json just means no npm entries, so the scan can still
// offer make targets and shell scripts.
std::vector<protocol::ScriptEntry> npm_scripts(const fs::path& folder) {
  std::vector<protocol::ScriptEntry> out;
  try {
    const auto doc = json::parse(text::read_utf8_file(folder / "package.json"));
    if (!doc || !doc->is_object()) return out;
    const json::Value* scripts = doc->find("scripts");
    if (scripts == nullptr || !scripts->is_object()) return out;
    for (const auto& member : scripts->as_object()) {
      // Only the script's name goes into the command; its body is never shown. Members whose value
      // is not a string are skipped.
      if (member.value.is_string()) out.push_back({member.name, "npm run " + member.name, "npm"});
    }
  } catch (const std::exception&) {
    return {};
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Accepts letters and digits of any script plus "-" and "_". An empty name passes too, so the
// caller has to test for that first.
bool is_target_name(std::string_view s) {
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(s.size());) {
    UChar32 c;
    // U8_NEXT moves i past the whole code point and sets c negative for ill-formed bytes, which is
    // why the loop header has no increment.
    U8_NEXT(s.data(), i, static_cast<std::int32_t>(s.size()), c);
    if (c < 0) return false;
    if (c != '-' && c != '_' && !u_isalnum(c)) return false;
  }
  return true;
}

std::vector<protocol::ScriptEntry> make_targets(const fs::path& folder) {
  std::vector<protocol::ScriptEntry> out;
  std::string makefile;
  try {
    makefile = text::read_utf8_file(folder / "Makefile");
  } catch (const std::exception&) {
    return out;
  }
  for (const std::string_view line : text::split_lines(makefile)) {
    if (line.starts_with('\t')) continue;  // a recipe line
    // Without a colon, find gives npos and the whole line is taken. "clean: all" yields "clean";
    // "CC = gcc" stays whole and is rejected below for its spaces.
    const std::string_view target = text::trim_unicode_whitespace(line.substr(0, line.find(':')));
    // Names with a leading dot, such as ".PHONY", are left out, and so is a rule naming several
    // targets, since the space between them fails is_target_name.
    if (target.empty() || target.starts_with('#') || target.starts_with('.') || !is_target_name(target)) continue;
    out.push_back({std::string(target), "make " + std::string(target), "make"});
  }
  return out;
}

std::vector<protocol::ScriptEntry> shell_scripts(const fs::path& folder) {
  std::vector<protocol::ScriptEntry> out;
  std::error_code ec;
  // The error_code form keeps an unreadable folder from throwing; it simply contributes no
  // scripts. Entries come in directory order, which is unspecified, and are not sorted here.
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string file = text::utf8_lossy(it->path().filename().string());
    if (file.size() <= 2 || !file.ends_with(".sh")) continue;
    std::error_code stat_ec;
    const auto perms = fs::symlink_status(it->path(), stat_ec).permissions();
    if (stat_ec) continue;
    // One execute bit for owner, group or others is enough. Without it "./file" could not be
    // started.
    if ((perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) == fs::perms::none) continue;
    // The shown name loses its suffix while the command keeps the full file name: "build.sh"
    // becomes "build" with "./build.sh".
    std::string name = file;
    while (name.ends_with(".sh")) name.resize(name.size() - 3);
    out.push_back({std::move(name), "./" + file, "shell"});
  }
  return out;
}

// A file written back whole with its own mode; put back as it was by the
// returned undo.
std::function<void()> replace_file(const fs::path& path, const std::string& old_text, const std::string& new_text) {
  // The mode is read before anything is written, so a file that cannot be examined throws with its
  // content untouched.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot read the file's mode");
  // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits: 0100755
  // becomes 0755, so a script stays executable after the rewrite.
  const mode_t mode = st.st_mode & 07777;
  files::write_atomic(path, new_text, mode);
  // Captures copies, because the undo outlives this call. It logs a failed restore and does not
  // throw, as it runs when another step has already gone wrong.
  return [path, old_text, mode] {
    try {
      files::write_atomic(path, old_text, mode);
    } catch (const std::exception& e) {
      lg().warn("Could not put back {}: {}", path.string(), e.what());
    }
  };
}

// Replaces in one pass over the source and never rescans what it inserted, so turning "--port 300"
// into "--port 3000" ends even though the new text contains the old. `from` must not be empty, or
// the search would never advance.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text, at, std::string::npos);
  return out;
}

// Edits the parsed document in place, then serialises it whole. An empty function means nothing
// was written: no object, no "scripts" object or no string entry of that name. Read and write
// failures throw to rewrite_project_file.
std::function<void()> rewrite_package_json(const fs::path& folder, const std::string& script, std::uint16_t old_port,
                                           std::uint16_t new_port) {
  const fs::path path = folder / "package.json";
  const std::string old_text = text::read_utf8_file(path);
  auto doc = json::parse(old_text);
  if (!doc || !doc->is_object()) return {};
  for (auto& member : doc->as_object()) {
    if (member.name != "scripts") continue;
    if (!member.value.is_object()) return {};
    for (auto& entry : member.value.as_object()) {
      if (entry.name != script || !entry.value.is_string()) continue;
      std::string& body = entry.value.as_string();
      const std::string old_s = std::to_string(old_port), new_s = std::to_string(new_port);
      // The spellings are tried in this order and only the first one found is replaced, at each
      // place it occurs. "vite --port 3000" moved to 3001 becomes "vite --port 3001".
      if (body.find("--port " + old_s) != std::string::npos) {
        body = replace_all(body, "--port " + old_s, "--port " + new_s);
      } else if (body.find("-p " + old_s) != std::string::npos) {
        body = replace_all(body, "-p " + old_s, "-p " + new_s);
      } else if (body.find("PORT=" + old_s) != std::string::npos) {
        body = replace_all(body, "PORT=" + old_s, "PORT=" + new_s);
      } else {
        // No known spelling, so the flag is appended: "vite " becomes "vite --port 3001". For a
        // blank body find_last_not_of gives npos, and npos + 1 is 0, so everything is erased
        // first.
        body.erase(body.find_last_not_of(" \t\r\n\f\v") + 1);
        body += " --port " + new_s;
      }
      // members keep their order: the user's file stays theirs
      auto undo = replace_file(path, old_text, json::to_string(*doc, json::Style::pretty) + "\n");
      lg().info("Updated port {} → {} in package.json (script: {})", old_port, new_port, script);
      return undo;
    }
    return {};
  }
  return {};
}

// `relative` inside `folder`, links resolved; nullopt for anything leading out.
std::optional<fs::path> inside(const fs::path& folder, std::string_view relative) {
  const fs::path rel(relative);
  // An absolute path must be refused here, because joining it with operator/ would discard the
  // folder.
  if (rel.empty() || rel.is_absolute()) return std::nullopt;
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  std::error_code ec;
  // Both sides are made canonical so that they compare by real location. canonical fails for a
  // path that does not exist, which also ends in nullopt.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const fs::path target = fs::canonical(folder / rel, ec);
  if (ec) return std::nullopt;
  // Compares path components, not characters: with root "/work/app", "/work/app2/dev.sh" is
  // refused although its text starts the same. The root must be used up completely.
  const auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (r != root.end()) return std::nullopt;
  return target;
}

// Used for shell scripts and the Makefile. The old text serves both as input for the port rewrite
// and as what the undo puts back; `label` appears only in the log.
std::function<void()> rewrite_text_file(const fs::path& path, const std::string& label, std::uint16_t old_port,
                                        std::uint16_t new_port) {
  const std::string old_text = text::read_utf8_file(path);
  auto undo = replace_file(path, old_text, servers::rewrite_command_port(old_text, old_port, new_port));
  lg().info("Updated port {} → {} in {}", old_port, new_port, label);
  return undo;
}

// Rewrites the file the command takes its port from; returns its undo, or
// an empty function when no file was written.
std::function<void()> rewrite_project_file(const fs::path& folder, const std::string& command, std::uint16_t old_port,
                                           std::uint16_t new_port) {
  // A failure in here becomes a warning and an empty function, the same result as a command that
  // names no known file.
  try {
    if (command.starts_with("npm run ")) {
      // Everything after the prefix's 8 characters is the script name. "npm run dev -- --port
      // 3000" therefore looks for a script called "dev -- --port 3000", finds none and writes
      // nothing.
      const std::string script(text::trim_unicode_whitespace(std::string_view(command).substr(8)));
      return rewrite_package_json(folder, script, old_port, new_port);
    }
    std::optional<std::string> script;
    // The command must end with the script. "./dev.sh" leads to "dev.sh", but "./dev.sh --port
    // 3000" fails the suffix test and no file is touched.
    if (command.starts_with("./") && command.size() >= 3 && command.ends_with(".sh")) {
      std::string_view rest = command;
      while (rest.starts_with("./")) rest.remove_prefix(2);
      script = std::string(rest);
    } else if (command.starts_with("bash ")) {
      const std::string_view rest = text::trim_unicode_whitespace(std::string_view(command).substr(5));
      if (rest.size() >= 3 && rest.ends_with(".sh")) script = std::string(rest);
    }
    if (script) {
      const auto path = inside(folder, *script);
      if (!path) {
        lg().warn("Not rewriting {}: it lies outside {}", *script, folder.string());
        return {};
      }
      return rewrite_text_file(*path, *script, old_port, new_port);
    }
    if (command.starts_with("make ")) {
      // Checked like a script path, since the Makefile could be a link to a place outside the
      // project.
      const auto path = inside(folder, "Makefile");
      if (!path) return {};
      return rewrite_text_file(*path, "Makefile", old_port, new_port);
    }
  } catch (const std::exception& e) {
    lg().warn("Could not write port {} into the project: {}", new_port, e.what());
  }
  return {};
}

}  // namespace

std::vector<protocol::MachinePortInfo> read_listening_ports(std::string_view lsof_output) {
  const std::string output = text::utf8_lossy(lsof_output);
  const auto lines = text::split_lines(output);
  std::vector<protocol::MachinePortInfo> out;
  std::set<std::pair<std::uint16_t, std::uint32_t>> seen;
  // Starts at 1 to pass over the headings.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto fields = text::split_unicode_whitespace(lines[i]);
    // The address is the ninth column, so a shorter line has none. Later columns are joined to it
    // and the "(LISTEN)" mark is cut off again.
    if (fields.size() < 9) continue;
    std::string address(fields[8]);
    for (std::size_t f = 9; f < fields.size(); ++f) {
      address += ' ';
      address += fields[f];
    }
    while (address.ends_with(" (LISTEN)")) address.resize(address.size() - 9);
    // The last colon is the one before the port: "[::1]:3000" gives 3000 and "*:5173" gives 5173.
    // An address ending in "*" has no number and is skipped.
    const auto colon = address.rfind(':');
    const auto port = parse_decimal<std::uint16_t>(colon == std::string::npos ? address : address.substr(colon + 1));
    if (!port) continue;
    // An unreadable process id becomes 0 and the port is still listed.
    const std::uint32_t pid = parse_decimal<std::uint32_t>(fields[1]).value_or(0);
    // one process on one port over IPv4 and IPv6 is listed once
    if (!seen.insert({*port, pid}).second) continue;
    out.push_back({*port, pid, std::string(fields[0]), std::move(address)});
  }
  // The stable sort keeps processes sharing a port in the order lsof gave them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
  return out;
}

WsResponse handle_list_machine_servers() {
  // -P is needed for the parser: with service names a port would read "*:http" and be dropped. -n
  // avoids waiting for host name lookups.
  process::Command lsof("lsof", {"-iTCP", "-sTCP:LISTEN", "-n", "-P"});
  lsof.capture_limit = 4 * 1024 * 1024;
  std::vector<protocol::MachinePortInfo> ports;
  try {
    ports = read_listening_ports(process::run(lsof).out);
  } catch (const process::Error& e) {
    // a machine whose ports could not be read is no machine without servers
    lg().warn("lsof: {}", e.what());
    return protocol::error_response(500, fmt::format("Failed to list the machine's servers: {}", e.what()), true);
  }
  return WsResponse{{ResponseKind::MachineServerList, protocol::MachineServerListData{std::move(ports)}}};
}

// Groups stay in the order npm, make, shell and are not merged, so a "build" found in all three
// appears three times with different commands.
WsResponse handle_scan_project_scripts(const fs::path& project_path) {
  std::vector<protocol::ScriptEntry> scripts = npm_scripts(project_path);
  for (auto& e : make_targets(project_path)) scripts.push_back(std::move(e));
  for (auto& e : shell_scripts(project_path)) scripts.push_back(std::move(e));
  return WsResponse{{ResponseKind::ProjectScripts, protocol::ProjectScriptsData{std::move(scripts)}}};
}

WsResponse handle_change_server_port(DaemonState& state, const protocol::ChangeServerPortData& request) {
  std::optional<std::string> registered;
  if (state.project_registry) {
    // The registry guard lives only in this block. The path is copied out, so the lock is not held
    // during the port change and the file writes.
    const auto registry = state.project_registry->read();
    for (const auto& [id, project] : registry->projects) {
      if (id == request.project_id) registered = text::utf8_lossy(project.path);
    }
  }
  const auto failed = [&](const std::string& reason) {
    return protocol::error_response(500, fmt::format("Failed to change port for '{}': {}", request.name, reason), true);
  };
  if (!state.dev_servers) return failed("dev servers are not available");
  // Stays false unless the callback below really wrote a project file; the client gets it with the
  // new address.
  bool written = false;
  try {
    const auto port = state.dev_servers->change_port(
        request.project_id, request.name, request.new_port, [&](const servers::DevServerConfig& old) {
          // The registered project path wins; the server's own working directory is used only for
          // a project the registry does not know.
          const fs::path folder = registered.value_or(old.working_dir);
          // Runs with the server's old configuration, since the old port is what has to be found
          // in the file. Returning the undo lets change_port reverse the edit.
          auto undo = rewrite_project_file(folder, old.command, old.port, request.new_port);
          written = static_cast<bool>(undo);
          return undo;
        });
    // An empty result means no such server, reported like the other failures as a 500 response.
    if (!port) return failed(fmt::format("No server '{}' for project {}", request.name, request.project_id));
    return WsResponse{{ResponseKind::ServerPortChanged,
                       protocol::ServerPortChangedData{request.name, request.new_port,
                                                       "http://localhost:" + std::to_string(*port), written}}};
  } catch (const servers::DevServerError& e) {
    return failed(e.what());
  }
}

}  // namespace corvanta::daemon::handlers::dev_server
