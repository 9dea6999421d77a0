#pragma once
// Readers for streamed bodies: server-sent events and newline-delimited
// JSON. Both take the body in segments of any size, as they come off the
// wire, and hand out whole events or lines.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::http {

struct SseEvent {
  std::string event = "message";  // the `event:` field, "message" when absent
  std::string data;               // `data:` lines joined with "\n"
  std::string id;                 // the last `id:` seen on the stream so far
  std::optional<long> retry;      // a `retry:` field of this event, in milliseconds
};

// Server-sent events: lines end with CRLF, LF or CR; a blank line ends an
// event; lines starting with ':' are comments; one space after the field's
// colon is dropped; an event without data is not dispatched.
class SseParser {
 public:
  using Sink = std::function<void(const SseEvent&)>;

  // max_pending bounds the bytes held for an unfinished line or event; a
  // stream that goes past it makes feed() throw std::length_error.
  explicit SseParser(std::size_t max_pending = 16u << 20) : max_pending_(max_pending) {}

  void feed(std::string_view chunk, const Sink& on_event);

 private:
  void line(std::string_view text, const Sink& on_event);

  std::size_t max_pending_;
  std::string partial_;   // an unfinished line
  bool skip_lf_ = false;  // the last segment ended in CR: a leading LF belongs to it
  bool started_ = false;  // a leading byte-order mark has been dealt with
  std::string data_;
  std::string event_;
  std::string last_id_;
  std::optional<long> retry_;
  bool has_data_ = false;
};

// Newline-delimited JSON: one value per line; a trailing CR is dropped and
// blank lines are skipped. The lines are handed out as text, unparsed.
class NdjsonSplitter {
 public:
  using Sink = std::function<void(std::string_view line)>;

  explicit NdjsonSplitter(std::size_t max_line = 16u << 20) : max_line_(max_line) {}

  void feed(std::string_view chunk, const Sink& on_line);
  // Hands out a last line that had no newline after it.
  void finish(const Sink& on_line);

 private:
  std::size_t max_line_;
  std::string partial_;
};

}  // namespace corvanta::http
