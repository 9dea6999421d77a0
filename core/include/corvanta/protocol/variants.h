#pragma once
// The variant tables of WsRequest, WsResponse and WsEvent: names in declared
// order, unit flags, the name lookup and the content dispatch. The lookup
// branches on the name's length and compares bytes; it allocates nothing.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvanta/json/error.h"
#include "corvanta/json/value.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::protocol {

std::span<const std::string_view> request_variant_names();
std::span<const std::string_view> response_variant_names();
std::span<const std::string_view> event_variant_names();
std::string_view request_variant_name(RequestKind k);
std::string_view response_variant_name(ResponseKind k);
std::string_view event_variant_name(EventKind k);
bool is_unit_request(RequestKind k);
bool is_unit_response(ResponseKind k);
bool is_unit_event(EventKind k);

// Exact, case-sensitive name lookup; nullopt for an unknown name.
std::optional<RequestKind> find_request_kind(std::string_view name);
std::optional<ResponseKind> find_response_kind(std::string_view name);
std::optional<EventKind> find_event_kind(std::string_view name);
// The same, failing with the unknown-variant error that lists every name.
json::Result<RequestKind> visit_ws_request_kind(std::string_view name);
json::Result<ResponseKind> visit_ws_response_kind(std::string_view name);
json::Result<EventKind> visit_ws_event_kind(std::string_view name);

// The value of "kind" in the object form: a name, or a one-member object
// naming the variant whose value is null or {} (a position is taken only in
// the array form).
json::Result<RequestKind> read_ws_request_kind(const json::Value& kind);
json::Result<ResponseKind> read_ws_response_kind(const json::Value& kind);
json::Result<EventKind> read_ws_event_kind(const json::Value& kind);

// Content dispatch: the unit check or the variant's data reader. False with
// the message in err when the data is refused.
bool read_request_content(RequestKind kind, const json::Value& data, VariantData& out, std::string& err);
bool read_response_content(ResponseKind kind, const json::Value& data, VariantData& out, std::string& err);
bool read_event_content(EventKind kind, const json::Value& data, VariantData& out, std::string& err);

// Writes ,"data":{...} for a variant with data, nothing for a unit variant;
// false when `data` is not the record that the variant carries.
bool write_request_data(PayloadObject& obj, RequestKind kind, const VariantData& data);
bool write_response_data(PayloadObject& obj, ResponseKind kind, const VariantData& data);
bool write_event_data(PayloadObject& obj, EventKind kind, const VariantData& data);

// A default value of what a kind carries: nothing for a unit kind, null for
// a kind kept as generic JSON, the record's default otherwise.
VariantData default_request_data(RequestKind k);
VariantData default_response_data(ResponseKind k);
VariantData default_event_data(EventKind k);

}  // namespace corvanta::protocol
