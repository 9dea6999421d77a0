/*
 * Turns one Request into a configured curl easy handle, and the outcome of running it into a
 * Response or an Error. The Transfer constructor checks the request and sets the options; the
 * caller then drives handle() and passes curl's result to finish(). Meanwhile the curl callbacks
 * collect the head and body, or feed the sinks, through one Callbacks object. Exceptions must not
 * cross curl's C frames, so the read and write callbacks store them there and finish() rethrows
 * them.
 */
#include "http/transfer.h"

#include <algorithm>
#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::http::detail {

// Folds ASCII letters only, whatever the locale, so "Content-Type" equals "content-type" while
// bytes above 0x7f must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void ensure_global_init() {
  // curl_global_init is not safe to race with itself or with handle
  // creation; a function-local static runs it exactly once
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  // The result is kept for the life of the process: after one failure, each later call throws as
  // well.
  if (rc != CURLE_OK) {
    throw Error(ErrorKind::transfer, fmt::format("libcurl could not be initialised: {}", curl_easy_strerror(rc)));
  }
}

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// On failure curl leaves the old list alone and list still owns it. On success the returned head
// already contains the old nodes, so list must let go of them first: a plain reset(next) would
// free nodes still in use.
void append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) throw std::bad_alloc();
  list.release();
  list.reset(next);
}

// Setting bit 0x20 maps upper case to lower case ('A' 0x41 becomes 0x61), so one range test covers
// both.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// A CR or LF in a value would end the header line and let the rest pass as another header, so
// control characters are refused. Tab and bytes from 0x80 up are allowed.
void check_header(const Headers::Entry& h) {
  if (!is_token(h.first)) {
    throw Error(ErrorKind::invalid_request, fmt::format("invalid header name \"{}\"", h.first));
  }
  for (unsigned char c : h.second) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      throw Error(ErrorKind::invalid_request,
                  fmt::format("invalid value for header \"{}\": control character 0x{:02x}", h.first, c));
    }
  }
}

// Returns the URL's scheme in lower case, refusing anything but http/https.
std::string checked_scheme(const std::string& url) {
  // With flags 0 curl assumes no default scheme, so a URL written without one is refused here
  // rather than guessed.
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) throw std::bad_alloc();
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    throw Error(ErrorKind::invalid_request, fmt::format("invalid URL \"{}\": {}", url, curl_url_strerror(rc)));
  }
  char* raw = nullptr;
  if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0); rc != CURLUE_OK) {
    throw Error(ErrorKind::invalid_request, fmt::format("invalid URL \"{}\": {}", url, curl_url_strerror(rc)));
  }
  std::string scheme(raw);
  curl_free(raw);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme != "http" && scheme != "https") {
    throw Error(ErrorKind::invalid_request,
                fmt::format("unsupported URL scheme \"{}\": only http and https are allowed", scheme));
  }
  return scheme;
}

// Groups curl's codes into the kinds callers can tell apart. Codes not listed, such as
// CURLE_RECV_ERROR, come out as transfer.
ErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return ErrorKind::invalid_request;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ErrorKind::resolve;
    case CURLE_COULDNT_CONNECT: return ErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED: return ErrorKind::tls;
    case CURLE_TOO_MANY_REDIRECTS: return ErrorKind::too_many_redirects;
    default: return ErrorKind::transfer;
  }
}

// State shared with the curl callbacks of one transfer.
struct Callbacks {
  // Not owned; fill_head() asks it for the status and the final URL.
  CURL* easy = nullptr;
  Response response;
  std::vector<Headers::Entry> header_lines;  // of the response being received
  const ChunkSink* on_chunk = nullptr;       // null: collect the body
  std::size_t max_body = 0;                  // of a collected body
  const HeadSink* on_head = nullptr;
  // a streamed request body and how much of it is still to come
  std::function<std::size_t(char* buffer, std::size_t size)> read_body;
  // on_read counts this down from the announced length; at 0 the body is complete.
  std::uint64_t body_left = 0;
  bool head_sent = false;
  // Tells finish() that a CURLE_WRITE_ERROR was the sink's wish and not a failure.
  bool stopped_by_sink = false;
  std::exception_ptr error;  // thrown by a sink, rethrown to the caller
  std::stop_token stop;

