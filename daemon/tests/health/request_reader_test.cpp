// The request reader fed raw bytes: what it makes of well-formed, broken and
// oversized requests, and the bound on what it buffers.

#include "health/request_reader.h"

#include <gtest/gtest.h>

#include <cstring>

namespace corvanta::daemon::health {
namespace {

using Step = RequestReader::Step;

// What the reader made of the input fed in reads of at most `slice` bytes:
// one line per request ("GET /health 0 keep"), refusal ("431") or
// "100-continue", and "ended" at a clean end.
std::vector<std::string> read_all(const std::string& input, std::size_t slice = SIZE_MAX) {
  std::vector<std::string> out;
  RequestReader reader;
  std::size_t at = 0;
  for (;;) {
    EXPECT_LE(reader.buffered(), kMaxHeaderBytes);
    switch (reader.step()) {
      case Step::NeedMore: {
        if (at == input.size()) {
          reader.ended();
          break;
        }
        auto room = reader.room();
        const std::size_t n = std::min({room.size(), input.size() - at, slice});
        std::memcpy(room.data(), input.data() + at, n);
        at += n;
        reader.received(n);
        break;
      }
      case Step::ContinueWanted: out.push_back("100-continue"); break;
      case Step::Ready: {
        auto r = reader.take();
        std::string line = r.request.method + " " + r.request.target + " " + std::to_string(r.request.body.size());
        if (r.request.body_too_large) line += " too-large";
        line += r.keep_alive ? " keep" : " close";
        if (r.linger) line += " linger";
        out.push_back(line);
        if (!r.keep_alive) return out;
        break;
      }
      case Step::Refused: out.push_back(std::to_string(reader.refusal().response.status)); return out;
      case Step::Ended: out.push_back("ended"); return out;
    }
  }
}

std::string chunked_post(const std::string& chunks) {
  return "POST /webhook HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

// A GET whose request line and headers are exactly `size` bytes.
std::string get_with_header_of(std::size_t size) {
  const std::string start = "GET /health HTTP/1.1\r\nX-Pad: ";
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

TEST(RequestReader, ReadsRefusesAndBoundsEveryKindOfRequest) {
  const std::string big(70'000, 'a');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> outcome;
  };
  const Case cases[] = {
      {"pipelined",
       "GET /health HTTP/1.1\r\nHost: x\r\n\r\nHEAD http://h:1/health HTTP/1.1\r\nHost: x\r\n\r\n",
       {"GET /health 0 keep", "HEAD http://h:1/health 0 keep", "ended"}},
      {"length body",
       "POST /webhook HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       {"POST /webhook 5 close"}},
      {"chunked with trailer", chunked_post("5;ext=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"), {"POST /webhook 5 keep", "ended"}},
      {"expects continue",
       "POST /webhook HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       {"100-continue", "POST /webhook 2 keep", "ended"}},
      // bounded: each of these is refused after kMaxHeaderBytes at most
      {"header at the limit", get_with_header_of(kMaxHeaderBytes), {"GET /health 0 keep", "ended"}},
      {"header one byte over", get_with_header_of(kMaxHeaderBytes + 1), {"431"}},
      {"header too long", "GET /health HTTP/1.1\r\nX-Long: " + big + "\r\n\r\n", {"431"}},
      {"request line too long", "GET /" + big + " HTTP/1.1\r\n\r\n", {"431"}},
      {"trailer value too long", chunked_post("0\r\nX-Big: " + big + "\r\n\r\n"), {"431"}},
      {"trailer name too long", chunked_post("0\r\n" + big + ": x\r\n\r\n"), {"431"}},
      {"chunk-size line without end", chunked_post(std::string(100'000, '1')), {"431"}},
      {"chunk extension too long", chunked_post("5;x=" + big + "\r\nhello\r\n0\r\n\r\n"), {"431"}},
      // the body limit, by length and by chunks: answered, then closed
      {"length over the limit",
       "POST /webhook HTTP/1.1\r\nContent-Length: 1048577\r\n\r\nxx",
       {"POST /webhook 0 too-large close linger"}},
      {"chunks over the limit",
       chunked_post("100000\r\n" + std::string(0x100000, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n"),
       {"POST /webhook 0 too-large close linger"}},
      // broken: a bad header is refused, a bad body counts as empty
      {"not http", "HELLO\r\n\r\n", {"400"}},
      {"bad chunk", chunked_post("zz\r\nhello\r\n0\r\n\r\n"), {"POST /webhook 0 close linger"}},
      {"peer gone in the header", "GET /health HTTP/1.1\r\nHo", {"400"}},
      {"peer gone in the body",
       "POST /webhook HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc",
       {"POST /webhook 0 close linger"}},
      {"nothing", "", {"ended"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.input), c.outcome);
    // how the bytes are split into reads makes no difference
    EXPECT_EQ(read_all(c.input, 3), c.outcome);
  }
}

}  // namespace
}  // namespace corvanta::daemon::health
