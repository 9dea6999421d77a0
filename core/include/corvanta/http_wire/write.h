#pragma once
// The write of one whole HTTP answer on a TCP stream, compiled once, in
// write.cpp, for every HTTP server of the program (the health server, the
// testkit's stand-in for outside services) instead of in each: the library's
// write of a message is several seconds of compile time per copy.

#include <cstddef>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace corvanta::http_wire {

using Answer = boost::beast::http::response<boost::beast::http::string_body>;

// Writes `answer` (head and body) on `stream`; completes with the error
// that ended the write, if any, and the bytes written. The stream's time
// limit, if set, applies.
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_answer(boost::beast::tcp_stream& stream,
                                                                                        Answer& answer);

}  // namespace corvanta::http_wire
