#pragma once
// An image sent to an engine without vision is described in words first, by
// a vision model behind the gateway's provider proxy; the turn puts the text
// in front of the user's message. The task always yields a text: a failure
// becomes a note that the analysis is unavailable.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace corvanta::gateway {
class GatewayClient;
}

namespace corvanta::daemon::handlers::chat {

// Blocking: the gateway exchange runs on the calling thread. A missing type
// is sent as "image/png", a missing name shown as "attachment".
std::string describe_image_attachment_blocking(const gateway::GatewayClient* client,
                                               const std::optional<std::string>& media_type,
                                               const std::string& base64_data, const std::optional<std::string>& name);

// The same on the blocking pool.
boost::asio::awaitable<std::string> describe_image_attachment(std::optional<std::string> media_type,
                                                              std::string base64_data, std::optional<std::string> name,
                                                              std::shared_ptr<gateway::GatewayClient> client);

}  // namespace corvanta::daemon::handlers::chat
