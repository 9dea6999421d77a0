#include "comms/comms.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "comms/comms_records.h"
#include "comms/offline_buffer.h"
#include "comms/relay.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/files/files.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/comms.h"
#include "corvanta/protocol/families.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::comms {

namespace fs = std::filesystem;
using protocol::RequestKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::comms"); }

json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::Value string_list(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

// A body goes out with its members in name order.
json::Value body(json::Object members) { return json::canonical(json::Value(std::move(members))); }

std::string seg(std::string_view v) { return http::path_segment(v); }
std::string qv(std::string_view v) { return http::query_value(v); }

template <RequestKind K>
const typename protocol::RecordOf<K>::type& rec(const protocol::WsRequest& r) {
  return *protocol::record_of<K>(r);
}

CommsCall publish_call(const protocol::CommsVoicePublishData& d, bool screen) {
  json::Object members{{"cf_session_id", json::Value(d.cf_session_id)},
                       {"offer", d.offer},
                       {"tracks", json::Value(json::Array(d.tracks.begin(), d.tracks.end()))}};
  if (screen) members.push_back({"track_type", json::Value("screen")});
  return {"POST", "/api/voice/publish", body(std::move(members))};
}

template <RequestKind... Ks>
const std::optional<std::string>* clerk_jwt_among(const protocol::WsRequest& r) {
  const std::optional<std::string>* out = nullptr;
  (void)((r.kind == Ks && protocol::record_of<Ks>(r) != nullptr ? (out = &rec<Ks>(r).clerk_jwt, true) : false) || ...);
  return out;
}

// The request's clerk_jwt, whatever its comms kind.
const std::optional<std::string>* clerk_jwt_of(const protocol::WsRequest& r) {
  return clerk_jwt_among<RequestKind::CommsListChannels, RequestKind::CommsCreateChannel, RequestKind::CommsUpdateChannel,
                         RequestKind::CommsArchiveChannel, RequestKind::CommsSendMessage, RequestKind::CommsEditMessage,
                         RequestKind::CommsDeleteMessage, RequestKind::CommsGetHistory, RequestKind::CommsSearch,
                         RequestKind::CommsAddReaction, RequestKind::CommsRemoveReaction, RequestKind::CommsMarkRead,
                         RequestKind::CommsVoiceJoin, RequestKind::CommsVoiceLeave, RequestKind::CommsVoicePublish,
                         RequestKind::CommsVoicePublishScreen, RequestKind::CommsConfigureWebhook,
                         RequestKind::CommsListWebhooks, RequestKind::CommsGetUsage>(r);
}

}  // namespace

std::string account_of_token(std::string_view token) {
  // a JWT's payload, read and not verified: the service verifies the
  // token; the subject only picks which token a message goes with
  const std::size_t a = token.find('.');
  const std::size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b != std::string_view::npos && token.find('.', b + 1) == std::string_view::npos) {
    if (const auto payload = crypto::base64url_decode(token.substr(a + 1, b - a - 1))) {
      if (auto doc = json::parse(*payload); doc && doc->is_object()) {
        const json::Value* sub = doc->find("sub");
        if (sub != nullptr && sub->is_string() && !sub->as_string().empty() && text::is_valid_utf8(sub->as_string()))
          return "sub:" + sub->as_string();
      }
    }
  }
  return "key:" + crypto::to_hex(crypto::sha256(token));
}

