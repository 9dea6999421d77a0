// read_project_context: what the project keeps about itself, as one text.
// It only reads, and nothing it finds missing or broken is an error.

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "corvanta/agent/context/memory_snapshot.h"
#include "corvanta/agent/memory/memory.h"
#include "corvanta/json/parse.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/utf8.h"
#include "sidekick/tools/tool_arms.h"

namespace corvanta::sidekick::tools::arms {

namespace {

namespace fs = std::filesystem;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

std::optional<std::string> read_text(const fs::path& p) {
  try {
    return text::read_utf8_file(p);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string entry_name(const fs::directory_entry& e) { return text::utf8_lossy(e.path().filename().string()); }

std::string plans_listing(const fs::path& plans) {
  std::string out;
  std::error_code ec;
  fs::directory_iterator it(plans, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = entry_name(*it);
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      out += fmt::format("{}/ \n", name);
      const fs::path plan = it->path() / "plan.json";
      if (!present(plan)) continue;
      const auto content = read_text(plan);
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
  const fs::path dir = root / ".corvanta";
  if (!present(dir)) return "No .corvanta/ directory found in this project.";
  std::string out;
  if (section == "all" || section == "memory") {
    if (auto claude = read_text(root / "CLAUDE.md")) out += "## CLAUDE.md\n\n" + *claude + "\n\n";
    // the project's memories live in memory.json, shown as a chat turn's
    // snapshot shows them (without its budget); a missing or damaged file
    // adds nothing
    const auto memories = agent::memory::read_memory_file(root);
    if (memories.state == agent::memory::MemoryFile::State::read) {
      const std::string notes = agent::context::memory_snapshot::memory_notes(memories.memories);
      if (!notes.empty()) out += "## Project Memory\n\n" + notes;
    }
    if (auto rules = read_text(dir / "rules.md")) out += "## Project Rules\n\n" + *rules + "\n\n";
    if (section == "memory" && out.empty()) out += "No project memory or rules found.\n";
  }
  if ((section == "all" || section == "bots") && present(dir / "bots")) {
    out += "## Bots\n\n";
    std::error_code ec;
    fs::directory_iterator it(dir / "bots", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      const auto status = it->symlink_status(type_ec);
      if (type_ec || !fs::is_directory(status)) continue;
      const fs::path config = it->path() / "config.json";
      if (!present(config)) continue;
      if (auto text = read_text(config)) out += fmt::format("### Bot: {}\n```json\n{}\n```\n\n", entry_name(*it), *text);
    }
  }
  if ((section == "all" || section == "plans") && present(dir / "plans")) {
    out += "## Plans\n\n";
    out += plans_listing(dir / "plans");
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
