#pragma once
// Frames of one message for the record tests: the envelope around a data
// text, the reader's outcome, and the data text of a written message.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "corvanta/protocol/envelope.h"

namespace corvanta::protocol::test {

inline std::string frame(std::string_view type, std::string_view kind, std::string_view data) {
  return R"({"id":"r","payload":{"type":")" + std::string(type) + R"(","kind":")" + std::string(kind) +
         R"(","data":)" + std::string(data) + "}}";
}

// "read", or the reader's error text.
inline std::string outcome(std::string_view type, std::string_view kind, std::string_view data) {
  auto r = read_ws_message(frame(type, kind, data));
  return r.ok() ? "read" : r.error().message;
}

// The "data" text of a written message.
inline std::string written(WsPayload payload) {
  auto text = write_ws_message(WsMessage{"w", std::move(payload), std::nullopt});
  EXPECT_TRUE(text.ok());
  if (!text.ok()) return "";
  const auto at = text->find(R"("data":)");
  return at == std::string::npos ? *text : text->substr(at + 7, text->size() - at - 7 - 2);
}

// The message read back and written again ("" when it does not read).
inline std::string round_trip(std::string_view type, std::string_view kind, std::string_view data) {
  auto r = read_ws_message(frame(type, kind, data));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  if (!r.ok()) return "";
  return written(r->payload);
}

}  // namespace corvanta::protocol::test
