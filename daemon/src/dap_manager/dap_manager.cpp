#include "dap_manager/dap_manager.h"

#include <charconv>
#include <filesystem>
#include <future>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvanta/files/files.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/process/child.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/terminals.h"

namespace corvanta::daemon::dap_manager {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using protocol::EventKind;

namespace {

spdlog::logger& logger() { return log::logger("corvanta_daemon::dap_manager"); }

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// The N of "Content-Length: N"; nullopt for any other line. A number past
// 64 bits reads as the largest one: too large for any bound.
std::optional<std::uint64_t> content_length(std::string_view line) {
  constexpr std::string_view name = "content-length:";
  if (!starts_with_ignoring_case(line, name)) return std::nullopt;
  std::string_view n = trim(line.substr(name.size()));
  if (!n.empty() && n.front() == '+') n.remove_prefix(1);
  if (n.empty()) return std::nullopt;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || end != n.data() + n.size()) return std::nullopt;
  return value;
}

// The reading rules of adapter messages: a member of another type counts
// as missing.
const json::Value* member(const json::Value* v, std::string_view name) {
  return v != nullptr && v->is_object() ? v->find(name) : nullptr;
}
std::optional<std::string> text(const json::Value* v, std::string_view name) {
  const json::Value* m = member(v, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}
std::optional<std::uint64_t> unsigned_number(const json::Value* v, std::string_view name) {
  const json::Value* m = member(v, name);
  if (m == nullptr || !m->is_u64()) return std::nullopt;
  return m->as_u64();
}
std::optional<std::uint32_t> unsigned32(const json::Value* v, std::string_view name) {
  if (auto n = unsigned_number(v, name)) return static_cast<std::uint32_t>(*n);
  return std::nullopt;
}
std::optional<std::string> source_path(const json::Value* v) { return text(member(v, "source"), "path"); }

std::optional<std::int32_t> exit_code(const json::Value* body) {
  const json::Value* m = member(body, "exitCode");
  if (m == nullptr) return std::nullopt;
  std::int64_t code = 0;
  if (m->is_i64()) {
    code = m->as_i64();
  } else if (m->is_u64() && m->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    code = static_cast<std::int64_t>(m->as_u64());
  } else {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(code)));
}

protocol::WsEvent event(EventKind kind, auto data) { return protocol::WsEvent{{kind, std::move(data)}}; }

std::optional<protocol::WsEvent> response_event(const json::Value& message, SessionView& view) {
  const std::string command = text(&message, "command").value_or("");
  const json::Value* body = member(&message, "body");
  if (command == "stackTrace") {
    protocol::DebuggerCallStackData d{view.project_id, view.session_id, {}};
    if (const json::Value* frames = member(body, "stackFrames"); frames != nullptr && frames->is_array()) {
      for (const json::Value& f : frames->as_array()) {
        d.frames.push_back(protocol::StackFrame{unsigned_number(&f, "id").value_or(0), text(&f, "name").value_or(""),
                                                source_path(&f), unsigned32(&f, "line").value_or(0),
                                                unsigned32(&f, "column").value_or(0)});
      }
    }
    return event(EventKind::DebuggerCallStack, std::move(d));
  }
  if (command == "variables") {
    // the frame_id a client reads is the reference it asked for, which
    // the response names only by the request's seq
    std::uint64_t reference = 0;
    if (auto seq = unsigned_number(&message, "request_seq")) {
      std::lock_guard lock(view.refs_mutex);
      if (auto it = view.variables_refs.find(*seq); it != view.variables_refs.end()) {
        reference = it->second;
        view.variables_refs.erase(it);
      }
    }
    protocol::DebuggerVariablesData d{view.project_id, view.session_id, reference, {}};
    if (const json::Value* vars = member(body, "variables"); vars != nullptr && vars->is_array()) {
      for (const json::Value& v : vars->as_array()) {
        d.variables.push_back(protocol::DebugVariable{text(&v, "name").value_or(""), text(&v, "value").value_or(""),
                                                      text(&v, "type"),
                                                      unsigned_number(&v, "variablesReference").value_or(0)});
      }
    }
    return event(EventKind::DebuggerVariables, std::move(d));
  }
  if (command == "evaluate") {
    const json::Value* success = member(&message, "success");
    if (success != nullptr && success->is_bool() && !success->as_bool()) {
      // what the adapter says went wrong is the answer the user sees
      return event(EventKind::DebuggerEvalResult,
                   protocol::DebuggerEvalResultData{view.project_id, view.session_id,
                                                    text(&message, "message").value_or(""), std::nullopt});
    }
    return event(EventKind::DebuggerEvalResult,
                 protocol::DebuggerEvalResultData{view.project_id, view.session_id, text(body, "result").value_or(""),
                                                  text(body, "type")});
  }
  return std::nullopt;
}

std::optional<protocol::WsEvent> event_event(const json::Value& message, SessionView& view) {
  const std::string name = text(&message, "event").value_or("");
  const json::Value* body = member(&message, "body");
  if (name == "stopped") {
    if (auto thread = unsigned_number(body, "threadId")) view.thread_id = *thread;
    protocol::DebuggerStoppedData d{
        view.project_id,   view.session_id,          text(body, "reason").value_or("unknown"),
        source_path(body), unsigned32(body, "line"), {}};
    if (const json::Value* ids = member(body, "hitBreakpointIds"); ids != nullptr && ids->is_array()) {
      for (const json::Value& id : ids->as_array()) {
        if (id.is_u64()) d.hit_breakpoint_ids.push_back(static_cast<std::uint32_t>(id.as_u64()));
      }
    }
    return event(EventKind::DebuggerStopped, std::move(d));
  }
  if (name == "continued") {
    return event(EventKind::DebuggerContinued, protocol::ProjectIdSessionIdData{view.project_id, view.session_id});
  }
  if (name == "exited" || name == "terminated") {
    return event(EventKind::DebuggerExited,
                 protocol::DebuggerExitedData{view.project_id, view.session_id, exit_code(body)});
  }
  if (name == "output") {
    auto output = text(body, "output");
    if (!output || output->empty()) return std::nullopt;
    return event(EventKind::DebuggerOutput,
                 protocol::DebuggerOutputData{view.project_id, view.session_id,
                                              text(body, "category").value_or("stdout"), std::move(*output)});
  }
  if (name == "breakpoint") {
    const json::Value* bp = member(body, "breakpoint");
    const json::Value* verified = member(bp, "verified");
    return event(EventKind::BreakpointVerified,
                 protocol::BreakpointVerifiedData{view.project_id, view.session_id, unsigned32(bp, "id").value_or(0),
                                                  verified != nullptr && verified->is_bool() && verified->as_bool(),
                                                  source_path(bp).value_or(""), unsigned32(bp, "line").value_or(0)});
  }
  return std::nullopt;
}

}  // namespace