  // After redirects the effective URL is that of the last request. The string belongs to the easy
  // handle and must not be freed here.
  void fill_head() {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) response.url = url;
  }

  // Runs at the first body bytes, or from finish() when the answer had none. The flag is set
  // before the sink is called, so a sink that throws isn't called a second time. Header lines that
  // arrive later, such as trailers, no longer reach the response.
  void send_head() {
    if (head_sent) return;
    head_sent = true;
    response.headers = Headers(std::move(header_lines));
    fill_head();
    if (on_head != nullptr && *on_head) (*on_head)(response);
  }
};

// curl calls this once per header line, without a terminating NUL. A line that is skipped still
// returns its full size, since any other count would make curl fail the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Callbacks*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // a new status line: an interim (1xx) or redirect response came before
    t->header_lines.clear();
    return size * count;
  }
  if (line.empty()) return size * count;
  auto& entries = t->header_lines;
  if ((line.front() == ' ' || line.front() == '\t') && !entries.empty()) {
    // obsolete line folding: the line continues the previous value
    auto first = line.find_first_not_of(" \t");
    // "X: a" followed by "   b" gives the value "a b".
    entries.back().second += ' ';
    entries.back().second += line.substr(first == std::string_view::npos ? line.size() : first);
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  entries.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Callbacks*>(user);
  std::size_t n = size * count;
  try {
    t->send_head();
    if (t->on_chunk == nullptr) {
      // Checked before appending: with a bound of 10 and 8 bytes collected, 4 more make 12, so the
      // transfer ends and none of the 4 are kept.
      if (t->response.body.size() + n > t->max_body) {
        t->error = std::make_exception_ptr(
            Error(ErrorKind::too_large, "response body larger than " + std::to_string(t->max_body) + " bytes"));
        return 0;
      }
      t->response.body.append(data, n);
      return n;
    }
    // Here 0 equals the count offered, so curl carries on; the sink is spared an empty chunk.
    if (n == 0) return 0;
    if (!(*t->on_chunk)(std::string_view(data, n))) {
      t->stopped_by_sink = true;
      return 0;  // a short count makes curl end the transfer
    }
    return n;
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Callbacks*>(user);
  // Never asks for more than the announced length: with 10 bytes left and a 16384-byte buffer,
  // room is 10. Once nothing is left, returning 0 tells curl that the body is complete.
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, t->body_left));
  if (room == 0) return 0;
  try {
    const std::size_t n = t->read_body(buffer, room);
    // a body that ends before its announced length would leave the server waiting
    if (n == 0) throw Error(ErrorKind::transfer, fmt::format("request body ended {} bytes short", t->body_left));
    if (n > room) throw Error(ErrorKind::transfer, "request body gave more bytes than asked for");
    t->body_left -= n;
    return n;
  } catch (...) {
    t->error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which finish() reports as
// cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Callbacks*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

// curl_easy_setopt is variadic and reads its argument by the option's type, so T must be exactly
// long, curl_off_t or a pointer. That is why callers write 1L and cast; a plain int would be read
// wrongly.
template <typename T>
void setopt(CURL* h, CURLoption opt, T value) {
  if (CURLcode rc = curl_easy_setopt(h, opt, value); rc != CURLE_OK) {
    throw Error(kind_of(rc), fmt::format("could not set up the request: {}", curl_easy_strerror(rc)));
  }
}

struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};

}  // namespace

