#include "corvanta/http/body_stream.h"

#include <exception>
#include <mutex>

#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/queue.h"

namespace corvanta::http {
namespace {

// What the transfer hands over: the head once, then the chunks.
struct Piece {
  std::optional<Response> head;
  std::string chunk;
};

// How the transfer ended; written before the queue's sender goes, so the
// reader sees it once the queue reports its end.
struct Outcome {
  std::mutex mutex;
  std::exception_ptr error;
};

}  // namespace

struct BodyStream::Impl {
  Impl(runtime::QueueReceiver<Piece> rx_, runtime::CancellationToken token_, std::shared_ptr<Outcome> outcome_)
      : rx(std::move(rx_)), token(std::move(token_)), outcome(std::move(outcome_)) {}
  ~Impl() { token.cancel(); }  // a child of the caller's token: the caller's stays as it is

  runtime::QueueReceiver<Piece> rx;
  runtime::CancellationToken token;
  std::shared_ptr<Outcome> outcome;
  std::optional<Response> head;
  std::optional<std::string> first_chunk;  // read while waiting for the head
  bool ended = false;

  // The next piece; at the end of the queue, the transfer's error if any.
  boost::asio::awaitable<std::optional<Piece>> take() {
    if (ended) co_return std::nullopt;
    auto piece = co_await rx.recv();
    if (piece) co_return piece;
    ended = true;
    std::exception_ptr error;
    {
      std::lock_guard lock(outcome->mutex);
      error = outcome->error;
    }
    if (error) std::rethrow_exception(error);
    co_return std::nullopt;
  }
};

BodyStream::BodyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
BodyStream::~BodyStream() = default;

boost::asio::awaitable<Response> BodyStream::head() {
  Impl& s = *impl_;
  while (!s.head) {
    auto piece = co_await s.take();
    if (!piece) throw Error(ErrorKind::transfer, "the transfer ended without an answer");
    if (piece->head) {
      s.head = std::move(piece->head);
    } else {
      // the client hands the head over before the first chunk; a chunk
      // seen here all the same is kept for next()
      s.first_chunk = std::move(piece->chunk);
    }
  }
  co_return *s.head;
}

boost::asio::awaitable<std::optional<std::string>> BodyStream::next() {
  Impl& s = *impl_;
  if (s.first_chunk) co_return std::exchange(s.first_chunk, std::nullopt);
  for (;;) {
    auto piece = co_await s.take();
    if (!piece) co_return std::nullopt;
    if (piece->head) {
      s.head = std::move(piece->head);
      continue;
    }
    co_return std::move(piece->chunk);
  }
}

BodyStream open_stream(Request request, const runtime::CancellationToken& cancel, std::size_t buffered_chunks) {
  // one more place than chunks: the head takes one
  auto [tx, rx] = runtime::make_bounded_queue<Piece>(buffered_chunks + 1);
  auto token = cancel.child();
  auto outcome = std::make_shared<Outcome>();
  runtime::blocking_pool().submit(
      [request = std::move(request), tx = std::move(tx), stop = token.stop_token(), outcome]() mutable {
        // false ends the transfer: the reader is gone, or the token was cancelled while the reader lagged
        auto hand_over = [&](Piece piece) { return static_cast<bool>(tx.send_blocking(std::move(piece), stop)); };
        try {
          request.stream(
              [&](std::string_view chunk) {
                return hand_over(Piece{std::nullopt, std::string(chunk)});
              },
              stop,
              [&](const Response& head) {
                hand_over(Piece{head, {}});
              });
          if (stop.stop_requested()) throw Error(ErrorKind::cancelled, "request cancelled");
        } catch (...) {
          std::lock_guard lock(outcome->mutex);
          outcome->error = std::current_exception();
        }
        // the sender goes with this job: the reader then sees the end
        { auto done = std::move(tx); }
      });
  return BodyStream(std::make_unique<BodyStream::Impl>(std::move(rx), std::move(token), std::move(outcome)));
}

}  // namespace corvanta::http
