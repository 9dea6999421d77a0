// Any bytes a debug adapter prints are cut into the same bodies however
// they are split into reads, no body is larger than the bound, and every
// body that reads as JSON becomes an event or nothing, never a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/envelope.h"
#include "dap_manager/dap_manager.h"
#include "fuzz_check.h"

namespace {

using corvanta::daemon::dap_manager::FrameReader;
constexpr std::size_t kMaxBody = 64 * 1024;

template <class Slice>
std::pair<std::vector<std::string>, FrameReader::Status> cut(std::string_view input, Slice slice) {
  FrameReader reader(kMaxBody);
  std::vector<std::string> bodies;
  auto status = FrameReader::Status::reading;
  for (std::size_t at = 0, i = 0; at < input.size(); ++i) {
    const std::size_t n = std::min(input.size() - at, slice(i));
    status = reader.feed(input.substr(at, n), [&](std::string_view b) { bodies.emplace_back(b); });
    at += n;
  }
  return {std::move(bodies), status};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // the reader logs what it skips: millions of lines that only slow the fuzzer
  static const bool quiet = (corvanta::log::init("off"), true);
  (void)quiet;
  using namespace corvanta;
  const std::string_view input = fuzz::text_of(data, size);
  const auto whole = cut(input, [](std::size_t) { return SIZE_MAX; });
  const auto pieces = cut(input, [](std::size_t i) { return i % 7 + 1; });
  fuzz::check(whole.first == pieces.first, "the same bodies in one read and in pieces");
  fuzz::check(whole.second == pieces.second, "the same end in one read and in pieces");
  daemon::dap_manager::SessionView view("p", "s");
  for (const std::string& body : whole.first) {
    fuzz::check(body.size() <= kMaxBody, "a body within the bound");
    auto message = json::parse(body);
    if (!message) continue;
    if (auto event = daemon::dap_manager::to_event(*message, view)) {
      // what it becomes goes to the clients: it must write
      fuzz::check(protocol::write_ws_message(protocol::WsMessage{"e", std::move(*event), std::nullopt}).ok(),
                  "the event writes");
    }
  }
  return 0;
}
