// The daemon's share of streaming latency: from the moment a model source
// has written the last byte of a piece of the answer to the moment the
// client holds the ChatChunk frame with it, over the real daemon and a real
// WebSocket client. Three sources: the Anthropic API provider against a
// local stand-in of the Messages API, a stand-in `claude` printing
// stream-json (the daemon's share alone), and the real `claude` tool from
// npm against the same stand-in API (skipped when npm cannot install it).
// Reported as p50 and p99 in microseconds over the turns of one run
// (CHAT_BENCH_TURNS, default 200).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/npm_tool.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace testkit = corvanta::testkit;
using Clock = std::chrono::steady_clock;

int turns() {
  const char* n = std::getenv("CHAT_BENCH_TURNS");
  return n ? std::max(1, std::atoi(n)) : 200;
}

std::string sse(const std::string& event, const std::string& data) { return "event: " + event + "\ndata: " + data + "\n\n"; }

// The piece whose latency is measured ends every answer.
const std::string kLast = "END-OF-ANSWER";

// The stand-in Messages API: answers every request with three pieces and
// notes when the last one was handed to the socket.
struct Api {
  Api() {
    server.route_stream("POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
                        [this](const testkit::HttpRequest& request, testkit::HttpStream& out) {
                          if (request.body.find("\"stream\":true") == std::string::npos) {
                            // the agent loop asks for whole answers
                            out.send(R"({"id":"m","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
                                     R"("content":[{"type":"text","text":"one two )" + kLast + R"("}],)"
                                     R"("stop_reason":"end_turn","stop_sequence":null,)"
                                     R"("usage":{"input_tokens":5,"output_tokens":3}})");
                            note_last(out);
                            out.close();
                            return;
                          }
                          out.send(sse("message_start",
                                       R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant",)"
                                       R"("model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,)"
                                       R"("usage":{"input_tokens":5,"output_tokens":1}}})"));
                          out.send(sse("content_block_start",
                                       R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
                          for (const std::string& piece : {std::string("one "), std::string("two "), kLast}) {
                            out.send(sse("content_block_delta",
                                         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                                             piece + R"("}})"));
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
// moment the source's last piece was wholly handed to its socket or pipe to
// the ChatChunk that carries it.
std::vector<double> measure(testkit::Daemon& d, const std::function<Clock::time_point()>& sent_last, int count,
                            const std::function<void()>& before_each = {}, const std::function<void()>& after_each = {}) {
  auto ws = d.authenticated();
  d.request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"Session","id":"bench"}]})");
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    if (before_each) before_each();
    d.request(*ws, "m" + std::to_string(i), "SendChatMessage",
              R"({"session_id":"bench","content":"say it","role":"user"})");
    std::optional<Clock::time_point> got;
    while (auto m = d.next_event(*ws, std::chrono::seconds(120))) {
      const auto& e = std::get<protocol::WsEvent>(m->payload);
      if (const auto* c = e.data.get_if<protocol::ChatChunkData>(); c && !got && c->chunk.ends_with(kLast)) {
        got = Clock::now();
      }
      if (e.kind == protocol::EventKind::ChatMessageComplete) break;
    }
    if (after_each) after_each();
    if (got) micros.push_back(std::chrono::duration<double, std::micro>(*got - sent_last()).count());
  }
  return micros;
}

void report(benchmark::State& state, std::vector<double> micros) {
  if (micros.empty()) {
    state.SkipWithError("no chunk arrived");
    return;
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["turns"] = static_cast<double>(micros.size());
}

void BM_AnthropicApiPath(benchmark::State& state) {
  Api api;
  auto d = testkit::Daemon::with_home_files(
      {{".corvanta/providers.json",
        R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
        R"("name":"Anthropic","api_key":"sk-ant-bench","model":"claude-sonnet-4-5"}}})"}},
      testkit::Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.server.url()}, {"ANTHROPIC_API_KEY", "sk-ant-bench"}}});
  for (auto _ : state) report(state, measure(*d, [&] { return api.last(); }, turns()));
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

// The stand-in prints its transcript from a pipe the benchmark writes, so
// the moment a line leaves the benchmark is known.
void BM_StandInCli(benchmark::State& state) {
  testkit::TempDir dir;
  const fs::path fifo = dir / "lines";
  ::mkfifo(fifo.c_str(), 0600);
  fs::create_directories(dir / "bin");
  testkit::write_file(dir / "bin" / "claude", "#!/bin/bash\n"
                                              "if [ \"$1\" = \"--version\" ]; then echo 2.1.349; exit 0; fi\n"
                                              "cat \"" + fifo.string() + "\"\n");
  fs::permissions(dir / "bin" / "claude", fs::perms::owner_all);
  auto d = testkit::Daemon::with_home_files(
      {}, testkit::Daemon::Options{{}, {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}}});
  std::mutex mutex;
  Clock::time_point sent_last;
  std::thread writer;
  // one writer per turn, started when the message goes out and joined when
  // the turn has ended, so no turn's reader sees another turn's lines
  auto write_turn = [&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    auto line = [&](const std::string& l) { (void)!::write(fd, l.data(), l.size()); };
    line(R"({"type":"system","subtype":"init","session_id":"bench-cli"})" "\n");
    line(R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + kLast + R"("}]}})" "\n");
    {
      // the line's last byte is in the pipe
      std::lock_guard lock(mutex);
      sent_last = Clock::now();
    }
    line(R"({"type":"result","subtype":"success","is_error":false,"result":")" + kLast + R"(","session_id":"bench-cli"})" "\n");
    ::close(fd);
  };
  auto measure_one = [&](int count) {
    return measure(
        *d,
        [&] {
          std::lock_guard lock(mutex);
          return sent_last;
        },
        count, [&] { writer = std::thread(write_turn); },
        [&] {
          // a turn that never read its pipe: let the writer go
          const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
          writer.join();
          if (fd >= 0) ::close(fd);
        });
  };
  for (auto _ : state) report(state, measure_one(turns()));
}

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
  for (auto _ : state) report(state, measure(*d, [&] { return api.last(); }, turns()));
}

}  // namespace

BENCHMARK(BM_AnthropicApiPath)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandInCli)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakCopiesOfALargeMessage)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealClaudeCli)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
