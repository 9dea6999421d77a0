// The frozen memory snapshot of a chat turn.

#include "corvanta/agent/context/memory_snapshot.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "corvanta/agent/memory/memory.h"
#include "corvanta/agent/own_folder/own_folder.h"
#include "corvanta/agent/skills/store.h"
#include "corvanta/files/beneath.h"
#include "corvanta/log/log.h"
#include "corvanta/text/quoted.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::context::memory_snapshot {
namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() { return log::logger("corvanta_core::agent::context::memory_snapshot"); }

constexpr std::size_t kNotesBudget = 3000;
constexpr std::size_t kPrefsBudget = 1500;

// "session-{days}-{hh}:{mm}:{ss}Z" of the current UTC time.
std::string stamp() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::uint64_t s = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  const std::uint64_t in_day = s % 86400;
  return fmt::format("session-{}-{:02}:{:02}:{:02}Z", s / 86400, in_day / 3600, in_day / 60 % 60, in_day % 60);
}

}  // namespace

std::string truncate_to_chars(std::string_view text, std::size_t max_chars) {
  const std::size_t count = text::code_point_count(text);
  if (count <= max_chars) return std::string(text);
  std::size_t end = 0, taken = 0;
  while (end < text.size() && taken < max_chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ++taken;
  }
  return fmt::format("{}\n[...truncated, {} chars omitted]", text.substr(0, end), count - max_chars);
}

std::string memory_notes(const std::vector<memory::Memory>& memories, std::optional<std::size_t> budget) {
  std::string notes;
  std::size_t spent = 0;
  for (const memory::Memory& m : memories) {
    if (!m.enabled) continue;
    if (budget && spent >= *budget) break;
    const std::string body = budget ? truncate_to_chars(m.content, *budget - spent) : m.content;
    notes += fmt::format("### {}\n{}\n\n", memory::category_name(m.category), body);
    spent += body.size();
  }
  return notes;
}

std::optional<std::string> build_memory_snapshot(const std::optional<std::string>& system_prompt,
                                                 const std::optional<fs::path>& project_dir) {
  std::string out = system_prompt.value_or("");
  const fs::path root = project_dir.value_or(fs::path("."));
  const fs::path folder = root / ".corvanta";
  const std::string taken_at = stamp();

  // the notes: the enabled memories of the memory file, in file order
  const auto file = memory::read_memory_file(root);
  if (file.state == memory::MemoryFile::State::damaged) {
    logger().warn("Failed to read memory file {}: {}", text::quoted(memory::memory_file_path(root).string()),
                  file.error);
  }
  const std::string notes = memory_notes(file.memories, kNotesBudget);
  const bool any_note = !notes.empty();

  std::optional<std::string> prefs;
  const fs::path prefs_path = folder / "user_prefs.md";
  try {
    // beneath the project's folder, never through a .corvanta that is a
    // link: a link to a file elsewhere (a token) never reaches the prompt
    const auto own = agent::own_folder::open(root, ".corvanta");
    if (own && own->status("user_prefs.md"))
      prefs = truncate_to_chars(agent::own_folder::read_text(*own, "user_prefs.md"), kPrefsBudget);
  } catch (const std::exception& e) {
    logger().warn("Failed to read user prefs {}: {}", text::quoted(prefs_path.string()), e.what());
  }

  std::string memory_section;
  if (any_note || prefs) {
    memory_section = "## Persistent Memory (frozen at session start)\n\n" + notes;
    if (prefs) memory_section += fmt::format("### User Preferences\n{}\n\n", *prefs);
    memory_section += fmt::format("_Snapshot taken: {}_\n", taken_at);
  }

  std::string skills_section;
  try {
    const auto skills = skills::store::load_skills(root);
    if (!skills.empty()) {
      skills_section = fmt::format("## Available Skills ({} total)\n", skills.size());
      for (const auto& s : skills) {
        const std::uint64_t uses = std::uint64_t{s.success_count} + s.fail_count;
        skills_section += fmt::format("- {}: {}{}\n", s.name, s.description,
                                      uses > 0 ? fmt::format(" ({}/{} success)", s.success_count, uses) : "");
      }
    }
  } catch (const std::exception&) {
    // a skills folder that does not list gives no section
  }

  if (!memory_section.empty()) out += "\n\n" + memory_section;
  if (!skills_section.empty()) out += "\n\n" + skills_section;
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace corvanta::agent::context::memory_snapshot
