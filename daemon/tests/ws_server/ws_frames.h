#pragma once
// Frames for the WebSocket tests: a request as a client writes it, and a
// received frame read back as a message.

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon::test {

inline std::string request(const std::string& id, const std::string& kind, const std::string& data = "") {
  return fmt::format(R"({{"id":"{}","payload":{{"type":"Request","kind":"{}"{}}}}})", id, kind,
                     data.empty() ? "" : ",\"data\":" + data);
}

inline protocol::WsMessage read(const std::optional<std::string>& frame) {
  if (!frame) throw std::runtime_error("no frame");
  auto m = protocol::read_ws_message(*frame);
  if (!m) throw std::runtime_error("unreadable frame: " + *frame);
  return *m;
}

}  // namespace corvanta::daemon::test
