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

#include "corvanta/files/files.h"
#include "corvanta/json/file.h"
#include "corvanta/json/write.h"
#include "corvanta/text/utf8.h"

namespace corvanta::plans {

namespace {

namespace fs = std::filesystem;

constexpr std::array<PlanType, 4> kCategories = {PlanType::Feature, PlanType::Build, PlanType::Refactor,
                                                 PlanType::Bugfix};

Timestamp now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// One name inside its folder: never the folder itself, its parent, or a path.
bool is_plain_name(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

fs::path plans_root(const fs::path& project) { return project / ".corvanta" / "plans"; }

std::string_view text_file(PlanType type) { return type == PlanType::Build ? "architecture.md" : "overview.md"; }

icu::UnicodeString to_icu(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string lower(std::string_view s) { return from_icu(to_icu(s).toLower(icu::Locale::getRoot())); }

// Words split at runs of white space, each with its first character
// upper-cased (a full mapping: "ß" gives "SS"), joined by single spaces.
std::string capitalise_words(std::string_view s) {
  std::string out;
  for (std::string_view word : text::split_unicode_whitespace(s)) {
    if (!out.empty()) out += ' ';
    int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(word.data(), i, static_cast<int32_t>(word.size()), c);
    out += from_icu(icu::UnicodeString(c).toUpper(icu::Locale::getRoot()));
    out += word.substr(static_cast<std::size_t>(i));
  }
  return out;
}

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

// When the file system recorded the file's birth; now when it did not.
Timestamp created_time(const fs::path& p) {
  struct statx st {};
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &st) == 0 && (st.stx_mask & STATX_BTIME) != 0)
    return from_statx(st.stx_btime);
  return now();
}

std::optional<Timestamp> modified_time(const fs::path& p) {
  struct statx st {};
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_MTIME, &st) == 0 && (st.stx_mask & STATX_MTIME) != 0)
    return from_statx(st.stx_mtime);
  return std::nullopt;
}

std::string diagram_type(std::string_view source) {
  std::string_view line = source.substr(0, source.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string first = lower(text::trim_unicode_whitespace(line));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"flowchart", "flowchart"},       {"graph", "flowchart"},     {"sequence", "sequence"},
      {"classdiagram", "classDiagram"}, {"statediagram", "stateDiagram"}, {"erdiagram", "erDiagram"},
      {"gantt", "gantt"},               {"pie", "pie"},             {"journey", "journey"},
      {"gitgraph", "gitGraph"},
  };
  for (const auto& [start, type] : kTypes)
    if (first.starts_with(start)) return std::string(type);
  return "unknown";
}

std::vector<PlanDiagram> read_diagrams(const fs::path& folder) {
  std::vector<PlanDiagram> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    if (p.extension() != ".mmd" && p.extension() != ".mermaid") continue;
    std::string source;
    try {
      source = text::read_utf8_file(p);
    } catch (const std::exception&) {
      continue;
    }
    PlanDiagram d;
    d.name = name_or(p.stem(), "diagram");
    d.diagram_type = diagram_type(source);
    d.source = std::move(source);
    out.push_back(std::move(d));
  }
  return out;
}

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

void make_folder(const fs::path& p, const char* message) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw PlanError(fmt::format(fmt::runtime(message), p.string()), ec.message());
}

// The atomic write under a message of the save's own.
void write_or(const fs::path& path, std::string_view bytes, const char* message) {
  try {
    write_file_atomically(path, bytes);
  } catch (const PlanError& e) {
    throw PlanError(fmt::format(fmt::runtime(message), path.string()),
                    e.cause().empty() ? e.what() : fmt::format("{}: {}", e.what(), e.cause()));
  }
}

}  // namespace

std::string_view category_folder(PlanType type) {
  switch (type) {
    case PlanType::Feature: return "Features";
    case PlanType::Build: return "Builds";
    case PlanType::Refactor: return "Refactors";
    case PlanType::Bugfix: return "Bugfixes";
  }
  return "Features";
}

