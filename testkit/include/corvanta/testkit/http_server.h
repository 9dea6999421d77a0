#pragma once
// A local HTTP/1.1 server for tests: it stands in for the outside services
// (model providers, the gateway, GitHub, hosting and messaging services) on
// 127.0.0.1, answers what the test scripted, and records every request.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta::testkit {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: origin form "/a?b", or absolute form through a proxy
  std::string path;    // the target's path, without query
  HttpHeaders headers;
  std::string body;
  std::uint64_t connection = 0;  // which connection brought it: 1 for the first accepted

  // The first value of that header, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  HttpHeaders headers;
  std::string body;

  static HttpResponse text(unsigned status, std::string body);
  static HttpResponse json(unsigned status, std::string body);
};

// One response sent chunk by chunk (chunked transfer encoding). Sending is
// done by the test or by a stream handler; the server's io thread writes.
class HttpStream {
 public:
  // Writes one chunk and waits until it has been handed to the socket.
  // False when the stream is closed or the peer is gone.
  bool send(std::string_view chunk);
  // Ends the response (the last chunk); the connection stays open for
  // keep-alive. Safe to call more than once.
  void close();
  // Waits until a request has attached to this stream (for streams made by
  // HttpServer::stream); false when the limit passed first.
  bool wait_open(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool closed() const;
  // When the io side finished handing the last segment to the socket (its
  // last byte sent), taken on that side as the write completed: a latency
  // measured from it leaves out the wake-up of the thread that sent.
  std::chrono::steady_clock::time_point last_written_at() const;

 private:
  friend class HttpServer;
  struct Item {
    std::string data;
    bool last = false;
  };
  std::optional<Item> next();  // the io side takes the next segment, if any
  void written();              // the io side wrote the segment it took
  void fail();                 // the connection broke or the server stops
  void attach(std::function<void()> wake);
  bool broken() const;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> wake_;  // tells the io side that a segment is waiting
  std::deque<Item> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  std::chrono::steady_clock::time_point last_written_at_{};
  bool opened_ = false;
  bool closing_ = false;
  bool broken_ = false;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // Runs on a thread of its own, so it may pace the stream as it likes; the
  // head (status 200 and these headers) is sent before it runs. It must
  // return once send() returns false.
  using StreamHandler = std::function<void(const HttpRequest&, HttpStream&)>;

  // Binds 127.0.0.1 on a free port and starts serving on its own io thread.
  HttpServer();
  // The same on the given port (0: a free one); throws when it is taken.
  explicit HttpServer(std::uint16_t port);
  // Stops serving, closes every connection and stream, joins its threads.
  ~HttpServer();
  // The same, at once: a test whose handlers reach its own locals stops the
  // server before they go out of scope. Later calls do nothing.
  void stop();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT", without a trailing slash.
  std::string url() const;

  // Routes match on method (empty: any) and path. Exact routes are tried
  // first, then prefix routes, longest prefix first; a later route for the
  // same key replaces the earlier one. Unrouted requests get a 404.
  void route(std::string method, std::string path, HttpResponse response);
  void route(std::string method, std::string path, Handler handler);
  void route_prefix(std::string method, std::string prefix, Handler handler);
  void route_stream(std::string method, std::string path, HttpHeaders headers, StreamHandler handler);
  // A stream route for one request, driven by the test through the returned
  // stream: the next request to method + path is attached to it.
  std::shared_ptr<HttpStream> stream(std::string method, std::string path,
                                     HttpHeaders headers = {{"Content-Type", "text/event-stream"}});

  // Every request received so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least n requests have arrived; false when the limit passed.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace corvanta::testkit
