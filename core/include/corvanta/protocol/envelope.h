#pragma once
// The WebSocket message envelope: one WsMessage per text frame,
//   {"id":..,"payload":{"type":"Request|Response|Event","kind":..,"data":..},"seq":..}
// Reading and writing are pure functions; any thread may call them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvanta/json/error.h"
#include "corvanta/json/value.h"
#include "corvanta/protocol/kinds.h"
#include "corvanta/protocol/variant_data.h"

namespace corvanta::protocol {

// One variant of an enum: which one, and its data (empty for a unit variant,
// json::Value for a family whose records are not declared yet, the record
// otherwise).
template <class KindT>
struct Variant {
  KindT kind{};
  VariantData data;

  template <class T>
  const T* get_if() const noexcept {
    return data.template get_if<T>();
  }
  template <class T>
  T* get_if() {
    return data.template get_if<T>();
  }
  bool operator==(const Variant&) const = default;
};

struct WsRequest : Variant<RequestKind> {};
struct WsResponse : Variant<ResponseKind> {};
struct WsEvent : Variant<EventKind> {};

// The data of a message whose kind the caller knows at compile time, typed by
// the kind's schema record (include the kind's family header); nullptr when
// the message is of another kind or carries other data.
//   const auto* scope = record_of<RequestKind::UpdateTaskScope>(request);
template <auto Kind, class V>
const typename RecordOf<Kind>::type* record_of(const V& message) noexcept {
  return message.kind == Kind ? message.data.template get_if<typename RecordOf<Kind>::type>() : nullptr;
}

using WsPayload = std::variant<WsRequest, WsResponse, WsEvent>;
enum class PayloadType : std::uint8_t { Request, Response, Event };

struct WsMessage {
  std::string id;
  WsPayload payload;
  std::optional<std::uint64_t> seq;  // an event's number in the replay log, live or replayed

  bool operator==(const WsMessage&) const = default;
};

// The four responses that every family uses.
WsResponse ok_response(std::string message);
WsResponse error_response(std::uint32_t code, std::string message, bool recoverable);
WsResponse data_response(json::Value data);
WsResponse authenticated_response(std::string node_id, std::vector<std::string> scopes);

// Reads the text of one frame. The error's text ends with
// " at line L column C".
json::Result<WsMessage> read_ws_message(std::string_view text);
// Writes the frame's text; fails only when a variant's data is not the record
// that its kind carries.
json::Result<std::string> write_ws_message(const WsMessage& message);

// The steps of reading, on the value tree of a parsed frame. Their errors
// carry the offset where they were found (json::no_offset when the envelope
// is to place them just after the payload value).
json::Result<WsPayload> read_ws_payload(const json::Value& payload);
json::Result<PayloadType> read_payload_type(const json::Value& tag);
// Family readers, given the payload's members (object form; "type" is among
// them and ignored) or the elements after the family name (array form).
json::Result<WsRequest> read_ws_request(std::span<const json::Member> members);
json::Result<WsRequest> read_ws_request(std::span<const json::Value> elements);
json::Result<WsResponse> read_ws_response(std::span<const json::Member> members);
json::Result<WsResponse> read_ws_response(std::span<const json::Value> elements);
json::Result<WsEvent> read_ws_event(std::span<const json::Member> members);
json::Result<WsEvent> read_ws_event(std::span<const json::Value> elements);

// The payload object being written: the output and whether a member has been
// written into it yet.
struct PayloadObject {
  std::string& out;
  bool first = true;
};
// Writes "{" and the tag entry ("type":"Request").
PayloadObject open_payload_object(std::string& out, std::string_view tag_key, std::string_view tag_value);
// Writes a comma unless the entry is the first, then "key":"value".
void write_kind_entry(PayloadObject& obj, std::string_view key, std::string_view value);
// Writes "}" unless the object was written complete and empty.
void close_payload_object(PayloadObject& obj);
// Writes ,"data": and a generic value, members in their order.
void write_json_data(PayloadObject& obj, const json::Value& data);

// Whole payload objects of the three enums; false when the data is not the
// record that the variant carries (nothing useful is left in out then).
bool write_ws_request(std::string& out, const WsRequest& r);
bool write_ws_response(std::string& out, const WsResponse& r);
bool write_ws_event(std::string& out, const WsEvent& e);

}  // namespace corvanta::protocol
