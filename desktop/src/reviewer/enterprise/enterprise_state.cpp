/*
 * Turns a Region into its text and back through one table, so that both directions agree.
 */
#include "reviewer/enterprise/enterprise_state.h"

namespace corvanta::desktop::reviewer::enterprise {
namespace {
// Indexed by the enum's value, so the order must be that of Region's enumerators.
constexpr std::string_view kRegionTexts[] = {"us", "eu", "ap", "any"};
}

std::string_view region_text(Region r) { return kRegionTexts[static_cast<std::size_t>(r)]; }

std::optional<Region> region_from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kRegionTexts); ++i)
    if (kRegionTexts[i] == text) return static_cast<Region>(i);
  return std::nullopt;
}

}  // namespace corvanta::desktop::reviewer::enterprise
