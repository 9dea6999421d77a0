#pragma once
// ChatDateTime: the `created_at` of a chat message as a client sees it in
// ChatHistory. Read from a date, "T", "t" or one blank, a time with an
// optional fraction and a zone that must be there ("Z", "UTC" in any case, or
// a numeric offset); held in UTC; written with "Z" and the fewest of 0, 3, 6
// or 9 fraction digits that hold it. It is more lenient than the schema's
// `timestamp`, which refuses "UTC" and "+0200".

#include <optional>
#include <string>
#include <string_view>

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

// The message layer's reader and writer of the type: false with the refusal
// in err.
bool read_value(const json::Value& v, ChatDateTime& out, std::string& err);
void write_value(std::string& out, const ChatDateTime& t);

}  // namespace corvanta::protocol
