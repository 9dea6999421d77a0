/*
 * Drives the event-stream parser and the newline-delimited JSON splitter with text cut into
 * segments at awkward places. A parser or splitter keeps its unfinished line between feed calls
 * and hands each completed item to a callback, so most checks collect what the callback receives
 * and compare it with a list. The wire-format table runs twice, whole and byte by byte, since
 * results must not depend on where the input is cut. The size limits are checked separately, with
 * input that never completes.
 */
#include "corvanta/http/sse.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace corvanta::http {
namespace {

struct Seen {
  std::string event, data, id;
  std::optional<long> retry;
  bool operator==(const Seen&) const = default;
};

// GoogleTest uses this to print mismatches. An absent retry prints as -1, so the text alone cannot
// tell it from a real -1; the comparison still can.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.event << "|" << s.data << "|" << s.id << "|" << (s.retry ? *s.retry : -1) << "}";
}

// One parser serves all segments, so a line or event begun in one can end in a later one. Nothing
// is flushed at the end: an event without its closing blank line is missing from the result.
std::vector<Seen> parse(const std::vector<std::string>& segments) {
  SseParser parser;
  std::vector<Seen> out;
  for (const auto& p : segments) {
    parser.feed(p, [&](const SseEvent& e) { out.push_back({e.event, e.data, e.id, e.retry}); });
  }
  return out;
}

TEST(SseParser, ParsesTheWireFormat) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<Seen> expected;
  };
  const Case cases[] = {
      {"plain data", "data: hello\n\n", {{"message", "hello", "", {}}}},
      {"named event", "event: content_block_delta\ndata: {\"a\":1}\n\n", {{"content_block_delta", "{\"a\":1}", "", {}}}},
      {"multi-line data", "data: one\ndata: two\ndata:\n\n", {{"message", "one\ntwo\n", "", {}}}},
      {"CRLF and lone CR",
       "data: a\r\n\r\ndata: b\r\rdata: c\n\n",
       {{"message", "a", "", {}}, {"message", "b", "", {}}, {"message", "c", "", {}}}},
      {"comments ignored", ": keep-alive\n:\ndata: x\n: between\n\n", {{"message", "x", "", {}}}},
      {"only one space dropped", "data:  two spaces\ndata:none\n\n", {{"message", " two spaces\nnone", "", {}}}},
      {"id persists across events",
       "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {{"message", "a", "7", {}}, {"message", "b", "7", {}}, {"message", "c", "", {}}}},
      {"retry digits only",
       "retry: 1500\ndata: a\n\nretry: 1x\ndata: b\n\n",
       {{"message", "a", "", 1500}, {"message", "b", "", {}}}},
      {"no data, no event", "event: ping\n\ndata: after\n\n", {{"message", "after", "", {}}}},
      {"unknown fields ignored", "foo: bar\ndata\n\n", {{"message", "", "", {}}}},
      {"unfinished event held back", "data: done\n\ndata: partial\n", {{"message", "done", "", {}}}},
      {"byte-order mark dropped",
       "\xEF\xBB\xBF"
       "data: bom\n\n",
       {{"message", "bom", "", {}}}},
      {"[DONE] is plain data", "data: [DONE]\n\n", {{"message", "[DONE]", "", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse({c.stream}), c.expected) << "in one segment";
    std::vector<std::string> bytes;
    // One-byte segments cut through each CRLF pair, field name and the three-byte mark, so the
    // parser has to carry all of them over in its state.
    for (char ch : c.stream) bytes.emplace_back(1, ch);
    EXPECT_EQ(parse(bytes), c.expected) << "byte by byte";
  }
}

// If the LF opening the second segment counted as a line end of its own, it would make a blank
// line and send "a" as a separate event. The lone CR in the third segment is the real blank line,
// and the last LF belongs to it.
TEST(SseParser, CrlfSplitAcrossSegmentsIsOneLineEnd) {
  // a CR at the end of one segment and LF at the start of the next end one line
  EXPECT_EQ(parse({"data: a\r", "\ndata: b\r", "\n\r", "\n"}), (std::vector<Seen>{{"message", "a\nb", "", {}}}));
}

TEST(SseParser, RefusesAnEventThatNeverEnds) {
  SseParser parser(64);
  auto ignore = [](const SseEvent&) {};
  // A finished event leaves the parser usable. The loop then offers 20 lines of 17 bytes with no
  // blank line between them, far past the limit of 64.
  parser.feed("data: short\n\n", ignore);
  EXPECT_THROW(
      {
        for (int i = 0; i < 20; ++i) parser.feed("data: 0123456789\n", ignore);
      },
      std::length_error);
  // A fresh parser shows that a single line without an end is limited too, even when it arrives in
  // one segment.
  SseParser lines(64);
  EXPECT_THROW(lines.feed(std::string(100, 'x'), ignore), std::length_error);
}

TEST(NdjsonSplitter, SplitsLinesAcrossSegments) {
  NdjsonSplitter splitter;
  std::vector<std::string> lines;
  auto sink = [&](std::string_view l) { lines.emplace_back(l); };
  // The blank line and the line of two spaces yield nothing, and the CR before the LF is dropped.
  // The third object has no line end yet, so only two lines have come out so far.
  for (const char* segment : {"{\"a\"", ":1}\n", "\n  \n{\"b\":2}\r\n{\"c\":", "3}"}) splitter.feed(segment, sink);
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"a":1})", R"({"b":2})"}));
  // The stream's last line may lack a line end, so finish has to hand over what is still held.
  splitter.finish(sink);
  EXPECT_EQ(lines.back(), R"({"c":3})");
  splitter.finish(sink);
  EXPECT_EQ(lines.size(), 3u) << "nothing is left after finish";

  NdjsonSplitter small(8);
  EXPECT_THROW(small.feed("0123456789", sink), std::length_error);
}

}  // namespace
}  // namespace corvanta::http
