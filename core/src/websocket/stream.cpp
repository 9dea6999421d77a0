#include "corvanta/websocket/stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <optional>
#include <stdexcept>
#include <array>

namespace corvanta::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace beast_ws = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The opening request carries exactly these headers, in this order.
void keep_required_headers(beast_ws::request_type& req) {
  const std::string host(req[http::field::host]);
  const std::string key(req[http::field::sec_websocket_key]);
  http::fields& fields = req;
  fields.clear();
  fields.insert("Host", host);
  fields.insert("Connection", "Upgrade");
  fields.insert("Upgrade", "websocket");
  fields.insert("Sec-WebSocket-Version", "13");
  fields.insert("Sec-WebSocket-Key", key);
}

Control control_kind(beast_ws::frame_type kind) {
  switch (kind) {
    case beast_ws::frame_type::close: return Control::close;
    case beast_ws::frame_type::ping: return Control::ping;
    case beast_ws::frame_type::pong: break;
  }
  return Control::pong;
}

// Beast posts some completions through the handler's executor and asks it
// never to block, which the erased executor of a type-erased handler cannot
// promise: the handler travels bound to its executor instead.
using BoundDone = asio::executor_binder<Done, Stream::executor_type>;
using BoundDoneBytes = asio::executor_binder<DoneBytes, Stream::executor_type>;

template <class Handler>
asio::executor_binder<Handler, Stream::executor_type> bind(Handler handler, Stream::executor_type ex) {
  return asio::bind_executor(std::move(ex), std::move(handler));
}

// The first buffers of a sequence, enough for one read or write below the
// WebSocket, in a type of their own (what a sequence's type erases to).
template <class Buffer>
struct BufferList {
  static constexpr std::size_t kMax = 16;
  std::array<Buffer, kMax> items{};
  std::size_t n = 0;
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + n; }
};

template <class Buffer, class Sequence>
BufferList<Buffer> first_buffers(const Sequence& sequence) {
  BufferList<Buffer> list;
  for (auto it = asio::buffer_sequence_begin(sequence); it != asio::buffer_sequence_end(sequence); ++it) {
    Buffer b(*it);
    if (b.size() == 0) continue;
    if (list.n == BufferList<Buffer>::kMax) break;
    list.items[list.n++] = b;
  }
  return list;
}

[[noreturn]] void not_tls(const char* what) {
  throw std::logic_error(std::string(what) + " needs a WebSocket stream with TLS");
}

}  // namespace

namespace {

// Below the WebSocket: TCP, or TLS over TCP, behind one type, so that the
// WebSocket's own operations (the largest part of the library's code) are
// compiled once for both. Reads and writes reach the layer under it with the
// handler type-erased, bound to its executor.
class Transport {
 public:
  using executor_type = Stream::executor_type;
  using Tls = beast::ssl_stream<beast::tcp_stream>;

  Transport(tcp::socket socket, ssl::context* tls) {
    if (tls) {
      tls_.emplace(beast::tcp_stream(std::move(socket)), *tls);
    } else {
      plain_.emplace(std::move(socket));
    }
  }
  Transport(executor_type executor, ssl::context* tls) {
    if (tls) {
      tls_.emplace(std::move(executor), *tls);
    } else {
      plain_.emplace(std::move(executor));
    }
  }

  executor_type get_executor() noexcept { return tcp_layer().get_executor(); }
  beast::tcp_stream& tcp_layer() { return tls_ ? tls_->next_layer() : *plain_; }
  Tls* tls() { return tls_ ? &*tls_ : nullptr; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const BufferList<asio::mutable_buffer>& list) {
          executor_type ex = asio::get_associated_executor(handler, get_executor());
          start_read_some(list, bind(DoneBytes(std::move(handler)), std::move(ex)));
        },
        token, first_buffers<asio::mutable_buffer>(buffers));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const BufferList<asio::const_buffer>& list) {
          executor_type ex = asio::get_associated_executor(handler, get_executor());
          start_write_some(list, bind(DoneBytes(std::move(handler)), std::move(ex)));
        },
        token, first_buffers<asio::const_buffer>(buffers));
  }

  void start_read_some(const BufferList<asio::mutable_buffer>& list, BoundDoneBytes handler) {
    if (tls_) {
      tls_->async_read_some(list, std::move(handler));
    } else {
      plain_->async_read_some(list, std::move(handler));
    }
  }
  void start_write_some(const BufferList<asio::const_buffer>& list, BoundDoneBytes handler) {
    if (tls_) {
      tls_->async_write_some(list, std::move(handler));
    } else {
      plain_->async_write_some(list, std::move(handler));
    }
  }
  // The blocking forms, for a client's blocking handshake.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, ErrorCode& ec) {
    const auto list = first_buffers<asio::mutable_buffer>(buffers);
    return tls_ ? tls_->read_some(list, ec) : plain_->read_some(list, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    ErrorCode ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, ErrorCode& ec) {
    const auto list = first_buffers<asio::const_buffer>(buffers);
    return tls_ ? tls_->write_some(list, ec) : plain_->write_some(list, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    ErrorCode ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The end of a connection after the closing handshake: TLS's close
  // notify first, then the socket's, as each stream ends by itself.
  void teardown(beast::role_type role, BoundDone handler) {
    if (tls_) {
      beast::async_teardown(role, *tls_, std::move(handler));
    } else {
      beast_ws::async_teardown(role, plain_->socket(), std::move(handler));
    }
  }
  void teardown(beast::role_type role, ErrorCode& ec) {
    if (tls_) {
      beast::teardown(role, *tls_, ec);
    } else {
      beast_ws::teardown(role, plain_->socket(), ec);
    }
  }

 private:
  std::optional<beast::tcp_stream> plain_;
  std::optional<Tls> tls_;
};

// What the WebSocket calls to end a connection and to close its socket.
template <class Handler>
void async_teardown(beast::role_type role, Transport& transport, Handler&& handler) {
  Transport::executor_type ex = asio::get_associated_executor(handler, transport.get_executor());
  transport.teardown(role, bind(Done(std::forward<Handler>(handler)), std::move(ex)));
}
[[maybe_unused]] void teardown(beast::role_type role, Transport& transport, ErrorCode& ec) {
  transport.teardown(role, ec);
}
void beast_close_socket(Transport& transport) { beast::close_socket(transport.tcp_layer()); }

}  // namespace

