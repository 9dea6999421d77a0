#include "corvanta/testkit/daemon.h"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>

#include "corvanta/http/client.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"

namespace corvanta::testkit {

namespace fs = std::filesystem;

std::string ws_request(const std::string& id, const std::string& kind, const std::string& data) {
  return fmt::format(R"({{"id":"{}","payload":{{"type":"Request","kind":"{}"{}}}}})", id, kind,
                     data.empty() ? "" : ",\"data\":" + data);
}

protocol::WsMessage read_ws_frame(const std::optional<std::string>& frame) {
  if (!frame) throw std::runtime_error("no frame");
  auto m = protocol::read_ws_message(*frame);
  if (!m) throw std::runtime_error("unreadable frame: " + *frame);
  return *m;
}

namespace {

// The port at the end of the first line that holds `prefix` ("...:PORT");
// 0 when no such line comes.
std::uint16_t logged_port(Program& program, const std::string& prefix) {
  const auto line = program.wait_for_line(prefix, Daemon::kWait);
  if (!line) return 0;
  const auto colon = line->rfind(':');
  try {
    const unsigned long port = std::stoul(line->substr(colon + 1));
    return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

Daemon::Daemon(Options options, const HomeFiles& home_files, HomeFirst, std::filesystem::path cwd)
    : options_(std::move(options)), cwd_(std::move(cwd)) {
  for (const auto& [relative, content] : home_files) {
    const fs::path file = home_.path() / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  start();
}

void Daemon::restart() {
  if (program_ && program_->running()) throw std::runtime_error("the daemon still runs");
  start();
}

void Daemon::start() {
  // the daemon binds any free ports and names them in its log: a port
  // picked here could be taken by a parallel test before the daemon binds
  std::vector<std::string> args{"--port", "0", "--health-port", "0"};
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  auto env = options_.env;
  env["HOME"] = home_.path().string();
  env.emplace("NO_COLOR", "1");
  // the speech set-up never fetches the real model from a test: a closed
  // local port fails it at once, and a test that wants speech serves the
  // files itself
  env.emplace("CORVANTA_TTS_RELEASE_URL", "http://127.0.0.1:9");
  program_.reset();
  program_ = std::make_unique<Program>(Program::daemon_path(), std::move(args), std::move(env), cwd_);
  port_ = logged_port(*program_, "WebSocket server listening on ws://");
  health_port_ = logged_port(*program_, "Health server listening on http://");
  if (port_ == 0 || health_port_ == 0) throw std::runtime_error(program_->output());
  // the speech set-up's status change goes to System subscribers whenever it
  // ends: waiting for it here keeps it out of the events a test reads
  if (!options_.env.contains("CORVANTA_TTS_RELEASE_URL"))
    (void)program_->wait_for_line("[tts] Kokoro TTS engine ", kWait);
  token_ = read_file(home_ / ".corvanta" / "daemon.token");
}

std::unique_ptr<WsClient> Daemon::authenticated(const std::optional<std::string>& token) {
  auto ws = std::make_unique<WsClient>(port_);
  early_events_.erase(ws.get());
  ws->send_text(ws_request("auth", "Authenticate", fmt::format(R"({{"token":"{}"}})", token.value_or(token_))));
  auto m = read_ws_frame(ws->receive(kWait));
  const auto* r = std::get_if<protocol::WsResponse>(&m.payload);
  if (!r || !r->get_if<protocol::AuthenticatedData>()) throw std::runtime_error("not authenticated: " + m.id);
  read_ws_frame(ws->receive(kWait));  // the status event
  return ws;
}

protocol::WsMessage Daemon::request(WsClient& ws, const std::string& id, const std::string& kind,
                                    const std::string& data) {
  ws.send_text(ws_request(id, kind, data));
  const auto until = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto frame = ws.receive(std::max(left, std::chrono::milliseconds(0)));
    if (!frame) throw std::runtime_error(fmt::format("no answer to {} ({})", id, kind));
    auto m = read_ws_frame(frame);
    if (std::holds_alternative<protocol::WsEvent>(m.payload)) {
      early_events_[&ws].push_back(std::move(m));
      continue;
    }
    if (m.id == id) return m;
  }
}

std::optional<protocol::WsMessage> Daemon::next_event(WsClient& ws, std::chrono::milliseconds timeout) {
  if (auto it = early_events_.find(&ws); it != early_events_.end() && !it->second.empty()) {
    auto m = std::move(it->second.front());
    it->second.erase(it->second.begin());
    return m;
  }
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto frame = ws.receive(std::max(left, std::chrono::milliseconds(0)));
    if (!frame) return std::nullopt;
    auto m = read_ws_frame(frame);
    if (std::holds_alternative<protocol::WsEvent>(m.payload)) return m;
  }
}

int Daemon::webhook(const std::string& project, const std::string& prompt) {
  const http::Client client;
  std::string body;
  json::Writer(body).begin_object().field("prompt", prompt).field("project_id", project).field("source", "test").end_object();
  return static_cast<int>(client.post(fmt::format("http://127.0.0.1:{}/webhook", health_port_))
                              .header("Authorization", "Bearer " + token_)
                              .json(body)
                              .send()
                              .status);
}

std::size_t Daemon::memory_kib(const std::string& key) const {
  std::ifstream status(fmt::format("/proc/{}/status", program_->pid()));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::stoul(line.substr(key.size() + 1));
  }
  throw std::runtime_error("no " + key + " in /proc/<pid>/status");
}

std::size_t Daemon::open_descriptors() const {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", program_->pid()))) ++n;
  return n;
}

std::vector<std::string> Daemon::scoped_tokens(const std::string& scope_lists, std::int64_t exp_in,
                                               std::int64_t iat_in) const {
  const std::string script = fmt::format(R"PY(
import sys, time, jwt
secret = open(sys.argv[1], "rb").read()
now = int(time.time())
for scopes in ({},):
    claims = {{"node_id": "remote", "scopes": scopes, "iat": now + {}, "exp": now + {}}}
    print(jwt.encode(claims, secret, algorithm="HS256"))
)PY",
                                         scope_lists, iat_in, exp_in);
  Program py("/usr/bin/python3", {"-c", script, (home_.path() / ".corvanta" / "daemon.secret").string()});
  const auto status = py.wait_exit(kWait);
  if (!status || status->code != 0) throw std::runtime_error("making tokens failed: " + py.output());
  return py.stdout_lines();
}

}  // namespace corvanta::testkit
