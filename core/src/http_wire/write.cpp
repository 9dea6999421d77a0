/*
 * Sends one HTTP answer over a Beast stream as a coroutine; as_tuple makes a failed write come
 * back as an error code beside the byte count instead of an exception.
 */
#include "corvanta/http_wire/write.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>

namespace corvanta::http_wire {

boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_answer(boost::beast::tcp_stream& stream,
                                                                                        Answer& answer) {
  co_return co_await boost::beast::http::async_write(stream, answer, boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace corvanta::http_wire
