// The daemon's share of streaming latency: from the moment a model source
// has written the last byte of a piece of the answer to the moment the
// client's reading thread holds the ChatChunk frame with it, over the real
// daemon and a real WebSocket client. Three sources: the Anthropic API
// provider against a local stand-in of the Messages API, a stand-in
// `claude` printing stream-json (the daemon's share alone), and the real
// `claude` tool from npm against the same stand-in API (skipped when npm
// cannot install it). Reported as p50 and p99 in microseconds over the
// turns of one run (CHAT_BENCH_TURNS, default 200); the API road also as
// ratios to a bare relay of the same stand-in's stream (p50_vs_relay,
// p99_vs_relay), with the daemon's CPU and context switches per turn.
//
// Both ends are stamped where the bytes cross: the stand-ins when their
// last byte has gone into the socket or pipe the daemon reads, the client
// when its reading thread has taken the frame off the socket. Neither the
// stand-in's nor the client's own thread hand-overs are counted.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/npm_tool.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/ws_client.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace testkit = corvanta::testkit;
using Clock = std::chrono::steady_clock;

int turns() {
  const char* n = std::getenv("CHAT_BENCH_TURNS");
  return n ? std::max(1, std::atoi(n)) : 200;
}

std::string sse(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}

// The daemon's context switches (voluntary and not, over all its threads)
// and CPU time so far: per turn, they count the hand-offs between threads
// whatever the machine's load does to the latencies.
struct DaemonUse {
  double switches = 0;
  double cpu_ms = 0;
};
DaemonUse daemon_use(int pid) {
  DaemonUse use;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        use.switches += std::atof(line.substr(line.find(':') + 1).c_str());
    }
  }
  std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // utime and stime are the 12th and 13th fields after the command's ")"
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::atof(field.c_str());
  }
  use.cpu_ms = ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return use;
}

// The piece whose latency is measured ends every answer.
const std::string kLast = "END-OF-ANSWER";

// The stand-in Messages API: answers every request with three pieces and
// notes when the last one was handed to the socket.
struct Api {
  Api() {
    server.route_stream(
        "POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
        [this](const testkit::HttpRequest& request, testkit::HttpStream& out) {
          if (request.body.find("\"stream\":true") == std::string::npos) {
            // the agent loop asks for whole answers
            out.send(R"({"id":"m","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
                     R"("content":[{"type":"text","text":"one two )" +
                     kLast +
                     R"("}],)"
                     R"("stop_reason":"end_turn","stop_sequence":null,)"
                     R"("usage":{"input_tokens":5,"output_tokens":3}})");
            // the body is chunked: the client has the answer
            // with the last chunk, which close() writes
            out.close();
            note_last(out);
            return;
          }
          out.send(sse("message_start",
                       R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant",)"
                       R"("model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,)"
                       R"("usage":{"input_tokens":5,"output_tokens":1}}})"));
          out.send(sse("content_block_start",
                       R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
          for (const std::string& piece : {std::string("one "), std::string("two "), kLast}) {
            out.send(sse(
                "content_block_delta",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + piece + R"("}})"));
            if (piece == kLast) note_last(out);
          }
          out.send(sse("content_block_stop", R"({"type":"content_block_stop","index":0})"));
          out.send(sse("message_delta",
                       R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                       R"("usage":{"output_tokens":3}})"));
          out.send(sse("message_stop", R"({"type":"message_stop"})"));
          out.close();
        });
  }
  // the moment the piece's last byte went into the socket, noted by the
  // server's io side
  void note_last(const testkit::HttpStream& out) {
    std::lock_guard lock(mutex);
    sent_last = out.last_written_at();
  }
  Clock::time_point last() {
    std::lock_guard lock(mutex);
    return sent_last;
  }
  testkit::HttpServer server;
  std::mutex mutex;
  Clock::time_point sent_last;
};

// Sends `count` messages one after the other; for each, the time from the
// moment the source's last piece was wholly handed to its socket or pipe
// (sent_last, asked once the turn has ended) to the arrival of the
// ChatChunk that carries it.
struct Measured {
  std::vector<double> micros;
  double switches_per_turn = 0;
  double cpu_ms_per_turn = 0;
};

