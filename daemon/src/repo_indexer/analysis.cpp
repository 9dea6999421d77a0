#include "repo_indexer/analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "repo_indexer/clusters.h"
#include "repo_indexer/repo_index.h"

namespace corvanta::daemon::repo_indexer {

namespace {

using protocol::ResponseKind;
using protocol::RiskLevel;
using protocol::WsResponse;

WsResponse not_indexed(const std::string& project_id) {
  return protocol::error_response(
      404, fmt::format("Project '{}' has not been indexed yet. Run IndexRepository first.", project_id), true);
}

std::string_view confidence_text(EdgeConfidence c) { return c == EdgeConfidence::Direct ? "direct" : "inferred"; }

const IndexedSymbol* lookup_by_parts(const RepoIndex& index, std::string_view fqn) {
  const auto at = fqn.find("::");
  if (at == std::string_view::npos) return nullptr;
  const std::string_view file = fqn.substr(0, at);
  const std::string_view name = fqn.substr(at + 2);
  for (const auto& s : index.symbols)
    if (s.file == file && s.name == name) return &s;
  return nullptr;
}

const IndexedSymbol* lookup_by_fqn(const RepoIndex& index, std::string_view fqn) {
  for (const auto& s : index.symbols) {
    if (fqn.size() == s.file.size() + 2 + s.name.size() && fqn.starts_with(s.file) &&
        fqn.substr(s.file.size(), 2) == "::" && fqn.ends_with(s.name))
      return &s;
  }
  return nullptr;
}

// The FQN a request names: as given when it holds "::", else that of the
// first symbol of that name; nullopt when none bears it.
std::optional<std::string> resolve(const RepoIndex& index, const std::string& text) {
  if (text.find("::") != std::string::npos) return text;
  for (const auto& s : index.symbols)
    if (s.name == text) return qualified_name(s);
  return std::nullopt;
}

protocol::ImpactedSymbolProto neighbour(const RepoIndex& index, const std::string& fqn, std::string file) {
  protocol::ImpactedSymbolProto p;
  p.fqn = fqn;
  p.file = std::move(file);
  p.depth = 1;
  p.risk = RiskLevel::Low;
  if (const IndexedSymbol* s = lookup_by_fqn(index, fqn)) {
    p.name = s->name;
    p.line = s->line;
    p.kind = std::string(kind_lower(s->kind));
  } else {
    p.name = std::string(last_segment(fqn));
  }
  return p;
}

}  // namespace

std::vector<std::pair<std::string, std::uint8_t>> collect_transitive_callers(const std::vector<SymbolEdge>& edges,
                                                                             const std::string& start,
                                                                             std::uint8_t max_depth) {
  std::unordered_map<std::string_view, std::vector<const SymbolEdge*>> callers;
  for (const auto& e : edges) callers[e.to].push_back(&e);
  std::unordered_set<std::string> visited{start};
  std::deque<std::pair<std::string, std::uint8_t>> queue{{start, 0}};
  std::vector<std::pair<std::string, std::uint8_t>> out;
  while (!queue.empty()) {
    auto [current, d] = std::move(queue.front());
    queue.pop_front();
    if (d >= max_depth) continue;
    const auto it = callers.find(current);
    if (it == callers.end()) continue;
    for (const SymbolEdge* e : it->second) {
      if (!visited.insert(e->from).second) continue;
      out.emplace_back(e->from, static_cast<std::uint8_t>(d + 1));
      queue.emplace_back(e->from, static_cast<std::uint8_t>(d + 1));
    }
  }
  return out;
}

WsResponse handle_get_code_clusters(const RepoIndexTable& table, const protocol::ProjectIdFieldsData& data) {
  const auto index = table.get(data.project_id);
  if (!index) return not_indexed(data.project_id);
  protocol::CodeClustersResultData out;
  for (auto& c : compute_clusters(*index)) {
    out.clusters.push_back({std::move(c.id), std::move(c.label), std::move(c.files), c.symbol_count, c.internal_edges,
                            c.external_edges, c.cohesion_score, std::move(c.color)});
  }
  return WsResponse{{ResponseKind::CodeClustersResult, std::move(out)}};
}

WsResponse handle_get_symbol_context(const RepoIndexTable& table, const protocol::ProjectIdSymbolFqnData& data) {
  const auto snapshot = table.get(data.project_id);
  if (!snapshot) return not_indexed(data.project_id);
  const RepoIndex& index = *snapshot;
  const auto not_found = [&] {
    return protocol::error_response(404, fmt::format("Symbol '{}' not found in project index.", data.symbol_fqn), true);
  };
  const auto fqn = resolve(index, data.symbol_fqn);
  if (!fqn) return not_found();
  const IndexedSymbol* target = lookup_by_parts(index, *fqn);
  if (target == nullptr) return not_found();

  protocol::SymbolContextProto c;
  c.fqn = *fqn;
  c.name = target->name;
  c.kind = std::string(kind_lower(target->kind));
  c.file = target->file;
  c.line = target->line;
  c.signature = target->signature;
  for (const auto& e : index.edges) {
    if (e.to == *fqn) c.callers.push_back(neighbour(index, e.from, e.from_file));
    if (e.from == *fqn) c.callees.push_back(neighbour(index, e.to, e.to_file));
  }
  for (const auto& s : index.symbols) {
    if (c.related.size() == 12) break;
    if (s.file != target->file || s.name == target->name) continue;
    std::string relation = "sibling";
    if (s.parent && *s.parent == target->name)
      relation = "child";
    else if (target->parent && *target->parent == s.name)
      relation = "parent";
    c.related.push_back(
        {qualified_name(s), s.name, std::string(kind_lower(s.kind)), s.file, s.line, std::move(relation)});
  }
  for (std::size_t i = 0; i < c.callers.size() && i < 6; ++i)
    c.usage_examples.push_back({c.callers[i].file, c.callers[i].line, c.callers[i].name});
  return WsResponse{{ResponseKind::SymbolContextResult, protocol::SymbolContextResultData{std::move(c)}}};
}

WsResponse handle_get_impact_analysis(const RepoIndexTable& table, const protocol::ProjectIdSymbolFqnData& data) {
  const auto snapshot = table.get(data.project_id);
  if (!snapshot) return not_indexed(data.project_id);
  const RepoIndex& index = *snapshot;
  const std::string target = resolve(index, data.symbol_fqn).value_or(data.symbol_fqn);

  protocol::ImpactReportProto r;
  r.target = target;
  std::unordered_set<std::string> direct;
  const auto fill = [&](protocol::ImpactedSymbolProto& p) {
    if (const IndexedSymbol* s = lookup_by_parts(index, p.fqn)) {
      p.name = s->name;
      p.line = s->line;
      p.kind = std::string(kind_lower(s->kind));
      return s;
    }
    p.name = std::string(name_part(p.fqn));
    return static_cast<const IndexedSymbol*>(nullptr);
  };
  for (const auto& e : index.edges) {
    if (e.to != target) continue;
    protocol::ImpactedSymbolProto p;
    p.fqn = e.from;
    p.file = e.from_file;
    p.depth = 1;
    p.risk = RiskLevel::High;
    fill(p);
    direct.insert(e.from);
    r.direct_callers.push_back(std::move(p));
  }
  for (auto& [fqn, depth] : collect_transitive_callers(index.edges, target, 4)) {
    if (direct.count(fqn) != 0 || fqn == target) continue;
    protocol::ImpactedSymbolProto p;
    p.fqn = fqn;
    p.depth = depth;
    p.risk = depth == 2 ? RiskLevel::Medium : RiskLevel::Low;
    if (const IndexedSymbol* s = fill(p))
      p.file = s->file;
    else
      p.file = std::string(file_part(fqn));
    r.transitive_callers.push_back(std::move(p));
  }
  std::set<std::string> files;
  for (const auto& p : r.direct_callers) files.insert(p.file);
  for (const auto& p : r.transitive_callers) files.insert(p.file);
  r.affected_files.assign(files.begin(), files.end());
  const std::size_t d = r.direct_callers.size();
  r.overall_risk = d == 0   ? RiskLevel::Low
                   : d <= 2 ? RiskLevel::Medium
                   : d <= 5 ? RiskLevel::High
                            : RiskLevel::Critical;
  r.summary = fmt::format("{} direct caller{}, {} transitive across {} file{}", d, d == 1 ? "" : "s",
                          r.transitive_callers.size(), r.affected_files.size(), r.affected_files.size() == 1 ? "" : "s");
  return WsResponse{{ResponseKind::ImpactAnalysisResult, protocol::ImpactAnalysisResultData{std::move(r)}}};
}

WsResponse handle_get_dependency_graph(const RepoIndexTable& table, const protocol::GetDependencyGraphData& data) {
  const auto snapshot = table.get(data.project_id);
  if (!snapshot) return not_indexed(data.project_id);
  const RepoIndex& index = *snapshot;

  const auto clusters = compute_clusters(index);
  std::unordered_map<std::string_view, std::string_view> cluster_of;
  for (const auto& c : clusters)
    for (const auto& f : c.files) cluster_of.emplace(f, c.id);

  // the node set, in the order its names are met
  std::vector<std::string> nodes;
  std::unordered_set<std::string> in_graph;
  const auto add = [&](const std::string& fqn) {
    if (in_graph.insert(fqn).second) nodes.push_back(fqn);
  };
  if (data.focus_symbol) {
    const std::string& focus = *data.focus_symbol;
    const std::uint8_t max_depth = data.depth.value_or(3);
    add(focus);
    for (const auto& [fqn, _] : collect_transitive_callers(index.edges, focus, max_depth)) add(fqn);
    std::unordered_map<std::string_view, std::vector<const SymbolEdge*>> callees;
    for (const auto& e : index.edges) callees[e.from].push_back(&e);
    std::unordered_set<std::string> visited{focus};
    std::deque<std::pair<std::string, std::uint8_t>> queue{{focus, 0}};
    while (!queue.empty()) {
      auto [current, d] = std::move(queue.front());
      queue.pop_front();
      if (d >= max_depth) continue;
      const auto it = callees.find(current);
      if (it == callees.end()) continue;
      for (const SymbolEdge* e : it->second) {
        if (!visited.insert(e->to).second) continue;
        add(e->to);
        queue.emplace_back(e->to, static_cast<std::uint8_t>(d + 1));
      }
    }
  } else {
    // the first 500 names met in edge order, source before target
    for (const auto& e : index.edges) {
      if (nodes.size() < kMaxGraphNodes) add(e.from);
      if (nodes.size() < kMaxGraphNodes) add(e.to);
    }
  }

  std::unordered_map<std::string_view, std::uint32_t> caller_count;
  for (const auto& e : index.edges) ++caller_count[e.to];

  protocol::DependencyGraphResultData out;
  out.cluster_count = static_cast<std::uint32_t>(clusters.size());
  for (const auto& fqn : nodes) {
    protocol::GraphNodeProto n;
    n.id = fqn;
    n.label = std::string(name_part(fqn));
    if (const IndexedSymbol* s = lookup_by_fqn(index, fqn)) {
      n.file = s->file;
      n.kind = std::string(kind_lower(s->kind));
    } else {
      n.file = std::string(file_part(fqn));
    }
    if (fqn.find("::") != std::string::npos) {
      if (const auto it = cluster_of.find(file_part(fqn)); it != cluster_of.end())
        n.cluster_id = std::string(it->second);
    }
    if (const auto it = caller_count.find(fqn); it != caller_count.end()) n.caller_count = it->second;
    out.nodes.push_back(std::move(n));
  }
  for (const auto& e : index.edges)
    if (in_graph.count(e.from) != 0 && in_graph.count(e.to) != 0)
      out.edges.push_back({e.from, e.to, std::string(confidence_text(e.confidence))});
  return WsResponse{{ResponseKind::DependencyGraphResult, std::move(out)}};
}

}  // namespace corvanta::daemon::repo_indexer