Plan load_plan(const fs::path& project, const fs::path& folder, PlanType category) {
  PlanMetadata m;
  const fs::path meta_path = folder / "plan.json";
  std::error_code ec;
  if (!fs::exists(meta_path, ec)) {
    const std::string id = name_or(folder.filename(), "unknown");
    m.id = id;
    m.name = capitalise_words(replace_chars(id, "-", ' '));
    m.created_at = m.updated_at = created_time(folder);
    m.status = PlanStatus::Draft;
  } else {
    std::string text;
    try {
      text = text::read_utf8_file(meta_path);
    } catch (const std::exception& e) {
      throw PlanError(fmt::format("Failed to read plan metadata: {}", meta_path.string()), e.what());
    }
    auto r = json::read_document(text, [](const json::Value& v) {
      return json::fields::read_or_throw(v, &read_plan_metadata);
    });
    if (!r.ok()) throw PlanError("Failed to parse plan metadata", r.error().to_string());
    m = std::move(r.value());
  }

  Plan p;
  const fs::path text_path = folder / text_file(category);
  if (fs::exists(text_path, ec)) {
    try {
      p.content = text::read_utf8_file(text_path);
    } catch (const std::exception& e) {
      throw PlanError(fmt::format("Failed to read content file: {}", text_path.string()), e.what());
    }
  }
  p.diagrams = read_diagrams(folder);
  p.path = relative_to(folder, plans_root(project));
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

std::optional<Plan> find_plan(const fs::path& project, std::string_view id) {
  if (!is_plain_name(id)) return std::nullopt;
  for (PlanType category : kCategories) {
    const fs::path dir = plans_root(project) / category_folder(category);
    std::error_code ec;
    if (!fs::exists(dir, ec)) continue;
    const fs::path folder = dir / std::string(id);
    if (!fs::exists(folder, ec)) continue;
    return load_plan(project, folder, category);
  }
  return std::nullopt;
}

std::vector<Plan> list_plans(const fs::path& project) {
  std::vector<Plan> out;
  const fs::path root = plans_root(project);
  for (PlanType category : kCategories) {
    const fs::path dir = root / category_folder(category);
    std::error_code ec;
    if (!fs::exists(dir, ec)) continue;
    fs::directory_iterator it(dir, ec);
    if (ec) throw PlanError(fmt::format("Failed to read directory: {}", dir.string()), ec.message());
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code kind;
      if (!it->is_directory(kind)) continue;
      try {
        out.push_back(load_plan(project, it->path(), category));
      } catch (const PlanError&) {
        // a broken plan stays out of the list
      }
    }
  }
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path file = it->path();
    std::error_code kind;
    if (!it->is_regular_file(kind) || file.extension() != ".md") continue;
    Plan p;
    try {
      p.content = text::read_utf8_file(file);
    } catch (const std::exception&) {
      continue;
    }
    const std::string stem = name_or(file.stem(), "unknown");
    p.id = replace_chars(lower(stem), " ", '-');
    p.name = capitalise_words(replace_chars(stem, "-_", ' '));
    p.created_at = created_time(file);
    p.updated_at = modified_time(file).value_or(p.created_at);
    p.path = relative_to(file, root);
    out.push_back(std::move(p));
  }
  std::stable_sort(out.begin(), out.end(), [](const Plan& a, const Plan& b) { return a.updated_at > b.updated_at; });
  return out;
}

void save_plan(const fs::path& project, const Plan& plan) {
  // names become file names: none may leave the plan's folder
  if (!is_plain_name(plan.id)) throw PlanError(fmt::format("Invalid plan id: {}", plan.id));
  for (const PlanDiagram& d : plan.diagrams)
    if (!is_plain_name(d.name)) throw PlanError(fmt::format("Invalid diagram name: {}", d.name));

  const fs::path corvanta = project / ".corvanta";
  const fs::path root = corvanta / "plans";
  std::vector<fs::path> folders = {corvanta, root};
  for (PlanType category : kCategories) folders.push_back(root / category_folder(category));
  folders.push_back(corvanta / "Agents");
  folders.push_back(corvanta / "Agents" / "disposable");
  folders.push_back(corvanta / "Changelog");
  for (const fs::path& f : folders) make_folder(f, "Failed to create directory: {}");

  const fs::path agents = corvanta / "Agents" / "project-agents.json";
  std::error_code ec;
  if (!fs::exists(agents, ec)) {
    std::string compact = R"({"agents":[],"created_at":)";
    write_timestamp(compact, now());
    compact += '}';
    write_or(agents, json::pretty_text(compact), "Failed to atomically write to: {}");
  }

  const fs::path folder = root / category_folder(plan.plan_type) / plan.id;
  make_folder(folder, "Failed to create plan directory: {}");

  PlanMetadata m;
  m.id = plan.id;
  m.name = plan.name;
  m.plan_type = plan.plan_type;
  m.generated_tasks = plan.generated_tasks;
  m.created_at = plan.created_at;
  m.updated_at = now();
  m.status = plan.status;
  m.disclaimer = plan.disclaimer;
  m.version = plan.version;
  write_or(folder / "plan.json", metadata_json(m), "Failed to atomically write to: {}");

  // empty content leaves an earlier text as it is
  if (!plan.content.empty()) write_or(folder / text_file(plan.plan_type), plan.content, "Failed to write content file: {}");
  for (const PlanDiagram& d : plan.diagrams) {
    write_or(folder / (d.name + ".mermaid"), d.source, "Failed to write diagram: {}");
    if (d.svg) write_or(folder / (d.name + ".svg"), *d.svg, "Failed to write SVG cache: {}");
  }
}

void write_file_atomically(const fs::path& target, std::string_view bytes) {
  if (target.empty() || !target.has_filename())
    throw PlanError("Cannot write to a path without a parent directory");
  fs::path parent = target.parent_path();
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
    auto says = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    if (says("cannot open folder to sync it") || says("cannot sync folder")) return;  // the rename stands
    if (says("cannot create temporary file") || says("cannot lock temporary file"))
      throw PlanError(fmt::format("Failed to create temporary file in {}", parent.string()), e.code().message());
    if (says("cannot write temporary file")) throw PlanError("Failed to write to temporary file", e.code().message());
    if (says("cannot sync temporary file")) throw PlanError("Failed to sync file to disk", e.code().message());
    if (says("cannot create folder"))
      throw PlanError(fmt::format("Failed to create parent directory: {}", parent.string()), e.code().message());
    throw PlanError(fmt::format("Failed to persist temporary file to {}", target.string()), e.code().message());
  }
}

}  // namespace corvanta::plans
