#pragma once
// One request set up on a curl easy handle: the checks, options, callbacks
// and the mapping of curl's result onto http::Error that the blocking client
// and the asynchronous driver share, so that both send the same bytes and
// fail with the same kinds and texts.

#include <curl/curl.h>

#include <memory>
#include <stop_token>
#include <string_view>

#include "corvanta/http/client.h"

namespace corvanta::http::detail {

// Header names compare without regard to ASCII case.
bool iequals(std::string_view a, std::string_view b);

// Runs curl_global_init once; throws Error(transfer) when it fails.
void ensure_global_init();

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

class Transfer {
 public:
  // Checks the request and sets up its handle; throws Error(invalid_request)
  // for a request it refuses. `req` and the sinks must outlive the transfer:
  // curl reads the body in place. A stop on `stop` ends the transfer at
  // curl's next progress tick.
  Transfer(const Request& req, const ChunkSink* on_chunk, const HeadSink* on_head, std::stop_token stop);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle() const;
  // Host overrides enter the DNS cache of the multi handle that runs the
  // transfer, and a connection made to an overridden address would be
  // reused for the real host: such a transfer needs care in a shared one.
  bool has_host_overrides() const;
  // Gives the overridden names a DNS cache of their own and keeps the
  // transfer's connection from every other transfer, for a multi handle
  // that other requests share.
  void isolate_host_overrides();

  // The answer of a transfer that ended with `result`, or its error thrown
  // (cancelled: a stop ended it before curl did).
  Response finish(CURLcode result, bool cancelled);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvanta::http::detail
