// kill -9 in the middle of a model tool's turn, then a new start in the same
// HOME: the tool dies with the daemon, and what it started in its process
// group (its MCP servers) is ended by the next start.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"

namespace {

namespace fs = std::filesystem;
namespace testkit = corvanta::testkit;
using testkit::Daemon;

// A model tool that has started its turn and waits, with a job of its own
// in its process group as an MCP server would be.
const char* kTool = R"SH(#!/bin/bash
if [ "$1" = "--version" ]; then echo "2.1.349 (Claude Code)"; exit 0; fi
echo '{"type":"system","subtype":"init","session_id":"cli-7","model":"claude-sonnet-4-5"}'
echo '{"type":"assistant","message":{"content":[{"type":"text","text":"Working"}]}}'
sleep 300 &
echo "$$ $!" > "$FAKE_DIR/pids.tmp" && mv "$FAKE_DIR/pids.tmp" "$FAKE_DIR/pids"
wait
)SH";

// The state and process group of a process from /proc/<pid>/stat; state
// '-' when there is no such process.
std::pair<char, int> state_and_group(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {'-', 0};
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  char state = '-';
  int ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return {state, pgrp};
}

// The processes of group pgid that still run (a zombie waits only for a
// reaper that a container's init need not be).
std::vector<int> running_members(int pgid) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto [state, group] = state_and_group(std::stoi(name));
    if (group == pgid && state != 'Z' && state != '-') out.push_back(std::stoi(name));
  }
  return out;
}

// Waits until the process is gone or a zombie; there is no event for
// another process's death, so this polls.
bool ends(int pid) {
  const auto until = std::chrono::steady_clock::now() + Daemon::kWait;
  for (;;) {
    const char state = state_and_group(pid).first;
    if (state == 'Z' || state == '-') return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(DaemonCrash, TheNextStartEndsWhatAKilledRunLeftRunning) {
  testkit::TempDir bin;
  testkit::TempDir records;
  testkit::HttpServer gateway;
  testkit::write_file(bin / "claude", kTool);
  fs::permissions(bin / "claude", fs::perms::owner_all);
  Daemon d(Daemon::Options{{},
                           {{"PATH", bin.path().string() + ":/usr/bin:/bin"},
                            {"FAKE_DIR", records.path().string()},
                            {"CORVANTA_GATEWAY_URL", gateway.url()}}});
  {
    auto ws = d.authenticated();
    const auto sent =
        d.request(*ws, "m", "SendChatMessage", R"({"session_id":"s1","content":"take your time","role":"user"})");
    ASSERT_EQ(std::get<corvanta::protocol::WsResponse>(sent.payload).kind, corvanta::protocol::ResponseKind::Ok);
  }
  const auto until = std::chrono::steady_clock::now() + Daemon::kWait;
  while (!fs::exists(records / "pids") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int tool = 0, job = 0;
  std::istringstream(testkit::read_file(records / "pids")) >> tool >> job;
  ASSERT_GT(job, 0) << d.program().output();
  ASSERT_EQ(state_and_group(job).second, tool) << "the job is in the tool's process group";
  // the daemon records the group just after the tool starts: a kill before
  // that is not the middle of a turn, and a busy machine can make the tool
  // that quick
  const fs::path record = d.home().path() / ".config" / "corvanta" / "child_process_groups";
  const auto recorded = [&] {
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("group " + std::to_string(tool) + " ")) return true;
    return false;
  };
  while (!recorded() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  d.program().kill();
  EXPECT_TRUE(ends(tool)) << "the tool outlived the daemon";
  // nothing tells the tool's own job: it runs on until the next start
  EXPECT_EQ(running_members(tool), std::vector<int>{job});

  d.restart();
  EXPECT_EQ(running_members(tool), std::vector<int>{}) << "the old tool's group survived the next start";
  EXPECT_NE(
      d.program().output().find("Ended 1 process group(s) left running by a previous run: " + std::to_string(tool)),
      std::string::npos)
      << d.program().output();
}

}  // namespace