Measured measure(testkit::Daemon& d, const std::function<Clock::time_point()>& sent_last, int count,
                 const std::function<void()>& before_each = {}, const std::function<void()>& after_each = {}) {
  auto ws = d.authenticated();
  d.request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"Session","id":"bench"}]})");
  std::vector<double> micros;
  const DaemonUse before = daemon_use(d.program().pid());
  for (int i = 0; i < count; ++i) {
    if (before_each) before_each();
    // appended rather than "m" + ...: g++ 12 warns of an overlap it makes up
    std::string id = "m";
    id += std::to_string(i);
    ws->send_text(
        testkit::ws_request(id, "SendChatMessage", R"({"session_id":"bench","content":"say it","role":"user"})"));
    std::optional<Clock::time_point> got;
    while (auto frame = ws->receive_stamped(std::chrono::seconds(120))) {
      const protocol::WsMessage m = testkit::read_ws_frame(frame->text);
      const auto* e = std::get_if<protocol::WsEvent>(&m.payload);
      if (e == nullptr) continue;  // the request's answer
      if (const auto* c = e->data.get_if<protocol::ChatChunkData>(); c && !got && c->chunk.ends_with(kLast)) {
        got = frame->at;
      }
      if (e->kind == protocol::EventKind::ChatMessageComplete) break;
    }
    if (after_each) after_each();
    if (got) micros.push_back(std::chrono::duration<double, std::micro>(*got - sent_last()).count());
  }
  const DaemonUse after = daemon_use(d.program().pid());
  return Measured{std::move(micros), (after.switches - before.switches) / count, (after.cpu_ms - before.cpu_ms) / count};
}

double quantile(std::vector<double> micros, double q) {
  std::sort(micros.begin(), micros.end());
  return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
}

// The bare relay (bench/chat_relay.cpp, a process of ours) over the same
// stand-in: per message one streamed request by curl, each chunk written to
// the same WebSocket client by Beast at once. Its chunk latency is the
// ceiling the daemon's is put beside.
Measured measure_relay(Api& api, int count) {
  const std::uint16_t port = testkit::free_port();
  testkit::Program relay(testkit::Program::daemon_path().parent_path().parent_path() / "bench" / "chat_relay",
                         {std::to_string(port), api.server.url()});
  if (!relay.wait_for_port(port, std::chrono::seconds(10))) return {};
  testkit::WsClient ws(port);
  std::vector<double> micros;
  const DaemonUse before = daemon_use(relay.pid());
  for (int i = 0; i < count; ++i) {
    ws.send_text("say it");
    std::optional<Clock::time_point> got;
    while (auto frame = ws.receive_stamped(std::chrono::seconds(120))) {
      if (!got && frame->text.find(kLast) != std::string::npos) got = frame->at;
      if (frame->text == "done") break;
    }
    if (got) micros.push_back(std::chrono::duration<double, std::micro>(*got - api.last()).count());
  }
  const DaemonUse after = daemon_use(relay.pid());
  return Measured{std::move(micros), (after.switches - before.switches) / count, (after.cpu_ms - before.cpu_ms) / count};
}

void report(benchmark::State& state, Measured m, const std::optional<Measured>& relay = std::nullopt) {
  std::vector<double>& micros = m.micros;
  if (micros.empty()) {
    state.SkipWithError("no chunk arrived");
    return;
  }
  auto at = [&](double q) { return quantile(micros, q); };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  if (relay && !relay->micros.empty()) {
    const double relay_p50 = quantile(relay->micros, 0.50);
    const double relay_p99 = quantile(relay->micros, 0.99);
    state.counters["relay_p50_us"] = relay_p50;
    state.counters["relay_p99_us"] = relay_p99;
    state.counters["p50_vs_relay"] = at(0.50) / relay_p50;
    state.counters["p99_vs_relay"] = at(0.99) / relay_p99;
    state.counters["relay_switches_per_turn"] = relay->switches_per_turn;
    state.counters["relay_cpu_ms_per_turn"] = relay->cpu_ms_per_turn;
  }
  state.counters["turns"] = static_cast<double>(micros.size());
  state.counters["switches_per_turn"] = m.switches_per_turn;
  state.counters["cpu_ms_per_turn"] = m.cpu_ms_per_turn;
}

