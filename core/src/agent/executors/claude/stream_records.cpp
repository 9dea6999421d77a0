/*
 * Turns one line of the tool's JSON output into a StreamChunk. The text is parsed first, then the
 * "type" member picks the reader for the rest of the object, and a failure at either step comes
 * back as a json::Error.
 */
#include <array>

#include "corvanta/agent/executors/claude/streaming.h"
#include "corvanta/json/parse.h"

namespace corvanta::agent::executors::claude {

namespace fields = json::fields;

namespace {

// Used for the unknown-kind error only; the branches of read_chunk do the choosing, so a new kind
// has to be added in both places.
constexpr std::array<std::string_view, 5> kKinds = {"system", "assistant", "user", "result", "error"};

bool read_chunk(const json::Value& v, StreamChunk& out, fields::Failure& err) {
  if (!v.is_object()) return fields::fail_at(v, err, fields::invalid_type(v, "internally tagged enum StreamChunk"));
  const json::Value* tag = nullptr;
  // The loop goes on after the first match so that a second "type" is refused rather than ignored.
  for (std::size_t i = 0, n = fields::member_count(v); i < n; ++i) {
    if (fields::member_key(v, i) != "type") continue;
    if (tag) return fields::fail(err, fields::duplicate_field("type"), fields::member_key_end(v, i));
    tag = &fields::member_value(v, i);
  }
  if (!tag) return fields::fail(err, fields::missing_field("type"), v.end());
  if (!tag->is_string()) return fields::fail_at(*tag, err, fields::field_invalid_type(*tag, "a string"));
  const std::string& type = tag->as_string();
  // Each reader gets the whole object, tag included, and fills a local record that is moved to out
  // only on success, so a failed read leaves out.record as it was.
  if (type == "system") {
    SystemChunk c;
    if (!read_system_chunk(v, c, err, "struct variant StreamChunk::System")) return false;
    out.record = std::move(c);
  } else if (type == "assistant") {
    AssistantChunk c;
    if (!read_assistant_chunk(v, c, err, "struct variant StreamChunk::Assistant")) return false;
    out.record = std::move(c);
  } else if (type == "user") {
    UserChunk c;
    if (!read_user_chunk(v, c, err, "struct variant StreamChunk::User")) return false;
    out.record = std::move(c);
  } else if (type == "result") {
    ResultChunk c;
    if (!read_result_chunk(v, c, err, "struct variant StreamChunk::Result")) return false;
    out.record = std::move(c);
  } else if (type == "error") {
    ErrorChunk c;
    if (!read_error_chunk(v, c, err, "struct variant StreamChunk::Error")) return false;
    out.record = std::move(c);
  } else {
    // An unknown kind is a failure here, where an unknown content block is kept. The callers allow
    // for it: the stream reader skips the line and the session run falls back to plain text.
    return fields::fail(err, json::unknown_variant(type, kKinds), tag->end());
  }
  return true;
}

}  // namespace

json::Result<StreamChunk> read_stream_chunk(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return parsed.error();
  StreamChunk chunk;
  fields::Failure f;
  if (!read_chunk(*parsed, chunk, f)) {
    // The failure knows only its offset, so the error is given the line as well to work out its
    // place.
    json::Error e(std::move(f.text), f.offset);
    e.locate(line);
    return e;
  }
  return chunk;
}

}  // namespace corvanta::agent::executors::claude
