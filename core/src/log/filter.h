#pragma once
// The level filter behind the loggers: directives "target=level", "target"
// or "level"; the directive with the longest matching target decides.

#include <spdlog/common.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::log {

struct Directive {
  std::string target;  // empty: every target
  spdlog::level::level_enum level;
};

struct Filter {
  std::vector<Directive> directives;

  // The least severe level logged for `target`; off when no directive matches.
  spdlog::level::level_enum level_for(std::string_view target) const;
};

// nullopt when any non-empty item fails to parse; an empty text gives a
// filter without directives.
std::optional<Filter> parse_filter(std::string_view text);

}  // namespace corvanta::log
