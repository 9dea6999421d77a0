// Any NUL-separated listing of git reads into records without a fault: the
// records themselves, "diff --numstat -z" and "diff --name-status -z"; every
// field is a piece of the listing, never a byte beyond it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "corvanta/agent/autopilot_git/autopilot_git.h"
#include "fuzz_check.h"

namespace {

bool inside(std::string_view whole, std::string_view part) {
  return part.empty() || (std::less_equal<>{}(whole.data(), part.data()) &&
                          std::less_equal<>{}(part.data() + part.size(), whole.data() + whole.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  namespace ag = agent::autopilot_git;
  const std::string_view listing = fuzz::text_of(data, size);
  std::size_t bytes = 0;
  for (const auto record : ag::split_nul(listing)) {
    fuzz::check(inside(listing, record) && record.find('\0') == std::string_view::npos, "a record of the listing");
    bytes += record.size() + 1;
  }
  fuzz::check(bytes <= listing.size() + 1, "the records cover the listing once");
  for (const auto& r : ag::numstat_records(listing)) {
    fuzz::check(inside(listing, r.added) && inside(listing, r.removed) && inside(listing, r.path), "numstat fields");
    fuzz::check(!r.old_path || inside(listing, *r.old_path), "a rename's old path");
  }
  for (const auto& c : ag::name_status_records(listing)) fuzz::check(!c.status.empty(), "a status");
  return 0;
}