// curl holds raw pointers to the callbacks, the error buffer and both lists. Keeping them in one
// heap object gives them fixed addresses for as long as the easy handle lives.
struct Transfer::State {
  // declared first so that it goes last: the easy handle holds it until its cleanup
  std::unique_ptr<CURLSH, ShareDeleter> share;
  std::unique_ptr<CURL, EasyDeleter> easy;
  Slist header_list;
  Slist resolve_list;
  Callbacks callbacks;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// The sinks and a body held in req.body are kept by pointer, not copied, so the request and both
// sinks must outlive the transfer. Any failed check or option throws, and State then frees what
// was already created.
Transfer::Transfer(const Request& req, const ChunkSink* on_chunk, const HeadSink* on_head, std::stop_token stop)
    : state_(std::make_unique<State>()) {
  ensure_global_init();
  const std::string scheme = checked_scheme(req.url);
  // The method goes into the request line as it stands, so spaces and line breaks must be kept
  // out.
  if (!is_token(req.method)) {
    throw Error(ErrorKind::invalid_request, fmt::format("invalid request method \"{}\"", req.method));
  }

  Slist& header_list = state_->header_list;
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& h : req.headers.entries()) {
    check_header(h);
    has_content_type = has_content_type || iequals(h.first, "content-type");
    has_expect = has_expect || iequals(h.first, "expect");
    // curl drops "Name:" lines (they remove a header); "Name;" sends an empty value
    append(header_list, h.second.empty() ? h.first + ";" : h.first + ": " + h.second);
  }

  state_->easy.reset(curl_easy_init());
  if (!state_->easy) throw Error(ErrorKind::transfer, "could not create a curl handle");
  CURL* h = state_->easy.get();
  Callbacks& t = state_->callbacks;
  t.easy = h;
  t.on_chunk = on_chunk;
  t.max_body = req.settings.max_body_bytes;
  t.on_head = on_head;
  t.stop = std::move(stop);

  setopt(h, CURLOPT_ERRORBUFFER, state_->errbuf);
  // Keeps curl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  setopt(h, CURLOPT_NOSIGNAL, 1L);
  setopt(h, CURLOPT_URL, req.url.c_str());
  setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // checked_scheme() saw only the first URL; this limits where redirects may lead.
  setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, req.settings.https_redirects_only ? "https" : "http,https");
  setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);

  const Settings& s = req.settings;
  setopt(h, CURLOPT_USERAGENT, s.user_agent.c_str());
  setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.timeouts.connect.count()));
  setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeouts.total.count()));
  if (s.timeouts.low_speed_time.count() > 0) {
    setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.timeouts.low_speed_time.count()));
    setopt(h, CURLOPT_LOW_SPEED_LIMIT, s.timeouts.low_speed_bytes);
  }
  setopt(h, CURLOPT_FOLLOWLOCATION, s.follow_redirects ? 1L : 0L);
  setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(s.max_redirects));
  setopt(h, CURLOPT_SSL_VERIFYPEER, s.verify_tls ? 1L : 0L);
  // 2 is curl's value for matching the certificate against the host name.
  setopt(h, CURLOPT_SSL_VERIFYHOST, s.verify_tls ? 2L : 0L);
  setopt(h, CURLOPT_PATH_AS_IS, s.path_as_is ? 1L : 0L);
  // a collected answer whose announced length passes the bound ends before
  // its first byte; a streamed one is the sink's to count
  if (on_chunk == nullptr && s.max_body_bytes > 0) {
    setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(s.max_body_bytes));
  }

  for (const auto& o : s.host_overrides) {
    append(state_->resolve_list, fmt::format("{}:{}:{}", o.host, o.port, o.address));
  }
  if (state_->resolve_list) setopt(h, CURLOPT_RESOLVE, state_->resolve_list.get());

  // set both always, so that curl's own reading of the environment (lower
  // case only, for plain http) never applies
  std::optional<std::string> proxy = s.proxy;
  // The request's own setting wins, then the variable for the scheme, then ALL_PROXY. env_either
  // passes over empty variables, so an empty HTTPS_PROXY still lets https_proxy count.
  if (!proxy) {
    proxy = scheme == "https" ? env_either("HTTPS_PROXY", "https_proxy") : env_either("HTTP_PROXY", "http_proxy");
  }
  if (!proxy) proxy = env_either("ALL_PROXY", "all_proxy");
  const std::optional<std::string> no_proxy = env_either("NO_PROXY", "no_proxy");
  // curl copies these strings, so the locals may go when the constructor returns.
  setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  setopt(h, CURLOPT_NOPROXY, no_proxy ? no_proxy->c_str() : "");

  // POST, PUT and PATCH count as having a body even when it is empty, so that a length of 0 is
  // announced.
  const bool with_body =
      !req.body.empty() || req.body_source || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  // HEAD comes first: a body set on such a request is not sent.
  if (req.method == "HEAD") {
    setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && !with_body) {
    setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.body_source) {
      // POST with no fields: curl asks the read callback for the body
      t.read_body = req.body_source->read;
      t.body_left = req.body_source->length;
      setopt(h, CURLOPT_POST, 1L);
      setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body_source->length));
      setopt(h, CURLOPT_READFUNCTION, &on_read);
      setopt(h, CURLOPT_READDATA, &t);
    } else if (with_body) {
      // The explicit size lets the body contain NUL bytes, where curl would otherwise measure it
      // with strlen. The bytes themselves stay in req.body.
      setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (with_body) {
      // no form content type unless asked for, and no 100-continue round trip
      if (!has_content_type) append(header_list, "Content-Type:");
      if (!has_expect) append(header_list, "Expect:");
    }
    // The body options turn the request into a POST; this puts the real method name back, as for
    // PUT or a GET with a body. A DELETE without a body gets here with no body options set.
    if (req.method != "POST") setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // Set after the last append, since the first append to an empty list changes its head pointer.
  if (header_list) setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  setopt(h, CURLOPT_HEADERDATA, &t);
  setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  setopt(h, CURLOPT_WRITEDATA, &t);
  setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  setopt(h, CURLOPT_XFERINFODATA, &t);
  // curl calls the progress callback only when this is 0; without it, on_progress would never see
  // a stop request.
  setopt(h, CURLOPT_NOPROGRESS, 0L);
}

