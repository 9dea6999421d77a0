// One design request through the model gateway, sorted into an answer, "no
// model at hand" (the caller carries on with a template) or a failure the
// user can act on.

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "corvanta/gateway/gateway_client.h"
#include "corvanta/http/client.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "designer/designer.h"

namespace corvanta::desktop::designer {
namespace {

auto& logger() { return log::logger("corvanta_desktop::designer"); }

// the order the refusal lists them in
constexpr std::string_view kProvidersInOrder[] = {"anthropic", "openai",  "google", "groq",
                                                  "cerebras",  "minimax", "zhipu",  "openrouter"};

// GATEWAY_URL wins over CORVANTA_GATEWAY_URL, and the built-in address is used when neither gives
// a value. The paths appended later start with a slash and are joined on as they are.
std::string gateway_base() {
  if (auto v = text::utf8_env("GATEWAY_URL")) return *v;  // empty counts as set
  if (auto v = text::utf8_env("CORVANTA_GATEWAY_URL"); v && !v->empty()) return *v;
  return std::string(gateway::kDefaultGatewayUrl);
}

// Null goes in and comes out, so lookups can be nested without a test at each level; a missing
// member anywhere ends as null, which text_of turns into "" and count_of into 0. The pointers lead
// into the parsed value and last only as long as it does.
const json::Value* at(const json::Value* v, std::string_view key) {
  return v != nullptr && v->is_object() ? v->find_last(key) : nullptr;
}
const json::Value* first(const json::Value* v) {
  return v != nullptr && v->is_array() && !v->as_array().empty() ? &v->as_array().front() : nullptr;
}
std::string text_of(const json::Value* v) { return v != nullptr && v->is_string() ? v->as_string() : std::string(); }
std::uint32_t count_of(const json::Value* v) {
  return v != nullptr && v->is_u64() ? static_cast<std::uint32_t>(v->as_u64()) : 0;
}

// No header and an unreadable one both give nullopt, which stays distinct from a charge of 0.
// Infinite and NaN values pass here; usage_of in the generation code drops them.
std::optional<double> credits_of(const http::Headers& headers) {
  auto h = headers.get("x-credits-charged");
  if (!h) return std::nullopt;
  for (unsigned char c : *h)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return std::nullopt;
  // a number as Rust-style parsers read one: an optional sign, digits,
  // "inf", "infinity" or "nan" in any case
  std::string_view s = *h;
  // from_chars accepts a minus sign but no plus, so a single plus is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be used up: "1.5" gives 1.5, while "1.5x" stops before the x and is
  // refused. A number out of range, such as "1e999", is refused through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

DesignModelOutcome failed(std::string message) {
  DesignModelOutcome o;
  o.kind = DesignModelOutcome::Kind::failed;
  o.message = std::move(message);
  return o;
}

}  // namespace

// The tokens text goes into the fenced block as given. The style guide and template lines appear
// only when those arguments are set; refine sets neither.
std::string design_system_prompt(std::string_view viewport, std::string_view tokens_json,
                                 std::optional<std::string_view> style_guide,
                                 std::optional<std::string_view> template_id) {
  std::string p = fmt::format(
      "You are a UI design generator. Output a JSON DesignDocument.\nTarget viewport: {}.\n"
      "Available node types: container, text, button, image, input, card, navbar, hero, feature_grid, footer, "
      "form, table, sidebar, modal.\n"
      "Each node: id (uuid), node_type, props (object), children (array), classes (Tailwind CSS array).\n"
      "Design tokens:\n```json\n{}\n```\n",
      viewport, tokens_json);
  if (style_guide) p += fmt::format("Style guide: {}\n", *style_guide);
  if (template_id) p += fmt::format("Base template: {}\n", *template_id);
  p += "Respond ONLY with valid JSON \u2014 no markdown fences, no commentary.";
  return p;
}

DesignModelOutcome call_design_model(const DesignModelCall& call) {
  // An empty outcome has kind unavailable. As this test comes first, a call without a token never
  // reports a bad provider or an overlong prompt; the caller just uses its fallback tree.
  if (call.auth_token.empty()) return {};
  // Besides refusing unknown names this limits what can enter the URL, since the provider becomes
  // part of the path below.
  if (std::find(std::begin(kProvidersInOrder), std::end(kProvidersInOrder), call.provider) ==
      std::end(kProvidersInOrder)) {
    std::string list = "[";
    // The list starts as "[", so a size above 1 means that a name is already there and a comma is
    // due. The closing bracket comes from the format text of the message.
    for (auto p : kProvidersInOrder) list += fmt::format("{}\"{}\"", list.size() > 1 ? ", " : "", p);
    return failed(fmt::format("Unsupported provider: {}. Allowed providers: {}]", call.provider, list));
  }
  // Counts code points, not bytes, so an accented letter counts once however it is encoded.
  // Exactly 32000 pass and 32001 are refused; the system prompt is not counted.
  if (const std::size_t n = text::code_point_count(call.prompt); n > kMaxPromptChars)
    return failed(
        fmt::format("Prompt too long ({} chars). Please keep prompts under {} characters.", n, kMaxPromptChars));
  http::Settings settings;
  settings.timeouts.total = std::chrono::seconds(90);
  const http::Client client(settings);
  const std::string system = design_system_prompt(call.viewport, call.tokens_json, call.style_guide, call.template_id);
  const std::string base = gateway_base();
  // Chooses between two wire formats, for the request here and again for the reply. With
  // "anthropic" the system prompt is a member of its own; the other providers get it as the first
  // message, with role "system".
  const bool messages = call.provider == "anthropic";
  std::string url;
  json::Value body;
  if (messages) {
    url = base + "/v1/anthropic/v1/messages";
    body = json::Value(
        json::Object{{"model", call.model},
                     {"max_tokens", 4096},
                     {"system", system},
                     {"messages", json::Array{json::Value(json::Object{{"role", "user"}, {"content", call.prompt}})}}});
  } else {
    url = fmt::format("{}/v1/{}/v1/chat/completions", base, call.provider);
    body = json::Value(
        json::Object{{"model", call.model},
                     {"max_tokens", 4096},
                     {"messages", json::Array{json::Value(json::Object{{"role", "system"}, {"content", system}}),
                                              json::Value(json::Object{{"role", "user"}, {"content", call.prompt}})}}});
  }
  std::string body_text;
  json::Writer(body_text).any(body);
  http::Request request = client.post(url);
  request.header("Authorization", fmt::format("Bearer {}", call.auth_token));
  request.header("Content-Type", "application/json");
  request.header("x-session-id", "designer");
  request.body = std::move(body_text);
  http::Response response;
  try {
    // A transport failure, the time limit included, counts as no model at hand: the detail goes to
    // the log only and the caller carries on with its fallback.
    response = request.send();
  } catch (const http::Error& e) {
    logger().warn("[designer_commands] Gateway request failed: {}", e.what());
    return {};
  }
  if (response.status >= 200 && response.status <= 299) {
    const auto credits = credits_of(response.headers);
    auto parsed = json::parse(response.body);
    // A success status with a body that is not JSON is a failure shown to the user, unlike a
    // transport error.
    if (!parsed) return failed(fmt::format("error decoding response body: {}", parsed.error().to_string()));
    const json::Value& v = *parsed;
    DesignModelReply reply;
    if (messages) {
      // Only the first content block is read. If it has no "text" string, the reply text is empty
      // and the outcome below is unavailable.
      reply.text = text_of(at(first(at(&v, "content")), "text"));
      reply.input_tokens = count_of(at(at(&v, "usage"), "input_tokens"));
      reply.output_tokens = count_of(at(at(&v, "usage"), "output_tokens"));
    } else {
      // The same three figures under the chat completions names: the text is in
      // choices[0].message.content, and the counts are prompt_tokens and completion_tokens.
      reply.text = text_of(at(at(first(at(&v, "choices")), "message"), "content"));
      reply.input_tokens = count_of(at(at(&v, "usage"), "prompt_tokens"));
      reply.output_tokens = count_of(at(at(&v, "usage"), "completion_tokens"));
    }
    const json::Value* model = at(&v, "model");
    // The model named in the reply is preferred, as it may differ from the one asked for; the
    // requested name fills in when it is absent.
    reply.model = model != nullptr && model->is_string() ? model->as_string() : std::string(call.model);
    reply.credits_charged = credits;
    if (reply.text.empty()) return {};
    DesignModelOutcome o;
    o.kind = DesignModelOutcome::Kind::answered;
    o.reply = std::move(reply);
    return o;
  }
  // These three statuses stop the command with a message. The gateway's own "error" text is used
  // when it is a plain string; a body that is not JSON, or an "error" of another type, gets the
  // fixed sentence for its status.
  if (response.status == 402 || response.status == 403 || response.status == 429) {
    auto parsed = json::parse(response.body);
    if (parsed) {
      const json::Value* error = at(&*parsed, "error");
      if (error != nullptr && error->is_string()) return failed(error->as_string());
    }
    if (response.status == 402) return failed("Insufficient credits to complete this request");
    if (response.status == 403) return failed("Access denied");
    return failed("Rate limit exceeded \u2014 please try again shortly");
  }
  // Remaining statuses, such as 401 or 500, count as unavailable, so the caller falls back instead
  // of failing.
  return {};
}

}  // namespace corvanta::desktop::designer
