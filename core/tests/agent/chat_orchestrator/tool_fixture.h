#pragma once
// What the tool tests share: a project folder, a run state over it with the
// agent worker's policy, and calls run on a real runtime.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corvanta/agent/chat_orchestrator/tool_executor.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::agent::chat_orchestrator::testing {

inline ToolCall make_call(std::string name, json::Object args = {}) {
  ToolCall call;
  call.id = "call-1";
  call.name = std::move(name);
  for (json::Member& m : args) call.arguments.insert_or_assign(m.name, std::move(m.value));
  return call;
}

inline void write(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() {
    rt_.start();
    std::filesystem::create_directories(project());
    state_.working_dir = project().string();
    // the agent worker's policy: writes and shell allowed, no requirements
    state_.allow_file_writes = true;
    state_.allow_bash = true;
    state_.must_create_task_first = false;
    state_.must_use_registered_agents = false;
    state_.must_use_sub_agents = false;
  }

  // <tmp>/proj: a sibling <tmp>/proj-other shares its name as a prefix.
  std::filesystem::path project() const { return std::filesystem::canonical(tmp_.path()) / "proj"; }

  ToolCallOutcome dispatch(const ToolCall& call) {
    return runtime::block_on(rt_, tool_executor::dispatch_tool(state_, call));
  }
  ToolCallOutcome handle(const ToolCall& call) {
    return runtime::block_on(rt_, tool_executor::execute_tool_call(state_, call));
  }
  // The result of a call that must not fail hard.
  ToolExecutionResult result(const ToolCall& call) {
    ToolCallOutcome o = handle(call);
    if (auto* e = std::get_if<ToolCallError>(&o)) ADD_FAILURE() << call.name << " failed: " << e->message;
    auto* r = std::get_if<ToolExecutionResult>(&o);
    return r ? *r : ToolExecutionResult{};
  }
  // The message of a call that must fail hard.
  std::string hard_error(const ToolCall& call) {
    ToolCallOutcome o = handle(call);
    auto* e = std::get_if<ToolCallError>(&o);
    if (!e) {
      ADD_FAILURE() << call.name << " did not fail hard";
      return {};
    }
    return e->message;
  }

  testkit::TempDir tmp_{"corvanta-tools"};
  runtime::Runtime rt_{2};
  RunState state_;
};

}  // namespace corvanta::agent::chat_orchestrator::testing
