#pragma once
// Reads the requests of one connection from the bytes it receives, with no
// I/O of its own: the server fills it from the socket, the fuzz target from
// raw bytes. Every buffer it fills is bounded: one connection holds at most
// kMaxHeaderBytes of unparsed bytes and one body of kMaxBodyBytes, however
// it sends them.
//
//   RequestReader reader;
//   for (;;) {
//     switch (reader.step()) {
//       case RequestReader::Step::NeedMore: {
//         auto room = reader.room();
//         std::size_t n = read_some(room);  // 0 at end of input
//         n ? reader.received(n) : reader.ended();
//         break;
//       }
//       case RequestReader::Step::Ready: answer(reader.take()); break;
//       ...
//     }
//   }
//
// Beast stays in request_reader.cpp.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "health/health.h"

namespace corvanta::daemon::health {

// Largest request line with its headers. The same bound holds for each
// chunk-size line with its extensions and for the last chunk with its
// trailer: a longer one is answered 431 and the connection closed.
inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;

class RequestReader {
 public:
  enum class Step {
    NeedMore,        // fill room(), then received() or ended()
    ContinueWanted,  // the client waits for "100 Continue" before sending the body
    Ready,           // a request is complete: take() it
    Refused,         // the request cannot be read: answer refusal(), then close
    Ended,           // the peer closed between two requests
  };

  // A complete request and what the connection does after answering it.
  struct Request {
    HttpRequest request;
    // Another request may follow on this connection.
    bool keep_alive = false;
    // The client may still be sending a body that was not read: read and
    // drop it for a while before closing, so that the answer is not lost
    // to a reset.
    bool linger = false;
  };

  // Why a request cannot be read, and the answer to send before closing.
  struct Refusal {
    HttpResponse response;  // 431 or 400
    std::string reason;     // the parser's error, for the log
  };

  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses what has been received and says what comes next. ContinueWanted
  // is said once per request; step() again after sending "100 Continue".
  // Ready, Refused and Ended stay until take() (Ready) or for good.
  Step step();

  // Where the next bytes go; not empty while step() says NeedMore.
  std::span<char> room();
  // The first n bytes of room() were filled.
  void received(std::size_t n);
  // The peer sends nothing more.
  void ended();

  // Some bytes of a request that is not complete yet have been received:
  // the request's time-out applies rather than the idle one.
  bool in_request() const;

  // The request after Ready; the reader then moves on to the next one.
  Request take();
  // The answer after Refused.
  Refusal refusal() const;

  // Bytes received and not yet parsed (never more than kMaxHeaderBytes).
  std::size_t buffered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::daemon::health