void BM_AnthropicApiPath(benchmark::State& state) {
  Api api;
  auto d = testkit::Daemon::with_home_files(
      {{".corvanta/providers.json",
        R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
        R"("name":"Anthropic","api_key":"sk-ant-bench","model":"claude-sonnet-4-5"}}})"}},
      testkit::Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.server.url()}, {"ANTHROPIC_API_KEY", "sk-ant-bench"}}});
  for (auto _ : state) {
    const Measured relay = measure_relay(api, turns());
    report(state,
           measure(
               *d, [&] { return api.last(); }, turns()),
           relay);
  }
}

// How many copies of an accepted message the daemon holds at its peak: one
// turn carrying a message just under the 1 MiB limit, against the Messages
// API stand-in, after a small turn has warmed every path up. Reported as
// the growth of the daemon's peak resident memory over the message's size.
void BM_PeakCopiesOfALargeMessage(benchmark::State& state) {
  Api api;
  auto d = testkit::Daemon::with_home_files(
      {{".corvanta/providers.json",
        R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
        R"("name":"Anthropic","api_key":"sk-ant-bench","model":"claude-sonnet-4-5"}}})"}},
      testkit::Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.server.url()}, {"ANTHROPIC_API_KEY", "sk-ant-bench"}}});
  auto ws = d->authenticated();
  d->request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"Session","id":"big"}]})");
  auto turn = [&](const std::string& id, const std::string& content) {
    d->request(*ws, id, "SendChatMessage", R"({"session_id":"big","content":")" + content + R"(","role":"user"})");
    while (auto m = d->next_event(*ws, std::chrono::seconds(120))) {
      if (std::get<protocol::WsEvent>(m->payload).kind == protocol::EventKind::ChatMessageComplete) break;
    }
  };
  const std::size_t size = 1000 * 1000;
  for (auto _ : state) {
    turn("warm", "hello");
    const std::size_t before = d->memory_kib("VmHWM");
    turn("big", std::string(size, 'x'));
    const std::size_t after = d->memory_kib("VmHWM");
    state.counters["peak_growth_kib"] = static_cast<double>(after - before);
    state.counters["copies"] = static_cast<double>(after - before) * 1024.0 / static_cast<double>(size);
  }
}

// The moment a stand-in noted with bash's $EPOCHREALTIME (seconds since
// the epoch, "." or "," before the microseconds), on the steady clock.
Clock::time_point steady_from_epoch_text(const std::string& text) {
  const std::size_t point = text.find_first_of(".,");
  const long long seconds = std::atoll(text.substr(0, point).c_str());
  const long long micros = point == std::string::npos ? 0 : std::atoll(text.substr(point + 1, 6).c_str());
  const auto noted =
      std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::microseconds(micros));
  // read both clocks now: the stand-in's moment lies that far back on each
  const auto system_now = std::chrono::system_clock::now();
  const auto steady_now = Clock::now();
  return steady_now - std::chrono::duration_cast<Clock::duration>(system_now - noted);
}

