// The copy of the configured MCP servers into the "mcpServers" object of the
// model CLI's settings file, ~/.claude/settings.json. The file belongs to
// the CLI: everything but the entries written here comes back as it was
// (keys sorted), and a file that is not a JSON object is never overwritten.

#include <fmt/format.h>

#include <map>
#include <system_error>

#include "corvanta/mcp/mcp.h"
#include "corvanta/files/files.h"
#include "corvanta/files/private.h"
#include "corvanta/json/file.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"

namespace corvanta::mcp {
namespace fs = std::filesystem;

namespace {

// The entry the CLI starts the server from, or nullopt for a server whose
// environment is all blanks (its key is not filled in yet).
std::optional<json::Value> settings_entry(const McpServer& s) {
  json::Object env;
  for (const auto& [name, value] : s.env) {
    if (!value.empty()) env.push_back(json::Member{name, json::Value(value)});
  }
  if (!s.env.empty() && env.empty()) return std::nullopt;
  json::Array args;
  for (const auto& a : s.args) args.emplace_back(a);
  json::Object entry;
  entry.push_back(json::Member{"args", json::Value(std::move(args))});
  entry.push_back(json::Member{"command", json::Value(s.command)});
  if (!env.empty()) entry.push_back(json::Member{"env", json::Value(std::move(env))});
  return json::Value(std::move(entry));
}

}  // namespace

fs::path claude_settings_path() {
  try {
    return files::home_dir() / ".claude" / "settings.json";
  } catch (const std::system_error&) {
    throw Error("Could not find home directory");
  }
}

void sync_claude_settings(const std::vector<McpServer>& servers, const std::vector<McpServer>& removed) {
  const fs::path path = claude_settings_path();
  // read just before the write: the CLI may have changed the file since the
  // last sync, and whatever it holds now is what is kept
  json::Value doc = json::Object{};
  std::optional<json::FileText> file;
  try {
    file = json::read_file_text(path, json::Access::owner_only);
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
  if (file) {
    auto parsed = json::parse(file->text);
    if (!parsed) {
      throw Error(
          fmt::format("{} is not valid JSON ({}); it was left unchanged", path.string(), parsed.error().to_string()));
    }
    doc = std::move(parsed).value();
    if (doc.is_null()) doc = json::Object{};
    if (!doc.is_object()) {
      throw Error(fmt::format("{} does not hold a JSON object; it was left unchanged", path.string()));
    }
  }
  doc = json::canonical(std::move(doc));

  std::map<std::string, json::Value> entries;
  for (const auto& s : servers) {
    if (auto e = settings_entry(s)) entries.insert_or_assign(s.id, std::move(*e));
  }
  json::Object& top = doc.as_object();
  json::Object* old = nullptr;
  for (auto& m : top) {
    if (m.name == "mcpServers" && m.value.is_object()) old = &m.value.as_object();
  }
  if (old != nullptr) {
    for (auto& m : *old) {
      if (entries.count(m.name) != 0) continue;
      bool drop = false;
      for (const auto& r : removed) {
        if (r.id != m.name) continue;
        // only what this sync wrote: an entry the user edited stays
        auto ours = settings_entry(r);
        drop = drop || (ours && json::canonical(*ours) == m.value);
      }
      if (!drop) entries.emplace(m.name, std::move(m.value));
    }
  }
  json::Object map;
  for (auto& [k, v] : entries) map.push_back(json::Member{k, std::move(v)});
  bool placed = false;
  for (auto& m : top) {
    if (m.name == "mcpServers") {
      m.value = json::Value(std::move(map));
      placed = true;
      break;
    }
  }
  if (!placed) top.push_back(json::Member{"mcpServers", json::Value(std::move(map))});

  std::string text;
  json::Writer(text, json::Style::pretty).any(doc);
  // nothing changed (every start after the first): no write, no sync
  if (file && file->text == text) return;
  try {
    // a folder made here for the tool is as private as the file it holds
    // (its servers' settings may carry keys); one the tool made is its own
    std::error_code ec;
    if (!fs::is_directory(path.parent_path(), ec)) files::make_private_folder(path.parent_path());
    json::write_file_text(path, text, json::Access::owner_only);
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
}

}  // namespace corvanta::mcp
