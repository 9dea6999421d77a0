// Any bytes a client sends to the health port are read into requests or
// refused, with the reader's buffer and every body within their bounds, and
// what is read or refused does not depend on how the bytes were split into
// reads.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "health/request_reader.h"

namespace {

using corvanta::daemon::health::kMaxBodyBytes;
using corvanta::daemon::health::kMaxHeaderBytes;
using corvanta::daemon::health::RequestReader;

void check(bool ok) {
  if (!ok) std::abort();
}

// Feeds `input` in reads of at most `slice(i)` bytes, as a connection would,
// and lists what the reader made of it.
template <class Slice>
std::vector<std::string> read_all(std::string_view input, Slice slice) {
  std::vector<std::string> outcomes;
  RequestReader reader;
  std::size_t at = 0;
  for (std::size_t reads = 0;; ++reads) {
    check(reader.buffered() <= kMaxHeaderBytes);
    switch (reader.step()) {
      case RequestReader::Step::NeedMore: {
        if (at == input.size()) {
          reader.ended();
          // at the end every request is read, refused or ended
          check(reader.step() != RequestReader::Step::NeedMore);
          break;
        }
        auto room = reader.room();
        check(!room.empty());
        const std::size_t n = std::min({room.size(), input.size() - at, slice(reads)});
        std::memcpy(room.data(), input.data() + at, n);
        at += n;
        reader.received(n);
        break;
      }
      case RequestReader::Step::ContinueWanted: break;
      case RequestReader::Step::Ready: {
        auto r = reader.take();
        check(r.request.body.size() <= kMaxBodyBytes);
        check(!r.request.body_too_large || r.request.body.empty());
        check(!r.keep_alive || !r.linger);
        outcomes.push_back(r.request.method + " " + r.request.target + " " + std::to_string(r.request.body.size()) +
                           (r.request.body_too_large ? " too-large" : "") + (r.keep_alive ? " keep" : " close"));
        if (!r.keep_alive) return outcomes;  // the server closes here
        break;
      }
      case RequestReader::Step::Refused: {
        const auto refusal = reader.refusal();
        check(refusal.response.status == 400 || refusal.response.status == 431);
        // which of 400 and 431 a request both malformed and too long gets
        // depends on how far the parser looked before the limit: both refuse
        outcomes.push_back("refused");
        return outcomes;
      }
      case RequestReader::Step::Ended: return outcomes;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto whole = read_all(input, [](std::size_t) { return SIZE_MAX; });
  const auto bytewise = read_all(input, [](std::size_t i) { return i % 7 + 1; });
  if (whole != bytewise) {
    for (const auto* list : {&whole, &bytewise}) {
      std::fprintf(stderr, "%s:", list == &whole ? "whole" : "bytewise");
      for (const auto& o : *list) std::fprintf(stderr, " [%s]", o.c_str());
      std::fprintf(stderr, "\n");
    }
    std::abort();
  }
  return 0;
}
