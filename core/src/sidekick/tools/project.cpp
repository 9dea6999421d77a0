// read_project_context: what the project keeps about itself, as one text.
// It only reads, and nothing it finds missing or broken is an error.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "corvanta/agent/context/memory_snapshot.h"
#include "corvanta/agent/memory/memory.h"
#include "corvanta/agent/own_folder/own_folder.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/json/parse.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/utf8.h"
#include "sidekick/tools/tool_arms.h"

namespace corvanta::sidekick::tools::arms {

namespace {

namespace fs = std::filesystem;

// The UTF-8 text of `rel` beneath `folder`; nullopt for anything that is
// missing, leads outside or does not read.
std::optional<std::string> read_text(const files::ProjectRoot& folder, const std::string& rel) {
  try {
    std::string text = folder.read(rel, files::max_file_bytes());
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool present(const files::ProjectRoot& folder, const std::string& rel) {
  try {
    return folder.status(rel).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<files::BeneathEntry> entries_of(const files::ProjectRoot& folder, const std::string& rel) {
  try {
    return folder.list(rel);
  } catch (const std::exception&) {
    return {};
  }
}

std::string plans_listing(const files::ProjectRoot& own) {
  std::string out;
  for (const files::BeneathEntry& entry : entries_of(own, "plans")) {
    const std::string name = text::utf8_lossy(entry.name);
    if (entry.is_directory) {
      out += fmt::format("{}/ \n", name);
      const auto content = read_text(own, "plans/" + entry.name + "/plan.json");
      if (!content) continue;
      const auto parsed = json::parse(*content);
      if (!parsed.ok()) continue;
      const json::Value* plan_name = parsed->is_object() ? parsed->find_last("name") : nullptr;
      const json::Value* status = parsed->is_object() ? parsed->find_last("status") : nullptr;
      out += fmt::format("  {} [{}]\n", plan_name && plan_name->is_string() ? plan_name->as_string() : name,
                         status && status->is_string() ? status->as_string() : "unknown");
    } else if (name.ends_with(".md")) {
      out += name + "\n";
    }
  }
  return out;
}

std::string project_context(const fs::path& root, const std::string& section) {
  // beneath the project's folder, never through a .corvanta that is a link
  const std::optional<files::ProjectRoot> found = [&]() -> std::optional<files::ProjectRoot> {
    try {
      return agent::own_folder::open(root, ".corvanta");
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }();
  if (!found) return "No .corvanta/ directory found in this project.";
  const files::ProjectRoot& own = *found;
  std::string out;
  if (section == "all" || section == "memory") {
    try {
      const files::ProjectRoot project(root);
      if (auto claude = read_text(project, "CLAUDE.md")) out += "## CLAUDE.md\n\n" + *claude + "\n\n";
    } catch (const std::exception&) {
    }
    // the project's memories live in memory.json, shown as a chat turn's
    // snapshot shows them (without its budget); a missing or damaged file
    // adds nothing
    const auto memories = agent::memory::read_memory_file(root);
    if (memories.state == agent::memory::MemoryFile::State::read) {
      const std::string notes = agent::context::memory_snapshot::memory_notes(memories.memories);
      if (!notes.empty()) out += "## Project Memory\n\n" + notes;
    }
    if (auto rules = read_text(own, "rules.md")) out += "## Project Rules\n\n" + *rules + "\n\n";
    if (section == "memory" && out.empty()) out += "No project memory or rules found.\n";
  }
  if ((section == "all" || section == "bots") && present(own, "bots")) {
    out += "## Bots\n\n";
    for (const files::BeneathEntry& entry : entries_of(own, "bots")) {
      // a bot's own folder, not a link to one
      const std::string bot = "bots/" + entry.name;
      struct stat st {};
      if (::fstatat(own.fd(), bot.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (auto text = read_text(own, bot + "/config.json"))
        out += fmt::format("### Bot: {}\n```json\n{}\n```\n\n", text::utf8_lossy(entry.name), *text);
    }
  }
  if ((section == "all" || section == "plans") && present(own, "plans")) {
    out += "## Plans\n\n";
    out += plans_listing(own);
  }
  if (out.empty()) return "No Corvanta project context found.";
  return out;
}

}  // namespace

Awaitable read_project_context(const ToolContext& ctx, const json::Value& args) {
  auto job = [root = ctx.project_root, section = text_arg(args, "section").value_or("all")]() {
    return project_context(root, section);
  };
  co_return text_output(co_await runtime::spawn_blocking(std::move(job)));
}

}  // namespace corvanta::sidekick::tools::arms