struct Stream::Impl {
  Impl(tcp::socket socket, ssl::context* tls) : ws(std::move(socket), tls) {}
  Impl(executor_type executor, ssl::context* tls) : ws(std::move(executor), tls) {}

  beast_ws::stream<Transport, false> ws;
  beast::flat_buffer buffer;       // what async_read reads a message into
  beast_ws::response_type answer;  // the server's answer to a client's handshake

  Transport& transport() { return ws.next_layer(); }
};

bool is_closed(const ErrorCode& ec) { return ec == beast_ws::error::closed; }
bool is_timeout(const ErrorCode& ec) { return ec == beast::error::timeout; }
bool is_message_too_big(const ErrorCode& ec) { return ec == beast_ws::error::message_too_big; }

Stream::Stream(Socket socket, std::shared_ptr<ssl::context> tls)
    : context_(std::move(tls)), impl_(std::make_unique<Impl>(std::move(socket), context_.get())) {}

Stream::Stream(executor_type executor, std::shared_ptr<ssl::context> tls)
    : context_(std::move(tls)), impl_(std::make_unique<Impl>(std::move(executor), context_.get())) {}

Stream::~Stream() = default;

Stream::executor_type Stream::get_executor() const { return impl_->ws.get_executor(); }
bool Stream::is_tls() const { return impl_->transport().tls() != nullptr; }
Stream::Socket& Stream::socket() { return impl_->transport().tcp_layer().socket(); }
void Stream::close_transport() { impl_->transport().tcp_layer().close(); }
void Stream::expires_after(std::chrono::steady_clock::duration limit) {
  impl_->transport().tcp_layer().expires_after(limit);
}
void Stream::expires_never() { impl_->transport().tcp_layer().expires_never(); }
void Stream::handshake_timeout(std::chrono::steady_clock::duration limit) {
  impl_->ws.set_option(beast_ws::stream_base::timeout{limit, beast_ws::stream_base::none(), false});
}
void Stream::read_message_max(std::size_t bytes) { impl_->ws.read_message_max(bytes); }
void Stream::auto_fragment(bool on) { impl_->ws.auto_fragment(on); }
void Stream::write_buffer_bytes(std::size_t bytes) { impl_->ws.write_buffer_bytes(bytes); }
void Stream::text(bool on) { impl_->ws.text(on); }
void Stream::binary(bool on) { impl_->ws.binary(on); }
bool Stream::got_text() const { return impl_->ws.got_text(); }
bool Stream::is_open() const { return impl_->ws.is_open(); }

void Stream::control_callback(std::function<void(Control, std::string_view)> callback) {
  if (!callback) {
    impl_->ws.control_callback();
    return;
  }
  impl_->ws.control_callback([callback = std::move(callback)](beast_ws::frame_type kind, beast::string_view payload) {
    callback(control_kind(kind), std::string_view(payload.data(), payload.size()));
  });
}

void Stream::request_headers(bool only_required, std::vector<std::pair<std::string, std::string>> extra) {
  impl_->ws.set_option(
      beast_ws::stream_base::decorator([only_required, extra = std::move(extra)](beast_ws::request_type& req) {
        if (only_required) keep_required_headers(req);
        for (const auto& [name, value] : extra) req.insert(name, value);
      }));
}

