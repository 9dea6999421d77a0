// The canvas and workflow tools, with the test playing the front end's
// bridge on the other end of the channels.

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "tool_fixture.h"
#include "corvanta/agent/chat_orchestrator/tool_channels.h"
#include "corvanta/json/write.h"

namespace corvanta::agent::chat_orchestrator {
namespace {

namespace asio = boost::asio;
using testing::make_call;

// The fixture keeps the receiving ends, while the tools reach the sending ends through state_.
// Both sides can be dropped separately, which lets a test tell a dead bridge from one that was
// never connected.
class CanvasToolsTest : public testing::ToolTest {
 protected:
  // Channels with short limits: 1 s for changes and listings, 1 s for workflows.
  CanvasToolsTest() {
    auto [ctx, crx] = runtime::make_unbounded_queue<CanvasMutation>();
    canvas_rx_.emplace(std::move(crx));
    state_.canvas_sender =
        std::make_shared<CanvasSender>(std::move(ctx), std::chrono::seconds(1), std::chrono::seconds(1));
    auto [wtx, wrx] = runtime::make_unbounded_queue<WorkflowRunRequest>();
    workflow_rx_.emplace(std::move(wrx));
    state_.workflow_sender = std::make_shared<WorkflowSender>(std::move(wtx), std::chrono::seconds(1));
  }

  // Plays the bridge for one message: `answer` replies (or not); the message
  // comes back, holding its reply sender unless `answer` dropped it.
  template <class M>
  std::future<std::optional<M>> serve_one(runtime::QueueReceiver<M>& rx, std::function<void(M&)> answer) {
    // Must be called before the tool, because the tool waits for a reply that this coroutine
    // gives. The receiver is captured by reference and has to outlive the future's result. The
    // lambda is handed to co_spawn uncalled, so asio keeps it, and with it the captures, alive
    // while the coroutine runs.
    return asio::co_spawn(
        rt_.context(),
        [&rx, answer]() -> asio::awaitable<std::optional<M>> {
          // Yields nothing when the queue is closed; `answer` is then skipped and the future holds
          // an empty optional.
          auto m = co_await rx.recv();
          if (m) answer(*m);
          // Handing the message back keeps an unused reply sender alive inside the future. The
          // tool then runs into its time limit, whereas a sender dropped in `answer` is reported
          // as a closed channel.
          co_return m;
        },
        asio::use_future);
  }

