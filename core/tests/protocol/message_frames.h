#pragma once
// Frames of one message for the record tests: the envelope around a data
// text, the reader's outcome, the data text of a written message, and the
// two case tables every message family checks (reading and writing).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "corvanta/protocol/envelope.h"

namespace corvanta::protocol::test {

inline std::string frame(std::string_view type, std::string_view kind, std::string_view data) {
  return R"({"id":"r","payload":{"type":")" + std::string(type) + R"(","kind":")" + std::string(kind) + R"(","data":)" +
         std::string(data) + "}}";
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

// One message to read and how reading it ends: "read", or the start of the
// reader's error text (the position that follows it is left out).
struct ReadingCase {
  const char* type;
  const char* kind;
  std::string data;
  const char* outcome;
};

inline void expect_reading(std::span<const ReadingCase> cases) {
  for (const ReadingCase& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.data);
    EXPECT_THAT(outcome(c.type, c.kind, c.data), ::testing::StartsWith(c.outcome));
  }
}

// One message read and written again, and the exact data text written.
struct WritingCase {
  const char* type;
  const char* kind;
  std::string data;
  std::string written;
};

inline void expect_writing(std::span<const WritingCase> cases) {
  for (const WritingCase& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.data);
    EXPECT_EQ(round_trip(c.type, c.kind, c.data), c.written);
  }
}

}  // namespace corvanta::protocol::test