bool Stream::tls_host_name(const std::string& host) {
  Transport::Tls* tls = impl_->transport().tls();
  if (tls == nullptr) not_tls("a TLS host name");
  if (!SSL_set_tlsext_host_name(tls->native_handle(), host.c_str())) return false;
  tls->set_verify_callback(ssl::host_name_verification(host));
  return true;
}

std::optional<std::string> Stream::response_header(std::string_view name) const {
  auto it = impl_->answer.find(beast::string_view(name.data(), name.size()));
  if (it == impl_->answer.end()) return std::nullopt;
  return std::string(it->value());
}

void Stream::handshake(const std::string& host, const std::string& target, ErrorCode& ec) {
  impl_->ws.handshake(impl_->answer, host, target, ec);
}

void Stream::start_connect(const Endpoints& endpoints, Done handler, executor_type ex) {
  auto bound = bind(std::move(handler), std::move(ex));
  asio::async_compose<BoundDone, void(ErrorCode)>(
      [this, &endpoints, started = false](auto& self, ErrorCode ec = {}, const tcp::endpoint& = {}) mutable {
        if (!started) {
          started = true;
          impl_->transport().tcp_layer().async_connect(endpoints, std::move(self));
          return;
        }
        self.complete(ec);
      },
      bound, impl_->ws);
}

void Stream::start_tls_handshake(bool as_server, Done handler, executor_type ex) {
  Transport::Tls* tls = impl_->transport().tls();
  if (tls == nullptr) not_tls("a TLS handshake");
  tls->async_handshake(as_server ? ssl::stream_base::server : ssl::stream_base::client,
                       bind(std::move(handler), std::move(ex)));
}

void Stream::start_handshake(const std::string& host, const std::string& target, Done handler, executor_type ex) {
  impl_->ws.async_handshake(impl_->answer, host, target, bind(std::move(handler), std::move(ex)));
}

void Stream::start_accept_keeping(std::string& head, Done handler, executor_type ex) {
  auto bound = bind(std::move(handler), std::move(ex));
  // the opening request as it came, then handed to the WebSocket accept
  struct State {
    // an opening request's head is a few hundred bytes: one that never ends
    // fails the read at this bound instead of growing without one
    asio::streambuf raw{16 * 1024};
    http::request_parser<http::empty_body> parser;
  };
  asio::async_compose<BoundDone, void(ErrorCode)>(
      [impl = impl_.get(), &head, state = std::make_unique<State>(), step = 0](auto& self, ErrorCode ec = {},
                                                                               std::size_t n = 0) mutable {
        switch (step) {
          case 0:
            step = 1;
            asio::async_read_until(impl->transport(), state->raw, "\r\n\r\n", std::move(self));
            return;
          case 1: {
            if (ec) return self.complete(ec);
            const auto data = state->raw.data();
            head.assign(asio::buffers_begin(data), asio::buffers_begin(data) + static_cast<std::ptrdiff_t>(n));
            state->parser.put(asio::buffer(head), ec);
            if (ec) return self.complete(ec);
            if (!state->parser.is_header_done()) return self.complete(http::error::partial_message);
            step = 2;
            impl->ws.async_accept(state->parser.get(), std::move(self));
            return;
          }
          default: self.complete(ec);
        }
      },
      bound, impl_->ws);
}

void Stream::start_read(std::string& message, DoneBytes handler, executor_type ex) {
  auto bound = bind(std::move(handler), std::move(ex));
  impl_->buffer.clear();
  asio::async_compose<BoundDoneBytes, void(ErrorCode, std::size_t)>(
      [impl = impl_.get(), &message, started = false](auto& self, ErrorCode ec = {}, std::size_t n = 0) mutable {
        if (!started) {
          started = true;
          impl->ws.async_read(impl->buffer, std::move(self));
          return;
        }
        if (!ec) message = beast::buffers_to_string(impl->buffer.data());
        self.complete(ec, n);
      },
      bound, impl_->ws);
}

void Stream::start_write(asio::const_buffer data, DoneBytes handler, executor_type ex) {
  impl_->ws.async_write(data, bind(std::move(handler), std::move(ex)));
}

void Stream::start_ping(std::string_view payload, Done handler, executor_type ex) {
  impl_->ws.async_ping(beast_ws::ping_data(payload.data(), payload.size()), bind(std::move(handler), std::move(ex)));
}

void Stream::start_close(Done handler, executor_type ex) {
  impl_->ws.async_close(beast_ws::close_code::normal, bind(std::move(handler), std::move(ex)));
}

void Stream::start_write_raw(asio::const_buffer data, DoneBytes handler, executor_type ex) {
  asio::async_write(impl_->transport(), data, bind(std::move(handler), std::move(ex)));
}

void Stream::start_read_some_raw(asio::mutable_buffer data, DoneBytes handler, executor_type ex) {
  impl_->transport().start_read_some(first_buffers<asio::mutable_buffer>(data), bind(std::move(handler), std::move(ex)));
}

}  // namespace corvanta::websocket
