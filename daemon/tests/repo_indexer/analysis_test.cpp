// Clusters, symbol context, impact analysis and dependency graphs over
// indexes built by hand.

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "corvanta/json/value.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/repo_index.h"
#include "repo_indexer/analysis.h"
#include "repo_indexer/clusters.h"
#include "repo_indexer/repo_index.h"

namespace corvanta::daemon::repo_indexer {
namespace {

using protocol::RiskLevel;

// The tests fill a RepoIndex by hand with symbols, files and call edges, put it into a
// RepoIndexTable under a project id and pass both to the request handlers; the cluster tests
// mostly call compute_clusters directly. The three parts of an index are independent: an edge may
// name a symbol or file that is not listed, and several tests rely on that. Symbols are named
// "path::name" in edges, and an edge runs from the caller to the callee.
IndexedSymbol sym(std::string file, std::string name, std::uint32_t line = 1, SymbolKind kind = SymbolKind::Function,
                  std::optional<std::string> parent = std::nullopt) {
  IndexedSymbol s;
  s.file = std::move(file);
  s.name = std::move(name);
  s.line = line;
  s.kind = kind;
  s.parent = std::move(parent);
  s.signature = "sig " + s.name;
  return s;
}

// Only files entered here can form clusters. Adding a symbol or an edge does not add its file.
void file(RepoIndex& index, const std::string& path) { index.files[path] = IndexedFile{path, "rust", 0, 0, 0}; }

// The two file fields are cut from the symbol names, so they cannot disagree with them.
void edge(RepoIndex& index, const std::string& from, const std::string& to, EdgeConfidence c = EdgeConfidence::Direct) {
  index.edges.push_back({from, to, std::string(file_part(from)), std::string(file_part(to)), 1, c});
}

TEST(Clusters, OneEdgeKeepsFilesApartTwoJoinThem) {
  RepoIndex one;
  file(one, "a.rs");
  file(one, "b.rs");
  edge(one, "a.rs::x", "b.rs::y");
  EXPECT_EQ(compute_clusters(one).size(), 2u);

  // Direction does not matter for joining: a call each way and two calls the same way both make
  // two edges between the files.
  for (bool both_ways : {true, false}) {
    RepoIndex two = one;
    if (both_ways)
      edge(two, "b.rs::y", "a.rs::x");
    else
      edge(two, "a.rs::z", "b.rs::y");
    const auto c = compute_clusters(two);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].files, (std::vector<std::string>{"a.rs", "b.rs"}));
    // Files without a folder share the label "Root".
    EXPECT_EQ(c[0].label, "Root");
    EXPECT_EQ(c[0].internal_edges, 2u);
    // Cohesion is the share of internal edges: 2 / (2 + 0) = 1.
    EXPECT_FLOAT_EQ(c[0].cohesion_score, 1.0F);
  }
  EXPECT_TRUE(compute_clusters(RepoIndex{}).empty());
}

TEST(Clusters, ChainsLabelsCountsAndCohesion) {
  RepoIndex index;
  for (const char* f : {"src/search/a.rs", "src/search/b.rs", "src/search/c.rs", "web/y.rs", "src/utils/format.rs"})
    file(index, f);
  // a-b and b-c twice each: one cluster, although a and c share no edge
  edge(index, "src/search/a.rs::f", "src/search/b.rs::g");
  edge(index, "src/search/b.rs::g", "src/search/a.rs::f");
  edge(index, "src/search/b.rs::g", "src/search/c.rs::h");
  edge(index, "src/search/c.rs::h", "src/search/b.rs::g");
  edge(index, "src/search/c.rs::h", "web/y.rs::w");          // one edge out
  edge(index, "src/search/a.rs::f", "src/search/a.rs::f2");  // inside one file: internal
  // Only these symbols are counted, and the names in the edges add none, so format.rs has no
  // symbol at all.
  index.symbols = {sym("src/search/a.rs", "f"), sym("src/search/a.rs", "f2"), sym("web/y.rs", "w")};
  const auto c = compute_clusters(index);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].label, "search");
  EXPECT_EQ(c[0].files, (std::vector<std::string>{"src/search/a.rs", "src/search/b.rs", "src/search/c.rs"}));
  EXPECT_EQ(c[0].symbol_count, 2u);
  // Four edges join a, b and c, and one stays inside a.rs, which makes 5 internal. With the one
  // edge to web/y.rs the cohesion is 5 / 6.
  EXPECT_EQ(c[0].internal_edges, 5u);
  EXPECT_EQ(c[0].external_edges, 1u);
  EXPECT_FLOAT_EQ(c[0].cohesion_score, 5.0F / 6.0F);
  // numbered by smallest path: src/search/a.rs, src/utils/format.rs, web/y.rs
  EXPECT_EQ(c[0].id, "cluster_0");
  // The order of the list is not the order of the numbers: y with its one symbol stands before
  // format with none, although format has the smaller number.
  EXPECT_EQ(c[1].id, "cluster_2");
  // A cluster of one file is named after the file, here "y" and not "web".
  EXPECT_EQ(c[1].label, "y");
  EXPECT_EQ(c[1].symbol_count, 1u);
  // The only edge of y.rs goes to another cluster: 0 / (0 + 1).
  EXPECT_FLOAT_EQ(c[1].cohesion_score, 0.0F);
  EXPECT_EQ(c[2].id, "cluster_1");
  EXPECT_EQ(c[2].label, "format");
  // Without any edge the cohesion is 1, so there is no division by zero.
  EXPECT_FLOAT_EQ(c[2].cohesion_score, 1.0F);
  // the same index always gives the same answer
  const auto again = compute_clusters(index);
  for (std::size_t i = 0; i < c.size(); ++i) EXPECT_EQ(again[i].id, c[i].id);
}

