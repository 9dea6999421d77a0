/*
 * Turns a comma-separated text into an ordered list of directives and finds the level that applies
 * to a logger's target. parse_filter trims each item and hands it to parse_directive, which
 * decides whether it is a level, a target or a pair. level_for scans the stored list afresh on
 * each call, so the list must keep the order of the text: position settles ties.
 */
#include "log/filter.h"

#include <algorithm>
#include <array>
#include <utility>

namespace corvanta::log {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 6> names{{
      {"trace", spdlog::level::trace},
      {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},
      {"off", spdlog::level::off},
  }};
  // Case is ignored, so "WARN" matches, but abbreviations and surrounding blanks do not; callers
  // trim first.
  for (const auto& [name, level] : names) {
    if (iequals(text, name)) return level;
  }
  return std::nullopt;
}

// Module paths: identifiers joined by "::"; '-' and '.' are let through for
// crate-style and dotted names.
bool is_target(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

std::optional<Directive> parse_directive(std::string_view item) {
  auto eq = item.find('=');
  if (eq == std::string_view::npos) {
    // Level names win over targets: a bare "debug" sets the level for every target and cannot name
    // a module.
    if (auto level = parse_level(item)) return Directive{"", *level};
    // a bare target admits every level of it
    if (is_target(item)) return Directive{std::string(item), spdlog::level::trace};
    return std::nullopt;
  }
  auto target = trim(item.substr(0, eq));
  auto level = parse_level(trim(item.substr(eq + 1)));
  // An empty target is accepted only in the bare form, so "=info" fails; "a=b=info" fails too,
  // since "b=info" is no level.
  if (!is_target(target) || !level) return std::nullopt;
  return Directive{std::string(target), *level};
}

}  // namespace

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    // With "info,a::b=debug", target "a::b::c" matches both directives and gets debug from the
    // longer one; "x" matches only the empty target and gets info.
    if (!target.starts_with(d.target)) continue;
    // equal targets: the later directive overrides the earlier one
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : spdlog::level::off;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  while (true) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    if (!item.empty()) {
      auto directive = parse_directive(item);
      if (!directive) return std::nullopt;
      filter.directives.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

}  // namespace corvanta::log
