#include "corvanta/http/client.h"

#include <charconv>
#include <cstdlib>
#include <memory>

#include "http/transfer.h"

namespace corvanta::http {

// Upper case first: the lower-case form is the older convention, and curl on
// its own would read only that one for plain http.
std::optional<std::string> env_either(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

std::size_t default_max_body_bytes() {
  constexpr std::size_t kDefault = 4u << 20;
  const auto text = env_either("CORVANTA_HTTP_MAX_BODY_BYTES", "CORVANTA_HTTP_MAX_BODY_BYTES");
  if (!text) return kDefault;
  std::size_t value = 0;
  const char* end = text->data() + text->size();
  const auto [rest, err] = std::from_chars(text->data(), end, value);
  if (err != std::errc{} || rest != end || value == 0) return kDefault;
  return value;
}

namespace {

using detail::iequals;

Response perform(const Request& req, const ChunkSink* on_chunk, const HeadSink* on_head, std::stop_token stop) {
  detail::Transfer transfer(req, on_chunk, on_head, stop);
  CURL* h = transfer.handle();

  // the multi interface, so that a stop request wakes the wait at once
  // rather than at curl's next progress tick. Each thread keeps one multi
  // handle, and with it a cache of open connections, so that calls from the
  // same pool thread reuse them. Host overrides enter the handle's DNS cache
  // and would redirect later requests, and a sink may itself make a request
  // (curl refuses nested calls on one handle): both get a handle of their own.
  thread_local detail::MultiHandle thread_multi;
  thread_local bool thread_multi_busy = false;
  detail::MultiHandle own_multi;
  CURLM* m = nullptr;
  const bool use_thread_multi = !transfer.has_host_overrides() && !thread_multi_busy;
  if (use_thread_multi) {
    if (!thread_multi) thread_multi.reset(curl_multi_init());
    m = thread_multi.get();
  } else {
    own_multi.reset(curl_multi_init());
    m = own_multi.get();
  }
  if (m == nullptr) throw Error(ErrorKind::transfer, "could not create a curl multi handle");
  if (curl_multi_add_handle(m, h) != CURLM_OK) {
    throw Error(ErrorKind::transfer, "could not start the transfer");
  }
  struct Busy {
    bool on;
    explicit Busy(bool b) : on(b) {
      if (on) thread_multi_busy = true;
    }
    ~Busy() {
      if (on) thread_multi_busy = false;
    }
  } busy(use_thread_multi);
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        throw Error(ErrorKind::transfer, curl_multi_strerror(mc));
      }
      if (running == 0) break;
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        throw Error(ErrorKind::transfer, curl_multi_strerror(mc));
      }
    }
    if (!cancelled) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
    }
    curl_multi_remove_handle(m, h);
  }
  return transfer.finish(result, cancelled);
}

}  // namespace

void Headers::set(std::string name, std::string value) {
  std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
  entries_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (iequals(e.first, name)) return e.second;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (iequals(e.first, name)) out.push_back(e.second);
  }
  return out;
}

Request& Request::json(std::string text) {
  body = std::move(text);
  headers.set("Content-Type", "application/json");
  return *this;
}

Request& Request::json(BodySource source) {
  body_source = std::move(source);
  headers.set("Content-Type", "application/json");
  return *this;
}

Response Request::send(std::stop_token stop) const { return perform(*this, nullptr, nullptr, std::move(stop)); }

Response Request::stream(const ChunkSink& on_chunk, std::stop_token stop, const HeadSink& on_head) const {
  if (!on_chunk) throw Error(ErrorKind::invalid_request, "a streamed request needs a chunk sink");
  return perform(*this, &on_chunk, &on_head, std::move(stop));
}

}  // namespace corvanta::http