TEST(Clusters, ElevenClustersRepeatTheFirstColour) {
  RepoIndex index;
  // Letters keep the order of the paths equal to the order of creation. With digits, 10 would sort
  // before 2 and the numbers would not match i.
  for (int i = 0; i < 11; ++i) file(index, "f" + std::string(1, static_cast<char>('a' + i)) + ".x.rs");
  const auto c = compute_clusters(index);
  ASSERT_EQ(c.size(), 11u);
  // There are ten colours, so the eleventh cluster, with index 10, gets the first one again.
  const std::vector<std::string> palette{"#6366f1", "#f59e0b", "#10b981", "#ef4444", "#8b5cf6", "#ec4899",
                                         "#3b82f6", "#14b8a6", "#f97316", "#84cc16", "#6366f1"};
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(c[i].id, "cluster_" + std::to_string(i));
    EXPECT_EQ(c[i].color, palette[i]);
    EXPECT_EQ(c[i].label, "f" + std::string(1, static_cast<char>('a' + i)));  // cut before the first dot
  }
}

// The single edge from a to c does not join the pairs and counts as external for both. That gives
// 3 / 4 = 0.75 for a and b, and 2 / 3 for c and d, which as a float needs no more digits than
// 0.6666667.
TEST(Clusters, WrittenCohesionIsTheShortestFloatText) {
  RepoIndex index;
  for (const char* f : {"a.rs", "b.rs", "c.rs", "d.rs"}) file(index, f);
  edge(index, "a.rs::x", "b.rs::y");
  edge(index, "b.rs::y", "a.rs::x");
  edge(index, "a.rs::x", "c.rs::z");
  edge(index, "c.rs::z", "d.rs::w");  // c,d: 2 internal, 1 external
  edge(index, "d.rs::w", "c.rs::z");
  edge(index, "a.rs::x", "a.rs::x2");  // a,b: 3 internal, 1 external
  RepoIndexTable table;
  table.put("p", std::make_shared<RepoIndex>(index));
  const auto r = handle_get_code_clusters(table, {"p"});
  const auto text = protocol::write_ws_message({"1", r, std::nullopt});
  ASSERT_TRUE(text.ok());
  // The comma after the figure is part of the search, so further digits would make it fail.
  EXPECT_NE(text->find("\"cohesion_score\":0.75,"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"cohesion_score\":0.6666667,"), std::string::npos) << *text;

  // a figure that is no number is written as null; any JSON number reads back
  protocol::CodeClustersResultData odd;
  // JSON has no text for NaN, so the writer has to choose another value.
  odd.clusters.push_back({"cluster_0", "x", {"x.rs"}, 0, 0, 0, std::numeric_limits<float>::quiet_NaN(), "#6366f1"});
  const protocol::WsResponse odd_response{{protocol::ResponseKind::CodeClustersResult, odd}};
  const auto nan_text = protocol::write_ws_message({"1", odd_response, std::nullopt});
  ASSERT_TRUE(nan_text.ok());
  EXPECT_NE(nan_text->find("\"cohesion_score\":null,"), std::string::npos) << *nan_text;
  // The cluster is written as an array here, with its values in field order, and reads like an
  // object with names.
  const auto back = protocol::read_ws_message(
      R"({"id":"1","payload":{"type":"Response","kind":"CodeClustersResult","data":{"clusters":[["c","l",["a"],1,2,3,0.85,"#000000"]]}}})");
  ASSERT_TRUE(back.ok());
  const auto* read =
      protocol::record_of<protocol::ResponseKind::CodeClustersResult>(std::get<protocol::WsResponse>(back->payload));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->clusters[0].cohesion_score, 0.85F);
}

