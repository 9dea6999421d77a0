#include "search/content_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "corvanta/files/beneath.h"
#include "corvanta/json/value.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/text/utf8.h"
#include "search/text.h"
#include "search/walker.h"

namespace corvanta::daemon::search {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 11> kExcludedFolders{".git",      "dist",        "build",       ".next",
                                                            ".venv",     "target",      "vendor",      ".turbo",
                                                            ".corvanta", "__pycache__", "node_modules"};

bool has_excluded_component(const fs::path& path) {
  for (const auto& part : path) {
    const std::string s = part.string();
    if (std::find(kExcludedFolders.begin(), kExcludedFolders.end(), s) != kExcludedFolders.end()) return true;
  }
  return false;
}

// The first `max_chars` characters of a valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

// Searches one file's content; returns false when the root's quota is full.
void grep_content(std::string_view content, std::string_view needle, const std::string& path_text,
                  std::vector<ContentMatch>& matches, std::uint32_t limit) {
  std::size_t line_no = 1;
  std::size_t counted_to = 0;  // line_no is the number of the line holding counted_to
  std::size_t from = 0;
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  while (from <= content.size() && matches.size() < limit) {
    std::size_t at;
    if (needle.empty()) {
      if (from >= content.size()) break;
      at = from;
    } else {
      const auto it = std::search(content.begin() + static_cast<std::ptrdiff_t>(from), content.end(), searcher);
      if (it == content.end()) break;
      at = static_cast<std::size_t>(it - content.begin());
    }
    const std::size_t line_begin = [&] {
      const std::size_t nl = at == 0 ? std::string_view::npos : content.rfind('\n', at - 1);
      return nl == std::string_view::npos ? std::size_t{0} : nl + 1;
    }();
    std::size_t line_end = content.find('\n', at);
    if (line_end == std::string_view::npos) line_end = content.size();
    // a match that spans lines is no match: the needle holds a line break
    if (!needle.empty() && at + needle.size() > line_end) {
      from = line_end + 1;
      continue;
    }
    line_no += static_cast<std::size_t>(std::count(content.begin() + static_cast<std::ptrdiff_t>(counted_to),
                                                   content.begin() + static_cast<std::ptrdiff_t>(line_begin), '\n'));
    counted_to = line_begin;
    std::string_view line = content.substr(line_begin, line_end - line_begin);
    if (!line.empty() && line.back() == '\r' && line_end < content.size()) {
      // the CR stays part of the line's text for the trim below
    }
    if (!text::is_valid_utf8(line)) return;  // the rest of the file is not searched
    const std::string_view trimmed = text::trim_unicode_whitespace(line);
    matches.push_back(
        ContentMatch{path_text, static_cast<std::uint32_t>(line_no), std::string(first_chars(trimmed, 120))});
    if (line_end >= content.size()) break;
    from = line_end + 1;
  }
}

}  // namespace

std::vector<SearchCategory> ContentSearchBackend::supported_categories() const { return {SearchCategory::file}; }

void ContentSearchBackend::set_root(const std::string& project_id, const std::string& root) {
  std::unique_lock lock(mutex_);
  roots_[project_id] = root;
}

void ContentSearchBackend::remove_root(const std::string& project_id) {
  std::unique_lock lock(mutex_);
  roots_.erase(project_id);
}

std::vector<std::pair<std::string, std::string>> ContentSearchBackend::roots() const {
  std::shared_lock lock(mutex_);
  return {roots_.begin(), roots_.end()};
}

std::vector<SearchHit> ContentSearchBackend::search(const SearchQuery& query, const runtime::CancellationToken& cancel) {
  const std::uint32_t limit = std::min(query.max_results, kMaxHits);
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    std::shared_lock lock(mutex_);
    if (query.project_id) {
      if (auto it = roots_.find(*query.project_id); it != roots_.end()) pairs.emplace_back(*it);
    } else {
      pairs.assign(roots_.begin(), roots_.end());
    }
  }
  return walk_and_grep(pairs, query.text, limit, cancel);
}

std::vector<SearchHit> walk_and_grep(const std::vector<std::pair<std::string, std::string>>& roots,
                                     std::string_view needle, std::uint32_t limit,
                                     const runtime::CancellationToken& cancel) {
  std::vector<SearchHit> hits;
  const std::string lower_needle = lower(needle);
  std::string content;
  for (const auto& [project_id, root_text] : roots) {
    std::vector<ContentMatch> matches;
    if (limit == 0 || cancel.is_cancelled()) break;
    std::error_code ec;
    const fs::path root = fs::absolute(fs::path(root_text), ec).lexically_normal();
    // a root inside an excluded folder has nothing to give: nothing of it is read
    if (has_excluded_component(root)) continue;
    std::optional<files::ProjectRoot> opened;
    try {
      opened.emplace(root);
    } catch (const std::system_error&) {
      continue;  // gone, or not a folder
    }
    try {
      walk_files(
          *opened,
          [&](const WalkEntry& entry) {
            if (matches.size() >= limit) return false;
            if (has_excluded_component(entry.path.filename())) return true;
            // opened beneath the root at the moment of the read, by the name
            // the folder listed: a link that leads out (or became one since
            // the listing) is refused by the kernel, and so are the daemon's
            // own files under any other name
            try {
              const files::OpenedFile file = opened->open_regular(entry.relative);
              if (static_cast<std::uint64_t>(file.status.st_size) > ContentSearchBackend::kMaxFileBytes) return true;
              content = files::read_opened(file, entry.relative, ContentSearchBackend::kMaxFileBytes);
            } catch (const std::system_error&) {
              return true;
            }
            const std::string path_text = text::utf8_lossy(entry.relative);
            grep_content(content, needle, path_text, matches, limit);
            return matches.size() < limit;
          },
          cancel,
          [](std::string_view name) {
            // excluded folders are never entered: their files would all be dropped
            return std::find(kExcludedFolders.begin(), kExcludedFolders.end(), name) != kExcludedFolders.end();
          });
    } catch (const std::system_error&) {
      continue;  // the root itself cannot be listed
    }
    for (auto& m : matches) {
      SearchHit h;
      h.id = fmt::format("file:{}:{}", m.path, m.line);
      h.category = SearchCategory::file;
      h.title = m.path;
      h.snippet = std::move(m.text);
      const std::size_t slash = m.path.rfind('/');
      const std::string name = slash == std::string::npos ? m.path : m.path.substr(slash + 1);
      h.score = lower(name).find(lower_needle) != std::string::npos ? 0.8f : 0.3f;
      h.deep_link.screen = "files";
      h.deep_link.entity_id = m.path;
      h.deep_link.sub_id = std::to_string(m.line);
      json::Object meta;
      meta.push_back(json::Member{"project_id", json::Value(project_id)});
      meta.push_back(json::Member{"line", json::Value(static_cast<std::uint64_t>(m.line))});
      h.metadata = json::Value(std::move(meta));
      hits.push_back(std::move(h));
    }
  }
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

}  // namespace corvanta::daemon::search
