#pragma once
// The asynchronous form of the HTTP client (client.h), for coroutines on the
// runtime: the request is sent and its answer read without holding any
// thread while it waits on the network. One driver thread in the process
// runs every asynchronous transfer on libcurl's multi interface, however
// many are in flight.
//
// Everything else is as Request::send: the request's settings, time limits,
// redirects, host overrides and proxies apply, and a failure throws
// http::Error with the same kind and text. An answer from the server is
// never an error, whatever its status.
//
// Cancellation: a stop on `stop` (for a runtime::CancellationToken, its
// stop_token()) ends the transfer at once with ErrorKind::cancelled; a stop
// requested before the call sends nothing. Cancelling the awaiting coroutine
// itself (runtime::until_cancelled, a parallel group) ends the transfer too,
// and the wait throws operation_aborted as every wait of the runtime does.
// A coroutine destroyed while it waits (its runtime going) lets its
// transfer go with it.

#include <boost/asio/awaitable.hpp>

#include <stop_token>

#include "corvanta/http/client.h"

namespace corvanta::http {

// Sends the request and reads the whole answer.
boost::asio::awaitable<Response> send_async(Request request, std::stop_token stop = {});

}  // namespace corvanta::http
