// glob and grep: file names and contents below a folder of the project,
// searched in-process (patterns come from models: RE2, linear time).

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <system_error>

#include <set>

#include <sys/stat.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/chat_orchestrator/tool_arms.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/files/glob.h"

namespace corvanta::agent::chat_orchestrator::arms {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t glob_result_limit = 100;
constexpr std::size_t grep_default_head_limit = 50;
// Larger files are not searched: logs and dumps, not the project's text.
constexpr std::size_t grep_file_cap = 8u << 20;
constexpr std::size_t binary_probe = 8192;

// "*.{ts,tsx}" as "*.ts" and "*.tsx"; braces nest, commas split only at
// their own level.
std::vector<std::string> expand_braces(std::string_view pattern) {
  const std::size_t open = pattern.find('{');
  if (open == std::string_view::npos) return {std::string(pattern)};
  int depth = 0;
  std::vector<std::size_t> commas;
  std::size_t close = std::string_view::npos;
  for (std::size_t i = open; i < pattern.size(); ++i) {
    if (pattern[i] == '{')
      ++depth;
    else if (pattern[i] == '}' && --depth == 0) {
      close = i;
      break;
    } else if (pattern[i] == ',' && depth == 1)
      commas.push_back(i);
  }
  if (close == std::string_view::npos) return {std::string(pattern)};
  std::vector<std::string> out;
  const std::string_view head = pattern.substr(0, open);
  const std::string_view tail = pattern.substr(close + 1);
  std::size_t from = open + 1;
  commas.push_back(close);
  for (std::size_t comma : commas) {
    const std::string alt = std::string(head).append(pattern.substr(from, comma - from)).append(tail);
    for (std::string& e : expand_braces(alt)) out.push_back(std::move(e));
    from = comma + 1;
  }
  return out;
}

// A glob as the patterns of the one walker: an alternative that names
// folders ("src/**/*.rs") is matched against the path below the search
// folder, any other against the name at any depth ("*.rs" as "**/*.rs"),
// as `find -name` does. Throws files::GlobError for a pattern that does
// not compile.
std::vector<files::GlobPattern> file_globs(std::string_view glob) {
  std::vector<files::GlobPattern> out;
  for (std::string& alt : expand_braces(glob)) {
    out.emplace_back(alt.find('/') != std::string::npos ? alt : "**/" + alt);
  }
  return out;
}

// The name part of file_globs, for grep's filters: whether a file found by
// the walk matches one of the alternatives.
bool matches_any(const std::vector<files::GlobPattern>& globs, std::string_view rel_path) {
  for (const files::GlobPattern& g : globs) {
    if (g.matches(rel_path)) return true;
  }
  return false;
}

// The refusal for a glob that does not compile.
ToolExecutionResult bad_glob(std::string_view glob, const files::GlobError& e) {
  return refused(fmt::format("Invalid glob pattern '{}': {}", glob, e.what()));
}

// Regular files below the folder `start` beneath the project's root that
// match one of `globs`, depth first in name order, each once. Hidden
// entries and node_modules are neither listed nor entered: tooling rather
// than the project's text. Links are not listed: one could lead out of the
// project. Every folder is listed beneath the root.
std::vector<files::GlobMatch> project_files(const files::ProjectRoot& root, const std::string& start,
                                            const std::vector<files::GlobPattern>& globs) {
  files::GlobOptions options;
  options.skip = [](std::string_view name) { return name.starts_with(".") || name == "node_modules"; };
  std::vector<files::GlobMatch> out;
  std::set<std::string> seen;
  for (const files::GlobPattern& g : globs) {
    for (files::GlobMatch& m : files::glob(root, start, g, options)) {
      if (!m.is_file || m.is_link) continue;
      if (seen.insert(m.relative).second) out.push_back(std::move(m));
    }
  }
  return out;
}

// `rel` beneath the folder `start`, as a path beneath the root.
std::string under(const std::string& start, const std::string& rel) { return start.empty() ? rel : start + "/" + rel; }

// The folder a tool searches, as a path beneath the project's root.
std::string start_of(const files::ProjectRoot& root, const fs::path& folder) {
  const fs::path rel = folder.lexically_relative(root.real_path());
  return rel.empty() || rel == "." ? std::string() : rel.string();
}

std::string relative_to(const fs::path& p, const fs::path& base) {
  fs::path rel = p.lexically_relative(base);
  return rel.empty() ? p.string() : rel.string();
}

fs::path project_dir(const RunState& state) {
  std::error_code ec;
  fs::path p = fs::canonical(state.working_dir, ec);
  return ec ? fs::path(state.working_dir) : p;
}

std::optional<std::size_t> count_arg(const ToolCall& call, std::string_view key) {
  auto n = number_arg(call, key);
  if (!n || !std::isfinite(*n) || *n < 0) return std::nullopt;
  return static_cast<std::size_t>(std::min(*n, 1e9));
}

// File-name globs of grep's `type` argument.
std::vector<std::string> type_globs(std::string_view type) {
  static const std::vector<std::pair<std::string_view, std::vector<std::string>>> table = {
      {"js", {"*.js", "*.jsx", "*.mjs", "*.cjs"}},
      {"ts", {"*.ts", "*.tsx", "*.mts", "*.cts"}},
      {"typescript", {"*.ts", "*.tsx", "*.mts", "*.cts"}},
      {"py", {"*.py", "*.pyi"}},
      {"python", {"*.py", "*.pyi"}},
      {"rust", {"*.rs"}},
      {"rs", {"*.rs"}},
      {"go", {"*.go"}},
      {"java", {"*.java"}},
      {"kotlin", {"*.kt", "*.kts"}},
      {"c", {"*.c", "*.h"}},
      {"cpp", {"*.cpp", "*.cc", "*.cxx", "*.hpp", "*.hh", "*.hxx", "*.h"}},
      {"cs", {"*.cs"}},
      {"swift", {"*.swift"}},
      {"rb", {"*.rb"}},
      {"ruby", {"*.rb"}},
      {"php", {"*.php"}},
      {"sh", {"*.sh", "*.bash", "*.zsh"}},
      {"md", {"*.md", "*.markdown"}},
      {"markdown", {"*.md", "*.markdown"}},
      {"json", {"*.json"}},
      {"yaml", {"*.yaml", "*.yml"}},
      {"toml", {"*.toml"}},
      {"html", {"*.html", "*.htm"}},
      {"css", {"*.css", "*.scss", "*.sass", "*.less"}},
      {"sql", {"*.sql"}},
      {"lua", {"*.lua"}},
  };
  for (const auto& [name, globs] : table) {
    if (name == type) return globs;
  }
  return {"*." + std::string(type)};
}

bool looks_binary(std::string_view content) {
  return content.substr(0, std::min(content.size(), binary_probe)).find('\0') != std::string_view::npos;
}

// Byte offsets where each line starts.
std::vector<std::size_t> line_starts(std::string_view content) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\n' && i + 1 < content.size()) starts.push_back(i + 1);
  }
  return starts;
}

