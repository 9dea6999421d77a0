// Any body reads without a fault as every GitHub answer the client reads
// (pull requests, issues, check runs, the gh tool's listings), or is refused
// with the reader's text.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "github/client.h"

namespace {

template <class T>
void refused_says_why(const corvanta::daemon::github::Outcome<T>& outcome) {
  corvanta::fuzz::check(outcome || !outcome.error.empty(), "a refusal says why");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gh = corvanta::daemon::github;
  const std::string_view input = corvanta::fuzz::text_of(data, size);
  refused_says_why(gh::read_pull_requests(input));
  refused_says_why(gh::read_pull_request(input));
  refused_says_why(gh::read_issues(input));
  refused_says_why(gh::read_issue(input));
  refused_says_why(gh::read_check_runs(input));
  refused_says_why(gh::read_cli_pr_items(input));
  refused_says_why(gh::read_cli_check_items(input));
  return 0;
}
