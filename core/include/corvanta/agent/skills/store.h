#pragma once
// The skill store: reusable procedures that agents write down for
// themselves, one Markdown file each with a small front matter, in a
// project's .corvanta/skills folder.
//
//   ---
//   name: deploy-staging
//   description: "Ship the branch to staging"
//   trigger_patterns:
//     - "deploy"
//   tools_used:
//     - shell
//   created_at: "1767225600"
//   updated_at: "1767225600"
//   success_count: 2
//   fail_count: 0
//   version: 3
//   ---
//
//   1. Run the build ...
//
// The front matter has no escapes, so create and improve refuse values that
// would change its lines. Failures throw std::runtime_error with a text of
// their own, or the operating system's (std::system_error).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::agent::skills::store {

struct Skill {
  std::string name;
  std::string description;
  std::vector<std::string> trigger_patterns;
  std::vector<std::string> tools_used;
  std::string created_at;  // kept as written (the tools write Unix seconds)
  std::string updated_at;
  std::uint32_t success_count = 0;
  std::uint32_t fail_count = 0;
  std::uint32_t version = 1;
  std::string body;  // the Markdown after the front matter
  bool operator==(const Skill&) const = default;
};

// <base>/.corvanta/skills, as the skills' paths are shown; nothing is created
// or checked.
std::filesystem::path skills_dir(const std::filesystem::path& base);

// The functions below take the project's folder and reach its skills folder
// beneath it, never through a .corvanta or .corvanta/skills that is a link:
// reads see no skill there, writes are refused ("<path> is a link: refused").

// Every readable "*.md" skill of the folder, in listing order; files that do
// not read or parse are skipped with a warning. A missing folder is empty.
std::vector<Skill> load_skills(const std::filesystem::path& project);

// "Invalid skill file: missing YAML frontmatter", "Skill missing 'name' field".
Skill parse_skill_file(std::string_view text);
std::string render_skill_file(const Skill& skill);

// Writes <project>/.corvanta/skills/<name>.md (making the folders) and
// returns its path. Refuses, before anything is
// written: a name that could leave the folder ("Invalid skill name: path
// traversal detected"), a field that would break the front matter ("Invalid
// skill field {}: line breaks and '---' are not allowed"), a body holding a
// credential, and an existing skill ("Skill '{}' already exists").
std::filesystem::path create_skill(const std::filesystem::path& project, const Skill& skill);

// The (at most 5) skills best matching the query, best first; a skill must
// score above 0.1.
std::vector<Skill> search_skills(const std::filesystem::path& project, std::string_view query);

// Counts one success or failure, raises the version and appends a non-empty
// improvement to the body as "## Update (v{})". One improvement of a file at a
// time within the process; the file is replaced whole, never truncated.
void improve_skill(const std::filesystem::path& project, std::string_view name, std::string_view improvement,
                   bool success);

}  // namespace corvanta::agent::skills::store