// Defined here because destroying state_ needs the complete State type.
Transfer::~Transfer() = default;

// Transfer keeps ownership: the handle must be out of any multi handle before the Transfer is
// destroyed.
CURL* Transfer::handle() const { return state_->easy.get(); }

bool Transfer::has_host_overrides() const { return static_cast<bool>(state_->resolve_list); }

// Gives the easy handle a DNS cache of its own through a share, so the overrides don't enter the
// multi handle's cache. It has to run before the transfer starts. No lock functions are set, as
// this handle alone uses the share.
void Transfer::isolate_host_overrides() {
  if (!has_host_overrides()) return;
  state_->share.reset(curl_share_init());
  if (!state_->share || curl_share_setopt(state_->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
    throw Error(ErrorKind::transfer, "could not set up the request: no DNS cache of its own");
  }
  CURL* h = state_->easy.get();
  setopt(h, CURLOPT_SHARE, state_->share.get());
  // A cached connection could lead to the host's usual address, so a new one is opened.
  // FORBID_REUSE closes it afterwards, so that no later request is sent to the overridden address
  // over it.
  setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  setopt(h, CURLOPT_FORBID_REUSE, 1L);
}

Response Transfer::finish(CURLcode result, bool cancelled) {
  Callbacks& t = state_->callbacks;
  if (t.error) std::rethrow_exception(t.error);
  if (cancelled || result == CURLE_ABORTED_BY_CALLBACK) {
    throw Error(ErrorKind::cancelled, "request cancelled");
  }
  if (result == CURLE_FILESIZE_EXCEEDED) {
    throw Error(ErrorKind::too_large, "response body larger than " + std::to_string(t.max_body) + " bytes");
  }
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.stopped_by_sink)) {
    const char* errbuf = state_->errbuf;
    // curl's own message has more detail than the general text for the code, but the buffer stays
    // empty when curl wrote none.
    const std::string message = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
    throw Error(kind_of(result), message);
  }
  // An answer without body bytes, such as one to HEAD, never reached on_write, so its head is
  // handed over here.
  t.send_head();
  return std::move(t.response);
}

}  // namespace corvanta::http::detail
