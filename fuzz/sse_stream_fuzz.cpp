// Any streamed body reads the same however it is cut into segments: the
// server-sent events reader gives the same events (up to where either
// refuses a too large event) and holds none past its bound, the NDJSON
// splitter the same lines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvanta/http/sse.h"
#include "fuzz_check.h"

namespace {

using namespace corvanta;
// Bounds both readers and is also the limit the event data is checked against below, so the three
// stay in step.
constexpr std::size_t kMaxPending = 4096;

struct Seen {
  std::string event, data, id;
  std::optional<long> retry;
  bool operator==(const Seen&) const = default;
};

struct Events {
  std::vector<Seen> seen;
  bool refused = false;
};

// Cuts input into segments whose lengths slice gives by index. slice must return at least 1, or
// the loop would never advance; empty input feeds nothing.
template <class Slice>
Events sse(std::string_view input, Slice slice) {
  http::SseParser parser(kMaxPending);
  Events out;
  try {
    for (std::size_t at = 0, i = 0; at < input.size(); ++i) {
      const std::size_t n = std::min(input.size() - at, slice(i));
      parser.feed(input.substr(at, n), [&](const http::SseEvent& e) {
        // Stored as each event arrives, so those seen before a length_error survive in out. Any
        // other exception escapes and counts as a fault.
        out.seen.push_back({e.event, e.data, e.id, e.retry});
      });
      at += n;
    }
  } catch (const std::length_error&) {
    out.refused = true;
  }
  return out;
}

template <class Slice>
std::pair<std::vector<std::string>, bool> ndjson(std::string_view input, Slice slice) {
  http::NdjsonSplitter splitter(kMaxPending);
  std::vector<std::string> lines;
  auto sink = [&](std::string_view l) { lines.emplace_back(l); };
  try {
    for (std::size_t at = 0, i = 0; at < input.size(); ++i) {
      const std::size_t n = std::min(input.size() - at, slice(i));
      splitter.feed(input.substr(at, n), sink);
      at += n;
    }
    // Runs even for empty input, and inside the try, so a length_error thrown here is reported as
    // a refusal too.
    splitter.finish(sink);
  } catch (const std::length_error&) {
    return {std::move(lines), true};
  }
  return {std::move(lines), false};
}

// The size test comes first because std::equal would otherwise read past the end of b.
bool prefix_of(const std::vector<Seen>& a, const std::vector<Seen>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  // std::min cuts SIZE_MAX down to what remains, giving one segment.
  auto whole = [](std::size_t) { return SIZE_MAX; };
  // Lengths cycle 1 to 5: a 12-byte input is cut into 1, 2, 3, 4 and 2.
  auto pieces = [](std::size_t i) { return i % 5 + 1; };

  const Events one = sse(input, whole);
  const Events cut = sse(input, pieces);
  if (!one.refused && !cut.refused) {
    fuzz::check(one.seen == cut.seen, "the same events in one segment and in pieces");
  } else {
    // Either run may stop earlier, so the prefix is tried both ways.
    fuzz::check(prefix_of(one.seen, cut.seen) || prefix_of(cut.seen, one.seen), "the same events up to a refusal");
  }
  for (const Seen& e : one.seen) fuzz::check(e.data.size() <= kMaxPending, "an event within the bound");

  const auto lines_one = ndjson(input, whole);
  const auto lines_cut = ndjson(input, pieces);
  if (!lines_one.second && !lines_cut.second)
    fuzz::check(lines_one.first == lines_cut.first, "the same lines in one segment and in pieces");
  return 0;
}