std::string_view line_at(std::string_view content, const std::vector<std::size_t>& starts, std::size_t i) {
  const std::size_t b = starts[i];
  std::size_t e = i + 1 < starts.size() ? starts[i + 1] - 1 : content.size();
  if (e > b && content[e - 1] == '\n') --e;
  if (e > b && content[e - 1] == '\r') --e;
  return content.substr(b, e - b);
}

}  // namespace

ToolExecutionResult glob(const RunState& state, const ToolCall& call) {
  const std::string pattern = require_string(call, "glob", {"pattern"});
  const auto path = string_arg(call, "path");
  const fs::path root = path ? resolve_tool_path(state.working_dir, *path) : resolve_tool_path(state.working_dir, ".");
  const fs::path project = project_dir(state);
  std::vector<files::GlobPattern> globs;
  try {
    globs = file_globs(pattern);
  } catch (const files::GlobError& e) {
    return bad_glob(pattern, e);
  }
  struct Hit {
    std::pair<std::int64_t, std::int64_t> mtime;
    std::string path;
  };
  const files::ProjectRoot opened = tool_root(state);
  const std::string start = start_of(opened, root);
  std::vector<Hit> hits;
  for (const files::GlobMatch& m : project_files(opened, start, globs)) {
    const std::string rel = under(start, m.relative);
    std::pair<std::int64_t, std::int64_t> mtime{0, 0};
    try {
      if (const auto st = opened.status(rel)) mtime = {st->st_mtim.tv_sec, st->st_mtim.tv_nsec};
    } catch (const std::system_error&) {
    }
    hits.push_back({mtime, relative_to(fs::path(opened.real_path()) / rel, project)});
  }
  // newest first; equal times by path, so the order is stable
  std::sort(hits.begin(), hits.end(),
            [](const Hit& a, const Hit& b) { return a.mtime != b.mtime ? a.mtime > b.mtime : a.path < b.path; });
  std::string out;
  for (std::size_t i = 0; i < hits.size() && i < glob_result_limit; ++i) out += hits[i].path + "\n";
  return succeeded(std::move(out));
}