std::optional<CommsCall> call_of(const protocol::WsRequest& r) {
  if (clerk_jwt_of(r) == nullptr) return std::nullopt;  // not a comms call, or data of another kind
  switch (r.kind) {
    case RequestKind::CommsListChannels:
      return CommsCall{"GET", "/api/channels?project_id=" + qv(rec<RequestKind::CommsListChannels>(r).project_id), {}};
    case RequestKind::CommsCreateChannel: {
      const auto& d = rec<RequestKind::CommsCreateChannel>(r);
      return CommsCall{"POST", "/api/channels",
                       body({{"name", json::Value(d.name)},
                             {"project_id", json::Value(d.project_id)},
                             {"topic", text_or_null(d.topic)},
                             {"type", json::Value(d.channel_type)}})};
    }
    case RequestKind::CommsUpdateChannel: {
      const auto& d = rec<RequestKind::CommsUpdateChannel>(r);
      return CommsCall{"PATCH", "/api/channels/" + seg(d.channel_id),
                       body({{"name", text_or_null(d.name)}, {"topic", text_or_null(d.topic)}})};
    }
    case RequestKind::CommsArchiveChannel:
      return CommsCall{"DELETE", "/api/channels/" + seg(rec<RequestKind::CommsArchiveChannel>(r).channel_id), {}};
    case RequestKind::CommsSendMessage: {
      const auto& d = rec<RequestKind::CommsSendMessage>(r);
      return CommsCall{"POST", fmt::format("/api/channels/{}/messages", seg(d.channel_id)),
                       body({{"attachments", d.attachments ? string_list(*d.attachments) : json::Value()},
                             {"author_id", json::Value()},
                             {"author_type", json::Value()},
                             {"content", json::Value(d.content)},
                             {"reply_to", text_or_null(d.reply_to)}})};
    }
    case RequestKind::CommsEditMessage: {
      const auto& d = rec<RequestKind::CommsEditMessage>(r);
      return CommsCall{"PATCH", fmt::format("/api/channels/{}/messages/{}", seg(d.channel_id), seg(d.message_id)),
                       body({{"channel_id", json::Value(d.channel_id)},
                             {"content", json::Value(d.content)},
                             {"message_id", json::Value(d.message_id)}})};
    }
    case RequestKind::CommsDeleteMessage: {
      const auto& d = rec<RequestKind::CommsDeleteMessage>(r);
      return CommsCall{"DELETE", fmt::format("/api/channels/{}/messages/{}", seg(d.channel_id), seg(d.message_id)), {}};
    }
    case RequestKind::CommsGetHistory: {
      const auto& d = rec<RequestKind::CommsGetHistory>(r);
      std::string path = fmt::format("/api/channels/{}/messages?limit={}", seg(d.channel_id), d.limit.value_or(50));
      if (d.before) path += "&before=" + qv(*d.before);
      return CommsCall{"GET", std::move(path), {}};
    }
    case RequestKind::CommsSearch: {
      const auto& d = rec<RequestKind::CommsSearch>(r);
      std::string path = fmt::format("/api/search?project_id={}&q={}", qv(d.project_id), qv(d.query));
      if (d.channel_id) path += "&channel_id=" + qv(*d.channel_id);
      return CommsCall{"GET", std::move(path), {}};
    }
    case RequestKind::CommsAddReaction: {
      const auto& d = rec<RequestKind::CommsAddReaction>(r);
      return CommsCall{"POST",
                       fmt::format("/api/channels/{}/messages/{}/reactions", seg(d.channel_id), seg(d.message_id)),
                       body({{"emoji", json::Value(d.emoji)}})};
    }
    case RequestKind::CommsRemoveReaction: {
      const auto& d = rec<RequestKind::CommsRemoveReaction>(r);
      return CommsCall{
          "DELETE",
          fmt::format("/api/channels/{}/messages/{}/reactions/{}", seg(d.channel_id), seg(d.message_id), seg(d.emoji)),
          {}};
    }
    case RequestKind::CommsMarkRead: {
      const auto& d = rec<RequestKind::CommsMarkRead>(r);
      return CommsCall{"POST", fmt::format("/api/channels/{}/mark-read", seg(d.channel_id)),
                       body({{"message_id", json::Value(d.message_id)}})};
    }
    case RequestKind::CommsVoiceJoin:
      return CommsCall{"POST", "/api/voice/join",
                       body({{"channel_id", json::Value(rec<RequestKind::CommsVoiceJoin>(r).channel_id)}})};
    case RequestKind::CommsVoiceLeave:
      return CommsCall{"POST", "/api/voice/leave",
                       body({{"channel_id", json::Value(rec<RequestKind::CommsVoiceLeave>(r).channel_id)}})};
    case RequestKind::CommsVoicePublish: return publish_call(rec<RequestKind::CommsVoicePublish>(r), false);
    case RequestKind::CommsVoicePublishScreen: return publish_call(rec<RequestKind::CommsVoicePublishScreen>(r), true);
    case RequestKind::CommsConfigureWebhook: {
      const auto& d = rec<RequestKind::CommsConfigureWebhook>(r);
      // the configuration travels as the text it is, never parsed
      return CommsCall{"POST", "/api/webhooks",
                       body({{"channel_id", json::Value(d.channel_id)},
                             {"config", json::Value(d.config)},
                             {"name", json::Value(d.name)},
                             {"source_type", json::Value(d.source_type)}})};
    }
    case RequestKind::CommsListWebhooks:
      return CommsCall{"GET", "/api/webhooks?channel_id=" + qv(rec<RequestKind::CommsListWebhooks>(r).channel_id), {}};
    case RequestKind::CommsGetUsage: {
      const auto& d = rec<RequestKind::CommsGetUsage>(r);
      std::string path = "/api/usage?project_id=" + qv(d.project_id);
      if (d.month) path += "&month=" + qv(*d.month);
      return CommsCall{"GET", std::move(path), {}};
    }
    default: return std::nullopt;
  }
}

