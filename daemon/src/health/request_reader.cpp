// The health server's request parsing: Beast's parser over a buffer of
// bounded size. The parser itself bounds only the header and the body; a
// chunk-size line or a trailer is kept whole until its end arrives, so the
// buffer's own bound is what ends an endless one.

#include "health/request_reader.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace corvanta::daemon::health {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Bytes asked of one socket read.
constexpr std::size_t kReadChunk = 8 * 1024;

RequestReader::Refusal refusal_of(int status, std::string reason) {
  const char* text = status == 431 ? "Request Header Fields Too Large" : "Bad Request";
  return {HttpResponse{status, "text/plain", {}, text}, std::move(reason)};
}

}  // namespace

struct RequestReader::Impl {
  beast::flat_buffer buffer{kMaxHeaderBytes};
  std::optional<http::request_parser<http::string_body>> parser;
  Step state = Step::NeedMore;
  bool end_of_input = false;
  bool continue_said = false;
  // Header bytes the parser has taken so far. Beast checks its header limit
  // on the bytes of one call only, and takes complete header lines from a
  // first call early: counted here, the limit holds for the whole header
  // however the bytes were split into reads.
  std::size_t header_bytes = 0;
  Request ready;
  Refusal refused;

  Impl() { next_parser(); }

  void next_parser() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser->body_limit(kMaxBodyBytes);
    continue_said = false;
    header_bytes = 0;
  }

  bool in_request() const { return buffer.size() > 0 || parser->got_some(); }

  Step refuse(int status, std::string reason) {
    refused = refusal_of(status, std::move(reason));
    return state = Step::Refused;
  }

  // The request as the routes see it. Without a readable body (too large,
  // broken framing, peer gone) the body is empty and the connection ends
  // after the answer: the rest of the body would be taken for a request.
  Step complete(bool body_read, bool too_large) {
    const auto& msg = parser->get();
    Request r;
    r.request.method = std::string(msg.method_string());
    r.request.target = std::string(msg.target());
    for (const auto& field : msg) {
      r.request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.request.body_too_large = too_large;
    if (body_read) r.request.body = msg.body();
    r.keep_alive = body_read && msg.keep_alive();
    r.linger = !body_read;
    ready = std::move(r);
    return state = Step::Ready;
  }

  Step at_end_of_input() {
    if (!in_request()) return state = Step::Ended;
    if (!parser->is_header_done()) return refuse(400, http::make_error_code(http::error::partial_message).message());
    beast::error_code ec;
    parser->put_eof(ec);
    return complete(!ec && parser->is_done(), false);
  }

  Step step() {
    if (state != Step::NeedMore && state != Step::ContinueWanted) return state;
    state = Step::NeedMore;
    auto& p = *parser;
    for (;;) {
      if (p.is_done()) return complete(true, false);
      if (buffer.size() == 0) return end_of_input ? at_end_of_input() : Step::NeedMore;
      beast::error_code ec;
      const bool in_header = !p.is_header_done();
      const std::size_t used = p.put(buffer.data(), ec);
      buffer.consume(used);
      if (in_header) {
        header_bytes += used;
        if (header_bytes > kMaxHeaderBytes) return refuse(431, "header too long");
      }
      if (ec == http::error::need_more || (!ec && used == 0 && !p.is_done())) {
        if (end_of_input) return at_end_of_input();
        if (buffer.size() >= buffer.max_size()) {
          return refuse(431, p.is_header_done() ? "chunk line or trailer too long" : "header too long");
        }
        return Step::NeedMore;
      }
      if (ec == http::error::body_limit) return complete(false, true);
      if (ec == http::error::header_limit) return refuse(431, ec.message());
      if (ec) return p.is_header_done() ? complete(false, false) : refuse(400, ec.message());
      if (p.is_header_done() && !p.is_done() && !continue_said &&
          beast::iequals(p.get()[http::field::expect], "100-continue")) {
        continue_said = true;
        return state = Step::ContinueWanted;
      }
    }
  }
};

RequestReader::RequestReader() : impl_(std::make_unique<Impl>()) {}
RequestReader::~RequestReader() = default;

RequestReader::Step RequestReader::step() { return impl_->step(); }

std::span<char> RequestReader::room() {
  auto& b = impl_->buffer;
  const std::size_t n = std::min(kReadChunk, b.max_size() - b.size());
  auto space = b.prepare(n);
  return {static_cast<char*>(space.data()), space.size()};
}

void RequestReader::received(std::size_t n) { impl_->buffer.commit(n); }

void RequestReader::ended() { impl_->end_of_input = true; }

bool RequestReader::in_request() const { return impl_->in_request(); }

RequestReader::Request RequestReader::take() {
  if (impl_->state != Step::Ready) throw std::logic_error("RequestReader::take without a ready request");
  Request r = std::move(impl_->ready);
  impl_->next_parser();
  impl_->state = Step::NeedMore;
  return r;
}

RequestReader::Refusal RequestReader::refusal() const { return impl_->refused; }

std::size_t RequestReader::buffered() const { return impl_->buffer.size(); }

}  // namespace corvanta::daemon::health
