#include "corvanta/protocol/envelope.h"

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/server.h"
#include "corvanta/protocol/variants.h"
#include "protocol/kind_ops.h"
#include "protocol/value_access.h"

namespace corvanta::protocol {
namespace {

// Arrays and objects nest at most this deep in a frame, the envelope being
// level 1. The envelope's own members are parsed with a looser bound that
// only keeps the tree's own recursion safe and checked against max_depth as
// they are read; values of unknown envelope keys are checked for syntax
// only, at any depth, and never built.
constexpr std::size_t max_depth = 127;
constexpr std::size_t parse_depth = 2048;
constexpr std::string_view envelope_keys[] = {"id", "payload", "seq"};

constexpr std::string_view payload_type_names[] = {"Request", "Response", "Event"};

json::Error error_at(std::string message, std::size_t offset) { return json::Error{std::move(message), offset, {}}; }

// Where a reader stands when it refuses a value: after a scalar it has read,
// at the bracket of an array or object it has only looked at.
std::size_t found_at(const json::Value& v) { return v.is_array() || v.is_object() ? v.begin() : v.end(); }

// The first array or object that opens a level beyond max_depth, or nullptr.
const json::Value* too_deep(const json::Value& v, std::size_t level) {
  if (!v.is_array() && !v.is_object()) return nullptr;
  if (level > max_depth) return &v;
  if (v.is_array()) {
    for (const auto& e : v.as_array())
      if (const auto* d = too_deep(e, level + 1)) return d;
  } else {
    for (const auto& m : v.as_object())
      if (const auto* d = too_deep(m.value, level + 1)) return d;
  }
  return nullptr;
}

// The family-reader steps shared by the three enums.
template <class Kind>
struct EnumReader {
  std::string_view enum_name;
  std::string_view length_expectation;  // "adjacently tagged enum WsRequest"
  std::string_view index_expectation;   // "variant index 0 <= i < 414"
  std::size_t count;
  std::span<const std::string_view> (*names)();
  std::optional<Kind> (*find)(std::string_view);
  bool (*is_unit)(Kind);
  bool (*read_content)(Kind, const json::Value&, VariantData&, std::string&);

  bool by_name(std::string_view name, Kind& kind, std::string& err) const {
    if (auto k = find(name)) {
      kind = *k;
      return true;
    }
    err = json::unknown_variant(name, names());
    return false;
  }

  // "kind" in the object form: a name, or a one-member object naming the
  // variant whose value is null or {}.
  bool kind_value(const json::Value& v, Kind& kind, std::string& err) const {
    if (v.is_string()) return by_name(v.as_string(), kind, err);
    if (v.is_object()) {
      const auto& members = v.as_object();
      if (members.size() != 1) {
        err = json::invalid_value("map", "map with a single key");
        return false;
      }
      if (!by_name(members[0].name, kind, err)) return false;
      const json::Value& inner = members[0].value;
      if (inner.is_null() || (inner.is_object() && inner.as_object().empty())) return true;
      err = detail::invalid_type(inner, "unit");
      return false;
    }
    err = detail::invalid_type(v, "string or map");
    return false;
  }

  // The first element of the array form: a name or a position.
  bool kind_element(const json::Value& v, Kind& kind, std::string& err) const {
    if (v.is_string()) return by_name(v.as_string(), kind, err);
    if (v.is_u64()) {
      if (v.as_u64() < count) {
        kind = static_cast<Kind>(v.as_u64());
        return true;
      }
      err = json::invalid_value(json::describe(v), index_expectation);
      return false;
    }
    err = detail::invalid_type(v, "variant identifier");
    return false;
  }

  template <class Out>
  json::Result<Out> from_members(std::span<const json::Member> members) const {
    std::string err;
    Out out{};
    const json::Value* kind_v = nullptr;
    const json::Value* data_v = nullptr;
    bool have_kind = false;
    for (const auto& m : members) {
      if (m.name == "kind") {
        if (kind_v) return error_at(json::duplicate_field("kind"), json::no_offset);
        kind_v = &m.value;
        if (!kind_value(m.value, out.kind, err)) return error_at(std::move(err), json::no_offset);
        have_kind = true;
        // data seen first: read it now that the variant is known
        if (data_v && !read_content(out.kind, *data_v, out.data, err)) return error_at(std::move(err), json::no_offset);
      } else if (m.name == "data") {
        if (data_v) return error_at(json::duplicate_field("data"), json::no_offset);
        data_v = &m.value;
        if (have_kind && !read_content(out.kind, m.value, out.data, err))
          return error_at(std::move(err), json::no_offset);
      }
    }
    if (!kind_v) return error_at(json::missing_field("kind"), json::no_offset);
    if (!data_v) {
      if (!is_unit(out.kind)) return error_at(json::missing_field("data"), json::no_offset);
      out.data = VariantData();
    }
    return out;
  }

