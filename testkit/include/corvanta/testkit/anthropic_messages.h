#pragma once
// Anthropic's Messages API as a local HttpServer answers it in tests of the
// real model tools: one assistant message of one text block, as
// server-sent events when the request asks for a stream, else as one JSON
// body.

#include <string>
#include <utility>

#include "corvanta/json/value.h"
#include "corvanta/json/write.h"
#include "corvanta/testkit/http_server.h"

namespace corvanta::testkit {

// The daemon's providers file with the Anthropic API as its one provider,
// for a daemon whose Messages API is a local stand-in.
inline const std::string kAnthropicApiProviders =
    R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
    R"("name":"Anthropic API","api_key":"sk-ant-test","model":"claude-sonnet-4-5"}}})";

// `text` goes into the JSON as it is: keep it free of quotes and
// backslashes.
inline void answer_anthropic_text(const HttpRequest& request, HttpStream& out, const std::string& text,
                                  unsigned input_tokens = 11, unsigned output_tokens = 7) {
  const std::string usage = "\"usage\":{\"input_tokens\":" + std::to_string(input_tokens) +
                            ",\"output_tokens\":" + std::to_string(output_tokens) + "}";
  if (request.body.find("\"stream\":true") == std::string::npos) {
    out.send(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
             R"("content":[{"type":"text","text":")" +
             text +
             R"("}],"stop_reason":"end_turn",)"
             R"("stop_sequence":null,)" +
             usage + "}");
    out.close();
    return;
  }
  auto event = [&](const char* name, const std::string& data) {
    out.send(std::string("event: ") + name + "\ndata: " + data + "\n\n");
  };
  event("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
                         R"("model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,)"
                         R"("usage":{"input_tokens":)" +
                             std::to_string(input_tokens) + R"(,"output_tokens":1}}})");
  event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  event("content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + R"("}})");
  event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                         R"("usage":{"output_tokens":)" +
                             std::to_string(output_tokens) + "}}");
  event("message_stop", R"({"type":"message_stop"})");
  out.close();
}

// One whole (unstreamed) assistant message of these content blocks.
// Every call to `api`'s Messages API answered with `text` (as above).
inline void route_anthropic_text(HttpServer& api, std::string text) {
  api.route_stream(
      "POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
      [text = std::move(text)](const HttpRequest& r, HttpStream& out) { answer_anthropic_text(r, out, text); });
}

inline HttpResponse anthropic_message(const std::string& content, const char* stop_reason) {
  return HttpResponse::json(200, R"({"id":"msg","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
                                 R"("content":[)" +
                                     content + R"(],"stop_reason":")" + stop_reason +
                                     R"(","stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":2}})");
}
// A message of one text block (kept free of quotes and backslashes).
inline HttpResponse anthropic_text(const std::string& t) {
  return anthropic_message(R"({"type":"text","text":")" + t + R"("})", "end_turn");
}
// A tool_use block; `input` is its JSON object.
inline std::string anthropic_tool_use(const std::string& id, const std::string& name, const std::string& input) {
  return R"({"type":"tool_use","id":")" + id + R"(","name":")" + name + R"(","input":)" + input + "}";
}

// Answers a Messages request with one tool_use block (`input` its JSON
// object): as the stream's events when the request asks for a stream, else
// as one message.
inline void answer_anthropic_tool_use(const HttpRequest& request, HttpStream& out, const std::string& id,
                                      const std::string& name, const std::string& input) {
  if (request.body.find("\"stream\":true") == std::string::npos) {
    out.send(anthropic_message(anthropic_tool_use(id, name, input), "tool_use").body);
    out.close();
    return;
  }
  auto event = [&](const char* kind, const std::string& data) {
    out.send(std::string("event: ") + kind + "\ndata: " + data + "\n\n");
  };
  std::string partial;
  json::write_string(partial, input);
  event("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
                         R"("model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,)"
                         R"("usage":{"input_tokens":10,"output_tokens":1}}})");
  event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use",)"
                               R"("id":")" +
                                   id + R"(","name":")" + name + R"(","input":{}}})");
  event(
      "content_block_delta",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":)" + partial + "}}");
  event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
                         R"("usage":{"output_tokens":5}})");
  event("message_stop", R"({"type":"message_stop"})");
  out.close();
}

// The text of the newest tool result a Messages request carries ("" when
// none), for fakes that answer according to what a tool returned.
inline std::string last_tool_result(const json::Value& body) {
  std::string out;
  const auto* messages = body.find("messages");
  if (!messages || !messages->is_array()) return out;
  for (const auto& m : messages->as_array()) {
    const auto* content = m.find("content");
    if (!content || !content->is_array()) continue;
    for (const auto& block : content->as_array()) {
      const auto* type = block.find("type");
      const auto* result = block.find("content");
      if (type && type->is_string() && type->as_string() == "tool_result" && result && result->is_string())
        out = result->as_string();
    }
  }
  return out;
}

}  // namespace corvanta::testkit
