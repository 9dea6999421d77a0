#include "corvanta/testkit/request_paths.h"

#include <stdexcept>
#include <string_view>

#include "corvanta/json/parse.h"
#include "corvanta/json/value.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/variants.h"

namespace corvanta::testkit {

namespace {

json::Value* member(json::Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (auto& m : object.as_object()) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

// The value at the dotted `path`, a nested record left empty (null) made an
// object on the way.
json::Value* at(json::Value& data, std::string_view path) {
  json::Value* v = &data;
  for (;;) {
    const std::size_t dot = path.find('.');
    json::Value* next = member(*v, path.substr(0, dot));
    if (next == nullptr) return nullptr;
    if (dot == std::string_view::npos) return next;
    if (next->is_null()) *next = json::Value(json::Object{});
    v = next;
    path = path.substr(dot + 1);
  }
}

}  // namespace

std::string request_text(const std::string& id, const protocol::WsRequest& request) {
  auto text = protocol::write_ws_message(protocol::WsMessage{id, request, std::nullopt});
  if (!text) throw std::runtime_error("the request cannot be written");
  return std::move(*text);
}

std::string request_data(const protocol::WsRequest& request) {
  auto message = json::parse(request_text("data", request));
  const json::Value* data = message ? at(*message, "payload.data") : nullptr;
  return data != nullptr ? json::to_string(*data) : std::string();
}

protocol::WsRequest request_with_paths(protocol::RequestKind kind,
                                       const std::function<std::string(const protocol::PathField&)>& value_of,
                                       const std::optional<std::string>& project_id) {
  const protocol::WsRequest defaults{{kind, protocol::default_request_data(kind)}};
  auto message = json::parse(request_text("paths", defaults));
  if (!message) throw std::runtime_error("the default request does not parse");
  json::Value* data = at(*message, "payload.data");
  if (data == nullptr) throw std::runtime_error("the request carries no data");
  for (const protocol::PathField& field : protocol::request_path_fields(kind)) {
    json::Value* v = at(*data, field.field);
    if (v == nullptr) throw std::runtime_error("no field " + std::string(field.field));
    json::Value text(value_of(field));
    *v = field.list ? json::Value(json::Array{std::move(text)}) : std::move(text);
  }
  if (project_id) {
    if (json::Value* id = member(*data, "project_id")) *id = json::Value(*project_id);
  }
  auto read = protocol::read_ws_message(json::to_string(*message));
  if (!read) throw std::runtime_error("the request does not read back: " + read.error().to_string());
  auto* request = std::get_if<protocol::WsRequest>(&read->payload);
  if (request == nullptr) throw std::runtime_error("not a request");
  return std::move(*request);
}

}  // namespace corvanta::testkit
