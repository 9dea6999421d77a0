#pragma once
// Code clusters: the files of an index grouped by the edges between them.
// Two files join when at least two edges link them (either direction);
// joined files form one cluster, transitively; a file joined to none is a
// cluster by itself.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "repo_indexer/repo_index.h"

namespace corvanta::daemon::repo_indexer {

struct CodeCluster {
  std::string id;  // "cluster_{n}"
  std::string label;
  std::vector<std::string> files;  // ascending byte order
  std::uint32_t symbol_count = 0;
  std::uint32_t internal_edges = 0;
  std::uint32_t external_edges = 0;
  float cohesion_score = 1.0F;
  std::string color;  // "#rrggbb"
};

// The clusters of `index`, most symbols first. They are numbered (and
// coloured) in ascending order of their smallest file path, so one index
// always gives the same ids and colours.
std::vector<CodeCluster> compute_clusters(const RepoIndex& index);

// The union-find lookup, with path compression; a path without an entry is
// its own root.
std::string find_root(std::unordered_map<std::string, std::string>& parent, const std::string& path);

}  // namespace corvanta::daemon::repo_indexer
