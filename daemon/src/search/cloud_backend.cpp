/*
 * Turns search documents and queries into JSON text, sends them to the hosted service and decodes
 * the hits it answers. Uploads go through cloud_document_json, which redacts the free text, and
 * then through send, which adds the bearer token. A search writes its own body, uses the same send
 * and hands a 2xx answer to read_cloud_hits, which decodes strictly: one malformed hit fails the
 * whole answer. Failed statuses and unreadable bodies surface as std::runtime_error, and nothing
 * is retried here.
 */
#include "search/cloud_backend.h"

#include "corvanta/http/status.h"
#include "corvanta/http/url_encoding.h"

#include <array>

#include <fmt/format.h>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/redaction/secret_values.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::search {

namespace {

// One `first` flag serves all keys of one object: the first call writes "body": and the next
// ,"category": with its comma. The caller must append exactly one value after each call, or the
// text stops being valid JSON.
void put_key(std::string& out, std::string_view key, bool& first) {
  if (!first) out += ',';
  first = false;
  json::write_string(out, key);
  out += ':';
}

// An absent value is written as null and its key is kept, so every uploaded document carries the
// same ten keys.
void put_optional(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    json::write_string(out, *v);
  } else {
    out += "null";
  }
}

// Being [[noreturn]], it lets the readers below use a value right after its check, and lets
// read_category end without a return.
[[noreturn]] void bad(std::string_view what) {
  throw std::runtime_error(fmt::format("error decoding response body: {}", what));
}

// The reference points into v, so it is good only while the parsed document lives; the readers
// copy it into their results.
const std::string& want_string(const json::Value& v, std::string_view field) {
  if (!v.is_string()) bad(fmt::format("invalid type for `{}`, expected a string", field));
  return v.as_string();
}

// A missing member (null pointer) and an explicit JSON null both give nullopt; any other
// non-string throws.
std::optional<std::string> optional_string(const json::Value* v, std::string_view field) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return want_string(*v, field);
}

// Accepts two spellings of a category: the plain string "chat", or an object with that name as its
// single member and null as the value, {"chat":null}. More members, or a value other than null,
// are refused.
SearchCategory read_category(const json::Value& v) {
  const json::Value* name = &v;
  if (v.is_object()) {
    if (v.as_object().size() != 1 || !v.as_object().front().value.is_null()) bad("invalid category");
    const std::string& key = v.as_object().front().name;
    if (auto c = parse_search_category(key)) return *c;
    bad(fmt::format("unknown variant `{}`", key));
  }
  const std::string& s = want_string(*name, "category");
  if (auto c = parse_search_category(s)) return *c;
  bad(
      fmt::format("unknown variant `{}`, expected one of `chat`, `plan`, `task`, `file`, `symbol`, `agent`, `bot`, "
                  "`changelog`, `test_result`",
                  s));
}

// The members of an object by name, refusing repeats; unknown names ignored.
std::vector<const json::Value*> members(const json::Value& v, std::initializer_list<std::string_view> names,
                                        std::string_view what) {
  // Slots follow the order of `names`, with null for a member that is absent, so callers pick
  // fields by position and must keep their lists and indexes in step. They also check is_object
  // first.
  std::vector<const json::Value*> out(names.size(), nullptr);
  for (const auto& m : v.as_object()) {
    std::size_t i = 0;
    for (std::string_view n : names) {
      if (m.name == n) {
        // The slot holds a pointer to the value, so a repeat is caught even when the first value
        // was a JSON null.
        if (out[i] != nullptr) bad(fmt::format("duplicate field `{}` in {}", n, what));
        out[i] = &m.value;
      }
      ++i;
    }
  }
  return out;
}

