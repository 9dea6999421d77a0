// Slash commands from the built-in table and the command folders.

#include "handlers/commands/commands.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <map>
#include <system_error>

#include "corvanta/agent/own_folder/own_folder.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/log/log.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/toolbox.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::handlers::commands {
namespace fs = std::filesystem;

namespace {

const SlashCommand kBuiltins[] = {
    {"plan", "Create an implementation plan for the current task",
     "Create a detailed implementation plan for the current task. Break it down into phases with clear acceptance "
     "criteria.",
     "builtin"},
    {"review", "Review the recent changes for quality and correctness",
     "Review all recent code changes in this session. Check for bugs, security issues, and code quality problems. "
     "Provide specific feedback.",
     "builtin"},
    {"commit", "Stage and commit changes with a descriptive message",
     "Review all current changes, stage them, and create a git commit with a descriptive conventional commit message.",
     "builtin"},
    {"test", "Run tests and fix any failures",
     "Run the project's test suite. If any tests fail, analyze the failures and fix them.", "builtin"},
};

// A front-matter value: trimmed, then stripped of surrounding double quotes,
// then of single quotes.
std::string unquote(std::string_view v) {
  v = text::trim_unicode_whitespace(v);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  return std::string(v);
}

std::optional<std::string> stem_of(const fs::path& file) {
  const std::string stem = file.stem().string();
  if (!text::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

std::optional<fs::path> project_path(const std::shared_ptr<SharedProjectRegistry>& registry,
                                     const std::optional<std::string>& project_id) {
  if (!project_id || !registry) return std::nullopt;
  auto locked = registry->read();
  auto it = locked->projects.find(*project_id);
  if (it == locked->projects.end()) return std::nullopt;
  return fs::path(it->second.path);
}

// The command of `file` when it is a *.md file whose text `read` gives.
template <class Read>
void add_command_file(std::vector<SlashCommand>& out, const fs::path& file, Read&& read, const std::string& source) {
  if (file.extension() != ".md" || file.filename() == ".md") return;
  std::string text;
  try {
    text = read();
  } catch (const std::exception&) {
    return;  // unreadable, not UTF-8, a folder named *.md, or a link that leads out
  }
  if (auto c = parse_command_file(file, text, source)) out.push_back(std::move(*c));
}

}  // namespace

std::optional<SlashCommand> parse_command_file(const fs::path& file, std::string_view text, const std::string& source) {
  // "---" marks are found anywhere, not only on lines of their own
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at = text.find("---"); at != std::string_view::npos; at = text.find("---", start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + 3;
  }
  pieces.push_back(text.substr(start));
  SlashCommand c;
  c.source = source;
  if (pieces.size() >= 3) {
    std::optional<std::string> name;
    std::string_view front = text::trim_unicode_whitespace(pieces[1]);
    std::size_t line_start = 0;
    while (line_start <= front.size()) {
      std::size_t nl = front.find('\n', line_start);
      if (nl == std::string_view::npos) nl = front.size();
      std::string_view line = front.substr(line_start, nl - line_start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = text::trim_unicode_whitespace(line);
      if (line.starts_with("name:")) name = unquote(line.substr(5));
      if (line.starts_with("description:")) c.description = unquote(line.substr(12));
      line_start = nl + 1;
    }
    c.name = name ? *name : stem_of(file).value_or("unknown");
    c.prompt = std::string(text::trim_unicode_whitespace(pieces[2]));
    return c;
  }
  auto stem = stem_of(file);
  if (!stem) return std::nullopt;
  c.name = *stem;
  c.prompt = std::string(text::trim_unicode_whitespace(text));
  return c;
}

std::vector<SlashCommand> load_command_files(const fs::path& folder, const std::string& source) {
  std::vector<SlashCommand> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path file = it->path();
    add_command_file(
        out, file, [&] { return text::read_utf8_file(file); }, source);
  }
  return out;
}

std::vector<SlashCommand> load_command_files(const files::ProjectRoot& folder, const std::string& source) {
  std::vector<SlashCommand> out;
  for (const files::BeneathEntry& entry : agent::own_folder::entries(folder)) {
    add_command_file(
        out, folder.path() / entry.name, [&] { return agent::own_folder::read_text(folder, entry.name); }, source);
  }
  return out;
}

std::vector<SlashCommand> collect_slash_commands(const std::optional<fs::path>& project) {
  std::map<std::string, SlashCommand> set;
  for (const auto& c : kBuiltins) set.insert_or_assign(c.name, c);
  std::optional<fs::path> home;
  try {
    home = files::home_dir();
  } catch (const std::exception&) {
  }
  if (home) {
    for (auto& c : load_command_files(*home / ".corvanta" / "commands", "global"))
      set.insert_or_assign(c.name, std::move(c));
  }
  if (project) {
    // the project's folder is opened beneath it with no link on the way: a
    // cloned repository may ship it as a link to a place elsewhere
    std::optional<files::ProjectRoot> folder;
    try {
      if (auto found = agent::own_folder::open(*project, ".corvanta/commands")) folder.emplace(std::move(*found));
    } catch (const std::exception&) {
    }
    if (folder) {
      for (auto& c : load_command_files(*folder, "project")) set.insert_or_assign(c.name, std::move(c));
    }
  }
  std::vector<SlashCommand> out;
  out.reserve(set.size());
  for (auto& [name, c] : set) out.push_back(std::move(c));
  return out;
}

protocol::WsResponse handle_list_slash_commands(const std::shared_ptr<SharedProjectRegistry>& registry,
                                                const std::optional<std::string>& project_id) {
  protocol::SlashCommandListData data;
  for (auto& c : collect_slash_commands(project_path(registry, project_id))) {
    data.commands.push_back(protocol::SlashCommandInfo{std::move(c.name), std::move(c.description), std::move(c.source)});
  }
  return protocol::WsResponse{{protocol::ResponseKind::SlashCommandList, std::move(data)}};
}

protocol::WsResponse handle_execute_slash_command(const std::shared_ptr<SharedProjectRegistry>& registry,
                                                  const std::optional<std::string>& project_id,
                                                  const std::string& command) {
  for (auto& c : collect_slash_commands(project_path(registry, project_id))) {
    if (c.name != command) continue;
    log::logger("corvanta_daemon::handlers::commands").info("Executing slash command: /{} (source: {})", c.name, c.source);
    return protocol::WsResponse{
        {protocol::ResponseKind::SlashCommandResult, protocol::SlashCommandResultData{c.name, c.prompt, true}}};
  }
  return protocol::error_response(404, fmt::format("Unknown command: /{}", command), true);
}

}  // namespace corvanta::daemon::handlers::commands