std::string session_key(std::string_view project_id, std::string_view session_id) {
  return fmt::format("{}:{}", project_id, session_id);
}

std::string frame_request(std::uint64_t seq, std::string_view command, json::Value arguments) {
  json::Object message;
  message.push_back({"seq", json::Value(seq)});
  message.push_back({"type", json::Value("request")});
  message.push_back({"command", json::Value(command)});
  message.push_back({"arguments", std::move(arguments)});
  const std::string body = json::to_string(json::canonical(json::Value(std::move(message))));
  return fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
}

FrameReader::Status FrameReader::feed(std::string_view bytes, const std::function<void(std::string_view)>& on_body) {
  if (phase_ == Phase::stopped) return Status::too_large;
  buffer_.append(bytes);
  std::size_t pos = 0;
  for (;;) {
    if (phase_ == Phase::body) {
      if (buffer_.size() - pos < announced_) break;
      const std::size_t n = static_cast<std::size_t>(announced_);
      on_body(std::string_view(buffer_).substr(pos, n));
      pos += n;
      phase_ = Phase::header;
      continue;
    }
    const std::size_t nl = buffer_.find('\n', pos);
    if (nl == std::string::npos) {
      // a line that never ends is no header: what came of it is dropped
      // and the rest of it skipped, so the buffer stays small
      if (buffer_.size() - pos > kMaxHeaderLine) {
        logger().warn("DAP unexpected header: {}...", trim(std::string_view(buffer_).substr(pos, 80)));
        skipping_line_ = true;
        pos = buffer_.size();
      }
      break;
    }
    const std::string_view line = trim(std::string_view(buffer_).substr(pos, nl - pos));
    pos = nl + 1;
    if (skipping_line_) {
      skipping_line_ = false;
      continue;
    }
    if (phase_ == Phase::separator) {
      // other header lines may follow the length; the empty one ends them
      if (line.empty()) phase_ = Phase::body;
      continue;
    }
    if (line.empty()) continue;
    const auto n = content_length(line);
    if (!n) {
      logger().warn("DAP unexpected header: {}", line);
      continue;
    }
    announced_ = *n;
    if (*n > max_body_) {
      phase_ = Phase::stopped;
      buffer_.clear();
      buffer_.shrink_to_fit();
      return Status::too_large;
    }
    phase_ = Phase::separator;
  }
  buffer_.erase(0, pos);
  return Status::reading;
}