  template <class Out>
  json::Result<Out> from_elements(std::span<const json::Value> elements) const {
    std::string err;
    Out out{};
    if (elements.empty()) return error_at(json::invalid_length(0, length_expectation), json::no_offset);
    if (!kind_element(elements[0], out.kind, err)) return error_at(std::move(err), json::no_offset);
    if (elements.size() < 2) return error_at(json::invalid_length(1, length_expectation), json::no_offset);
    if (!read_content(out.kind, elements[1], out.data, err)) return error_at(std::move(err), json::no_offset);
    if (elements.size() > 2)
      return error_at(json::invalid_length(elements.size(), "2 elements in sequence"), json::no_offset);
    return out;
  }
};

const EnumReader<RequestKind> request_reader{"WsRequest",
                                             "adjacently tagged enum WsRequest",
                                             "variant index 0 <= i < 418",
                                             request_kind_count,
                                             request_variant_names,
                                             find_request_kind,
                                             is_unit_request,
                                             read_request_content};
const EnumReader<ResponseKind> response_reader{"WsResponse",
                                               "adjacently tagged enum WsResponse",
                                               "variant index 0 <= i < 311",
                                               response_kind_count,
                                               response_variant_names,
                                               find_response_kind,
                                               is_unit_response,
                                               read_response_content};
const EnumReader<EventKind> event_reader{"WsEvent",
                                         "adjacently tagged enum WsEvent",
                                         "variant index 0 <= i < 204",
                                         event_kind_count,
                                         event_variant_names,
                                         find_event_kind,
                                         is_unit_event,
                                         read_event_content};

static_assert(request_kind_count == 418 && response_kind_count == 311 && event_kind_count == 204);

template <class Held>
json::Result<WsPayload> read_family(PayloadType type, Held held) {
  switch (type) {
    case PayloadType::Request: {
      auto r = read_ws_request(held);
      if (!r) return r.error();
      return WsPayload{std::move(r).value()};
    }
    case PayloadType::Response: {
      auto r = read_ws_response(held);
      if (!r) return r.error();
      return WsPayload{std::move(r).value()};
    }
    case PayloadType::Event: {
      auto r = read_ws_event(held);
      if (!r) return r.error();
      return WsPayload{std::move(r).value()};
    }
  }
  return error_at("unknown payload type", json::no_offset);
}

json::Result<std::uint64_t> read_seq(const json::Value& v, bool& present) {
  present = false;
  if (v.is_null()) return std::uint64_t{0};
  std::uint64_t n = 0;
  std::string err;
  if (!detail::read_u64(v, n, err)) return error_at(std::move(err), found_at(v));
  present = true;
  return n;
}

// Reads the payload value and places an unplaced error just after it.
json::Result<WsPayload> read_payload_at(const json::Value& v) {
  if (const auto* deep = too_deep(v, 2)) return error_at("recursion limit exceeded", deep->begin() + 1);
  auto p = read_ws_payload(v);
  if (!p && p.error().offset == json::no_offset) return error_at(p.error().message, v.end());
  return p;
}

json::Result<WsMessage> read_envelope(const json::Value& root) {
  WsMessage msg;
  std::string err;
  if (root.is_object()) {
    bool have_id = false, have_payload = false, have_seq = false;
    for (const auto& m : root.as_object()) {
      if (m.name == "id") {
        if (have_id) return error_at(json::duplicate_field("id"), m.key_end);
        if (const auto* deep = too_deep(m.value, 2)) return error_at("recursion limit exceeded", deep->begin() + 1);
        if (!detail::read_string(m.value, msg.id, err)) return error_at(std::move(err), found_at(m.value));
        have_id = true;
      } else if (m.name == "payload") {
        if (have_payload) return error_at(json::duplicate_field("payload"), m.key_end);
        auto p = read_payload_at(m.value);
        if (!p) return p.error();
        msg.payload = std::move(p).value();
        have_payload = true;
      } else if (m.name == "seq") {
        if (have_seq) return error_at(json::duplicate_field("seq"), m.key_end);
        if (const auto* deep = too_deep(m.value, 2)) return error_at("recursion limit exceeded", deep->begin() + 1);
        bool present = false;
        auto s = read_seq(m.value, present);
        if (!s) return s.error();
        if (present) msg.seq = s.value();
        have_seq = true;
      }
    }
    if (!have_id) return error_at(json::missing_field("id"), root.end());
    if (!have_payload) return error_at(json::missing_field("payload"), root.end());
    return msg;
  }
  if (root.is_array()) {
    const auto& e = root.as_array();
    constexpr std::string_view expect = "struct WsMessage with 3 elements";
    if (e.empty()) return error_at(json::invalid_length(0, expect), root.end());
    if (const auto* deep = too_deep(e[0], 2)) return error_at("recursion limit exceeded", deep->begin() + 1);
    if (!detail::read_string(e[0], msg.id, err)) return error_at(std::move(err), found_at(e[0]));
    if (e.size() < 2) return error_at(json::invalid_length(1, expect), root.end());
    auto p = read_payload_at(e[1]);
    if (!p) return p.error();
    msg.payload = std::move(p).value();
    if (e.size() < 3) return error_at(json::invalid_length(2, expect), root.end());
    if (const auto* deep = too_deep(e[2], 2)) return error_at("recursion limit exceeded", deep->begin() + 1);
    bool present = false;
    auto s = read_seq(e[2], present);
    if (!s) return s.error();
    if (present) msg.seq = s.value();
    if (e.size() > 3) return error_at("trailing characters", e[3].begin());
    return msg;
  }
  return error_at(detail::invalid_type(root, "struct WsMessage"), found_at(root));
}

}  // namespace

json::Result<PayloadType> read_payload_type(const json::Value& tag) {
  if (!tag.is_string()) return error_at(detail::invalid_type(tag, "variant identifier"), found_at(tag));
  const std::string& s = tag.as_string();
  for (std::size_t i = 0; i < 3; ++i)
    if (s == payload_type_names[i]) return static_cast<PayloadType>(i);
  return error_at(json::unknown_variant(s, payload_type_names), tag.end());
}

json::Result<WsPayload> read_ws_payload(const json::Value& v) {
  if (v.is_object()) {
    const auto& members = v.as_object();
    std::optional<PayloadType> type;
    for (const auto& m : members) {
      if (m.name != "type") continue;
      if (type) return error_at(json::duplicate_field("type"), m.key_end);
      auto t = read_payload_type(m.value);
      if (!t) return t.error();
      type = t.value();
    }
    if (!type) return error_at(json::missing_field("type"), v.end());
    // "type" stays among the members; the family readers skip it like any
    // other key that is neither "kind" nor "data"
    return read_family(*type, std::span<const json::Member>(members));
  }
  if (v.is_array()) {
    const auto& e = v.as_array();
    if (e.empty()) return error_at(json::missing_field("type"), v.end());
    auto t = read_payload_type(e[0]);
    if (!t) return t.error();
    return read_family(t.value(), std::span<const json::Value>(e).subspan(1));
  }
  return error_at(detail::invalid_type(v, "internally tagged enum WsPayload"), found_at(v));
}

json::Result<WsRequest> read_ws_request(std::span<const json::Member> m) {
  return request_reader.from_members<WsRequest>(m);
}
json::Result<WsRequest> read_ws_request(std::span<const json::Value> e) {
  return request_reader.from_elements<WsRequest>(e);
}
json::Result<WsResponse> read_ws_response(std::span<const json::Member> m) {
  return response_reader.from_members<WsResponse>(m);
}
json::Result<WsResponse> read_ws_response(std::span<const json::Value> e) {
  return response_reader.from_elements<WsResponse>(e);
}
json::Result<WsEvent> read_ws_event(std::span<const json::Member> m) { return event_reader.from_members<WsEvent>(m); }
json::Result<WsEvent> read_ws_event(std::span<const json::Value> e) { return event_reader.from_elements<WsEvent>(e); }

template <class Kind, class Reader>
static json::Result<Kind> visit_kind(const Reader& f, std::string_view name) {
  Kind k{};
  std::string err;
  if (!f.by_name(name, k, err)) return error_at(std::move(err), json::no_offset);
  return k;
}
template <class Kind, class Reader>
static json::Result<Kind> read_kind(const Reader& f, const json::Value& v) {
  Kind k{};
  std::string err;
  if (!f.kind_value(v, k, err)) return error_at(std::move(err), json::no_offset);
  return k;
}
json::Result<RequestKind> read_ws_request_kind(const json::Value& v) {
  return read_kind<RequestKind>(request_reader, v);
}
json::Result<ResponseKind> read_ws_response_kind(const json::Value& v) {
  return read_kind<ResponseKind>(response_reader, v);
}
json::Result<EventKind> read_ws_event_kind(const json::Value& v) { return read_kind<EventKind>(event_reader, v); }

json::Result<RequestKind> visit_ws_request_kind(std::string_view n) {
  return visit_kind<RequestKind>(request_reader, n);
}
json::Result<ResponseKind> visit_ws_response_kind(std::string_view n) {
  return visit_kind<ResponseKind>(response_reader, n);
}
json::Result<EventKind> visit_ws_event_kind(std::string_view n) { return visit_kind<EventKind>(event_reader, n); }

json::Result<WsMessage> read_ws_message(std::string_view text) {
  auto root = json::parse_skipping(text, parse_depth, envelope_keys);
  if (!root) return root.error();
  auto msg = read_envelope(root.value());
  if (!msg) {
    json::Error e = msg.error();
    if (e.offset == json::no_offset) e.offset = root.value().end();
    e.locate(text);
    return e;
  }
  return msg;
}

PayloadObject open_payload_object(std::string& out, std::string_view tag_key, std::string_view tag_value) {
  out += '{';
  json::write_string(out, tag_key);
  out += ':';
  json::write_string(out, tag_value);
  return PayloadObject{out, false};
}

void write_kind_entry(PayloadObject& obj, std::string_view key, std::string_view value) {
  if (!obj.first) obj.out += ',';
  json::write_string(obj.out, key);
  obj.out += ':';
  json::write_string(obj.out, value);
  obj.first = false;
}

void close_payload_object(PayloadObject& obj) { obj.out += '}'; }

void write_json_data(PayloadObject& obj, const json::Value& data) {
  obj.out += ",\"data\":";
  json::Writer(obj.out).value(data);
  obj.first = false;
}

template <class V, class Kind>
static bool write_payload(std::string& out, std::string_view tag, const V& v, std::string_view name,
                          bool (*write_data)(PayloadObject&, Kind, const VariantData&)) {
  PayloadObject obj = open_payload_object(out, "type", tag);
  write_kind_entry(obj, "kind", name);
  if (!write_data(obj, v.kind, v.data)) return false;
  close_payload_object(obj);
  return true;
}

bool write_ws_request(std::string& out, const WsRequest& r) {
  return write_payload(out, "Request", r, request_variant_name(r.kind), write_request_data);
}
bool write_ws_response(std::string& out, const WsResponse& r) {
  return write_payload(out, "Response", r, response_variant_name(r.kind), write_response_data);
}
bool write_ws_event(std::string& out, const WsEvent& e) {
  return write_payload(out, "Event", e, event_variant_name(e.kind), write_event_data);
}

json::Result<std::string> write_ws_message(const WsMessage& message) {
  std::string out;
  out.reserve(128);
  out += "{\"id\":";
  json::write_string(out, message.id);
  out += ",\"payload\":";
  std::string_view name;
  bool ok = std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, WsRequest>) {
          name = request_variant_name(p.kind);
          return write_ws_request(out, p);
        } else if constexpr (std::is_same_v<T, WsResponse>) {
          name = response_variant_name(p.kind);
          return write_ws_response(out, p);
        } else {
          name = event_variant_name(p.kind);
          return write_ws_event(out, p);
        }
      },
      message.payload);
  if (!ok)
    return error_at("the data of `" + std::string(name) + "` is not the record that it carries", json::no_offset);
  if (message.seq) {
    out += ",\"seq\":";
    detail::write_u64(out, *message.seq);
  }
  out += '}';
  return out;
}

