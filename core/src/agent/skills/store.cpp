/*
 * Stores skills as Markdown files with a front-matter header in the project's skills folder, and
 * loads, ranks and updates them. parse_skill_file and render_skill_file are the two halves of the
 * format, and a change to one needs the matching change in the other. create_skill checks a skill
 * before anything touches the disk, then writes it under a lock for its file. improve_skill takes
 * the same lock around its read, change and write. search_skills reloads the folder on each call,
 * so there is no cache to keep current.
 */
#include "corvanta/agent/skills/store.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "corvanta/agent/own_folder/own_folder.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::skills::store {

namespace {

namespace fs = std::filesystem;

spdlog::logger& lg() { return log::logger("corvanta_core::agent::skills::store"); }

std::string lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view trim(std::string_view s) {
  // Text that is not valid UTF-8 cannot be walked by character, so it falls back to stripping
  // ASCII whitespace bytes.
  if (text::is_valid_utf8(s)) return text::trim_unicode_whitespace(s);
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  // The last kept index minus the first, plus one, gives the length: for two spaces, "ab" and a
  // space, b is 2, the last index is 3 and the length is 2. The last search cannot fail, because b
  // has already found a character to keep.
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// Removes whole runs of quotes at either end and does not need them to pair up, so a value with a
// quote on one side loses it too.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// An unsigned 32-bit decimal: an optional '+', digits only, no overflow.
std::optional<std::uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t v = 0;
  // The digits are already checked, so what can still fail is the range: 4294967295 is read,
  // 4294967296 gives nullopt.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The name becomes the file name: it must stay one name inside the folder.
void check_name(std::string_view name) {
  // Two dots are refused anywhere, so "a..b" fails as well as "..". The explicit length 3 is
  // needed to put the NUL byte into the searched set; without it the literal would end at the
  // backslash.
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    throw std::runtime_error("Invalid skill name: path traversal detected");
}

// A value of one front-matter line: a line break would start a line of its
// own and "---" would end the front matter.
void check_field(std::string_view field, std::string_view value) {
  // The dashes are refused in any position, not just at the start of a value, because
  // parse_skill_file looks for "---" as a plain substring. A description such as "a --- b" would
  // end the header in its middle.
  if (value.find_first_of("\r\n") != std::string_view::npos || value.find("---") != std::string_view::npos)
    throw std::runtime_error(fmt::format("Invalid skill field {}: line breaks and '---' are not allowed", field));
}

void check_fields(const Skill& s) {
  check_field("name", s.name);
  check_field("description", s.description);
  for (const auto& p : s.trigger_patterns) check_field("trigger_patterns", p);
  for (const auto& t : s.tools_used) check_field("tools_used", t);
}

// The prefixes of well-known credentials: OpenAI secret and publishable
// keys, AWS access key ids, GitHub personal and OAuth tokens, GitLab
// personal tokens, Slack bot and user tokens.
constexpr std::string_view kCredentialPrefixes[] = {"sk-", "pk-", "akia", "ghp_", "gho_", "glpat-", "xoxb-", "xoxp-"};

bool letter_or_digit(UChar32 c) {
  // Takes letters and digits of any script, and number characters such as Roman numerals, not just
  // ASCII ones.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Whether ten letters or digits follow position `at` of `s`.
bool ten_alnum_follow(std::string_view s, std::size_t at) {
  int32_t i = static_cast<int32_t>(at);
  const auto n = static_cast<int32_t>(s.size());
  for (int k = 0; k < 10; ++k) {
    if (i >= n) return false;
    UChar32 c = 0;
    // U8_NEXT moves i past one whole character, so ten characters are counted, however many bytes
    // each takes. It sets c below zero for malformed bytes, which ends the run.
    U8_NEXT(s.data(), i, n, c);
    if (c < 0 || !letter_or_digit(c)) return false;
  }
  return true;
}

void check_credentials(std::string_view body) {
  // The prefixes are written in lower case, so the body is lowered first and "AKIA" is found as
  // "akia". The offsets are used on the lowered text they were found in, not on the body.
  const std::string lowered = lower(body);
  for (std::string_view prefix : kCredentialPrefixes) {
    // A prefix alone is not enough: "sk-learn is" has five letters and then a space, so the search
    // goes on from the next byte.
    for (auto at = lowered.find(prefix); at != std::string::npos; at = lowered.find(prefix, at + 1)) {
      if (ten_alnum_follow(lowered, at + prefix.size()))
        throw std::runtime_error("Skill body contains what appears to be a hardcoded secret. Remove it first.");
    }
  }
}

// One lock per skill file, for the read-change-write of an improvement.
std::shared_ptr<std::mutex> file_lock(const fs::path& file) {
  // guard protects the map alone and is let go on return; the caller then locks the mutex it was
  // given. The map lives for the whole process and entries are never removed, so a path keeps the
  // same mutex. These locks order threads of this process, not other processes.
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::error_code ec;
  // Different spellings of one path must give one key, or two callers would hold different locks
  // for the same file. The weak form is needed because create_skill asks before the file exists.
  fs::path key = fs::weakly_canonical(file, ec);
  if (ec) key = fs::absolute(file, ec);
  std::lock_guard lk(guard);
  auto& slot = locks[key.string()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// "x.md" is a skill; ".md" alone has no extension, "x.MD" another one.
bool has_md_extension(const fs::path& p) { return p.extension() == ".md"; }

constexpr std::string_view kSkillsFolder = ".corvanta/skills";

// The skill file `name` of the opened skills folder, as UTF-8 text.
std::string read_skill(const files::ProjectRoot& dir, const std::string& name) {
  std::string text;
  try {
    text = dir.read(name, files::max_file_bytes());
  } catch (const files::BeneathError& e) {
    // The error is thrown again with the full path, since the name alone does not say which
    // project it belongs to.
    throw std::system_error(e.code(), (dir.path() / name).string());
  }
  if (!text::is_valid_utf8(text))
    throw std::system_error(EILSEQ, std::generic_category(), "stream did not contain valid UTF-8");
  return text;
}

void write_skill(const files::ProjectRoot& dir, const std::string& name, std::string_view text, const fs::path& path) {
  try {
    dir.write(name, text);
  } catch (const files::BeneathError& e) {
    throw std::system_error(e.code(), path.string());
  }
}

}  // namespace

fs::path skills_dir(const fs::path& base) { return base / ".corvanta" / "skills"; }

Skill parse_skill_file(std::string_view text) {
  // The header lies between the first two "---" in the text, wherever they stand. Text before the
  // first is ignored, and later ones stay in the body because the search stops at the second. When
  // the first is missing, its npos is passed on, so one check covers both cases.
  const auto first = text.find("---");
  const auto second = first == std::string_view::npos ? first : text.find("---", first + 3);
  if (second == std::string_view::npos) throw std::runtime_error("Invalid skill file: missing YAML frontmatter");
  const std::string_view front = trim(text.substr(first + 3, second - first - 3));
  Skill s;
  s.body = std::string(trim(text.substr(second + 3)));
  std::vector<std::string>* list = nullptr;
  std::size_t pos = 0;
  // The comparison includes the size so that the last line, which has no line break, is still
  // read; pos then becomes size + 1 and ends the loop. An empty header makes one pass over an
  // empty line and fails later for want of a name.
  while (pos <= front.size()) {
    auto end = front.find('\n', pos);
    if (end == std::string_view::npos) end = front.size();
    std::string_view line = front.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.starts_with("- ")) {
      // An item goes to the list whose key came last. With no list open, as after "name:", it is
      // dropped.
      if (list != nullptr) list->emplace_back(strip_quotes(trim(line.substr(2))));
      continue;
    }
    // Any line that is not an item closes the open list, blank lines included, so items must
    // follow their key directly.
    list = nullptr;
    // The first colon splits the line, so values may hold more of them: in created_at: "10:30:00"
    // the value is 10:30:00.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = strip_quotes(trim(line.substr(colon + 1)));
    // Unknown keys are ignored. A repeated plain key keeps its last value, while a repeated list
    // key adds to the same list. A counter that cannot be read becomes 0 and an unreadable version
    // becomes 1, so a bad number does not cost the skill.
    if (key == "name")
      s.name = value;
    else if (key == "description")
      s.description = value;
    else if (key == "created_at")
      s.created_at = value;
    else if (key == "updated_at")
      s.updated_at = value;
    else if (key == "trigger_patterns")
      list = &s.trigger_patterns;
    else if (key == "tools_used")
      list = &s.tools_used;
    else if (key == "success_count")
      s.success_count = read_u32(value).value_or(0);
    else if (key == "fail_count")
      s.fail_count = read_u32(value).value_or(0);
    else if (key == "version")
      s.version = read_u32(value).value_or(1);
  }
  if (s.name.empty()) throw std::runtime_error("Skill missing 'name' field");
  return s;
}

std::string render_skill_file(const Skill& s) {
  std::string out = "---\n";
  out += "name: " + s.name + "\n";
  // The quotes added here are taken off again by strip_quotes on reading. Values are written
  // without escapes, which is why check_fields has to refuse line breaks and "---" before a new
  // skill gets here.
  out += "description: \"" + s.description + "\"\n";
  out += "trigger_patterns:\n";
  if (s.trigger_patterns.empty()) out += "\n";
  for (const auto& p : s.trigger_patterns) out += "  - \"" + p + "\"\n";
  out += "tools_used:\n";
  if (s.tools_used.empty()) out += "\n";
  for (const auto& t : s.tools_used) out += "  - " + t + "\n";
  out += "created_at: \"" + s.created_at + "\"\n";
  out += "updated_at: \"" + s.updated_at + "\"\n";
  out += fmt::format("success_count: {}\nfail_count: {}\nversion: {}\n", s.success_count, s.fail_count, s.version);
  // The blank line after the header does not pile up over repeated updates, because parsing trims
  // the body.
  out += "---\n\n";
  out += s.body;
  return out;
}

// One bad file does not hide the others: a skill that cannot be read or parsed is logged and left
// out. A folder that does not open gives an empty list, but a failed listing throws, so callers
// can tell that from having no skills.
std::vector<Skill> load_skills(const fs::path& project) {
  std::vector<Skill> out;
  const std::optional<files::ProjectRoot> dir = own_folder::open(project, kSkillsFolder);
  if (!dir) return out;
  std::vector<files::BeneathEntry> entries;
  try {
    entries = dir->list("");
  } catch (const files::BeneathError& e) {
    throw std::system_error(e.code(), skills_dir(project).string());
  }
  for (const files::BeneathEntry& entry : entries) {
    const fs::path path = skills_dir(project) / entry.name;
    if (!has_md_extension(entry.name) || entry.is_directory) continue;
    std::string text;
    try {
      text = read_skill(*dir, entry.name);
    } catch (const std::exception& e) {
      lg().warn("Failed to read skill {}: {}", path.string(), e.what());
      continue;
    }
    try {
      out.push_back(parse_skill_file(text));
    } catch (const std::exception& e) {
      lg().warn("Failed to parse skill {}: {}", path.string(), e.what());
    }
  }
  return out;
}

fs::path create_skill(const fs::path& project, const Skill& skill) {
  // The checks run before own_folder::make, so a refused skill leaves no new folder behind.
  check_name(skill.name);
  check_fields(skill);
  check_credentials(skill.body);
  const files::ProjectRoot dir = own_folder::make(project, kSkillsFolder);
  const std::string name = skill.name + ".md";
  const fs::path path = skills_dir(project) / name;
  // The lock covers both the existence test and the write; without it two threads creating the
  // same name could both find it free, and the later would overwrite the earlier.
  auto lock = file_lock(path);
  std::lock_guard lk(*lock);
  // an existing skill keeps its counters, version and body; a link of that
  // name counts as one, wherever it leads
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    throw std::runtime_error(fmt::format("Skill '{}' already exists", skill.name));
  write_skill(dir, name, render_skill_file(skill), path);
  lg().debug("Created skill: {}", path.string());
  return path;
}

std::vector<Skill> search_skills(const fs::path& project, std::string_view query) {
  // This is a private copy of the skills, which is why the winners can be moved out of it at the
  // end.
  std::vector<Skill> skills = load_skills(project);
  const std::string q = lower(query);
  auto contains = [](const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
  };
  std::vector<std::pair<float, std::size_t>> scored;
  for (std::size_t i = 0; i < skills.size(); ++i) {
    const Skill& s = skills[i];
    float score = 0.0f;
    if (contains(lower(s.name), q)) score += 0.4f;
    if (contains(lower(s.description), q)) score += 0.3f;
    for (const auto& p : s.trigger_patterns) {
      const std::string lp = lower(p);
      if (contains(lp, q) || contains(q, lp)) {
        score += 0.4f;
        break;
      }
    }
    if (contains(lower(s.body), q)) score += 0.1f;
    // The sum is widened to 64 bits first, as two large 32-bit counters could wrap round to a
    // small total or to zero.
    const std::uint64_t total = std::uint64_t{s.success_count} + s.fail_count;
    // A good record lifts the score by up to 30 percent, and a skill never used is left as it is.
    // A name and description match gives 0.7; with 3 successes in 4 uses it becomes 0.7 * 1.225,
    // about 0.86.
    if (total != 0) score *= 1.0f + 0.3f * static_cast<float>(s.success_count) / static_cast<float>(total);
    // A match in the body alone scores exactly 0.1 and is dropped, unless at least one recorded
    // success lifts it over the line.
    if (score > 0.1f) scored.emplace_back(score, i);
  }
  // The stable sort leaves equal scores in the order the skills were loaded.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Skill> out;
  // The indexes in scored are distinct, so no skill is moved from twice. At most five are
  // returned.
  for (std::size_t k = 0; k < scored.size() && k < 5; ++k) out.push_back(std::move(skills[scored[k].second]));
  return out;
}

void improve_skill(const fs::path& project, std::string_view name, std::string_view improvement, bool success) {
  check_name(name);
  check_field("name", name);
  const std::string file = std::string(name) + ".md";
  const fs::path path = skills_dir(project) / file;
  // Held from before the read until after the write, so two improvements at once cannot both start
  // from the same counters and lose one.
  auto lock = file_lock(path);
  std::lock_guard lk(*lock);
  // a change: a folder that is a link is refused by name, not taken as empty
  const std::optional<files::ProjectRoot> found = own_folder::open(project, kSkillsFolder, own_folder::Link::refused);
  if (!found) throw std::runtime_error(fmt::format("Skill '{}' not found", name));
  const files::ProjectRoot& dir = *found;
  std::optional<struct stat> status;
  try {
    status = dir.status(file);
  } catch (const files::BeneathError& e) {
    throw std::system_error(e.code(), path.string());
  }
  if (!status) throw std::runtime_error(fmt::format("Skill '{}' not found", name));
  Skill s = parse_skill_file(read_skill(dir, file));
  if (success)
    ++s.success_count;
  else
    ++s.fail_count;
  // Raised before the heading is made, so the heading names the version it creates: improving
  // version 1 adds "Update (v2)". An empty improvement still counts the use and raises the version
  // but leaves the body text unchanged.
  ++s.version;
  if (!improvement.empty()) s.body += fmt::format("\n\n## Update (v{})\n{}", s.version, improvement);
  write_skill(dir, file, render_skill_file(s), path);
}

}  // namespace corvanta::agent::skills::store
