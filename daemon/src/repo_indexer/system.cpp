/*
 * Resolves a project id to its registered folder, indexes a tree and shapes the result into a
 * reply. Indexing on request first checks that the path lies in that folder, then reports progress
 * on the event bus and puts the finished index in the shared table. Search, overview and context
 * each build an index of their own and drop it after reading, so they neither need nor change the
 * table. A failed run is an error response for the first request, while the other three log a
 * warning and still answer with their usual kind.
 */
#include "repo_indexer/system.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "events/event_bus.h"
#include "repo_indexer/progress.h"
#include "repo_indexer/repo_index.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::repo_indexer {

namespace {

namespace fs = std::filesystem;
using protocol::ResponseKind;
using protocol::WsResponse;

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::system"); }

// Protocol counts are 32 bits wide: a larger value is held at 4,294,967,295 and does not wrap
// round to a small one.
std::uint32_t count32(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

// The registered project's folder, copied under the registry's read lock.
std::optional<std::string> project_path(DaemonState& state, const std::string& project_id) {
  // Without a registry no id can be resolved, so the handlers answer just as they do for an
  // unknown project.
  if (!state.project_registry) return std::nullopt;
  auto registry = state.project_registry->read();
  for (const auto& [_, p] : registry->projects)
    if (p.id == project_id) return text::utf8_lossy(p.path);
  return std::nullopt;
}

// Text to look for in an import, then the name to show. The first must be lower case, since
// project_overview lowers the imports before it searches them. Table order is the order of the
// answer.
constexpr std::pair<std::string_view, std::string_view> kFrameworks[] = {
    {"react", "React"},     {"next", "Next.js"},  {"vue", "Vue"},     {"angular", "Angular"}, {"express", "Express"},
    {"fastapi", "FastAPI"}, {"django", "Django"}, {"flask", "Flask"}, {"tokio", "Tokio"},     {"actix", "Actix"},
    {"axum", "Axum"},       {"serde", "Serde"},   {"gpui", "GPUI"},   {"tauri", "Tauri"},     {"gin", "Gin"},
    {"echo", "Echo"},       {"fiber", "Fiber"},   {"iced", "Iced"},   {"egui", "egui"},       {"bevy", "Bevy"},
};
// Compared with the whole file name, case included: "App.tsx" is listed apart from "app.py", and
// "app.tsx" would not match.
constexpr std::string_view kEntryPoints[] = {"main.rs",  "lib.rs",   "mod.rs",    "main.py",   "app.py",  "main.go",
                                             "index.ts", "index.js", "index.tsx", "index.jsx", "App.tsx", "App.jsx"};
constexpr std::string_view kKeyFiles[] = {"package.json",       "Cargo.toml", "tsconfig.json", "pyproject.toml",
                                          "docker-compose.yml", "README.md",  "go.mod",        "Makefile",
                                          "Dockerfile",         ".gitignore"};

// "src/app/main.rs" gives "main.rs"; a path without a slash, such as "Makefile", is returned
// whole. The result is a view into `path` and must not outlive it.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

template <std::size_t N>
bool among(std::string_view name, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// Sends IndexingProgress as the throttle admits.
class ProgressEvents {
 public:
  ProgressEvents(DaemonState& state, std::string project_id)
      : state_(state), project_id_(std::move(project_id)), throttle_(clock(), kProgressEventsPerSecond) {}
  // Passed each step of the index run; steps the throttle turns down are dropped, not queued.
  void operator()(std::size_t processed, std::size_t total) {
    if (throttle_.admit(processed, total)) send(processed, total);
  }
  // Publishes past the throttle, for an event that must go out whatever was sent before. Does
  // nothing without an event bus.
  void send(std::size_t processed, std::size_t total) {
    if (!state_.event_bus) return;
    state_.event_bus->publish(
        protocol::WsEvent{{protocol::EventKind::IndexingProgress,
                           protocol::IndexingProgressData{project_id_, count32(processed), count32(total)}}});
  }

 private:
  // One clock for all runs: the function's static outlives each ProgressEvents, which lives only
  // as long as one request.
  static const runtime::Clock& clock() {
    static const runtime::SystemClock system;
    return system;
  }
  // Held by reference, so the state must outlive this object.
  DaemonState& state_;
  std::string project_id_;
  ProgressThrottle throttle_;
};

// Why `path` is no place to index for the project in `project_folder`, or
// nullopt when it is that folder or inside it.
std::optional<std::string> outside_project(const std::string& path, const std::string& project_folder) {
  // Both paths are made canonical before they are compared, so "..", links and relative parts
  // cannot change the answer. A project folder that cannot be resolved is itself a reason to
  // refuse.
  std::error_code ec;
  const fs::path folder = fs::canonical(project_folder, ec);
  if (ec) return fmt::format("the project's folder {} cannot be found", project_folder);
  // links resolved: a link inside the project that leads out of it is outside
  const fs::path target = fs::canonical(path, ec);
  if (ec) return std::nullopt;  // a missing path is reported by the index run
  // Compared component by component, not as text: for the folder /work/app, the target /work/app2
  // differs at "app2" and is refused, though its text starts the same. /work/app/src runs through
  // all the folder's components and is accepted, as is the folder itself. A target that ends
  // first, such as /work, is a parent and is refused.
  auto f = folder.begin();
  auto t = target.begin();
  for (; f != folder.end(); ++f, ++t)
    if (t == target.end() || *f != *t)
      return fmt::format("{} is not inside the project's folder {}", path, project_folder);
  return std::nullopt;
}

}  // namespace

WsResponse handle_index_repository(DaemonState& state, const protocol::ProjectIdPathData& data) {
  lg().info("Index repository for project {} at {}", data.project_id, data.path);
  // an index is kept per project for as long as the daemon runs: only a
  // registered project's folder, or a folder inside it, is indexed
  const auto folder = project_path(state, data.project_id);
  if (!folder)
    return protocol::error_response(
        404, fmt::format("Failed to index repository: project '{}' is not registered", data.project_id), true);
  if (const auto why = outside_project(data.path, *folder))
    return protocol::error_response(400, fmt::format("Failed to index repository: {}", *why), true);
  ProgressEvents progress(state, data.project_id);
  // Set from the latest step, so it stays false when the run makes no callback at all.
  bool reported_end = false;
  RepoIndex index;
  try {
    index = index_project(data.path, [&](std::size_t processed, std::size_t total) {
      progress(processed, total);
      reported_end = processed == total;
    });
  } catch (const IndexLimitError& e) {
    // IndexLimitError derives from IndexError, so its handler has to come first or it would never
    // be chosen. A tree over a limit is answered with 400, other indexing failures with 500.
    return protocol::error_response(400, fmt::format("Failed to index repository: {}", e.what()), true);
  } catch (const IndexError& e) {
    return protocol::error_response(500, fmt::format("Failed to index repository: {}", e.what()), true);
  }
  if (!reported_end) progress.send(0, 0);  // a tree with nothing to read
  // The counts are taken before the index is moved into the table; after the move its containers
  // can no longer be relied on.
  const auto total_files = count32(index.files.size());
  const auto total_symbols = count32(index.symbols.size());
  const auto edge_count = count32(index.edges.size());
  if (state.repo_index_table)
    state.repo_index_table->put(data.project_id, std::make_shared<const RepoIndex>(std::move(index)));
  // Sent after the index is stored, so a subscriber that reacts by reading the table finds the new
  // one.
  if (state.event_bus) {
    state.event_bus->publish(protocol::WsEvent{
        {protocol::EventKind::IndexingComplete, protocol::IndexingCompleteData{data.project_id, total_symbols}}});
  }
  return WsResponse{
      {ResponseKind::RepoIndexed, protocol::RepoIndexedData{data.project_id, total_files, total_symbols, edge_count}}};
}

// Finds symbols whose name contains the query, ignoring case. An unknown project and a failed
// index run both give an empty result, not an error response.
WsResponse handle_search_symbols(DaemonState& state, const protocol::SearchSymbolsData& data) {
  lg().info("Search symbols in project {} (a query of {} bytes)", data.project_id, data.query.size());
  protocol::SymbolSearchResultsData out;
  const auto path = project_path(state, data.project_id);
  if (path) {
    try {
      const RepoIndex index = index_project(*path);
      const std::string query = text::to_lower(data.query);
      for (const auto& s : index.symbols) {
        // The first 50 matches in index order are kept, with no ranking. An empty query is found
        // in every name and so gives the first 50 symbols.
        if (out.symbols.size() == 50) break;
        if (text::to_lower(s.name).find(query) == std::string::npos) continue;
        out.symbols.push_back({s.name, std::string(kind_display(s.kind)), s.file, s.line, s.signature});
      }
    } catch (const IndexError& e) {
      lg().warn("Failed to index for symbol search: {}", e.what());
    }
  }
  return WsResponse{{ResponseKind::SymbolSearchResults, std::move(out)}};
}

// Derives the overview from the index alone, without reading the disk again.
ProjectOverview project_overview(const RepoIndex& index) {
  ProjectOverview o;
  std::vector<std::string> imports;
  // Imports hang on symbols, so one import is repeated for many symbols of a file, and a file
  // without symbols adds none. The repeats do not matter, as only the presence of a match counts.
  for (const auto& s : index.symbols)
    for (const auto& i : s.imports) imports.push_back(text::to_lower(i));
  for (const auto& framework : kFrameworks) {
    // the pair's member, not a binding: clang 14 lets no lambda capture one
    const auto& needle = framework.first;
    // A match anywhere in the import text is enough: one that mentions "react-dom" counts as
    // React. Each framework is listed at most once.
    const bool found = std::any_of(imports.begin(), imports.end(),
                                   [&](const std::string& i) { return i.find(needle) != std::string::npos; });
    if (found) o.frameworks.emplace_back(framework.second);
  }
  std::map<std::string, std::uint32_t> counts;
  // `files` is an unordered map, so key_files and entry_points come out in no set order.
  for (const auto& [path, f] : index.files) {
    ++counts[f.language];
    const std::string_view name = file_name_of(path);
    if (among(name, kEntryPoints)) o.entry_points.push_back(path);
    if (among(name, kKeyFiles)) o.key_files.push_back(path);
  }
  // The map hands over the languages in name order, and the stable sort keeps that order among
  // equal counts: go 3, python 7, rust 3 becomes python, go, rust.
  o.languages.assign(counts.begin(), counts.end());
  std::stable_sort(o.languages.begin(), o.languages.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  o.total_files = count32(index.files.size());
  o.total_symbols = count32(index.symbols.size());
  return o;
}

std::string write_project_overview_value(const ProjectOverview& o) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("frameworks").begin_array();
  for (const auto& f : o.frameworks) w.value(f);
  w.end_array();
  w.key("languages").begin_array();
  // Each language is a two-element array, not an object: [["python",7],["go",3]].
  for (const auto& [lang, n] : o.languages) w.begin_array().value(lang).value(std::uint64_t{n}).end_array();
  w.end_array();
  w.key("key_files").begin_array();
  for (const auto& f : o.key_files) w.value(f);
  w.end_array();
  w.key("entry_points").begin_array();
  for (const auto& f : o.entry_points) w.value(f);
  w.end_array();
  w.field("total_files", std::uint64_t{o.total_files});
  w.field("total_symbols", std::uint64_t{o.total_symbols});
  w.end_object();
  return out;
}

WsResponse handle_get_project_overview(DaemonState& state, const protocol::ProjectIdFieldsData& data) {
  lg().info("Get project overview for {}", data.project_id);
  ProjectOverview overview;
  if (const auto path = project_path(state, data.project_id)) {
    try {
      // Assigned only when the run succeeds; after a failure, or for an unknown project, the reply
      // carries empty lists and zero totals.
      overview = project_overview(index_project(*path));
    } catch (const IndexError& e) {
      lg().warn("Failed to index for project overview: {}", e.what());
    }
  }
  return WsResponse{{ResponseKind::ProjectOverviewResult,
                     protocol::ProjectOverviewResultData{write_project_overview_value(overview)}}};
}

// Collects up to 20 symbols and 10 files for the query. A missing project or a failed run is told
// in `summary`, with the lists left empty.
WsResponse handle_get_context(DaemonState& state, const protocol::GetContextData& data) {
  lg().info("Get context for project {} (a query of {} bytes, budget: {})", data.project_id, data.query.size(),
            data.token_budget ? fmt::format("Some({})", *data.token_budget) : std::string("None"));
  protocol::ContextResultData out;
  const auto path = project_path(state, data.project_id);
  if (!path) {
    out.summary = fmt::format("Project {} not found", data.project_id);
    return WsResponse{{ResponseKind::ContextResult, std::move(out)}};
  }
  RepoIndex index;
  try {
    index = index_project(*path);
  } catch (const IndexError& e) {
    lg().warn("Failed to index for context: {}", e.what());
    out.summary = fmt::format("Failed to index: {}", e.what());
    return WsResponse{{ResponseKind::ContextResult, std::move(out)}};
  }
  const std::string query = text::to_lower(data.query);
  std::uint64_t estimate = 0;
  for (const auto& s : index.symbols) {
    if (out.symbols.size() == 20) break;
    // A symbol also matches through its file's path, so a query naming a folder brings in the
    // symbols below it.
    if (text::to_lower(s.name).find(query) == std::string::npos &&
        text::to_lower(s.file).find(query) == std::string::npos)
      continue;
    out.symbols.push_back(fmt::format("{}:{}:{} ({})", s.file, s.line, s.name, kind_display(s.kind)));
    // Counts four bytes as one token, rounded down per line: "src/a.rs:12:Foo (Struct)" is 24
    // bytes and adds 6. Matching files add nothing.
    estimate += out.symbols.back().size() / 4;
  }
  for (const auto& [p, _] : index.files) {
    if (out.files.size() == 10) break;
    if (text::to_lower(p).find(query) != std::string::npos) out.files.push_back(p);
  }
  // The budget caps the reported estimate only: with a budget of 100 and an estimate of 120 the
  // reply says 100, and the symbols stay as collected.
  const std::uint64_t budget = data.token_budget.value_or(8000);
  out.estimated_tokens = static_cast<std::uint32_t>(std::min(budget, estimate));
  out.summary =
      fmt::format("Found {} symbols and {} files matching '{}'", out.symbols.size(), out.files.size(), data.query);
  return WsResponse{{ResponseKind::ContextResult, std::move(out)}};
}

}  // namespace corvanta::daemon::repo_indexer