WsResponse ok_response(std::string message) {
  return WsResponse{{ResponseKind::Ok, VariantData(MessageData{std::move(message)})}};
}
WsResponse error_response(std::uint32_t code, std::string message, bool recoverable) {
  return WsResponse{{ResponseKind::Error, VariantData(ErrorData{code, std::move(message), recoverable})}};
}
WsResponse data_response(json::Value data) {
  return WsResponse{{ResponseKind::Data, VariantData(DataData{json::canonical(std::move(data))})}};
}
WsResponse authenticated_response(std::string node_id, std::vector<std::string> scopes) {
  return WsResponse{{ResponseKind::Authenticated, VariantData(AuthenticatedData{std::move(node_id), std::move(scopes)})}};
}

// --- the data of each kind, through its family's table ------------------------

namespace {
bool read_unit(const json::Value& v, VariantData& out, std::string& err, std::string_view expecting) {
  if (!detail::is_null(v)) {
    err = detail::invalid_type(v, expecting);
    return false;
  }
  out = VariantData();
  return true;
}
bool write_unit(PayloadObject&, const VariantData&) { return true; }
VariantData no_data() { return VariantData(); }
const std::string* no_text(const VariantData&, std::string_view) { return nullptr; }

bool read_json_object(const json::Value& v, VariantData& out, std::string& err, std::string_view expecting) {
  if (!detail::is_object(v)) {
    err = detail::invalid_type(v, expecting);
    return false;
  }
  out.emplace<json::Value>(v);
  return true;
}
bool write_json(PayloadObject& obj, const VariantData& data) {
  const auto* j = data.get_if<json::Value>();
  if (j == nullptr) return false;
  write_json_data(obj, *j);
  return true;
}
VariantData null_json() { return VariantData(json::Value()); }
const std::string* json_text(const VariantData& data, std::string_view name) {
  const auto* j = data.get_if<json::Value>();
  if (j == nullptr) return nullptr;
  const json::Value* v = j->find(name);
  return v && v->is_string() ? &v->as_string() : nullptr;
}
}  // namespace