// e -> d -> c -> b -> a -> target
RepoIndex chain() {
  // Each symbol has a file of its own, so counts of callers and of files can be compared directly.
  RepoIndex index;
  for (const char* n : {"target", "a", "b", "c", "d", "e"}) index.symbols.push_back(sym(std::string(n) + ".rs", n));
  for (auto& s : index.symbols) file(index, s.file);
  edge(index, "a.rs::a", "target.rs::target");
  edge(index, "b.rs::b", "a.rs::a");
  edge(index, "c.rs::c", "b.rs::b");
  edge(index, "d.rs::d", "c.rs::c");
  edge(index, "e.rs::e", "d.rs::d");
  return index;
}

// Throws when the answer is of another kind, which ends the test with a clear message. The
// reference points into the response, so the caller must keep that in a variable for as long as it
// uses the report.
const protocol::ImpactReportProto& report_of(const protocol::WsResponse& r) {
  const auto* d = protocol::record_of<protocol::ResponseKind::ImpactAnalysisResult>(r);
  if (d == nullptr) throw std::runtime_error("not an impact report");
  return d->report;
}

TEST(ImpactAnalysis, ChainDepthsAndRisks) {
  RepoIndexTable table;
  table.put("p", std::make_shared<RepoIndex>(chain()));
  // The bare name is enough: the report gives the full "target.rs::target" as its target.
  const auto response = handle_get_impact_analysis(table, {"p", "target"});
  const auto& r = report_of(response);
  EXPECT_EQ(r.target, "target.rs::target");
  ASSERT_EQ(r.direct_callers.size(), 1u);
  EXPECT_EQ(r.direct_callers[0].fqn, "a.rs::a");
  EXPECT_EQ(r.direct_callers[0].risk, RiskLevel::High);
  // The walk stops at depth 4. The chain has five callers, but e at depth 5 is in neither list nor
  // in the affected files.
  ASSERT_EQ(r.transitive_callers.size(), 3u);
  const std::pair<const char*, RiskLevel> want[] = {
      {"b.rs::b", RiskLevel::Medium}, {"c.rs::c", RiskLevel::Low}, {"d.rs::d", RiskLevel::Low}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.transitive_callers[i].fqn, want[i].first);
    // Depth 1 is the direct caller, so the transitive list starts at 2: b is 2, c is 3 and d is 4.
    // The risk falls with the depth, from High through Medium to Low.
    EXPECT_EQ(r.transitive_callers[i].depth, i + 2);
    EXPECT_EQ(r.transitive_callers[i].risk, want[i].second);
    EXPECT_EQ(r.transitive_callers[i].kind, "function");
  }
  // The file of the target itself is not counted as affected.
  EXPECT_EQ(r.affected_files, (std::vector<std::string>{"a.rs", "b.rs", "c.rs", "d.rs"}));
  // The overall risk follows the number of direct callers, not the highest risk in the lists.
  EXPECT_EQ(r.overall_risk, RiskLevel::Medium);
  EXPECT_EQ(r.summary, "1 direct caller, 3 transitive across 4 files");
}

TEST(ImpactAnalysis, RiskByDirectCallersAndUnknownNames) {
  // The numbers lie at the borders: none is Low, 1 and 2 are Medium, 3 to 5 are High, and 6 is
  // Critical.
  const std::pair<int, RiskLevel> cases[] = {{0, RiskLevel::Low},  {1, RiskLevel::Medium}, {2, RiskLevel::Medium},
                                             {3, RiskLevel::High}, {5, RiskLevel::High},   {6, RiskLevel::Critical}};
  for (const auto& [n, risk] : cases) {
    RepoIndex index;
    index.symbols.push_back(sym("t.rs", "t"));
    for (int i = 0; i < n; ++i) edge(index, "c.rs::c" + std::to_string(i), "t.rs::t");
    RepoIndexTable table;
    table.put("p", std::make_shared<RepoIndex>(index));
    const auto response = handle_get_impact_analysis(table, {"p", "t.rs::t"});
    const auto& r = report_of(response);
    EXPECT_EQ(r.overall_risk, risk) << n;
    if (n > 0) {
      EXPECT_EQ(r.direct_callers[0].name, "c0");  // no symbol: the text after the first "::"
      // A caller known only from an edge has no symbol to take a line or kind from, so they stay 0
      // and empty.
      EXPECT_EQ(r.direct_callers[0].line, 0u);
      EXPECT_EQ(r.direct_callers[0].kind, "");
    }
  }
  RepoIndexTable table;
  table.put("p", std::make_shared<RepoIndex>());
  // An unknown name is no error here: it comes back as the target of an empty report, while a
  // symbol context for one is a 404.
  const auto response = handle_get_impact_analysis(table, {"p", "nobody"});
  const auto& r = report_of(response);
  EXPECT_EQ(r.target, "nobody");
  EXPECT_EQ(r.summary, "0 direct callers, 0 transitive across 0 files");
}

