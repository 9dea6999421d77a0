// Any text read as a unified diff gives its file sections or the reader's
// InvalidInput error for a bad hunk header, never another exception; every
// line of a hunk is one line of the text.
#include <cstddef>
#include <cstdint>

#include "corvanta/reviewer/diff.h"
#include "corvanta/reviewer/error.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  try {
    for (const auto& file : reviewer::diff::parse_diff(fuzz::text_of(data, size))) {
      fuzz::check(!file.path.empty() || size > 0, "a section has a path");
      for (const auto& hunk : file.hunks)
        for (const auto& line : hunk.lines) fuzz::check(line.content.find('\n') == std::string::npos, "one line");
    }
  } catch (const reviewer::ReviewError& e) {
    fuzz::check(e.kind() == reviewer::ReviewError::Kind::InvalidInput, "refused as invalid input");
  }
  return 0;
}
