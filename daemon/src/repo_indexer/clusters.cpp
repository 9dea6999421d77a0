#include "repo_indexer/clusters.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>

namespace corvanta::daemon::repo_indexer {

namespace {

constexpr std::string_view kPalette[] = {"#6366f1", "#f59e0b", "#10b981", "#ef4444", "#8b5cf6",
                                         "#ec4899", "#3b82f6", "#14b8a6", "#f97316", "#84cc16"};

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    const auto slash = path.find('/', pos);
    out.push_back(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) return out;
    pos = slash + 1;
  }
}

std::string label_of(const std::vector<std::string>& files) {
  if (files.size() == 1) {
    std::string_view name = files[0];
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    if (const auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
    return std::string(name);
  }
  std::vector<std::vector<std::string_view>> split;
  std::size_t shortest = SIZE_MAX;
  for (const auto& f : files) {
    split.push_back(components(f));
    shortest = std::min(shortest, split.back().size());
  }
  std::size_t common = 0;
  for (; common < shortest; ++common) {
    bool same = true;
    for (const auto& c : split) same = same && c[common] == split[0][common];
    if (!same) break;
  }
  return common == 0 ? "Root" : std::string(split[0][common - 1]);
}

}  // namespace

std::string find_root(std::unordered_map<std::string, std::string>& parent, const std::string& path) {
  std::string root = path;
  for (;;) {
    const auto it = parent.find(root);
    if (it == parent.end() || it->second == root) break;
    root = it->second;
  }
  // compress the chain
  std::string x = path;
  while (x != root) {
    auto it = parent.find(x);
    if (it == parent.end()) break;
    std::string next = std::move(it->second);
    it->second = root;
    x = std::move(next);
  }
  return root;
}

std::vector<CodeCluster> compute_clusters(const RepoIndex& index) {
  if (index.files.empty()) return {};
  // edge counts per unordered pair of different files
  std::map<std::pair<std::string, std::string>, std::uint32_t> pairs;
  for (const auto& e : index.edges) {
    if (e.from_file == e.to_file) continue;
    auto key = e.from_file < e.to_file ? std::make_pair(e.from_file, e.to_file) : std::make_pair(e.to_file, e.from_file);
    ++pairs[std::move(key)];
  }
  std::unordered_map<std::string, std::string> parent;
  for (const auto& [path, _] : index.files) parent.emplace(path, path);
  for (const auto& [pair, count] : pairs) {
    if (count <= 1) continue;
    const std::string ra = find_root(parent, pair.first);
    const std::string rb = find_root(parent, pair.second);
    if (ra != rb) parent[ra] = rb;
  }
  std::unordered_map<std::string, std::vector<std::string>> groups;
  for (const auto& [path, _] : index.files) groups[find_root(parent, path)].push_back(path);

  std::vector<std::vector<std::string>> ordered;
  ordered.reserve(groups.size());
  for (auto& [_, files] : groups) {
    std::sort(files.begin(), files.end());
    ordered.push_back(std::move(files));
  }
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });

  // which cluster each file belongs to, for one pass over symbols and edges
  std::unordered_map<std::string_view, std::size_t> cluster_of;
  for (std::size_t n = 0; n < ordered.size(); ++n)
    for (const auto& f : ordered[n]) cluster_of.emplace(f, n);
  std::vector<CodeCluster> out(ordered.size());
  for (const auto& s : index.symbols)
    if (const auto it = cluster_of.find(s.file); it != cluster_of.end()) ++out[it->second].symbol_count;
  for (const auto& e : index.edges) {
    const auto a = cluster_of.find(e.from_file);
    const auto b = cluster_of.find(e.to_file);
    const bool has_a = a != cluster_of.end();
    const bool has_b = b != cluster_of.end();
    if (has_a && has_b && a->second == b->second) {
      ++out[a->second].internal_edges;
    } else {
      if (has_a) ++out[a->second].external_edges;
      if (has_b) ++out[b->second].external_edges;
    }
  }
  for (std::size_t n = 0; n < ordered.size(); ++n) {
    CodeCluster& c = out[n];
    c.id = fmt::format("cluster_{}", n);
    c.label = label_of(ordered[n]);
    c.files = std::move(ordered[n]);
    const auto internal = static_cast<float>(c.internal_edges);
    const auto external = static_cast<float>(c.external_edges);
    c.cohesion_score = internal + external == 0.0F ? 1.0F : internal / (internal + external);
    c.color = std::string(kPalette[n % 10]);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.symbol_count > b.symbol_count; });
  return out;
}

}  // namespace corvanta::daemon::repo_indexer