// Reads a link by position, as in ["files","src/a.c","12"], or by member name. The array form
// needs all three elements, with null for an id that is not set; the object form may leave out
// both ids but not the screen.
SearchDeepLink read_deep_link(const json::Value& v) {
  SearchDeepLink d;
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() != 3) bad("invalid length, expected struct SearchDeepLink with 3 elements");
    d.screen = want_string(a[0], "screen");
    d.entity_id = optional_string(&a[1], "entity_id");
    d.sub_id = optional_string(&a[2], "sub_id");
    return d;
  }
  if (!v.is_object()) bad("invalid type for `deep_link`, expected struct SearchDeepLink");
  const auto m = members(v, {"screen", "entity_id", "sub_id"}, "SearchDeepLink");
  if (m[0] == nullptr) bad("missing field `screen`");
  d.screen = want_string(*m[0], "screen");
  d.entity_id = optional_string(m[1], "entity_id");
  d.sub_id = optional_string(m[2], "sub_id");
  return d;
}

SearchHit read_hit(const json::Value& v) {
  // Both accepted forms fill these eight slots in the same order, so the decoding below is written
  // once.
  std::array<const json::Value*, 8> f{};
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() != 8) bad("invalid length, expected struct SearchHit with 8 elements");
    for (std::size_t i = 0; i < 8; ++i) f[i] = &a[i];
  } else if (v.is_object()) {
    const auto m =
        members(v, {"id", "category", "title", "snippet", "score", "deep_link", "metadata", "timestamp"}, "SearchHit");
    static constexpr const char* kRequired[] = {"id", "category", "title", "snippet", "score", "deep_link"};
    // The first six slots are dereferenced below without a null test, so they must be proved
    // present here. Only metadata and timestamp may be missing.
    for (std::size_t i = 0; i < 6; ++i) {
      if (m[i] == nullptr) bad(fmt::format("missing field `{}`", kRequired[i]));
    }
    std::copy(m.begin(), m.end(), f.begin());
  } else {
    bad("invalid type, expected struct SearchHit");
  }
  SearchHit h;
  h.id = want_string(*f[0], "id");
  h.category = read_category(*f[1]);
  h.title = want_string(*f[2], "title");
  h.snippet = want_string(*f[3], "snippet");
  if (!f[4]->is_number()) bad("invalid type for `score`, expected f32");
  h.score = static_cast<float>(f[4]->to_f64());
  h.deep_link = read_deep_link(*f[5]);
  // A missing member leaves the default metadata, while an explicit null is copied as a JSON null.
  if (f[6] != nullptr) h.metadata = *f[6];
  h.timestamp = optional_string(f[7], "timestamp");
  return h;
}

}  // namespace

std::string cloud_document_json(const SearchDocument& d) {
  std::string out = "{";
  bool first = true;
  // the hosted index keeps no secret value a text repeats
  put_key(out, "body", first);
  json::write_string(out, redaction::redact_secret_values(d.body));
  put_key(out, "category", first);
  json::write_string(out, category_name(d.category));
  put_key(out, "entity_id", first);
  put_optional(out, d.entity_id);
  put_key(out, "id", first);
  json::write_string(out, d.id);
  put_key(out, "metadata_json", first);
  // Redaction runs on the raw text, before write_string escapes it. The metadata travels as a JSON
  // string and not as a nested object: {"a":1} is sent as "{\"a\":1}".
  json::write_string(out, redaction::redact_secret_values(d.metadata_json));
  put_key(out, "project_id", first);
  put_optional(out, d.project_id);
  put_key(out, "screen", first);
  json::write_string(out, d.screen);
  put_key(out, "sub_id", first);
  put_optional(out, d.sub_id);
  put_key(out, "timestamp", first);
  // A timestamp of 0 is written as 0; only an absent one becomes null.
  out += d.timestamp ? std::to_string(*d.timestamp) : std::string("null");
  put_key(out, "title", first);
  json::write_string(out, redaction::redact_secret_values(d.title));
  out += '}';
  return out;
}

std::vector<SearchHit> read_cloud_hits(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) bad(parsed.error().to_string());
  const json::Value& v = parsed.value();
  if (!v.is_array()) bad("invalid type, expected a sequence");
  std::vector<SearchHit> hits;
  for (const auto& item : v.as_array()) hits.push_back(read_hit(item));
  return hits;
}

