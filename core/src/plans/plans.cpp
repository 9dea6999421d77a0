/*
 * Reads and writes the plans of a project, each a folder under .corvanta/plans/<category>/<id>
 * that holds plan.json, one markdown text and its diagram files. Nothing is cached between calls,
 * so the disk is the only shared state. Loading by path, finding by id and listing all open the
 * folder beneath the project first and then go through load_opened, which builds a Plan from
 * whichever of the files exist. Listing also turns loose .md files in the plans folder into plans.
 * Saving checks the names, makes the folder tree, merges and writes plan.json, then writes the
 * text and the diagrams.
 */
#include "corvanta/plans/plans.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include "corvanta/agent/own_folder/own_folder.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/json/file.h"
#include "corvanta/json/kept_members.h"
#include "corvanta/json/write.h"
#include "corvanta/text/utf8.h"

namespace corvanta::plans {

namespace {

namespace fs = std::filesystem;

// The order matters: find_plan returns the first category that has the id, and list_plans collects
// in this order, which its stable sort keeps for plans with equal update times.
constexpr std::array<PlanType, 4> kCategories = {PlanType::Feature, PlanType::Build, PlanType::Refactor,
                                                 PlanType::Bugfix};

Timestamp now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// One name inside its folder: never the folder itself, its parent, or a path.
bool is_plain_name(std::string_view s) {
  // The length 3 is given because the set ends in a NUL, which a view built from the bare literal
  // would lose. A name with an embedded NUL would otherwise pass here and be cut short by the
  // system calls.
  return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A path for messages and for working out relative paths only; the folders themselves are opened
// through kPlansFolder, relative to the project.
fs::path plans_root(const fs::path& project) { return project / ".corvanta" / "plans"; }

// The plans live in the project's own folder, opened beneath the project with
// no link on the way: a cloned repository may ship any of these folders as a
// link elsewhere, and a plan is never read or written through one.
constexpr std::string_view kPlansFolder = ".corvanta/plans";

std::string plans_subfolder(std::string_view rel) { return fmt::format("{}/{}", kPlansFolder, rel); }

// Loading and saving both take the name from here, so a plan saved under one type and read as
// another would look for a different text file.
std::string_view text_file(PlanType type) { return type == PlanType::Build ? "architecture.md" : "overview.md"; }

icu::UnicodeString to_icu(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The root locale keeps the result the same on every machine; under a Turkish locale "I" would
// lower to a dotless i, and ids and diagram keywords would no longer match.
std::string lower(std::string_view s) { return from_icu(to_icu(s).toLower(icu::Locale::getRoot())); }

// Words split at runs of white space, each with its first character
// upper-cased (a full mapping: "ß" gives "SS"), joined by single spaces.
std::string capitalise_words(std::string_view s) {
  std::string out;
  for (std::string_view word : text::split_unicode_whitespace(s)) {
    if (!out.empty()) out += ' ';
    int32_t i = 0;
    UChar32 c = 0;
    // Moves i past one whole code point, not one byte, so a word that starts with a multi-byte
    // letter is split at the right place. The rest of the word is copied as it stands: "fix API
    // docs" gives "Fix API Docs".
    U8_NEXT(word.data(), i, static_cast<int32_t>(word.size()), c);
    out += from_icu(icu::UnicodeString(c).toUpper(icu::Locale::getRoot()));
    out += word.substr(static_cast<std::size_t>(i));
  }
  return out;
}

// Works byte by byte, which is right for UTF-8 as long as `from` and `to` are ASCII: no byte of a
// multi-byte character can equal an ASCII one.
std::string replace_chars(std::string s, std::string_view from, char to) {
  for (char& c : s)
    if (from.find(c) != std::string_view::npos) c = to;
  return s;
}

// A file name component as text, or `fallback` when it is empty or not UTF-8.
std::string name_or(const fs::path& p, const char* fallback) {
  std::string s = p.string();
  return s.empty() || !text::is_valid_utf8(s) ? fallback : s;
}

Timestamp from_statx(const struct statx_timestamp& t) {
  return Timestamp(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

// When the file system recorded the birth of the open file or folder `fd`;
// now when it did not.
Timestamp created_time(int fd) {
  struct statx st {};
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so no name is looked up a
  // second time. The mask is checked as well because statx can succeed on a file system that keeps
  // no birth time and then leaves the field unset.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &st) == 0 && (st.stx_mask & STATX_BTIME) != 0)
    return from_statx(st.stx_btime);
  return now();
}

std::optional<Timestamp> modified_time(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MTIME, &st) == 0 && (st.stx_mask & STATX_MTIME) != 0)
    return from_statx(st.stx_mtime);
  // Left to the caller to replace: list_plans falls back to the creation time.
  return std::nullopt;
}

// Whether something is at `rel`: a link that leads out counts, so that its
// read fails rather than the plan being taken for one without the file.
bool present(const files::ProjectRoot& dir, std::string_view rel) {
  try {
    return dir.status(rel).has_value();
  } catch (const std::exception&) {
    return true;
  }
}

std::string diagram_type(std::string_view source) {
  // Only the first line counts. Without a newline, find gives npos and substr takes the whole
  // source; a source that opens with a blank line comes out as "unknown".
  std::string_view line = source.substr(0, source.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string first = lower(text::trim_unicode_whitespace(line));
  // Prefixes of the lower-cased line, mapped to the spelling that is reported: "sequenceDiagram"
  // matches "sequence", "stateDiagram-v2" gives "stateDiagram", and both "graph TD" and "flowchart
  // LR" give "flowchart". A new key must be in lower case or it can never match.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"flowchart", "flowchart"},
      {"graph", "flowchart"},
      {"sequence", "sequence"},
      {"classdiagram", "classDiagram"},
      {"statediagram", "stateDiagram"},
      {"erdiagram", "erDiagram"},
      {"gantt", "gantt"},
      {"pie", "pie"},
      {"journey", "journey"},
      {"gitgraph", "gitGraph"},
  };
  for (const auto& [start, type] : kTypes)
    if (first.starts_with(start)) return std::string(type);
  return "unknown";
}

std::vector<PlanDiagram> read_diagrams(const files::ProjectRoot& folder) {
  std::vector<PlanDiagram> out;
  for (const files::BeneathEntry& entry : agent::own_folder::entries(folder)) {
    const fs::path p = entry.name;
    if (p.extension() != ".mmd" && p.extension() != ".mermaid") continue;
    std::string source;
    try {
      source = agent::own_folder::read_text(folder, entry.name);
    } catch (const std::exception&) {
      // One unreadable diagram is left out and the rest of the plan still loads, unlike plan.json
      // and the text, whose read errors fail the plan.
      continue;
    }
    PlanDiagram d;
    // The stem becomes the diagram's name, and save_plan adds ".mermaid" to that name to form the
    // file name again.
    d.name = name_or(p.stem(), "diagram");
    d.diagram_type = diagram_type(source);
    d.source = std::move(source);
    out.push_back(std::move(d));
  }
  return out;
}

// Purely by the text of the paths: "/w/.corvanta/plans/Builds/x" against "/w/.corvanta/plans"
// gives "Builds/x". When no relative path exists or it would climb out with "..", p comes back
// unchanged.
fs::path relative_to(const fs::path& p, const fs::path& base) {
  fs::path rel = p.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return p;
  return rel;
}

std::string metadata_json(const PlanMetadata& m) {
  std::string compact;
  write_plan_metadata_object(compact, m);
  return json::pretty_text(compact);
}

// The new plan.json text with what a person added by hand to the one on
// disk kept: the file is the user's. A file there that does not read is
// never written over.
std::string with_hand_added_keys(const files::ProjectRoot& folder, const std::string& written) {
  // With no earlier file there is nothing to keep, and the new text goes out as it is.
  if (!present(folder, "plan.json")) return written;
  const fs::path shown = folder.path() / "plan.json";
  std::string text;
  try {
    text = agent::own_folder::read_text(folder, "plan.json");
  } catch (const std::exception& e) {
    throw PlanError(fmt::format("Failed to read plan metadata: {} (left as it is)", shown.string()), e.what());
  }
  auto old = json::read_document(
      text, [](const json::Value& v) { return json::fields::read_or_throw(v, &read_plan_metadata); });
  if (!old.ok())
    throw PlanError(fmt::format("Failed to parse plan metadata: {} (left as it is)", shown.string()),
                    old.error().to_string());
  // The old metadata is rendered back to JSON so that the merge can be given three texts: the file
  // as it stands, what this code understood of it, and what is about to be written.
  return json::keep_unknown_members(text, metadata_json(old.value()), written, true);
}

// The project's folder `rel` (below .corvanta), made when missing; a link on
// the way is refused.
files::ProjectRoot make_folder(const fs::path& project, std::string_view rel, const char* message) {
  // `message` is a format pattern with one {} for the path. It goes through fmt::runtime, so it is
  // not checked when compiling; a pattern asking for more arguments would throw a format error
  // instead of the PlanError.
  try {
    return agent::own_folder::make(project, rel);
  } catch (const std::exception& e) {
    throw PlanError(fmt::format(fmt::runtime(message), (project / std::string(rel)).string()), e.what());
  }
}

// The atomic write (owner-only, as write_file_atomically) under a message of
// the save's own.
void write_or(const files::ProjectRoot& folder, const std::string& name, std::string_view bytes, const char* message) {
  try {
    folder.write(name, bytes, 0600);
  } catch (const std::exception& e) {
    throw PlanError(fmt::format(fmt::runtime(message), (folder.path() / name).string()), e.what());
  }
}

// One plan folder, opened, read as a plan of `category`; `shown` names it in
// errors, `rel` is its path below the plans root.
Plan load_opened(const files::ProjectRoot& folder, const fs::path& shown, fs::path rel, PlanType category);

// The plan folder `id` of a category; nullopt when it is missing or a link.
std::optional<files::ProjectRoot> open_plan_folder(const fs::path& project, PlanType category, std::string_view id) {
  // Any failure to open ends as nullopt, not only a missing folder, so find_plan goes on to the
  // next category and list_plans to the next entry.
  try {
    return agent::own_folder::open(project, plans_subfolder(fmt::format("{}/{}", category_folder(category), id)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// These names are the layout on disk: renaming one would leave the plans already saved under the
// old name unfound.
std::string_view category_folder(PlanType type) {
  switch (type) {
    case PlanType::Feature: return "Features";
    case PlanType::Build: return "Builds";
    case PlanType::Refactor: return "Refactors";
    case PlanType::Bugfix: return "Bugfixes";
  }
  // Reached only by a value that matches no case, which is then filed as a feature.
  return "Features";
}

Plan load_plan(const fs::path& project, const fs::path& folder, PlanType category) {
  const fs::path rel = folder.lexically_relative(project);
  std::optional<files::ProjectRoot> opened;
  try {
    // The folder must lie beneath the project by its path: for project "/w",
    // "/w/.corvanta/plans/Builds/x" is opened as ".corvanta/plans/Builds/x", while "/other"
    // becomes "../other" and is never opened.
    if (!rel.empty() && *rel.begin() != "..")
      if (auto found = agent::own_folder::open(project, rel.string())) opened.emplace(std::move(*found));
  } catch (const std::exception& e) {
    throw PlanError(fmt::format("Failed to read directory: {}", folder.string()), e.what());
  }
  // Both a folder outside the project and one that open did not find end here.
  if (!opened)
    throw PlanError(fmt::format("Failed to read directory: {}", folder.string()), "not a plan folder of the project");
  return load_opened(*opened, folder, relative_to(folder, plans_root(project)), category);
}

namespace {

Plan load_opened(const files::ProjectRoot& folder, const fs::path& shown, fs::path rel, PlanType category) {
  PlanMetadata m;
  const fs::path meta_path = shown / "plan.json";
  // A folder without plan.json is still a plan: a draft whose details come from the folder. One
  // whose plan.json is present but cannot be read or parsed throws instead, so that damaged
  // metadata is not passed off as a fresh draft.
  if (!present(folder, "plan.json")) {
    const std::string id = name_or(shown.filename(), "unknown");
    m.id = id;
    // A folder "add-dark-mode" is shown as "Add Dark Mode", while the id keeps the folder's own
    // spelling.
    m.name = capitalise_words(replace_chars(id, "-", ' '));
    m.created_at = m.updated_at = created_time(folder.fd());
    m.status = PlanStatus::Draft;
  } else {
    std::string text;
    try {
      text = agent::own_folder::read_text(folder, "plan.json");
    } catch (const std::exception& e) {
      throw PlanError(fmt::format("Failed to read plan metadata: {}", meta_path.string()), e.what());
    }
    auto r = json::read_document(
        text, [](const json::Value& v) { return json::fields::read_or_throw(v, &read_plan_metadata); });
    if (!r.ok())
      throw PlanError("Failed to parse plan metadata", fmt::format("{}: {}", meta_path.string(), r.error().to_string()));
    // From here the id and name are those in plan.json, not those of the folder.
    m = std::move(r.value());
  }

  Plan p;
  const std::string text_name(text_file(category));
  const fs::path text_path = shown / text_name;
  // A missing text is no error and leaves the content empty; save_plan in turn writes no text for
  // empty content.
  if (present(folder, text_name)) {
    try {
      p.content = agent::own_folder::read_text(folder, text_name);
    } catch (const std::exception& e) {
      throw PlanError(fmt::format("Failed to read content file: {}", text_path.string()), e.what());
    }
  }
  p.diagrams = read_diagrams(folder);
  p.path = std::move(rel);
  p.id = std::move(m.id);
  p.name = std::move(m.name);
  p.generated_tasks = std::move(m.generated_tasks);
  p.disclaimer = std::move(m.disclaimer);
  p.created_at = m.created_at;
  p.updated_at = m.updated_at;
  p.status = m.status;
  p.version = m.version;
  // the folder decides the type, whatever plan.json says
  p.plan_type = category;
  return p;
}

}  // namespace

std::optional<Plan> find_plan(const fs::path& project, std::string_view id) {
  // Checked before the id is put into a path, so an id such as "../x" is simply not found.
  if (!is_plain_name(id)) return std::nullopt;
  for (PlanType category : kCategories) {
    const auto folder = open_plan_folder(project, category, id);
    if (!folder) continue;
    const fs::path rel = fs::path(std::string(category_folder(category))) / std::string(id);
    // The first folder that opens settles it: if its plan is broken, the PlanError goes to the
    // caller and the later categories are not tried.
    return load_opened(*folder, plans_root(project) / rel, rel, category);
  }
  return std::nullopt;
}

std::vector<Plan> list_plans(const fs::path& project, std::vector<std::string>* unreadable) {
  std::vector<Plan> out;
  const fs::path root = plans_root(project);
  for (PlanType category : kCategories) {
    const std::string name(category_folder(category));
    const fs::path dir = root / name;
    std::optional<files::ProjectRoot> opened;
    std::vector<files::BeneathEntry> entries;
    try {
      auto found = agent::own_folder::open(project, plans_subfolder(name));
      // A category folder that does not exist counts as empty, but one that fails to open or list
      // fails the whole call.
      if (!found) continue;
      opened.emplace(std::move(*found));
      entries = opened->list("");
    } catch (const files::BeneathError& e) {
      throw PlanError(fmt::format("Failed to read directory: {}", dir.string()), e.code().message());
    } catch (const std::exception& e) {
      throw PlanError(fmt::format("Failed to read directory: {}", dir.string()), e.what());
    }
    for (const files::BeneathEntry& entry : entries) {
      if (!entry.is_directory) continue;
      const auto folder = open_plan_folder(project, category, entry.name);
      if (!folder) continue;
      try {
        out.push_back(load_opened(*folder, dir / entry.name, fs::path(name) / entry.name, category));
      } catch (const PlanError& e) {
        // a broken plan is the user's to mend: told to the caller that shows it
        if (unreadable)
          unreadable->push_back(e.cause().empty() ? e.what() : fmt::format("{}: {}", e.what(), e.cause()));
      }
    }
  }
  // Declared outside the try because the loop below still reads through it. Errors here are
  // swallowed and leave `loose` empty, so the plans already collected are returned; `loose` has
  // entries only when `plans` is open, which makes the dereference below valid.
  std::optional<files::ProjectRoot> plans;
  std::vector<files::BeneathEntry> loose;
  try {
    if (auto found = agent::own_folder::open(project, kPlansFolder)) {
      plans.emplace(std::move(*found));
      loose = plans->list("");
    }
  } catch (const std::exception&) {
  }
  for (const files::BeneathEntry& entry : loose) {
    const fs::path file = entry.name;
    if (!entry.is_file || file.extension() != ".md") continue;
    Plan p;
    try {
      // Kept open so that both times are asked of the descriptor. A file that cannot be opened or
      // read is left out and is not reported in `unreadable`.
      const files::OpenedFile opened = plans->open_regular(entry.name);
      p.content = agent::own_folder::read_text(*plans, entry.name);
      p.created_at = created_time(opened.fd);
      p.updated_at = modified_time(opened.fd).value_or(p.created_at);
    } catch (const std::exception&) {
      continue;
    }
    const std::string stem = name_or(file.stem(), "unknown");
    // "My Notes_v2.md" gets the id "my-notes_v2", since only spaces are replaced here, and the
    // name "My Notes V2", since there both dashes and underscores become spaces.
    p.id = replace_chars(lower(stem), " ", '-');
    p.name = capitalise_words(replace_chars(stem, "-_", ' '));
    p.path = file;
    out.push_back(std::move(p));
  }
  // Newest update first.
  std::stable_sort(out.begin(), out.end(), [](const Plan& a, const Plan& b) { return a.updated_at > b.updated_at; });
  return out;
}

void save_plan(const fs::path& project, const Plan& plan) {
  // names become file names: none may leave the plan's folder
  if (!is_plain_name(plan.id)) throw PlanError(fmt::format("Invalid plan id: {}", plan.id));
  for (const PlanDiagram& d : plan.diagrams)
    if (!is_plain_name(d.name)) throw PlanError(fmt::format("Invalid diagram name: {}", d.name));

  std::vector<std::string> folders = {".corvanta", std::string(kPlansFolder)};
  for (PlanType category : kCategories) folders.push_back(plans_subfolder(category_folder(category)));
  folders.push_back(".corvanta/Agents");
  folders.push_back(".corvanta/Agents/disposable");
  folders.push_back(".corvanta/Changelog");
  for (const std::string& f : folders) make_folder(project, f, "Failed to create directory: {}");

  const files::ProjectRoot agents = make_folder(project, ".corvanta/Agents", "Failed to create directory: {}");
  // Written only when missing, so saving a plan never resets an agents file that is already there.
  if (!present(agents, "project-agents.json")) {
    // Left open on purpose: the timestamp and the closing brace complete the object before it is
    // parsed for pretty printing.
    std::string compact = R"({"agents":[],"created_at":)";
    write_timestamp(compact, now());
    compact += '}';
    write_or(agents, "project-agents.json", json::pretty_text(compact), "Failed to atomically write to: {}");
  }

  const files::ProjectRoot folder =
      make_folder(project, plans_subfolder(fmt::format("{}/{}", category_folder(plan.plan_type), plan.id)),
                  "Failed to create plan directory: {}");

  PlanMetadata m;
  m.id = plan.id;
  m.name = plan.name;
  m.plan_type = plan.plan_type;
  m.generated_tasks = plan.generated_tasks;
  m.created_at = plan.created_at;
  // The time of this save, whatever plan.updated_at says; the caller's plan is const and keeps its
  // old value.
  m.updated_at = now();
  m.status = plan.status;
  m.disclaimer = plan.disclaimer;
  m.version = plan.version;
  // The merge runs before the write, as its argument, so a plan.json that does not parse throws
  // while the file is still unchanged, and before the text or any diagram is written.
  write_or(folder, "plan.json", with_hand_added_keys(folder, metadata_json(m)), "Failed to atomically write to: {}");

  // empty content leaves an earlier text as it is
  if (!plan.content.empty())
    write_or(folder, std::string(text_file(plan.plan_type)), plan.content, "Failed to write content file: {}");
  for (const PlanDiagram& d : plan.diagrams) {
    write_or(folder, d.name + ".mermaid", d.source, "Failed to write diagram: {}");
    // The rendered picture sits beside its source under the same stem; read_diagrams passes over
    // it because of its extension.
    if (d.svg) write_or(folder, d.name + ".svg", *d.svg, "Failed to write SVG cache: {}");
  }
}

void write_file_atomically(const fs::path& target, std::string_view bytes) {
  // A path that ends in a slash has no file name and is refused too.
  if (target.empty() || !target.has_filename()) throw PlanError("Cannot write to a path without a parent directory");
  fs::path parent = target.parent_path();
  // A bare name such as "plan.json" has an empty parent, which stands for the current folder.
  if (parent.empty()) parent = ".";
  std::error_code ec;
  if (!fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) throw PlanError(fmt::format("Failed to create parent directory: {}", parent.string()), ec.message());
  }
  try {
    files::write_atomic(target, bytes, 0600);
  } catch (const std::system_error& e) {
    // the step that failed, from the one atomic writer's own texts
    const std::string_view what = e.what();
    // The failed step is told apart only by the wording of the writer's message, so these texts
    // must stay in step with those of files::write_atomic; a reworded one falls through to the
    // last throw.
    auto says = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    // Must return before the final throw: the target already holds the new bytes, and reporting a
    // failure would make the caller believe the old file was still there.
    if (says("cannot open folder to sync it") || says("cannot sync folder")) return;  // the rename stands
    if (says("cannot create temporary file") || says("cannot lock temporary file"))
      throw PlanError(fmt::format("Failed to create temporary file in {}", parent.string()), e.code().message());
    if (says("cannot write temporary file")) throw PlanError("Failed to write to temporary file", e.code().message());
    if (says("cannot sync temporary file")) throw PlanError("Failed to sync file to disk", e.code().message());
    if (says("cannot create folder"))
      throw PlanError(fmt::format("Failed to create parent directory: {}", parent.string()), e.code().message());
    // Any step not recognised above is reported as a failure to put the temporary file in place.
    throw PlanError(fmt::format("Failed to persist temporary file to {}", target.string()), e.code().message());
  }
}

}  // namespace corvanta::plans