// The stand-in passes on the transcript the benchmark writes into a pipe,
// and notes the moment the answer's line has gone into its standard
// output, which the daemon reads. The answer follows the first line after
// `think`: at once, or after a pause, as a real tool's answer comes. Right
// after the child's start the daemon still pays for it: each fork leaves
// every page the daemon writes to be faulted in again, which on a virtual
// machine costs its threads milliseconds (tens of them per turn here).
void stand_in_cli(benchmark::State& state, std::chrono::milliseconds think) {
  testkit::TempDir dir;
  const fs::path fifo = dir / "lines";
  const fs::path stamp = dir / "sent";
  const fs::path idle = dir / "idle";
  ::mkfifo(fifo.c_str(), 0600);
  ::mkfifo(idle.c_str(), 0600);
  fs::create_directories(dir / "bin");
  // the two lines up to the answer one by one, then the rest by cat: bash
  // reads a pipe a byte at a time, which is not what a tool does. Once the
  // answer is out the stand-in sleeps a moment, as a tool waits for its
  // API's next event: a pipe's wake-up puts the daemon's reading thread on
  // the writer's CPU, where it runs only when the writer sleeps, and an
  // exec of cat at once held it there for the 1.3 ms that cat's start and
  // run took. The stamp's file is opened up front, so noting the moment is
  // one write, not an open on that same CPU.
  testkit::write_file(dir / "bin" / "claude",
                      "#!/bin/bash\n"
                      "if [ \"$1\" = \"--version\" ]; then echo 2.1.349; exit 0; fi\n"
                      "exec < \"" +
                          fifo.string() + "\" 8> \"" + stamp.string() +
                          "\"\n"
                          "IFS= read -r line; printf '%s\\n' \"$line\"\n"
                          "IFS= read -r line; printf '%s\\n' \"$line\"; echo \"$EPOCHREALTIME\" >&8\n"
                          // a FIFO opened for reading and writing: nothing comes,
                          // and the read sleeps until its time-out
                          "IFS= read -r -t 0.005 _ <> \"" +
                          idle.string() +
                          "\"\n"
                          "exec cat 8>&-\n");
  fs::permissions(dir / "bin" / "claude", fs::perms::owner_all);
  auto d = testkit::Daemon::with_home_files(
      {}, testkit::Daemon::Options{{}, {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}}});
  std::thread writer;
  // one writer per turn, started when the message goes out and joined when
  // the turn has ended, so no turn's reader sees another turn's lines
  auto write_turn = [&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    auto line = [&](const std::string& l) { (void)!::write(fd, l.data(), l.size()); };
    line(R"({"type":"system","subtype":"init","session_id":"bench-cli"})"
         "\n");
    if (think.count() > 0) std::this_thread::sleep_for(think);
    line(R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + kLast +
         R"("}]}})"
         "\n");
    line(R"({"type":"result","subtype":"success","is_error":false,"result":")" + kLast +
         R"(","session_id":"bench-cli"})"
         "\n");
    ::close(fd);
  };
  auto measure_one = [&](int count) {
    return measure(
        *d, [&] { return steady_from_epoch_text(testkit::read_file(stamp)); }, count,
        [&] {
          fs::remove(stamp);
          writer = std::thread(write_turn);
        },
        [&] {
          // a turn that never read its pipe: let the writer go
          const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
          writer.join();
          if (fd >= 0) ::close(fd);
        });
  };
  for (auto _ : state) report(state, measure_one(turns()));
}

void BM_StandInCli(benchmark::State& state) { stand_in_cli(state, std::chrono::milliseconds(0)); }
void BM_StandInCliAfterStart(benchmark::State& state) { stand_in_cli(state, std::chrono::milliseconds(50)); }

void BM_RealClaudeCli(benchmark::State& state) {
  auto tool = testkit::npm_tool("@anthropic-ai/claude-code", "2.1.349", "claude");
  if (!tool.bin) {
    state.SkipWithError(("the real Claude CLI is not available here: " + tool.why_not).c_str());
    for (auto _ : state) {
    }
    return;
  }
  Api api;
  auto d = testkit::Daemon::with_home_files(
      {}, testkit::Daemon::Options{{},
                                   {{"PATH", tool.bin->parent_path().string() + ":/usr/bin:/bin"},
                                    {"ANTHROPIC_BASE_URL", api.server.url()},
                                    {"ANTHROPIC_API_KEY", "sk-ant-bench"}}});
  for (auto _ : state)
    report(state, measure(
                      *d, [&] { return api.last(); }, turns()));
}

}  // namespace

BENCHMARK(BM_AnthropicApiPath)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandInCli)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandInCliAfterStart)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakCopiesOfALargeMessage)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealClaudeCli)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