  // Optional so that a test can destroy a receiver and see how sending fails.
  std::optional<runtime::QueueReceiver<CanvasMutation>> canvas_rx_;
  std::optional<runtime::QueueReceiver<WorkflowRunRequest>> workflow_rx_;
};

TEST_F(CanvasToolsTest, OperationsAndVerdicts) {
  struct Case {
    const char* what;
    ToolCall call;
    std::function<void(CanvasMutation&)> answer;
    std::string op;  // compact JSON the bridge receives
    bool dry_run;
    std::optional<std::string> session;
    ToolExecutionResult expected;
  };
  // Builds an answer that sends one fixed verdict at once.
  auto reply = [](CanvasMutationReply r) { return [r](CanvasMutation& m) { m.reply.try_send(r); }; };
  json::Object applied;
  applied.push_back({"id", json::Value("n1"), 0});
  applied.push_back({"ports", json::Value(json::Array{"in"}), 0});
  std::vector<Case> cases;
  // With nothing applied the output is a plain "ok", and the text sent with a success is not
  // passed on. The whole number 200 reaches the bridge as 200.0, since positions are floating
  // point.
  cases.push_back(
      {"ok without applied",
       make_call("canvas_add_node", {{"widget_type", "http"}, {"x", 200u}, {"y", 1.5}, {"session_id", "batch-1"}}),
       reply({true, "ignored", std::nullopt}),
       R"({"op":"addNode","widgetType":"http","position":{"x":200.0,"y":1.5}})",
       false,
       "batch-1",
       {"ok", std::nullopt, true}});
  // Without y there is no position at all, rather than one with a default. An empty widget type is
  // still a given one, and config_json arrives parsed, not as a string.
  cases.push_back({"applied, two-space JSON",
                   make_call("canvas_add_node", {{"widget_type", ""}, {"x", 3u}, {"config_json", R"({"url":"u"})"}}),
                   reply({true, std::nullopt, json::Value(applied)}),
                   R"({"op":"addNode","widgetType":"","config":{"url":"u"}})",
                   false,
                   std::nullopt,
                   {"{\n  \"id\": \"n1\",\n  \"ports\": [\n    \"in\"\n  ]\n}", std::nullopt, true}});
  // On failure the applied value is ignored: the output stays empty and the bridge's text becomes
  // the error.
  cases.push_back({"error with text",
                   make_call("canvas_connect_ports",
                             {{"from_node_id", "a"}, {"from_port_id", "o"}, {"to_node_id", "b"}, {"to_port_id", "i"}}),
                   reply({false, "no such port", json::Value(1u)}),
                   R"({"op":"connectPorts","fromNodeId":"a","fromPortId":"o","toNodeId":"b","toPortId":"i"})",
                   false,
                   std::nullopt,
                   {"", "no such port", false}});
  // With no config_json a trigger is sent with an empty object as its config.
  cases.push_back({"error without text",
                   make_call("canvas_set_trigger", {{"node_id", "n"}, {"trigger_type", "schedule"}}),
                   reply({false, std::nullopt, std::nullopt}),
                   R"({"op":"setTrigger","nodeId":"n","triggerType":"schedule","config":{}})",
                   false,
                   std::nullopt,
                   {"", "Canvas mutation failed with no message.", false}});
  // The sender moves into a local that dies when the lambda returns, which closes the reply
  // channel at once. The config need not be an object; an array goes through unchanged.
  cases.push_back({"dropped reply",
                   make_call("canvas_set_node_config", {{"node_id", "n"}, {"config_json", "[1]"}}),
                   [](CanvasMutation& m) { auto gone = std::move(m.reply); },
                   R"({"op":"setNodeConfig","nodeId":"n","config":[1]})",
                   false,
                   std::nullopt,
                   {"", "Canvas mutation channel closed before a reply arrived.", false}});
  // A listing is sent as a dry run and without its session id, even though the call gives one. The
  // answer does nothing, so this case waits out the full second.
  cases.push_back({"no reply: the listing limit",
                   make_call("canvas_list_nodes", {{"session_id", "batch-2"}}),
                   [](CanvasMutation&) {},
                   R"({"op":"listNodes"})",
                   true,
                   std::nullopt,
                   {"", "Canvas mutation timed out after 1s — is the canvas view open?", false}});
  // The same silence on a change, which is no dry run and uses the other of the two limits.
  cases.push_back({"no reply: the change limit",
                   make_call("canvas_delete_node", {{"node_id", "n"}}),
                   [](CanvasMutation&) {},
                   R"({"op":"deleteNode","nodeId":"n"})",
                   false,
                   std::nullopt,
                   {"", "Canvas mutation timed out after 1s — is the canvas view open?", false}});
  for (Case& c : cases) {
    // The bridge starts before the call because result() comes back only with a verdict or an
    // expired limit.
    auto bridge = serve_one<CanvasMutation>(*canvas_rx_, c.answer);
    ToolExecutionResult r = result(c.call);
    // Waits until the coroutine has finished, so the next case does not put a second reader on the
    // same queue.
    CanvasMutation seen = bridge.get().value();
    EXPECT_EQ(json::to_string(seen.op), c.op) << c.what;
    EXPECT_EQ(seen.dry_run, c.dry_run) << c.what;
    EXPECT_EQ(seen.session_id, c.session) << c.what;
    EXPECT_EQ(r.output, c.expected.output) << c.what;
    EXPECT_EQ(r.error, c.expected.error) << c.what;
    EXPECT_EQ(r.success, c.expected.success) << c.what;
  }
}

TEST_F(CanvasToolsTest, RefusalsSendNothing) {
  struct Case {
    ToolCall call;
    const char* error;
  };
  // A value of the wrong type counts as missing: the number 1 for widget_type and an object for
  // config_json. Port ids must also be non-empty, unlike widget_type, and trigger types are
  // matched with their case, so "Manual" is refused. A null error marks the case whose message
  // ends in the JSON parser's own words, of which the start is compared.
  const std::vector<Case> cases = {
      {make_call("canvas_add_node", {{"widget_type", 1u}}), "canvas_add_node: missing required parameter 'widget_type'."},
      {make_call("canvas_add_node", {{"widget_type", "w"}, {"config_json", "{oops"}}), nullptr},
      {make_call("canvas_connect_ports",
                 {{"from_node_id", "a"}, {"from_port_id", "o"}, {"to_node_id", "b"}, {"to_port_id", ""}}),
       "canvas_connect_ports: all of from_node_id, from_port_id, to_node_id, to_port_id are required."},
      {make_call("canvas_set_node_config", {{"node_id", "n"}, {"config_json", json::Value(json::Object{})}}),
       "canvas_set_node_config: 'config_json' is required."},
      {make_call("canvas_set_trigger", {{"node_id", "n"}, {"trigger_type", "Manual"}}),
       "canvas_set_trigger: 'trigger_type' must be one of 'manual','event','schedule'."},
      {make_call("canvas_delete_node"), "canvas_delete_node: missing required parameter 'node_id'."},
  };
  for (const Case& c : cases) {
    ToolExecutionResult r = result(c.call);
    EXPECT_FALSE(r.success);
    if (c.error) {
      EXPECT_EQ(r.error, c.error);
    } else {
      EXPECT_TRUE(r.error->starts_with("Invalid JSON for 'config_json': ")) << *r.error;
    }
  }
  // Shows that none of the calls above reached the queue. It has to come before the receiver is
  // destroyed.
  EXPECT_EQ(canvas_rx_->try_recv().status, runtime::RecvStatus::empty);

  // The receiver goes first, with the sender still in place, to reach the error of a failed send.
  // Once the sender is gone too, the tool reports a missing connection instead.
  canvas_rx_.reset();
  EXPECT_EQ(result(make_call("canvas_list_nodes")).error, "Failed to queue canvas mutation — bridge is down.");
  state_.canvas_sender.reset();
  EXPECT_EQ(result(make_call("canvas_list_nodes")).error,
            "Canvas mutation channel is not connected. Canvas tools require an active frontend session.");
}

TEST_F(CanvasToolsTest, RunWorkflow) {
  auto bridge = serve_one<WorkflowRunRequest>(*workflow_rx_, [](WorkflowRunRequest& r) {
    r.reply.try_send(WorkflowRunReply{true, "42 rows"});
  });
  // An input given as an object reaches the bridge as its JSON text, "{}". An input that is
  // already a string, such as "[1]" below, is passed on as it is.
  EXPECT_EQ(result(make_call("run_workflow", {{"workflow_id", "wf1"}, {"input", json::Value(json::Object{})}})).output,
            "42 rows");
  WorkflowRunRequest seen = bridge.get().value();
  EXPECT_EQ(seen.workflow_id, "wf1");
  EXPECT_EQ(seen.input, "{}");

  // a failed run reaches the model as a failure with its error text
  bridge = serve_one<WorkflowRunRequest>(*workflow_rx_, [](WorkflowRunRequest& r) {
    r.reply.try_send(WorkflowRunReply{false, "node 3 failed"});
  });
  ToolExecutionResult failed = result(make_call("run_workflow", {{"workflow_id", "wf1"}, {"input", "[1]"}}));
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error, "node 3 failed");
  EXPECT_EQ(bridge.get().value().input, "[1]");
  // A failure without text gets a general message, so the model does not receive an empty error.
  bridge = serve_one<WorkflowRunRequest>(*workflow_rx_, [](WorkflowRunRequest& r) {
    r.reply.try_send(WorkflowRunReply{false, ""});
  });
  EXPECT_EQ(result(make_call("run_workflow", {{"workflow_id", "wf1"}})).error, "Workflow failed");
  bridge.get();