std::optional<protocol::WsEvent> to_event(const json::Value& message, SessionView& view) {
  if (!message.is_object()) return std::nullopt;
  const auto type = text(&message, "type");
  if (type == "response") return response_event(message, view);
  if (type == "event") return event_event(message, view);
  return std::nullopt;
}

std::optional<std::string> find_codelldb() {
  try {
    const process::Result which = process::run(process::Command("which", {"codelldb"}));
    const std::string_view found = trim(which.out);
    if (!found.empty()) return std::string(found);
  } catch (const process::Error&) {
  }
  fs::path home;
  try {
    home = files::home_dir();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const char* editor : {".vscode", ".cursor"}) {
    std::error_code ec;
    for (fs::directory_iterator it(home / editor / "extensions", ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().filename().string().starts_with("vadimcn.vscode-lldb")) continue;
      const fs::path candidate = it->path() / "extension" / "adapter" / "codelldb";
      std::error_code exists_ec;
      if (fs::exists(candidate, exists_ec)) return candidate.string();
    }
  }
  return std::nullopt;
}

bool debugpy_available() {
  try {
    return process::run(process::Command("python3", {"-c", "import debugpy"})).status.success();
  } catch (const process::Error&) {
    return false;
  }
}

struct DapSession {
  DapSession(std::string key, std::string owner, std::shared_ptr<SessionView> view)
      : key(std::move(key)), owner(std::move(owner)), view(std::move(view)) {}
  const std::string key;
  // the sign-in that started it
  const std::string owner;
  const std::shared_ptr<SessionView> view;
  std::unique_ptr<process::Child> adapter;
  std::atomic<std::uint64_t> next_seq{1};
  // held while a seq is taken and its frame queued, so that the frames
  // reach the adapter in the order of their seqs; never across a wait
  std::mutex write_mutex;
};

struct DapManager::Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<DapSession>> sessions;
  // The sign-in of each running key and of the last that ended, under a
  // lock of their own: the WebSocket server asks for them at each debugger
  // event, and must not wait for an adapter being started under `mutex`.
  ownership::Owners owners;

  // Takes the session out; under `mutex`.
  std::shared_ptr<DapSession> remove(std::unordered_map<std::string, std::shared_ptr<DapSession>>::iterator it) {
    std::shared_ptr<DapSession> session = std::move(it->second);
    owners.ended(it->first);
    sessions.erase(it);
    return session;
  }
};

namespace {

// Reads one adapter's output: bodies to events, until the output ends or
// announces a body past the bound (then the adapter is ended: nothing it
// says can be read any more). Its end is told (DebuggerExited) when the
// session ends, so that a client that sees it finds the ids free.
struct AdapterOutput {
  AdapterOutput(std::string key, std::shared_ptr<SessionView> view, Publish publish, std::size_t max_body)
      : key(std::move(key)), view(std::move(view)), publish(std::move(publish)), frames(max_body) {}
  const std::string key;
  const std::shared_ptr<SessionView> view;
  const Publish publish;
  FrameReader frames;
  std::atomic<bool> ended{false};  // the reading
  std::atomic<bool> told{false};
  // Kills the adapter, whose exit then ends the session; set before it starts.
  std::function<void()> end_adapter;

