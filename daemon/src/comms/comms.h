#pragma once
// The comms handle kept in DaemonState: the relay of the comms service and
// the offline queue beside it, the call each comms request makes, and the
// common handler that turns a call's outcome into the request's answer.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json/value.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon::comms {

class CommsRelay;
class OfflineBuffer;

// The comms service's address when COMMS_API_URL is not set.
inline constexpr std::string_view kDefaultCommsUrl = "https://comms.corvanta.dev";

// One call to the comms service. Values in `path` are percent-encoded.
struct CommsCall {
  std::string method;
  std::string path;
  std::optional<json::Value> body;  // POST and PATCH only
};

struct QueuedRequest;

// The account a token belongs to, as the queue keeps it: "sub:" and the
// subject of a JWT (so that the account's next, refreshed token still
// sends its messages), else "key:" and the token's SHA-256 in hex (an
// opaque key is its own account). Never the token.
std::string account_of_token(std::string_view token);

class CommsManager : public std::enable_shared_from_this<CommsManager> {
 public:
  CommsManager(std::shared_ptr<const CommsRelay> relay, std::unique_ptr<OfflineBuffer> buffer);
  ~CommsManager();

  const CommsRelay& relay() const { return *relay_; }
  OfflineBuffer& buffer() { return *buffer_; }

  // One call; throws CommsError. A call that reached the service (answered
  // in any way) keeps the token as its account's latest and starts the
  // delivery of the queued messages.
  json::Value perform(const CommsCall& call, const std::string& token);

  // Posts a chat message; when the service cannot be reached the message is
  // queued and the result is {"queued": true}. Throws CommsError.
  json::Value send_message(const std::string& token, std::string_view channel_id, std::string_view content,
                           const std::optional<std::vector<std::string>>& attachments,
                           const std::optional<std::string>& reply_to);

  // Keeps `token` as its account's latest (in memory only) and runs the
  // queue's delivery on the blocking pool when messages wait; at most one
  // run at a time. Each message goes with its own account's token.
  void start_delivery(const std::string& token);

  // Called with a queued message that the service refused for good (it has
  // left the queue) and the refusal's text; set once at start-up.
  using LostMessage = std::function<void(const QueuedRequest& lost, const std::string& why)>;
  void on_lost(LostMessage f);

 private:
  std::shared_ptr<const CommsRelay> relay_;
  std::unique_ptr<OfflineBuffer> buffer_;
  std::mutex tokens_mutex_;
  std::map<std::string, std::string> tokens_;  // account to its latest token
  LostMessage lost_;
};

// The relay (COMMS_API_URL, else the default address) and the queue loaded
// from `queue_file` (files::app_data_dir() / "comms_offline_queue.json" when
// empty). Throws when the queue cannot be loaded.
std::shared_ptr<CommsManager> init_comms(std::filesystem::path queue_file = {});
// init_comms with its log lines; null (comms disabled) when it failed.
std::shared_ptr<CommsManager> start_comms();

// The call that a comms request makes (for CommsSendMessage the post of the
// message); nullopt for a request of another kind and for CommsTyping.
std::optional<CommsCall> call_of(const protocol::WsRequest& request);

// The answer to a comms request: 503 without a relay, 401 without a token
// (the request's non-empty clerk_jwt, else what `gateway_token` gives, asked
// only then), else the call's data or its error.
using TokenSource = std::function<std::optional<std::string>()>;
protocol::WsResponse answer_comms_request(CommsManager* manager, const protocol::WsRequest& request,
                                          const TokenSource& gateway_token);

}  // namespace corvanta::daemon::comms