  // Nothing is answered, and the request waits in the future with its reply sender still open. The
  // limit of one second therefore ends the call, and the message names the workflow and the
  // seconds.
  bridge = serve_one<WorkflowRunRequest>(*workflow_rx_, [](WorkflowRunRequest&) {});
  EXPECT_EQ(result(make_call("run_workflow", {{"workflow_id", "slow"}})).error,
            "Workflow 'slow' timed out after 1 seconds.");
  // Each get() ends one coroutine before the next one starts to read the same queue.
  bridge.get();
  bridge = serve_one<WorkflowRunRequest>(*workflow_rx_, [](WorkflowRunRequest& r) { auto gone = std::move(r.reply); });
  EXPECT_EQ(result(make_call("run_workflow", {{"workflow_id", "x"}})).error,
            "Workflow execution channel closed unexpectedly.");
  bridge.get();

  // A number is not accepted as an id. No bridge is started here or below, as these calls end
  // without a request being received.
  EXPECT_EQ(result(make_call("run_workflow", {{"workflow_id", 3u}})).error, "Missing required parameter: workflow_id");
  workflow_rx_.reset();
  EXPECT_EQ(result(make_call("run_workflow", {{"workflow_id", "x"}})).error,
            "Failed to send workflow execution request to frontend.");
  state_.workflow_sender.reset();
  EXPECT_EQ(result(make_call("run_workflow", {{"workflow_id", "x"}})).error,
            "Workflow execution is not available — no canvas connection. Workflows run on the frontend canvas.");
}

TEST_F(CanvasToolsTest, ListWorkflows) {
  const std::string none = "No workflows found. Create workflows in the canvas Workflow panel.";
  // The workflows folder does not exist yet, and that reads the same as an empty one.
  EXPECT_EQ(result(make_call("list_workflows")).output, none);
  const auto dir = project() / ".corvanta" / "workflows";
  // None of these four may appear or cause an error: the extension must be .json in lower case,
  // text that does not parse is skipped, and a file named just ".json" has no extension in
  // std::filesystem's terms.
  testing::write(dir / "notes.txt", R"({"name":"Not listed"})");
  testing::write(dir / "upper.JSON", R"({"name":"Not listed"})");
  testing::write(dir / "broken.json", R"({"name":)");
  testing::write(dir / ".json", R"({"name":"Hidden"})");
  EXPECT_EQ(result(make_call("list_workflows")).output, none);

  // There is no description, so its place between the dash and the bar stays empty and leaves two
  // spaces.
  testing::write(dir / "deploy.json", R"({"name":"Deploy","id":"wf1","trigger":{"type":"schedule"},"nodes":[{},{}]})");
  EXPECT_EQ(result(make_call("list_workflows")).output,
            "Available workflows (1):\n• Deploy (id: wf1) —  | trigger: schedule | 2 nodes");
  // Valid JSON that is not an object is still listed, with "?" for name and id, the manual trigger
  // and no nodes. This differs from the broken file, which does not parse.
  testing::write(dir / "empty.json", "[]");
  const std::string out = result(make_call("list_workflows")).output;
  // The heading and the new entry are looked for separately, so the test does not depend on the
  // order in which the folder's files are read.
  EXPECT_TRUE(out.starts_with("Available workflows (2):\n")) << out;
  EXPECT_NE(out.find("\n• ? (id: ?) —  | trigger: manual | 0 nodes"), std::string::npos) << out;
}

// A repository can ship .corvanta or .corvanta/workflows as a link to a
// folder elsewhere: no workflow of it is listed.
TEST_F(CanvasToolsTest, ListWorkflowsFollowsNoLinkedStoreFolder) {
  namespace fs = std::filesystem;
  const std::string none = "No workflows found. Create workflows in the canvas Workflow panel.";
  const std::string workflow = R"({"name":"Planted","id":"wf9","nodes":[]})";
  for (const std::string linked : {".corvanta", ".corvanta/workflows"}) {
    // The length of the link's name, 9 or 19, gives each round its own folder beside the project.
    const fs::path outside = project().parent_path() / ("outside-" + std::to_string(linked.size()));
    // The file is placed so that the path .corvanta/workflows/planted.json would reach it through
    // either link. The workflow is well formed, so an empty list can only come from the link.
    testing::write(linked == ".corvanta" ? outside / "workflows" / "planted.json" : outside / "planted.json", workflow);
    // Removes the previous round's link itself and not the folder it leads to, because remove_all
    // does not follow links. The second round then needs a real .corvanta folder to hold its link.
    fs::remove_all(project() / ".corvanta");
    if (linked != ".corvanta") fs::create_directories(project() / ".corvanta");
    fs::create_directory_symlink(outside, project() / linked);
    EXPECT_EQ(result(make_call("list_workflows")).output, none) << linked;
  }
}

}  // namespace
}  // namespace corvanta::agent::chat_orchestrator
