/*
 * Cuts a byte stream that arrives in chunks of any size into server-sent events and NDJSON lines.
 * Each feed() hands finished lines on at once and keeps the unfinished rest in partial_ for the
 * next call. SseParser passes its lines to line(), which gathers fields until a blank line sends
 * the event to the sink. NdjsonSplitter needs finish() after the last chunk, for a last line
 * without a newline.
 */
#include "corvanta/http/sse.h"

#include <stdexcept>

namespace corvanta::http {

void SseParser::feed(std::string_view chunk, const Sink& on_event) {
  if (!started_ && !chunk.empty()) {
    // a byte-order mark may open the stream; it can arrive split over segments
    partial_.append(chunk);
    // While the bytes so far are a proper prefix of the mark, such as a lone 0xEF, nothing can be
    // decided and they wait in partial_.
    if (partial_.size() < 3 && std::string_view("\xEF\xBB\xBF").substr(0, partial_.size()) == partial_) return;
    started_ = true;
    std::string head = std::move(partial_);
    partial_.clear();
    std::string_view rest(head);
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    feed(rest, on_event);
    return;
  }
  std::size_t pos = 0;
  if (skip_lf_ && !chunk.empty()) {
    if (chunk.front() == '\n') pos = 1;
    skip_lf_ = false;
  }
  while (pos < chunk.size()) {
    std::size_t end = chunk.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      partial_.append(chunk.substr(pos));
      if (partial_.size() + data_.size() > max_pending_) {
        throw std::length_error("server-sent event too large");
      }
      return;
    }
    std::string_view segment = chunk.substr(pos, end - pos);
    if (partial_.empty()) {
      line(segment, on_event);
    } else {
      partial_.append(segment);
      std::string whole = std::move(partial_);
      partial_.clear();
      line(whole, on_event);
    }
    pos = end + 1;
    if (chunk[end] == '\r') {
      if (pos < chunk.size()) {
        if (chunk[pos] == '\n') ++pos;
      } else {
        // The '\r' has already ended the line, but its '\n' may open the next chunk. Taken as a
        // line end of its own, that '\n' would be a blank line and send the event too early.
        skip_lf_ = true;
      }
    }
  }
}

void SseParser::line(std::string_view text, const Sink& on_event) {
  if (text.empty()) {
    if (has_data_) {
      SseEvent ev;
      if (!event_.empty()) ev.event = event_;
      ev.data = std::move(data_);
      // Each data line added its own '\n': lines "a" and "b" give "a\nb\n", sent as "a\nb".
      if (!ev.data.empty() && ev.data.back() == '\n') ev.data.pop_back();
      ev.id = last_id_;
      ev.retry = retry_;
      // The state is reset before the sink runs, so a sink that throws leaves no half-sent event
      // behind. last_id_ stays and goes out with later events too.
      data_.clear();
      event_.clear();
      retry_.reset();
      has_data_ = false;
      on_event(ev);
    } else {
      event_.clear();
      retry_.reset();
    }
    return;
  }
  if (text.front() == ':') return;
  std::string_view field = text, value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
    has_data_ = true;
    if (data_.size() > max_pending_) throw std::length_error("server-sent event too large");
  } else if (field == "event") {
    event_ = std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  } else if (field == "retry") {
    // Digits only, at most 17 of them: std::stol then has a number to read that fits a 64-bit
    // long.
    if (!value.empty() && value.size() < 18 && value.find_first_not_of("0123456789") == std::string_view::npos) {
      retry_ = std::stol(std::string(value));
    }
  }
}

void NdjsonSplitter::feed(std::string_view chunk, const Sink& on_line) {
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    std::size_t end = chunk.find('\n', pos);
    if (end == std::string_view::npos) {
      partial_.append(chunk.substr(pos));
      if (partial_.size() > max_line_) throw std::length_error("NDJSON line too long");
      return;
    }
    std::string_view segment = chunk.substr(pos, end - pos);
    // Declared outside the if because segment may point into it until on_line returns.
    std::string joined;
    if (!partial_.empty()) {
      joined = std::move(partial_);
      partial_.clear();
      joined.append(segment);
      segment = joined;
    }
    if (!segment.empty() && segment.back() == '\r') segment.remove_suffix(1);
    if (segment.find_first_not_of(" \t") != std::string_view::npos) on_line(segment);
    pos = end + 1;
  }
}

void NdjsonSplitter::finish(const Sink& on_line) {
  std::string rest = std::move(partial_);
  partial_.clear();
  std::string_view segment(rest);
  if (!segment.empty() && segment.back() == '\r') segment.remove_suffix(1);
  if (segment.find_first_not_of(" \t") != std::string_view::npos) on_line(segment);
}

}  // namespace corvanta::http