TEST(SymbolContext, CallersRelatedAndUsageExamples) {
  RepoIndex index;
  index.symbols.push_back(sym("m.rs", "Store", 1, SymbolKind::Struct));
  index.symbols.push_back(sym("m.rs", "load", 2, SymbolKind::Method, "Store"));
  // More symbols than the related list takes, so that its limit shows.
  for (int i = 0; i < 20; ++i) index.symbols.push_back(sym("m.rs", "other" + std::to_string(i), 10 + i));
  index.symbols.push_back(sym("m.rs", "Store", 40, SymbolKind::Type));  // same name: never related
  for (int i = 0; i < 7; ++i) {
    index.symbols.push_back(sym("c" + std::to_string(i) + ".rs", "user", 5 + i));
    edge(index, "c" + std::to_string(i) + ".rs::user", "m.rs::Store");
  }
  edge(index, "x.rs::a::b", "m.rs::Store");  // names no symbol
  edge(index, "m.rs::Store", "z.rs::callee");
  RepoIndexTable table;
  table.put("p", std::make_shared<RepoIndex>(index));

  // Two symbols are called Store. The answer is about the struct, which comes first in the index.
  const auto response = handle_get_symbol_context(table, {"p", "Store"});
  const auto* d = protocol::record_of<protocol::ResponseKind::SymbolContextResult>(response);
  ASSERT_NE(d, nullptr);
  const auto& c = d->context;
  EXPECT_EQ(c.fqn, "m.rs::Store");
  EXPECT_EQ(c.kind, "struct");
  // Seven users and the caller that names no symbol.
  ASSERT_EQ(c.callers.size(), 8u);
  EXPECT_EQ(c.callers[0].line, 5u);
  EXPECT_EQ(c.callers[7].name, "b");  // the text after the last "::"
  EXPECT_EQ(c.callers[7].kind, "");
  ASSERT_EQ(c.callees.size(), 1u);
  EXPECT_EQ(c.callees[0].file, "z.rs");
  // There are eight callers, but no more than six examples are given.
  EXPECT_EQ(c.usage_examples.size(), 6u);
  // The file offers load and twenty others, 21 in all, and the list stops at 12. The child comes
  // before the siblings, so the limit does not cut it off.
  ASSERT_EQ(c.related.size(), 12u);
  EXPECT_EQ(c.related[0].relation, "child");
  EXPECT_EQ(c.related[1].relation, "sibling");

  // The full name of a method has no parent in it: it is "m.rs::load", not "m.rs::Store::load".
  // The link to Store comes from the symbol's parent field.
  const auto method = handle_get_symbol_context(table, {"p", "m.rs::load"});
  const auto* m = protocol::record_of<protocol::ResponseKind::SymbolContextResult>(method);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->context.related[0].relation, "parent");

  // A bare name and a full one fail alike, and the message repeats the name as it was asked for.
  for (const char* missing : {"nope", "m.rs::nope"}) {
    const auto e = handle_get_symbol_context(table, {"p", missing});
    const auto* err = e.get_if<protocol::ErrorData>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, 404u);
    EXPECT_EQ(err->message, std::string("Symbol '") + missing + "' not found in project index.");
  }
}

// As with report_of, the reference lives only as long as the response.
const protocol::DependencyGraphResultData& graph_of(const protocol::WsResponse& r) {
  const auto* d = protocol::record_of<protocol::ResponseKind::DependencyGraphResult>(r);
  if (d == nullptr) throw std::runtime_error("not a graph");
  return *d;
}

// A set leaves the order of the nodes out of the comparison.
std::set<std::string> ids(const protocol::DependencyGraphResultData& g) {
  std::set<std::string> out;
  for (const auto& n : g.nodes) out.insert(n.id);
  return out;
}

