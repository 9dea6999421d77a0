// The gateway's side requests on the asynchronous HTTP client.

#include "corvanta/gateway/side_requests.h"

#include "corvanta/http/async.h"
#include "gateway/exchanges.h"

namespace corvanta::gateway {

namespace {

// The limit and the error mapping for the three calls below sit here. Only http::Error is
// converted, and any other exception passes through unchanged.
boost::asio::awaitable<http::Response> exchange(http::Request request, std::chrono::milliseconds limit,
                                                std::stop_token stop) {
  request.timeout(limit);
  try {
    // Awaited inside the try: handing the awaitable back unawaited would let its failure surface
    // past this catch.
    co_return co_await http::send_async(std::move(request), std::move(stop));
  } catch (const http::Error& e) {
    throw detail::network_error(e);
  }
}

}  // namespace

// The client is taken by shared_ptr value, so the coroutine's frame keeps it alive while
// suspended.
boost::asio::awaitable<CreditBalance> get_credit_balance_async(std::shared_ptr<const GatewayClient> client,
                                                               std::chrono::milliseconds limit, std::stop_token stop) {
  // An awaitable starts only when awaited, so a throw from require_token reaches the awaiting
  // caller, before any request is sent.
  http::Request request = detail::balance_request(*client, detail::require_token(*client));
  co_return detail::read_balance(co_await exchange(std::move(request), limit, std::move(stop)));
}

boost::asio::awaitable<json::Value> post_json_async(std::shared_ptr<const GatewayClient> client, std::string path,
                                                    json::Value body, std::optional<std::string> context,
                                                    std::chrono::milliseconds limit, std::stop_token stop) {
  http::Request request = detail::post_request(*client, path, body, detail::require_token(*client), context);
  // The answer is read outside exchange's try, so a failure in reading it is not mapped to a
  // network error.
  co_return detail::read_post_answer(co_await exchange(std::move(request), limit, std::move(stop)));
}

boost::asio::awaitable<std::vector<GatewayModel>> fetch_models_async(std::shared_ptr<const GatewayClient> client,
                                                                     std::chrono::milliseconds limit,
                                                                     std::stop_token stop) {
  // Unlike the two calls above, this one makes no require_token call of its own.
  co_return detail::read_models(co_await exchange(detail::models_request(*client), limit, std::move(stop)));
}

}  // namespace corvanta::gateway