CommsManager::CommsManager(std::shared_ptr<const CommsRelay> relay, std::unique_ptr<OfflineBuffer> buffer)
    : relay_(std::move(relay)), buffer_(std::move(buffer)) {}
CommsManager::~CommsManager() = default;

json::Value CommsManager::perform(const CommsCall& call, const std::string& token) {
  try {
    json::Value out = relay_->call(call.method, call.path, token, call.body ? &*call.body : nullptr);
    start_delivery(token);
    return out;
  } catch (const CommsError& e) {
    if (e.kind() != CommsError::Kind::Unreachable) start_delivery(token);
    throw;
  }
}

json::Value CommsManager::send_message(const std::string& token, std::string_view channel_id, std::string_view content,
                                       const std::optional<std::vector<std::string>>& attachments,
                                       const std::optional<std::string>& reply_to) {
  const std::string path = fmt::format("/api/channels/{}/messages", http::path_segment(channel_id));
  const json::Value attached = attachments ? string_list(*attachments) : json::Value();
  const CommsCall call{"POST", path,
                       body({{"attachments", attached},
                             {"author_id", json::Value()},
                             {"author_type", json::Value()},
                             {"content", json::Value(std::string(content))},
                             {"reply_to", text_or_null(reply_to)}})};
  try {
    return perform(call, token);
  } catch (const CommsError& e) {
    if (e.kind() != CommsError::Kind::Unreachable) throw;
  }
  try {
    buffer_->enqueue("POST", path,
                     body({{"attachments", attached},
                           {"content", json::Value(std::string(content))},
                           {"reply_to", text_or_null(reply_to)}}),
                     account_of_token(token));
  } catch (const std::system_error& e) {
    throw CommsError::other(e.what());
  }
  return json::Value(json::Object{{"queued", json::Value(true)}});
}

void CommsManager::on_lost(LostMessage f) { lost_ = std::move(f); }