ToolExecutionResult grep(const RunState& state, const ToolCall& call) {
  const std::string pattern = require_string(call, "grep", {"pattern"});
  const fs::path root = resolve_tool_path(state.working_dir, string_arg(call, "path").value_or("."));
  const fs::path project = project_dir(state);
  const std::string mode = string_arg(call, "output_mode").value_or("files_with_matches");
  if (mode != "content" && mode != "files_with_matches" && mode != "count") {
    return refused(fmt::format("Unknown output_mode '{}': use content, files_with_matches or count", mode));
  }
  const bool multiline = bool_arg(call, "multiline").value_or(false);
  const bool line_numbers = bool_arg(call, "-n").value_or(false);
  const std::size_t context = count_arg(call, "-C").value_or(0);
  const std::size_t after = count_arg(call, "-A").value_or(context);
  const std::size_t before = count_arg(call, "-B").value_or(context);
  std::size_t head_limit = count_arg(call, "head_limit").value_or(grep_default_head_limit);
  if (head_limit == 0) head_limit = grep_default_head_limit;

  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!bool_arg(call, "-i").value_or(false));
  options.set_dot_nl(multiline);
  const RE2 re(multiline ? "(?m)" + pattern : pattern, options);
  if (!re.ok()) return refused(fmt::format("Invalid regex pattern '{}': {}", pattern, re.error()));

  std::vector<std::vector<files::GlobPattern>> filters;
  std::vector<files::GlobPattern> type_filters;
  const auto glob_filter = string_arg(call, "glob");
  try {
    if (glob_filter) filters.push_back(file_globs(*glob_filter));
    if (auto t = string_arg(call, "type")) {
      for (const std::string& g : type_globs(*t)) {
        for (files::GlobPattern& p : file_globs(g)) type_filters.push_back(std::move(p));
      }
    }
  } catch (const files::GlobError& e) {
    return bad_glob(glob_filter.value_or(""), e);
  }

  // every file opened beneath the project's root: a link swapped in after
  // the walk listed a name never leads the read out
  const files::ProjectRoot opened = tool_root(state);
  std::vector<std::string> entries;
  bool full = false;
  auto search = [&](const fs::path& file) {
    if (full) return;
    const std::string rel_root = relative_to(file, root);
    for (const auto& f : filters) {
      if (!matches_any(f, rel_root)) return;
    }
    if (!type_filters.empty() && !matches_any(type_filters, rel_root)) return;
    std::string content;
    try {
      content = opened.read(fs::path(file).lexically_relative(opened.real_path()).string(), grep_file_cap);
    } catch (const std::exception&) {
      return;  // unreadable or too large: not the project's text
    }
    if (looks_binary(content)) return;
    const std::string shown = relative_to(file, project);
    const std::vector<std::size_t> starts = line_starts(content);
    // the lines holding a match
    std::vector<bool> hit(starts.size(), false);
    std::size_t hits = 0;
    if (multiline) {
      re2::StringPiece m;
      std::size_t pos = 0;
      while (pos <= content.size() && re.Match(content, pos, content.size(), RE2::UNANCHORED, &m, 1)) {
        const std::size_t b = static_cast<std::size_t>(m.data() - content.data());
        const std::size_t e = b + m.size();
        auto first = std::upper_bound(starts.begin(), starts.end(), b) - starts.begin() - 1;
        auto last = std::upper_bound(starts.begin(), starts.end(), e > b ? e - 1 : b) - starts.begin() - 1;
        for (auto l = first; l <= last; ++l) {
          if (!hit[l]) ++hits;
          hit[l] = true;
        }
        pos = e > b ? e : b + 1;
      }
    } else {
      for (std::size_t i = 0; i < starts.size(); ++i) {
        if (RE2::PartialMatch(line_at(content, starts, i), re)) {
          hit[i] = true;
          ++hits;
        }
      }
    }
    if (hits == 0) return;
    auto add = [&](std::string line) {
      if (entries.size() >= head_limit) {
        full = true;
        return;
      }
      entries.push_back(std::move(line));
    };
    if (mode == "files_with_matches") {
      add(shown);
    } else if (mode == "count") {
      add(fmt::format("{}:{}", shown, hits));
    } else {
      // matching lines with their context; "--" between separate groups
      std::vector<char> show(starts.size(), 0);  // 0 none, 1 context, 2 match
      for (std::size_t i = 0; i < starts.size(); ++i) {
        if (!hit[i]) continue;
        const std::size_t lo = i >= before ? i - before : 0;
        const std::size_t hi = std::min(starts.size() - 1, i + after);
        for (std::size_t j = lo; j <= hi; ++j) show[j] = std::max<char>(show[j], 1);
        show[i] = 2;
      }
      std::optional<std::size_t> previous;
      for (std::size_t i = 0; i < starts.size() && !full; ++i) {
        if (!show[i]) continue;
        if ((before || after) && previous && *previous + 1 < i) add("--");
        const char sep = show[i] == 2 ? ':' : '-';
        const std::string_view text = line_at(content, starts, i);
        add(line_numbers ? fmt::format("{}{}{}{}{}", shown, sep, i + 1, sep, text)
                         : fmt::format("{}{}{}", shown, sep, text));
        previous = i;
      }
    }
  };
  std::optional<struct stat> asked;
  try {
    asked = opened.status(start_of(opened, root));
  } catch (const std::system_error&) {
  }
  if (asked && S_ISREG(asked->st_mode)) {
    search(root);
  } else {
    const std::string start = start_of(opened, root);
    for (const files::GlobMatch& m : project_files(opened, start, {files::GlobPattern("**/*")})) {
      if (full) break;
      search(opened.real_path() / under(start, m.relative));
    }
  }
  std::string out;
  for (const std::string& e : entries) out += e + "\n";
  return succeeded(std::move(out));
}

}  // namespace corvanta::agent::chat_orchestrator::arms