CloudSearchBackend::CloudSearchBackend(std::string base_url, std::string token, Limits limits)
    : base_url_(std::move(base_url)), token_(std::move(token)), client_([&] {
        http::Settings s;
        s.timeouts.connect = limits.connect;
        s.timeouts.total = limits.total;
        // Keeps dot segments in the path that remove_document builds: if they were resolved, the
        // id "a/../b" would address "b".
        s.path_as_is = true;
        return s;
      }()) {}

std::vector<SearchCategory> CloudSearchBackend::supported_categories() const {
  return {std::begin(kAllCategories), std::end(kAllCategories)};
}

// The one place where the token is attached, so every request must pass through here. Uploads and
// removals give no stop token and are bounded only by the client's time limits.
http::Response CloudSearchBackend::send(http::Request request, std::stop_token stop) const {
  request.header("Authorization", "Bearer " + token_);
  return request.send(std::move(stop));
}

void CloudSearchBackend::index_document(SearchDocument document) {
  auto r = send(client_.post(base_url_ + "/api/index").json(cloud_document_json(document)));
  // Any status outside 200 to 299 that reaches this point is a failure, redirects included.
  // SearchCoordinator catches the exception, logs it and goes on to its next back end.
  if (r.status < 200 || r.status > 299) {
    throw std::runtime_error(
        fmt::format("Cloud index failed ({}): {}", http::status_text(r.status), text::cut_outside_text(r.body)));
  }
}

// All documents travel in one request, so a failed status is reported for the batch as a whole. An
// empty list still sends "[]".
void CloudSearchBackend::index_documents(std::vector<SearchDocument> documents) {
  std::string body = "[";
  for (std::size_t i = 0; i < documents.size(); ++i) {
    if (i) body += ',';
    body += cloud_document_json(documents[i]);
  }
  body += ']';
  auto r = send(client_.post(base_url_ + "/api/index/bulk").json(std::move(body)));
  if (r.status < 200 || r.status > 299) {
    throw std::runtime_error(
        fmt::format("Cloud bulk index failed ({}): {}", http::status_text(r.status), text::cut_outside_text(r.body)));
  }
}

void CloudSearchBackend::remove_document(const std::string& id) {
  // The id "file:src/a.c:12" becomes "file%3Asrc/a.c%3A12" in the path. A 404 for an id the
  // service does not hold throws like any other failed status.
  auto r = send(client_.del(base_url_ + "/api/index/" + http::path_value(id)));
  if (r.status < 200 || r.status > 299) {
    throw std::runtime_error(
        fmt::format("Cloud remove failed ({}): {}", http::status_text(r.status), text::cut_outside_text(r.body)));
  }
}

std::vector<SearchHit> CloudSearchBackend::search(const SearchQuery& query, const runtime::CancellationToken& cancel) {
  std::string body = "{\"text\":";
  json::write_string(body, query.text);
  body += ",\"categories\":";
  // No category filter is sent as null, while a filter that is present but empty is sent as [], so
  // the service can tell them apart.
  if (query.categories) {
    body += '[';
    for (std::size_t i = 0; i < query.categories->size(); ++i) {
      if (i) body += ',';
      json::write_string(body, category_name((*query.categories)[i]));
    }
    body += ']';
  } else {
    body += "null";
  }
  body += ",\"project_id\":";
  put_optional(body, query.project_id);
  body += ",\"max_results\":" + std::to_string(query.max_results) + "}";
  // the HTTP client ends the exchange at once when the caller stops waiting
  auto r = send(client_.post(base_url_ + "/api/search").json(std::move(body)), cancel.stop_token());
  if (r.status < 200 || r.status > 299) {
    throw std::runtime_error(
        fmt::format("Cloud search failed ({}): {}", http::status_text(r.status), text::cut_outside_text(r.body)));
  }
  // Reached only for a 2xx answer, so an error page is reported by its status and not as a
  // decoding error. The hits are not cut to max_results here; merge_hits does that for the
  // coordinator.
  return read_cloud_hits(r.body);
}

}  // namespace corvanta::daemon::search