const KindOps unit_kind_ops{read_unit, write_unit, no_data, no_text, nullptr};
const KindOps json_kind_ops{read_json_object, write_json, null_json, json_text, nullptr};

std::string_view to_string(PathKind kind) {
  switch (kind) {
    case PathKind::project: return "project";
    case PathKind::beneath: return "beneath";
    case PathKind::machine: return "machine";
    case PathKind::remote: return "remote";
  }
  return "machine";
}

const std::string* request_text(const WsRequest& request, std::string_view name) {
  const std::string* text = kind_ops(request.kind).text(request.data, name);
  return text != nullptr && !text->empty() ? text : nullptr;
}

std::vector<PathValue> request_path_values(WsRequest& request) {
  std::vector<PathValue> out;
  if (const auto fn = kind_ops(request.kind).paths) fn(request.data, out);
  return out;
}

bool read_request_content(RequestKind k, const json::Value& v, VariantData& out, std::string& err) {
  return kind_ops(k).read(v, out, err, kind_expecting(k));
}
bool read_response_content(ResponseKind k, const json::Value& v, VariantData& out, std::string& err) {
  return kind_ops(k).read(v, out, err, kind_expecting(k));
}
bool read_event_content(EventKind k, const json::Value& v, VariantData& out, std::string& err) {
  return kind_ops(k).read(v, out, err, kind_expecting(k));
}
bool write_request_data(PayloadObject& obj, RequestKind k, const VariantData& d) { return kind_ops(k).write(obj, d); }
bool write_response_data(PayloadObject& obj, ResponseKind k, const VariantData& d) { return kind_ops(k).write(obj, d); }
bool write_event_data(PayloadObject& obj, EventKind k, const VariantData& d) { return kind_ops(k).write(obj, d); }
VariantData default_request_data(RequestKind k) { return kind_ops(k).make_default(); }
VariantData default_response_data(ResponseKind k) { return kind_ops(k).make_default(); }
VariantData default_event_data(EventKind k) { return kind_ops(k).make_default(); }

// --- what the schema says beyond records ---------------------------------------

WsResponse not_available_response(RequestKind k) {
  std::string message(request_variant_name(k));
  message += " is not available: the ";
  message += family_subsystem(request_family(k));
  message += " subsystem is not built in this daemon";
  return error_response(500, std::move(message), false);
}

std::optional<SubscriptionChannel> event_channel(const WsEvent& event, const EventChannelRule& rule) {
  SubscriptionChannel c{rule.channel, {}};
  const KindOps& ops = kind_ops(event.kind);
  for (std::size_t i = 0; i < rule.member_count; ++i) {
    const std::string* part = ops.text(event.data, rule.members[i]);
    if (part == nullptr) return std::nullopt;
    if (i) c.id += ':';
    c.id += *part;
  }
  return c;
}

}  // namespace corvanta::protocol
