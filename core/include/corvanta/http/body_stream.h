#pragma once
// The HTTP client's streamed bodies for coroutines: the transfer runs on the
// blocking pool and hands its chunks to the coroutine through a bounded
// queue. A reader that falls behind holds the transfer back (the socket is
// not read meanwhile); cancelling the caller's token, or dropping the
// stream, ends it.
//
//   auto body = http::open_stream(client.post(url).json(request), token);
//   const http::Response head = co_await body.head();
//   while (auto chunk = co_await body.next()) parser.feed(*chunk, on_event);

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "corvanta/http/client.h"
#include "corvanta/runtime/cancellation.h"

namespace corvanta::http {

class BodyStream {
 public:
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  // Ends the transfer if it still runs.
  ~BodyStream();

  // The final status and headers (body empty); waits for them. Throws
  // http::Error when the exchange failed before an answer came.
  boost::asio::awaitable<Response> head();
  // The next chunk of the body, in order; nullopt once all of it has come.
  // Throws http::Error when the transfer broke, with ErrorKind::cancelled
  // once the token was cancelled. Not to be awaited by two coroutines at once.
  boost::asio::awaitable<std::optional<std::string>> next();

 private:
  friend BodyStream open_stream(Request request, const runtime::CancellationToken& cancel, std::size_t buffered_chunks);
  struct Impl;
  explicit BodyStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts the request on the blocking pool. At most `buffered_chunks` chunks
// wait for the reader before the transfer is held back.
BodyStream open_stream(Request request, const runtime::CancellationToken& cancel, std::size_t buffered_chunks = 8);

}  // namespace corvanta::http