  void on_chunk(process::Stream stream, std::string_view bytes) {
    // the adapter's standard error is read and dropped: only its framed
    // output speaks for it
    if (stream != process::Stream::out || ended) return;
    if (bytes.empty()) {
      logger().info("DAP reader exit: {}", key);
      return;
    }
    const auto status = frames.feed(bytes, [this](std::string_view body) {
      auto message = json::parse(body);
      if (!message) {
        logger().warn("DAP JSON parse: {}", message.error().to_string());
        return;
      }
      if (auto e = to_event(*message, *view)) publish(std::move(*e));
    });
    if (status == FrameReader::Status::too_large) {
      logger().warn("DAP frame too large: {}", frames.announced());
      logger().info("DAP reader exit: {}", key);
      ended = true;
      // told once the exit has taken the session out, not before: a client
      // that sees the end must find the ids free
      end_adapter();
    }
  }

  // Once, when the session has ended.
  void finish() {
    ended = true;
    if (told.exchange(true)) return;
    publish(protocol::WsEvent{
        {EventKind::DebuggerExited, protocol::DebuggerExitedData{view->project_id, view->session_id, std::nullopt}}});
  }
};

}  // namespace

DapManager::DapManager(asio::io_context& io, Publish publish, Settings settings)
    : io_(io), publish_(std::move(publish)), settings_(settings), registry_(std::make_shared<Registry>()) {}

DapManager::~DapManager() { stop_all(); }

DapManager::StartOutcome DapManager::start_session(const std::string& project_id, const std::string& session_id,
                                                   const Reach& reach, const std::vector<std::string>& command_line,
                                                   std::string& error) {
  const std::string key = session_key(project_id, session_id);
  std::lock_guard lock(registry_->mutex);
  if (auto it = registry_->sessions.find(key); it != registry_->sessions.end()) {
    return reach.reaches(it->second->owner) ? StartOutcome::running : StartOutcome::taken;
  }
  // ids another sign-in's session had a moment ago are still its own: that
  // session's last events and their replay go by them
  if (!registry_->owners.free_for(key, reach)) return StartOutcome::taken;
  logger().info("Starting DAP adapter [\"{}\"] for session {}", fmt::join(command_line, "\", \""), key);
  process::Command command(command_line.at(0), {command_line.begin() + 1, command_line.end()});
  command.keep_stdin_open = true;
  auto view = std::make_shared<SessionView>(project_id, session_id);
  auto output = std::make_shared<AdapterOutput>(key, view, publish_, settings_.max_frame_bytes);
  auto session = std::make_shared<DapSession>(key, reach.sign_in, view);
  // posted: the reader may run while this thread holds the lock
  output->end_adapter = [ex = io_.get_executor(), registry = std::weak_ptr<Registry>(registry_), key,
                         weak = std::weak_ptr<DapSession>(session)] {
    asio::post(ex, [registry, key, weak] {
      auto reg = registry.lock();
      if (!reg) return;
      std::lock_guard lock(reg->mutex);
      auto it = reg->sessions.find(key);
      if (it != reg->sessions.end() && it->second == weak.lock() && it->second->adapter) it->second->adapter->kill();
    });
  };
  // its owner is known before the adapter can say anything
  registry_->owners.opened(key, reach.sign_in);
  try {
    session->adapter = std::make_unique<process::Child>(
        io_.get_executor(), command,
        process::ChunkHandler([output](process::Stream s, std::string_view bytes) { output->on_chunk(s, bytes); }));
  } catch (const process::Error& e) {
    error = fmt::format("Failed to spawn {}: {}", command_line[0], e.what());
    registry_->owners.ended(key);
    return StartOutcome::failed;
  }
  // The adapter's exit, seen by the process runner (pidfd), ends the
  // session: a new StartDebugger may take its ids. The callback may run at
  // once, on this thread, under our lock: the removal is posted.
  session->adapter->on_exit([ex = io_.get_executor(), registry = std::weak_ptr<Registry>(registry_),
                             weak = std::weak_ptr<DapSession>(session), output](const process::Result& r) {
    asio::post(ex, [registry, weak, output, status = r.status] {
      std::shared_ptr<DapSession> ended;
      if (auto reg = registry.lock()) {
        std::lock_guard lock(reg->mutex);
        auto it = reg->sessions.find(output->key);
        if (it != reg->sessions.end() && it->second == weak.lock()) {
          ended = reg->remove(it);
          logger().info("DAP adapter of {} ended ({}); session removed", output->key, status.describe());
        }
      }
      output->finish();
      // `ended` goes last, and with it whatever is left of the adapter's
      // process group
    });
  });
  registry_->sessions.emplace(key, std::move(session));
  return StartOutcome::started;
}

