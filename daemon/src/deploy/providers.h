#pragma once
// The providers that create_provider registers, and what they share: the
// bearer request and the reading of a platform's JSON answer.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corvanta/http/client.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/file.h"
#include "deploy/deploy.h"

namespace corvanta::daemon::deploy {

std::unique_ptr<DeployProvider> make_vercel_provider(std::shared_ptr<const http::Client> client,
                                                     const DeploySettings& settings);
std::unique_ptr<DeployProvider> make_netlify_provider(std::shared_ptr<const http::Client> client,
                                                      const DeploySettings& settings);
std::unique_ptr<DeployProvider> make_cloudflare_provider(std::shared_ptr<const http::Client> client,
                                                         const DeploySettings& settings);
std::unique_ptr<DeployProvider> make_railway_provider(std::shared_ptr<const http::Client> client,
                                                      const DeploySettings& settings);
std::unique_ptr<DeployProvider> make_flyio_provider(std::shared_ptr<const http::Client> client,
                                                    const DeploySettings& settings);
std::unique_ptr<DeployProvider> make_docker_provider(std::shared_ptr<const http::Client> client,
                                                     const DeploySettings& settings);
std::unique_ptr<DeployProvider> make_render_provider(std::shared_ptr<const http::Client> client,
                                                     const DeploySettings& settings);

// Sends the request; a request that got no answer (or was stopped) throws
// DeployError `no_answer` (the transport's own text stays out of what
// clients see).
http::Response send_or_fail(const http::Request& request, std::string_view no_answer, std::stop_token stop = {});

// A request that only asks (token check, status, logs), with its time limit.
inline http::Request limited(http::Request request, std::chrono::milliseconds limit) {
  request.timeout(limit);
  return request;
}

// The request with the platform token as its bearer credential.
inline http::Request bearer(http::Request request, const std::string& token) {
  request.header("Authorization", "Bearer " + token);
  return request;
}

inline bool succeeded(const http::Response& r) { return r.status >= 200 && r.status <= 299; }

// The record of an answer's body, or nullopt with the reader's text in `why`.
template <class T>
std::optional<T> read_answer(std::string_view body, bool (*read)(const json::Value&, T&, json::fields::Failure&),
                             std::string* why = nullptr) {
  auto r = json::read_document(body, [&](const json::Value& v) { return json::fields::read_or_throw<T>(v, read); });
  if (!r) {
    if (why) *why = r.error().to_string();
    return std::nullopt;
  }
  return std::move(*r);
}

// A Railway GraphQL answer, {"data": ..., "errors": [...]}, read whole:
// `read_data` reads a data member that is not null (false: the failure's
// text is in its second argument). Throws DeployError "Failed to parse
// Railway GraphQL response" for an answer that does not read, "Railway
// GraphQL errors: {messages joined by "; "}" when it carries errors (even
// with data), "No data in Railway response" without either.
void read_railway_answer(std::string_view body,
                         const std::function<bool(const json::Value&, json::fields::Failure&)>& read_data);

}  // namespace corvanta::daemon::deploy
