// Image generation and the gateway's image lists.

#include "gateway_requests/image.h"

#include <fmt/format.h>

#include "corvanta/gateway/gateway_client.h"
#include "corvanta/log/log.h"
#include "gateway_requests/answer_fields.h"

namespace corvanta::daemon::gateway_requests {
using corvanta::gateway::GatewayClient;
using corvanta::gateway::GatewayError;
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::image"); }

// Stands in for width and height alike when the answer lacks the member or gives it another type.
// A width of 0 is a valid count and is kept as it is.
constexpr std::uint32_t kDefaultSide = 1024;

}  // namespace

// Builds the request from the members that are set, makes the exchange and copies the answer into
// a typed record. Missing or mistyped members take defaults, so a sparse answer still ends as
// ImageGenerated, possibly with an empty id or empty image data. Only GatewayError becomes a
// failure response; another exception type would leave the handler.
WsResponse handle_generate_image(const GatewayClient& client, const protocol::GenerateImageData& request) {
  // exactly the members the request gives: none is sent as null
  json::Object body;
  body.push_back({"model", json::Value(request.model)});
  body.push_back({"prompt", json::Value(request.prompt)});
  if (request.negative_prompt) body.push_back({"negative_prompt", json::Value(*request.negative_prompt)});
  if (request.aspect_ratio) body.push_back({"aspect_ratio", json::Value(*request.aspect_ratio)});
  if (request.style) body.push_back({"style", json::Value(*request.style)});
  if (request.seed) body.push_back({"seed", json::Value(*request.seed)});
  if (request.project_id) body.push_back({"project_id", json::Value(*request.project_id)});
  if (request.session_id) body.push_back({"session_id", json::Value(*request.session_id)});
  try {
    const json::Value answer = client.generate_image(json::Value(std::move(body)));
    protocol::ImageGeneratedData image;
    image.generation_id = text_or(answer, "generation_id", "");
    image.image_data = text_or(answer, "image_data", "");
    // Taken from the request, not from the answer, so it names the model that was asked for.
    image.model_id = request.model;
    // Cut to 32 bits without a range check: 4294967297 would come out as 1. latency_ms below keeps
    // its full 64 bits.
    image.credits_charged = count32_or(answer, "credits_charged", 0);
    image.cost_usd = number_or(answer, "cost_usd", 0.0);
    image.latency_ms = count_or(answer, "latency_ms", 0);
    image.width = count32_or(answer, "width", kDefaultSide);
    image.height = count32_or(answer, "height", kDefaultSide);
    // Must run before the return, which moves image away and would leave its strings unspecified
    // for the log.
    lg().info("Image generated: id={}, model={}, credits={}, latency={}ms", image.generation_id, request.model,
              image.credits_charged, image.latency_ms);
    return WsResponse{{ResponseKind::ImageGenerated, std::move(image)}};
  } catch (const GatewayError& e) {
    lg().error("Image generation failed for model={}: {}", request.model, e.what());
    return WsResponse{
        {ResponseKind::ImageGenerationFailed, protocol::ImageGenerationFailedData{e.what(), request.model}}};
  }
}

WsResponse handle_list_image_models(const GatewayClient& client) {
  try {
    // The array is not inspected. Its size is logged first because the next statement moves it
    // into the response.
    json::Array models = client.list_image_models();
    lg().info("Listed {} image models from gateway", models.size());
    return WsResponse{{ResponseKind::ImageModelList, protocol::ImageModelListData{std::move(models)}}};
  } catch (const GatewayError& e) {
    lg().error("Failed to list image models: {}", e.what());
    // The final true marks the error as recoverable; the gateway's text is passed on to the client
    // after the prefix.
    return protocol::error_response(502, fmt::format("Failed to list image models: {}", e.what()), true);
  }
}

WsResponse handle_list_image_generations(const GatewayClient& client, const protocol::ProjectIdLimitData& request) {
  try {
    // The project id and limit go to the gateway client as received; no default or upper bound is
    // applied here.
    json::Array generations = client.list_image_generations(request.project_id, request.limit);
    lg().info("Listed {} image generations", generations.size());
    return WsResponse{{ResponseKind::ImageGenerationList, protocol::ImageGenerationListData{std::move(generations)}}};
  } catch (const GatewayError& e) {
    lg().error("Failed to list image generations: {}", e.what());
    return protocol::error_response(502, fmt::format("Failed to list image generations: {}", e.what()), true);
  }
}

}  // namespace corvanta::daemon::gateway_requests
