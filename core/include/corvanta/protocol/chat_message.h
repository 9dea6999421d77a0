#pragma once
// ChatMessage: one stored chat message as a client sees it in ChatHistory,
// with the tool calls made while it was produced. Read and written by hand:
// its token counts are left out when absent and `is_partial` reads as false
// when missing (also from an array of nine values), which the schema cannot
// say.
//
// ChatDateTime is its `created_at`: read from a date, "T", "t" or one blank,
// a time with an optional fraction and a zone that must be there ("Z", "UTC"
// in any case, or a numeric offset); held in UTC; written with "Z" and the
// fewest of 0, 3, 6 or 9 fraction digits that hold it. It is more lenient
// than the schema's `timestamp`, which refuses "UTC" and "+0200".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json/value.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::protocol {

struct ChatDateTime {
  text::Timestamp at{};
  bool operator==(const ChatDateTime&) const = default;
};

// The instant of a chat date-time text; nullopt when the text is not one,
// with `why` in the date parser's words ("premature end of input", ...).
std::optional<ChatDateTime> parse_chat_date_time(std::string_view text, text::Rfc3339Error& why);
std::optional<ChatDateTime> parse_chat_date_time(std::string_view text);
std::string format_chat_date_time(const ChatDateTime& t);

struct ToolCallInfo {
  std::string id;
  std::string name;
  json::Value arguments;  // any value, null included
  std::optional<std::string> result;
  std::string status;
  bool operator==(const ToolCallInfo&) const = default;
};

struct ChatMessage {
  std::string id;  // session id, "-", the message's number in the session
  std::string session_id;
  std::string role;
  std::string content;
  std::optional<std::vector<ToolCallInfo>> tool_calls;
  ChatDateTime created_at;
  std::optional<double> cost_usd;  // written as null when absent or not finite
  std::optional<std::uint32_t> token_input;   // the key is left out when absent
  std::optional<std::uint32_t> token_output;  // the key is left out when absent
  bool is_partial = false;
  bool operator==(const ChatMessage&) const = default;
};

// Readers in the message layer's manner: false with the refusal in err.
bool read_value(const json::Value& v, ChatDateTime& out, std::string& err);
bool read_value(const json::Value& v, ToolCallInfo& out, std::string& err);
bool read_value(const json::Value& v, ChatMessage& out, std::string& err);
void write_value(std::string& out, const ChatDateTime& t);
void write_value(std::string& out, const ToolCallInfo& call);
void write_value(std::string& out, const ChatMessage& message);

}  // namespace corvanta::protocol