std::shared_ptr<DapSession> DapManager::find(const std::string& key, const Reach& reach) const {
  std::lock_guard lock(registry_->mutex);
  auto it = registry_->sessions.find(key);
  return it == registry_->sessions.end() || !reach.reaches(it->second->owner) ? nullptr : it->second;
}

std::optional<std::string> DapManager::write(DapSession& session, std::string_view command, json::Value arguments,
                                             const std::function<void(std::uint64_t)>& on_seq) {
  std::lock_guard lock(session.write_mutex);
  const std::uint64_t seq = session.next_seq.fetch_add(1);
  if (on_seq) on_seq(seq);
  logger().debug("DAP → {}", command);
  if (auto refused = session.adapter->send_stdin(frame_request(seq, command, std::move(arguments)))) {
    return fmt::format("Write: {}", *refused);
  }
  return std::nullopt;
}

std::optional<std::string> DapManager::send_request(const std::string& key, const Reach& reach,
                                                    std::string_view command, json::Value arguments) {
  auto session = find(key, reach);
  if (!session) return fmt::format("No session: {}", key);
  return write(*session, command, std::move(arguments));
}

std::optional<std::string> DapManager::request_variables(const std::string& key, const Reach& reach,
                                                         std::uint64_t reference) {
  auto session = find(key, reach);
  if (!session) return fmt::format("No session: {}", key);
  json::Object args;
  args.push_back({"variablesReference", json::Value(reference)});
  // the seq is remembered before the response can come back
  return write(*session, "variables", json::Value(std::move(args)), [&](std::uint64_t seq) {
    std::lock_guard lock(session->view->refs_mutex);
    auto& refs = session->view->variables_refs;
    // an adapter that never answers must not grow the table
    if (refs.size() >= 1024) refs.erase(refs.begin());
    refs[seq] = reference;
  });
}

std::uint64_t DapManager::thread_id(const std::string& key, const Reach& reach) const {
  auto session = find(key, reach);
  return session ? session->view->thread_id.load() : 1;
}

bool DapManager::contains(const std::string& key, const Reach& reach) const { return find(key, reach) != nullptr; }

std::optional<std::string> DapManager::owner_of(const std::string& key) const {
  return registry_->owners.owner_of(key);
}

void DapManager::end(std::vector<std::shared_ptr<DapSession>> sessions) {
  // Closing the input alone does not do it: an adapter may keep the
  // program running (lldb's server and the program sit in sessions of
  // their own), so it is asked to end the program first. The request is
  // queued, never waited on: an adapter that reads no more is ended by the
  // grace as one that ignores it.
  std::vector<std::future<void>> exits;
  for (const auto& session : sessions) {
    auto exited = std::make_shared<std::promise<void>>();
    exits.push_back(exited->get_future());
    session->adapter->on_exit([exited](const process::Result&) { exited->set_value(); });
    json::Object args;
    args.push_back({"terminateDebuggee", json::Value(true)});
    if (auto refused = write(*session, "disconnect", json::Value(std::move(args)))) {
      logger().debug("disconnect for {}: {}", session->key, *refused);
    }
    session->adapter->close_stdin();
  }
  const auto deadline = std::chrono::steady_clock::now() + settings_.stop_grace;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (exits[i].wait_until(deadline) != std::future_status::ready) {
      logger().warn("DAP adapter of {} did not end; killing it", sessions[i]->key);
      sessions[i]->adapter->kill();
    }
  }
  const auto killed_deadline = std::chrono::steady_clock::now() + settings_.stop_grace;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    exits[i].wait_until(killed_deadline);
    sessions[i]->adapter.reset();
  }
}

bool DapManager::stop_session(const std::string& key, const Reach& reach) {
  std::shared_ptr<DapSession> session;
  {
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->sessions.find(key);
    if (it == registry_->sessions.end() || !reach.reaches(it->second->owner)) return false;
    session = registry_->remove(it);
  }
  end({session});
  logger().info("Removed DAP session {}", key);
  return true;
}

void DapManager::stop_all() {
  std::vector<std::shared_ptr<DapSession>> all;
  {
    std::lock_guard lock(registry_->mutex);
    while (!registry_->sessions.empty()) all.push_back(registry_->remove(registry_->sessions.begin()));
  }
  end(std::move(all));
}

}  // namespace corvanta::daemon::dap_manager
