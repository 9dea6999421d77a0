/*
 * Creates workflows on the control service with a single authorised POST and decodes the record
 * that comes back. The request body is assembled by hand so that its member order is fixed and the
 * payload's keys are sorted. The answer is streamed under a size limit, and the status is noted as
 * soon as the head arrives, so a failure can be told apart as unsendable, unreachable, rejected by
 * the service or broken off midway. Clients come from the make functions, which refuse an empty
 * token.
 */
#include "corvanta/cloud_client/control_client.h"

#include <fmt/format.h>

#include <algorithm>

#include "corvanta/json/file.h"
#include "corvanta/json/write.h"
#include "corvanta/text/utf8.h"

namespace corvanta::cloud_client {

namespace {

// An answer body larger than this is not a workflow record: reading stops
// there instead of growing without end.
constexpr std::size_t kMaxAnswerBytes = 4u << 20;

// Strips every trailing slash, not just one, since the request path appended later starts with its
// own.
std::string without_trailing_slashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// The address as errors show it: a user or password in the setting stays
// out of texts that reach clients.
std::string shown_url(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto start = scheme + 3;
  // The search for '@' ends where the authority ends, so an '@' in the path or query is left
  // alone. The last one counts, as a password may hold others: after the scheme, "u:p@h/x" becomes
  // "h/x".
  const auto authority_end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.substr(start, authority_end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

bool is_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // count as control characters. Tab is allowed; line breaks are not, so a value cannot start
    // another header.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// The value with every object's members in ascending byte order of their
// names, a repeated name keeping its last value: the order the service has
// always been sent.
json::Value sorted(const json::Value& v) {
  // Arrays keep their order, as it carries meaning; only the objects inside them are sorted.
  if (v.is_array()) {
    json::Array out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) out.push_back(sorted(e));
    return out;
  }
  if (!v.is_object()) return v;
  json::Object members;
  for (const auto& m : v.as_object()) {
    // Replaces the value of a name already taken, so {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
    // With names unique, the sort below has one possible result.
    auto same = std::find_if(members.begin(), members.end(), [&](const json::Member& k) { return k.name == m.name; });
    if (same != members.end())
      same->value = sorted(m.value);
    else
      members.push_back(json::Member{m.name, sorted(m.value)});
  }
  std::sort(members.begin(), members.end(),
            [](const json::Member& a, const json::Member& b) { return a.name < b.name; });
  return members;
}

}  // namespace

std::string control_base_url() {
  auto value = text::utf8_env(kControlUrlVariable);
  // A value of nothing but whitespace counts as unset and gives the default address.
  if (!value || text::trim_unicode_whitespace(*value).empty()) return std::string(kDefaultControlUrl);
  return without_trailing_slashes(std::move(*value));
}

ControlClient::ControlClient(std::string token, std::string base_url, std::chrono::milliseconds timeout)
    : token_(std::move(token)), base_url_(without_trailing_slashes(std::move(base_url))), http_([&] {
        http::Settings settings;
        settings.timeouts.total = timeout;
        settings.follow_redirects = false;
        return settings;
      }()) {}

ControlClient ControlClient::make(std::string token) {
  if (token.empty()) throw ControlError::not_authenticated();
  return ControlClient(std::move(token), control_base_url(), kControlRequestTimeout);
}

ControlClient ControlClient::make(std::string token, std::string base_url, std::chrono::milliseconds timeout) {
  if (token.empty()) throw ControlError::not_authenticated();
  return ControlClient(std::move(token), std::move(base_url), timeout);
}

ControlCreateWorkflowResponse ControlClient::create_workflow(std::string_view name, const json::Value& payload,
                                                             std::string_view mode,
                                                             const std::optional<std::string>& sandbox_id) const {
  const std::string url = base_url_ + "/api/workflows";
  // A token with a line break, for instance one read from a file with its newline, fails here
  // before anything is sent.
  if (!is_header_value(token_)) throw ControlError::http("builder error");

  std::string body = "{\"name\":";
  json::write_string(body, name);
  body += ",\"payload\":";
  body += json::to_string(sorted(payload));
  body += ",\"mode\":";
  json::write_string(body, mode);
  if (sandbox_id) {
    const std::string_view sandbox = text::trim_unicode_whitespace(*sandbox_id);
    // An id that is blank after trimming is left out entirely, so the service sees no sandboxId
    // rather than an empty one.
    if (!sandbox.empty()) {
      body += ",\"sandboxId\":";
      json::write_string(body, sandbox);
    }
  }
  body += '}';

  http::Request request = http_.post(url);
  request.header("Authorization", "Bearer " + token_);
  request.json(std::move(body));

  // The head tells a failure to send from one while reading the body.
  std::optional<long> status;
  std::string answer;
  bool too_long = false;
  const http::HeadSink on_head = [&](const http::Response& head) { status = head.status; };
  const http::ChunkSink on_chunk = [&](std::string_view chunk) {
    // Tested before appending, so answer never grows past the limit. Returning false asks the
    // stream to stop, and too_long records why.
    if (answer.size() + chunk.size() > kMaxAnswerBytes) {
      too_long = true;
      return false;
    }
    answer.append(chunk);
    return true;
  };
  bool body_read = true;
  try {
    request.stream(on_chunk, {}, on_head);
  } catch (const http::Error& e) {
    if (e.kind() == http::ErrorKind::invalid_request) throw ControlError::http("builder error");
    // No status means the head never came, so the request itself failed. Once a status is known,
    // the error concerns only the body and is judged further down.
    if (!status) throw ControlError::http(fmt::format("error sending request for url ({})", shown_url(url)));
    body_read = false;
  }
  // Covers a stream that ends without throwing after the sink refused a chunk; the cut-off text
  // must not be decoded as a whole answer.
  if (too_long) body_read = false;

  // The status is judged before the body's state, so a 502 whose body broke off is still reported
  // as a 502, with empty text instead of a fragment.
  if (*status < 200 || *status > 299) {
    if (!body_read) answer.clear();
    throw ControlError::api(fmt::format("control create_workflow failed ({}): {}", *status, text::utf8_lossy(answer)));
  }
  if (!body_read) throw ControlError::http("request or response body error");
  return read_create_workflow_answer(answer);
}

ControlCreateWorkflowResponse read_create_workflow_answer(std::string_view body) {
  auto record = json::read_document(body, [](const json::Value& v) {
    return json::fields::read_or_throw<ControlCreateWorkflowResponse>(v, read_control_create_workflow_response);
  });
  // The parser's own reason is dropped: bad JSON and a record of the wrong shape give the same
  // message.
  if (!record) throw ControlError::http("error decoding response body");
  return std::move(*record);
}

}  // namespace corvanta::cloud_client