TEST(DependencyGraph, FocusDepthsAndUnknownFocus) {
  RepoIndex index;
  for (const char* n : {"f", "g", "h", "k"}) index.symbols.push_back(sym("a.rs", n));
  file(index, "a.rs");
  edge(index, "a.rs::g", "a.rs::f");
  edge(index, "a.rs::f", "a.rs::h");
  edge(index, "a.rs::k", "a.rs::g");
  RepoIndexTable table;
  table.put("p", std::make_shared<RepoIndex>(index));

  // The calls run k to g to f to h. Without a depth the walk from f follows them both ways and
  // gets as far as k, two steps away.
  const auto full = handle_get_dependency_graph(table, {"p", std::string("a.rs::f"), std::nullopt});
  EXPECT_EQ(ids(graph_of(full)), (std::set<std::string>{"a.rs::f", "a.rs::g", "a.rs::h", "a.rs::k"}));
  EXPECT_EQ(graph_of(full).edges.size(), 3u);
  EXPECT_EQ(graph_of(full).nodes[0].cluster_id, "cluster_0");
  EXPECT_EQ(graph_of(full).nodes[0].caller_count, 1u);
  EXPECT_EQ(graph_of(full).nodes[0].kind, "function");

  // A depth of 0 is a real value, not a missing one: only the focus itself remains, and no edge.
  const auto zero = handle_get_dependency_graph(table, {"p", std::string("a.rs::f"), std::uint8_t{0}});
  EXPECT_EQ(ids(graph_of(zero)), std::set<std::string>{"a.rs::f"});
  EXPECT_TRUE(graph_of(zero).edges.empty());

  const auto one = handle_get_dependency_graph(table, {"p", std::string("a.rs::f"), std::uint8_t{1}});
  // One step reaches the caller g and the callee h, but not k.
  EXPECT_EQ(ids(graph_of(one)), (std::set<std::string>{"a.rs::f", "a.rs::g", "a.rs::h"}));

  // The focus is taken as written and not looked up by its bare name, unlike the target of an
  // impact analysis. "f" matches no edge, so it stands alone with empty fields.
  const auto bare = handle_get_dependency_graph(table, {"p", std::string("f"), std::nullopt});
  ASSERT_EQ(graph_of(bare).nodes.size(), 1u);
  const auto& n = graph_of(bare).nodes[0];
  EXPECT_EQ(n.label, "f");
  EXPECT_EQ(n.file, "");
  EXPECT_EQ(n.kind, "");
  EXPECT_EQ(n.cluster_id, std::nullopt);
  EXPECT_EQ(n.caller_count, 0u);
  // This counts the clusters of the whole project, not those of the nodes shown: a.rs makes one.
  EXPECT_EQ(graph_of(bare).cluster_count, 1u);
}

TEST(DependencyGraph, WholeProjectKeepsTheFirstFiveHundredNames) {
  RepoIndex index;
  // 300 edges with 600 distinct ends
  for (int i = 0; i < 300; ++i) edge(index, "s.rs::from" + std::to_string(i), "t.rs::to" + std::to_string(i));
  RepoIndexTable table;
  table.put("p", std::make_shared<RepoIndex>(index));
  const auto response = handle_get_dependency_graph(table, {"p", std::nullopt, std::nullopt});
  const auto& g = graph_of(response);
  ASSERT_EQ(g.nodes.size(), 500u);
  // Each edge adds its caller and then its callee, so two nodes come from each. The limit of 500
  // is reached after 250 edges, with to249 as the last name.
  EXPECT_EQ(g.nodes[0].id, "s.rs::from0");
  EXPECT_EQ(g.nodes[1].id, "t.rs::to0");
  EXPECT_EQ(g.nodes[499].id, "t.rs::to249");
  // Edges from number 250 on have no end among the nodes and are left out.
  ASSERT_EQ(g.edges.size(), 250u);
  EXPECT_EQ(g.cluster_count, 0u);  // no indexed files
}

TEST(AnalysisRequests, NotIndexedIs404) {
  RepoIndexTable table;
  const auto message = "Project 'p1' has not been indexed yet. Run IndexRepository first.";
  // The project is looked up before the symbol or focus, so all four requests give the same answer
  // when it is not indexed.
  for (const auto& r : {handle_get_code_clusters(table, {"p1"}), handle_get_symbol_context(table, {"p1", "x"}),
                        handle_get_impact_analysis(table, {"p1", "x"}),
                        handle_get_dependency_graph(table, {"p1", std::nullopt, std::nullopt})}) {
    const auto* err = r.get_if<protocol::ErrorData>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, 404u);
    EXPECT_TRUE(err->recoverable);
    EXPECT_EQ(err->message, message);
  }
}

}  // namespace
}  // namespace corvanta::daemon::repo_indexer