void CommsManager::start_delivery(const std::string& token) {
  {
    std::lock_guard lock(tokens_mutex_);
    tokens_[account_of_token(token)] = token;
  }
  if (buffer_->len() == 0) return;
  std::weak_ptr<CommsManager> weak = weak_from_this();
  try {
    runtime::blocking_pool().submit([weak] {
      auto self = weak.lock();
      if (!self) return;
      OfflineBuffer::Delivery delivery;
      delivery.token_of = [&self](const std::string& account) -> std::optional<std::string> {
        std::lock_guard lock(self->tokens_mutex_);
        auto it = self->tokens_.find(account);
        if (it == self->tokens_.end()) return std::nullopt;
        return it->second;
      };
      delivery.token_refused = [&self](const std::string& account, const std::string& refused) {
        // forgotten unless a newer token came meanwhile
        std::lock_guard lock(self->tokens_mutex_);
        auto it = self->tokens_.find(account);
        if (it != self->tokens_.end() && it->second == refused) self->tokens_.erase(it);
      };
      delivery.lost = [&self](const QueuedRequest& lost, const std::string& why) {
        if (self->lost_) self->lost_(lost, why);
      };
      const std::size_t n = self->buffer_->deliver(*self->relay_, delivery);
      if (n > 0) lg().info("[offline-buffer] Delivered {} queued requests", n);
    });
  } catch (const std::runtime_error&) {
    // the pool is shutting down: the queue waits for the next start
  }
}

std::shared_ptr<CommsManager> init_comms(fs::path queue_file) {
  std::string base_url(kDefaultCommsUrl);
  if (const char* v = std::getenv("COMMS_API_URL"); v != nullptr && text::is_valid_utf8(v)) base_url = v;
  if (queue_file.empty()) {
    fs::path folder;
    try {
      folder = files::app_data_dir();
    } catch (const std::system_error&) {
      folder = fs::path(".") / "corvanta";  // no home folder: beside the working folder
    }
    queue_file = folder / "comms_offline_queue.json";
  }
  auto relay = std::make_shared<const CommsRelay>(std::move(base_url));
  auto buffer = OfflineBuffer::load(std::move(queue_file));
  if (const std::size_t n = buffer->len(); n > 0) lg().info("[comms] {} queued messages from previous session", n);
  return std::make_shared<CommsManager>(std::move(relay), std::move(buffer));
}

std::shared_ptr<CommsManager> start_comms() {
  try {
    auto manager = init_comms();
    lg().info("[comms] Relay initialized -> {}", manager->relay().base_url());
    return manager;
  } catch (const std::exception& e) {
    lg().warn("[comms] Failed to initialize relay: {} — comms disabled", e.what());
    return nullptr;
  }
}

WsResponse answer_comms_request(CommsManager* manager, const protocol::WsRequest& request,
                                const TokenSource& gateway_token) {
  if (manager == nullptr) return protocol::error_response(503, "Comms not available — relay not initialized", true);
  const std::optional<CommsCall> call = call_of(request);
  if (!call) return protocol::not_available_response(request.kind);  // data of another kind
  std::optional<std::string> token;
  if (const auto* jwt = clerk_jwt_of(request); jwt != nullptr && *jwt && !(*jwt)->empty()) token = **jwt;
  if (!token && gateway_token) token = gateway_token();
  if (!token) return protocol::error_response(401, "No auth token available for comms — please sign in", true);
  try {
    json::Value data;
    if (request.kind == RequestKind::CommsSendMessage) {
      const auto& d = rec<RequestKind::CommsSendMessage>(request);
      data = manager->send_message(*token, d.channel_id, d.content, d.attachments, d.reply_to);
    } else {
      data = manager->perform(*call, *token);
    }
    return WsResponse{{protocol::ResponseKind::CommsData, protocol::VariantData(protocol::DataData{std::move(data)})}};
  } catch (const CommsError& e) {
    switch (e.kind()) {
      case CommsError::Kind::PlanRequired:
        return protocol::error_response(402, "Voice/video requires Pro plan — upgrade at /settings/billing", true);
      case CommsError::Kind::Unreachable:
        return protocol::error_response(503, "CF comms backend unreachable — message queued for delivery", true);
      default: return protocol::error_response(500, fmt::format("Comms error: {}", e.what()), true);
    }
  }
}

}  // namespace corvanta::daemon::comms
