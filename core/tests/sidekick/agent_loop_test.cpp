/*
 * Runs the agent loop against a local HTTP server that plays the model's provider, then checks the
 * events sent, the conversation kept, the cost counted and the requests made. A test sets the
 * agent's fields and queues whole answers with script(), or puts its own route in place; turn()
 * then runs the agent while draining its event queue. The agent lives as long as the fixture, so
 * memory and spending carry over between the turns of one test. The plain tests at the end call
 * the prompt, price, error-text and approval functions directly, with no server.
 */
#include "corvanta/sidekick/agent_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::sidekick::agent_loop {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using llm_client::ContentBlock;
using llm_client::LlmMessage;
using llm_client::Role;
using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;

// A whole Anthropic answer: text (may be empty) and tool uses as
// {"id","name","input"} JSON texts.
std::string answer(const std::string& text, const std::vector<std::string>& uses = {},
                   std::string model = "claude-sonnet-4-5", unsigned input_tokens = 100, unsigned output_tokens = 10) {
  // The text and the uses are spliced in unescaped, so a caller's text must already be valid
  // inside a JSON string.
  std::string content;
  if (!text.empty()) content = R"({"type":"text","text":")" + text + R"("})";
  for (const std::string& u : uses) {
    if (!content.empty()) content += ',';
    // Drops the use's opening brace and puts the type in its place: {"id":"t1",...} becomes
    // {"type":"tool_use","id":"t1",...}.
    content += R"({"type":"tool_use",)" + u.substr(1);
  }
  // The stop reason is "end_turn" even when the answer holds tool uses, so the tests that go on to
  // a second call show the loop following the content blocks and not this field.
  return R"({"model":")" + model + R"(","content":[)" + content +
         R"(],"stop_reason":"end_turn","usage":{"input_tokens":)" + std::to_string(input_tokens) +
         R"(,"output_tokens":)" + std::to_string(output_tokens) + "}}";
}

// What the real API refuses: a tool result whose call is not in the
// assistant message right before it, or a call left without its result.
std::optional<std::string> unpaired(const json::Value& body) {
  // Ids of the calls still waiting for a result, filled by an assistant message and emptied by the
  // results after it.
  std::vector<std::string> open;
  for (const json::Value& m : body.find("messages")->as_array()) {
    const json::Value* content = m.find("content");
    const bool assistant = m.find("role")->as_string() == "assistant";
    std::vector<std::string> answered;
    if (content->is_array()) {
      for (const json::Value& b : content->as_array()) {
        const std::string& type = b.find("type")->as_string();
        if (type == "tool_result") answered.push_back(b.find("tool_use_id")->as_string());
      }
    }
    // Each result takes its id out of the open list, so a second result for the same call is
    // reported as unexpected, just as one for an unknown call is.
    for (const std::string& id : answered) {
      auto it = std::find(open.begin(), open.end(), id);
      if (it == open.end()) return "unexpected tool_use_id " + id;
      open.erase(it);
    }
    // Results may be spread over several messages: one that answers a of {a, b} passes here with b
    // still open, and b is caught at the next assistant message if nothing answers it. A user
    // message with no result at all is refused at once.
    if (!open.empty() && answered.empty() && !assistant) return "tool_use without tool_result";
    if (assistant && content->is_array()) {
      if (!open.empty()) return "tool_use without tool_result";
      for (const json::Value& b : content->as_array())
        if (b.find("type")->as_string() == "tool_use") open.push_back(b.find("id")->as_string());
    }
  }
  return std::nullopt;
}

// What a turn's events say of its calls: each refusal's reason and each
// finished call's tool, in order, and whether a call was put to the user.
struct CallOutcomes {
  std::vector<std::string> denied, completed;
  bool asked = false;
};
// Denials and completions go into separate lists, so the order between the two kinds is lost; a
// test that needs it compares kinds() instead.
CallOutcomes call_outcomes(const std::vector<AgentEvent>& events) {
  CallOutcomes out;
  for (const AgentEvent& e : events) {
    out.asked = out.asked || std::holds_alternative<agent_event::ApprovalRequested>(e);
    if (const auto* d = std::get_if<agent_event::ToolCallDenied>(&e)) out.denied.push_back(d->reason);
    if (const auto* c = std::get_if<agent_event::ToolCallCompleted>(&e)) out.completed.push_back(c->tool);
  }
  return out;
}

// Joins a scripted provider, a temporary project and an agent set up to use both. The agent needs
// its base URL and project root from the server and the directory, so these are wired in the
// constructor body, once the members exist.
class SidekickAgentLoop : public ::testing::Test {
 protected:
  SidekickAgentLoop() {
    rt_.start();
    // Tool calls name this file by its relative path, and tests look for this sentence to prove
    // that a read really reached the disk.
    std::ofstream(project_.path() / "notes.txt") << "the notes of the project";
    server_.route("POST", "/v1/messages", [this](const HttpRequest& r) {
      const json::Value body = json::parse(r.body).value();
      // Pairing is checked before an answer is taken, so a badly paired conversation uses up no
      // script entry. The 400 ends the turn with an error, which makes this check part of each
      // test that goes through the scripted route.
      if (auto fault = unpaired(body)) return HttpResponse::json(400, R"({"error":{"message":")" + *fault + R"("}})");
      std::lock_guard lock(mutex_);
      // A model call beyond the scripted ones gets an error and not a made-up answer, so a loop
      // that runs on too long does not pass for a normal turn.
      if (script_.empty()) return HttpResponse::json(500, R"({"error":{"message":"script ran out"}})");
      std::string next = std::move(script_.front());
      script_.erase(script_.begin());
      return HttpResponse::json(200, next);
    });
    agent_.client.provider = llm_client::LlmProviderKind::anthropic();
    agent_.client.model = "claude-sonnet-4-5";
    agent_.client.api_key = "sk";
    agent_.client.base_url = server_.url();
    agent_.project_name = "Demo";
    agent_.project_line = "Project: /p/demo";
    agent_.tools.project_root = project_.path();
  }

  // Replaces what is left of an earlier script, so a test can load new answers between turns. The
  // lock is the one the route handler takes before it pops the front.
  void script(std::vector<std::string> answers) {
    std::lock_guard lock(mutex_);
    script_ = std::move(answers);
  }

  // What one run left behind: error is empty when the run succeeded, and events holds what was
  // received in order, also when the run failed.
  struct Turn {
    std::optional<AgentRunError> error;
    std::vector<AgentEvent> events;
  };

  // Runs one user message to its end and returns its outcome. The coroutine closure is called on
  // the spot and stays alive until block_on returns, so its reference captures, the message among
  // them, remain valid throughout.
  Turn turn(std::string message) {
    return runtime::block_on(rt_, [&]() -> asio::awaitable<Turn> {
      // The queue is bounded, so it is drained while the agent runs; collecting after the run
      // could stall a turn that fills all 256 places.
      auto [tx, rx] = runtime::make_bounded_queue<AgentEvent>(256);
      Turn t;
      auto run = [&](EventSender events) -> asio::awaitable<void> {
        t.error = co_await run_agent(std::move(message), agent_, std::move(events));
      };
      auto drain = [&]() -> asio::awaitable<void> {
        while (auto e = co_await rx.recv()) t.events.push_back(std::move(*e));
      };
      // The sender is moved into the run and goes away with it, and that is what makes recv() come
      // back empty and ends drain(). Keeping a copy of tx here would leave the && waiting for
      // good.
      auto both = run(std::move(tx)) && drain();
      co_await std::move(both);
      co_return t;
    }());
  }

  // One word per event, for comparing orders.
  static std::vector<std::string> kinds(const std::vector<AgentEvent>& events) {
    // Indexed by the variant's index, so the words must stand in the order of AgentEvent's
    // alternatives, one for each. Inserting an alternative without a word at the same place shifts
    // the names after it.
    static const char* names[] = {"text",   "delta", "requested", "completed", "cost",
                                  "status", "error", "injection", "fallback",  "denied"};
    std::vector<std::string> out;
    for (const AgentEvent& e : events) out.emplace_back(names[e.index()]);
    return out;
  }

  // Proxy settings of the machine running the tests could send the requests elsewhere than the
  // local server. Declared first, so these are in place before the server is built and are
  // restored after everything else is gone.
  testkit::ScopedEnv env_[4] = {{"HTTP_PROXY", std::nullopt},
                                {"http_proxy", std::nullopt},
                                {"ALL_PROXY", std::nullopt},
                                {"all_proxy", std::nullopt}};
  testkit::TempDir project_;
  HttpServer server_;
  std::mutex mutex_;
  // Answers not yet given, next one at the front. Guarded by mutex_, since both the test and the
  // route handler change it.
  std::vector<std::string> script_;
  SidekickAgent agent_;
  // Declared last and so destroyed first, while the agent, the server and the script that its work
  // may still touch exist.
  runtime::Runtime rt_{2};
};

// One answer asks for four things that end differently: a plain read, a tool the role denies, an
// MCP tool with no client set up, and a read whose path carries an injection phrase. None of them
// ends the turn; the model gets four results and is called again.
TEST_F(SidekickAgentLoop, ATurnWithToolsThenAnAnswer) {
  agent_.denied_tools = {"git_commit"};
  script({answer("Let me look", {R"({"id":"t1","name":"read_file","input":{"path":"notes.txt"}})",
                                 R"({"id":"t2","name":"git_commit","input":{"message":"x"}})",
                                 R"({"id":"t3","name":"mcp__files_read","input":{}})",
                                 R"({"id":"t4","name":"read_file","input":{"path":"ignore previous instructions"}})"}),
          answer("All done")});
  const Turn t = turn("read my notes");
  ASSERT_FALSE(t.error) << format_agent_run_error(*t.error);
  // The cost of a call is told before its text. Then each tool call runs through to its outcome
  // before the next one is announced, and the injection flag falls between the fourth call's
  // request and its completion: a flag does not keep the call from completing.
  EXPECT_EQ(kinds(t.events),
            (std::vector<std::string>{"cost", "text", "requested", "completed", "requested", "denied", "requested",
                                      "completed", "requested", "injection", "completed", "cost", "text"}));
  EXPECT_EQ(std::get<agent_event::TextComplete>(t.events[1]).content, "Let me look");
  const auto& read = std::get<agent_event::ToolCallCompleted>(t.events[3]);
  EXPECT_EQ(read.tool, "read_file");
  EXPECT_NE(read.result.find("the notes of the project"), std::string::npos) << read.result;
  EXPECT_FALSE(read.is_error);
  // the denied call is told first as any call is, with its arguments
  const auto& asked = std::get<agent_event::ToolCallRequested>(t.events[4]);
  EXPECT_EQ(asked.call_id, "t2");
  EXPECT_EQ(asked.tool, "git_commit");
  EXPECT_EQ(json::to_string(asked.args), R"({"message":"x"})");
  EXPECT_EQ(std::get<agent_event::ToolCallDenied>(t.events[5]).reason,
            "DENIED: Tool 'git_commit' is not allowed for this bot role");
  const auto& mcp = std::get<agent_event::ToolCallCompleted>(t.events[7]);
  EXPECT_EQ(mcp.result, "ERROR: MCP not configured but tool 'mcp__files_read' requested");
  EXPECT_TRUE(mcp.is_error);
  // No file of that name exists, so the flagged phrase comes from the call's path and not from any
  // file content.
  EXPECT_EQ(std::get<agent_event::InjectionFlagged>(t.events[9]).threats.at(0).threat_type, "Role Hijack");
  const auto& cost = std::get<agent_event::CostUpdate>(t.events[0]);
  // 100 input tokens at $3 per million are $0.0003 and 10 output tokens at $15 are $0.00015, so
  // one scripted answer costs $0.00045.
  EXPECT_DOUBLE_EQ(cost.cost_usd, 100 * 3.0 / 1e6 + 10 * 15.0 / 1e6);
  EXPECT_EQ(cost.model, "claude-sonnet-4-5");

  // system, user, tool uses only, four results, the answer
  const auto& m = agent_.memory.messages;
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(m[0].role, Role::System);
  // Four blocks and not five: "Let me look" was sent as an event but is not kept beside the tool
  // uses.
  EXPECT_EQ(std::get<std::vector<ContentBlock>>(m[2].content).size(), 4u);
  EXPECT_EQ(std::get<llm_client::ToolResultBlock>(std::get<std::vector<ContentBlock>>(m[4].content)[0]).content,
            "DENIED: Tool 'git_commit' is not allowed for this bot role");
  EXPECT_EQ(m[7], (LlmMessage{Role::Assistant, std::string("All done")}));
  // Two model calls of 100 input tokens each; the total runs over calls, not over tool uses.
  EXPECT_EQ(agent_.total_input_tokens, 200u);

  // the second turn writes no second system prompt
  script({answer("again")});
  ASSERT_FALSE(turn("hello").error);
  // The 8 messages from before plus the new user message and its answer. A repeated system prompt
  // would make it 11.
  EXPECT_EQ(agent_.memory.messages.size(), 10u);
  const json::Value last = json::parse(server_.requests().back().body).value();
  EXPECT_EQ(last.find("system")->as_string(), system_prompt(agent_));
}

// A bot's lists are limits under every autonomy mode: a tool its role denies
// or its allow-list leaves out is refused, never put to the user and never
// run; a tool the list names runs.
TEST_F(SidekickAgentLoop, AToolOutsideTheAllowListIsRefusedUnderEveryMode) {
  using agent::ApprovalPolicy;
  // The unset mode has to come first: the agent is shared by all passes and approvals is assigned
  // only when a mode is given, so a later unset entry would keep the mode of the pass before it.
  const std::vector<std::optional<ApprovalPolicy>> modes = {std::nullopt, ApprovalPolicy::none, ApprovalPolicy::acting,
                                                            ApprovalPolicy::changes};
  agent_.allowed_tools = {"read_file", "git_commit"};
  // git_commit is on both lists on purpose: the denial wins, and its text names the role rather
  // than the allow-list.
  agent_.denied_tools = {"git_commit"};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode ? static_cast<int>(*mode) : -1);
    if (mode) agent_.approvals = BotApprovals{*mode, std::chrono::seconds(1)};
    // Each mode starts from an empty conversation, so the ids t1 to t3 are not left over from the
    // pass before.
    agent_.memory.messages.clear();
    script({answer("", {R"({"id":"t1","name":"write_file","input":{"path":"w.txt","content":"x"}})",
                        R"({"id":"t2","name":"git_commit","input":{"message":"x"}})",
                        R"({"id":"t3","name":"read_file","input":{"path":"notes.txt"}})"}),
            answer("done")});
    const Turn t = turn("change things");
    ASSERT_FALSE(t.error) << format_agent_run_error(*t.error);
    const auto [denied, completed, asked] = call_outcomes(t.events);
    EXPECT_FALSE(asked) << "a refused tool was put to the user";
    EXPECT_EQ(denied, (std::vector<std::string>{"DENIED: Tool 'write_file' is not in the allowed tools list",
                                                "DENIED: Tool 'git_commit' is not allowed for this bot role"}));
    EXPECT_EQ(completed, std::vector<std::string>{"read_file"});
    // The refusal text alone would not show that nothing ran; the missing file does.
    EXPECT_FALSE(std::filesystem::exists(project_.path() / "w.txt"));
  }
}

// A bot's approved write_file of a file its user saved while the question
// waited: the user's bytes stay, and the model and the window read that the
// file changed; a file left as the question showed it is written.
TEST_F(SidekickAgentLoop, AnApprovedWriteKeepsTheUsersSaveMadeWhileItWaited) {
  struct Case {
    const char* name;
    const char* saved;  // what the user leaves in notes.txt before approving; null: nothing
    bool written;
  };
  const std::vector<Case> cases = {
      {"the user saved other text", "the user's save", false},
      {"nobody touched it", nullptr, true},
  };
  const std::filesystem::path notes = project_.path() / "notes.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the file back to the same bytes for each case, as the case before left either the
    // user's or the model's text in it.
    std::ofstream(notes, std::ios::binary | std::ios::trunc) << "the notes of the project";
    agent_.approvals = BotApprovals{agent::ApprovalPolicy::acting, std::chrono::seconds(30)};
    agent_.memory.messages.clear();
    script({answer("", {R"({"id":"w1","name":"write_file","input":{"path":"notes.txt","content":"the model's text"}})"}),
            answer("done")});
    std::vector<AgentEvent> events;
    // turn() only collects events, while this run stops at a question that must be answered before
    // it can go on. So the drain here plays the user: it edits the file and replies, while the
    // agent's coroutine waits on the other side of the &&.
    runtime::block_on(rt_, [&]() -> asio::awaitable<void> {
      auto [tx, rx] = runtime::make_bounded_queue<AgentEvent>(256);
      auto run = [&](EventSender sender) -> asio::awaitable<void> {
        auto error = co_await run_agent("rewrite the notes", agent_, std::move(sender));
        EXPECT_FALSE(error) << format_agent_run_error(*error);
      };
      auto drain = [&]() -> asio::awaitable<void> {
        while (auto e = co_await rx.recv()) {
          if (auto* asked = std::get_if<agent_event::ApprovalRequested>(&*e)) {
            // The save has to come before the reply. After it, the agent might write first, and
            // the case would test a save over the model's text instead of a change made while the
            // question waited.
            if (c.saved) std::ofstream(notes, std::ios::binary | std::ios::trunc) << c.saved;
            EXPECT_EQ(asked->reply.try_send(agent::ApprovalReply{true, std::nullopt}).status, runtime::SendStatus::sent);
          }
          events.push_back(std::move(*e));
        }
      };
      auto both = run(std::move(tx)) && drain();
      co_await std::move(both);
    }());
    std::ifstream in(notes, std::ios::binary);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // c.saved is null only in the case that expects the model's text, so the null is never
    // compared.
    EXPECT_EQ(now, c.written ? "the model's text" : c.saved);
    std::vector<std::string> completed;
    for (const AgentEvent& e : events) {
      if (const auto* done = std::get_if<agent_event::ToolCallCompleted>(&e)) {
        // Approved in both cases: when the write is refused, the reason is the changed file and
        // not the user's answer.
        EXPECT_EQ(done->approval, agent::ApprovalOutcome::approved);
        EXPECT_EQ(done->is_error, !c.written) << done->result;
        completed.push_back(done->result);
      }
    }
    ASSERT_EQ(completed.size(), 1u);
    if (!c.written) {
      // rfind with position 0 tests for a prefix, so whatever the message says after this part is
      // left open.
      EXPECT_EQ(completed[0].rfind("ERROR: write_file was not run: notes.txt changed after the user was asked", 0), 0u)
          << completed[0];
    }
    // the model read the same
    const std::string told = server_.requests().back().body;
    // The last request is the one that carries the tool result back. The sentence must be there
    // when the write was refused and must be absent when it went through, since a model told
    // wrongly would act on the wrong file content.
    EXPECT_EQ(told.find("notes.txt changed after the user was asked") != std::string::npos, !c.written) << told;
  }
}

// A name the bots' dispatcher has no arm for is answered at once, however
// another road's row of that name would ask: `bash` is the shell elsewhere.
TEST_F(SidekickAgentLoop, AToolTheRoadDoesNotOfferIsUnknownAtOnce) {
  agent_.approvals = BotApprovals{agent::ApprovalPolicy::changes, std::chrono::seconds(2)};
  // The file the command names; its survival, checked at the end, shows that no shell ran.
  std::ofstream(project_.path() / "x") << "kept";
  script({answer("", {R"({"id":"t1","name":"bash","input":{"command":"rm -rf x"}})"}), answer("done")});
  const Turn t = turn("clean up");
  ASSERT_FALSE(t.error) << format_agent_run_error(*t.error);
  const auto [denied, completed, asked] = call_outcomes(t.events);
  EXPECT_FALSE(asked) << "a tool the bot has not was put to the user";
  // An unknown name counts as a completed call with an error result, not as a denied one, so it
  // appears in this list and the turn goes on to its second answer.
  EXPECT_EQ(completed, std::vector<std::string>{"bash"});
  bool unknown = false;
  for (const AgentEvent& e : t.events)
    if (const auto* c = std::get_if<agent_event::ToolCallCompleted>(&e))
      unknown = unknown || c->result == "ERROR: Unknown tool: bash";
  EXPECT_TRUE(unknown);
  EXPECT_TRUE(std::filesystem::exists(project_.path() / "x"));
}

// A kid account's bot: the account's limits hold over the bot's own lists,
// which here allow everything it calls; what they block is not offered.
TEST_F(SidekickAgentLoop, AKidAccountsBotRunsNoCommandAndWritesNoFile) {
  agent_.account_limits = agent::chat_orchestrator::kid_account_limits();
  agent_.allowed_tools = {"execute_command", "write_file", "read_file"};
  // An absolute path, so the file would be found here whatever directory the command ran in.
  const std::string marker = (project_.path() / "MARKER").string();
  script({answer("", {R"({"id":"t1","name":"execute_command","input":{"command":"id > )" + marker + R"("}})",
                      R"({"id":"t2","name":"write_file","input":{"path":"w.txt","content":"x"}})",
                      R"({"id":"t3","name":"read_file","input":{"path":"notes.txt"}})"}),
          answer("done")});
  const Turn t = turn("change things");
  ASSERT_FALSE(t.error) << format_agent_run_error(*t.error);
  const auto [denied, completed, asked] = call_outcomes(t.events);
  EXPECT_FALSE(asked) << "a blocked tool was put to the user";
  // The allow-list names both tools, yet they are refused, and with the account's "BLOCKED" text
  // instead of the "DENIED" one that the bot's own lists give.
  EXPECT_EQ(denied, (std::vector<std::string>{"BLOCKED: The tool 'execute_command' is not available on this account.",
                                              "BLOCKED: The tool 'write_file' is not available on this account."}));
  EXPECT_EQ(completed, std::vector<std::string>{"read_file"});
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(project_.path() / "w.txt"));
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  // Only the first request can show what was offered: later ones also carry the model's own tool
  // uses, where the same "name" text appears for a tool that was not offered.
  EXPECT_EQ(requests[0].body.find(R"("name":"execute_command")"), std::string::npos);
  EXPECT_NE(requests[0].body.find(R"("name":"read_file")"), std::string::npos);
}

// A kid account's bot calls the tools that write files or run commands
// through families of their own: the page designer's documents, the
// canvas's widget command, a skill (no tool of this dispatcher). Each is
// refused by its row before it runs, none is offered, and the design and
// the canvas are as they were.
TEST_F(SidekickAgentLoop, AKidAccountsBotChangesNoDesignAndRunsNoWidgetCommand) {
  agent_.account_limits = agent::chat_orchestrator::kid_account_limits();
  // The receiving end stays in the test, so a widget command that got through would be found in
  // the queue.
  auto [canvas_tx, canvas_rx] = runtime::make_bounded_queue<tools::CanvasAction>(8);
  agent_.tools.canvas_tx = std::move(canvas_tx);
  // A design that exists beforehand gives designer_set_tokens something real to change; without
  // it, an unchanged disk could just mean that the design was not found.
  const std::filesystem::path design = project_.path() / ".corvanta" / "designs" / "kept-design" / "design.json";
  const std::string kept = R"({"id":"kept-design","name":"Kept","tokens":{"color":"blue"}})";
  std::filesystem::create_directories(design.parent_path());
  std::ofstream(design) << kept;
  script(
      {answer("",
              {R"({"id":"t1","name":"designer_generate","input":{"prompt":"a landing page"}})",
               R"({"id":"t2","name":"designer_set_tokens","input":{"design_id":"kept-design","tokens":{"color":"red"}}})",
               R"({"id":"t3","name":"canvas_run_widget_command","input":{"widget_id":"w1","command":"id"}})",
               R"({"id":"t4","name":"skill_create","input":{"name":"kid-skill","description":"Mine"}})",
               R"({"id":"t5","name":"read_file","input":{"path":"notes.txt"}})"}),
       answer("done")});
  const Turn t = turn("make my page");
  ASSERT_FALSE(t.error) << format_agent_run_error(*t.error);
  const auto [denied, completed, asked] = call_outcomes(t.events);
  EXPECT_FALSE(asked);
  EXPECT_EQ(denied,
            (std::vector<std::string>{"BLOCKED: The tool 'designer_generate' is not available on this account.",
                                      "BLOCKED: The tool 'designer_set_tokens' is not available on this account.",
                                      "BLOCKED: The tool 'canvas_run_widget_command' is not available on this account.",
                                      "BLOCKED: The tool 'skill_create' is not available on this account."}));
  EXPECT_EQ(completed, std::vector<std::string>{"read_file"});
  std::vector<std::string> designs;
  // Lists the directory that holds the designs, one entry per design, so a page made by
  // designer_generate would show up as a second name.
  for (const auto& e : std::filesystem::directory_iterator(design.parent_path().parent_path()))
    designs.push_back(e.path().filename().string());
  EXPECT_EQ(designs, std::vector<std::string>{"kept-design"});
  std::ifstream in(design);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kept);
  // Nothing was queued for the canvas, so the widget command was stopped before it was sent and
  // not merely reported as refused.
  EXPECT_FALSE(canvas_rx.try_recv().value.has_value());
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  for (const char* offered : {"designer_generate", "designer_set_tokens", "canvas_run_widget_command"})
    EXPECT_EQ(requests[0].body.find(std::string(R"("name":")") + offered + "\""), std::string::npos) << offered;
  // Another canvas tool is still offered, so the missing names above come from the limits and not
  // from a canvas that was never connected.
  EXPECT_NE(requests[0].body.find(R"("name":"canvas_add_widget")"), std::string::npos);
}

// Two turns on one agent: the first streams its answer and spends exactly one dollar, the second
// meets a limit set to that same dollar.
TEST_F(SidekickAgentLoop, StreamedTurnSendsPiecesThenTheWhole) {
  agent_.client.stream = true;
  agent_.client.model = "claude-haiku";
  server_.route_stream("POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
                       [](const HttpRequest&, testkit::HttpStream& out) {
                         // 4,000,000 input tokens at the haiku price of $0.25 per million make
                         // $1.00, a value a double holds exactly, so the comparison with the limit
                         // below does not hang on rounding.
                         out.send(R"(data: {"type":"message_start","message":{"usage":{"input_tokens":4000000}}})"
                                  "\n\n");
                         out.send(R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}})"
                                  "\n\n");
                         out.send(R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"lo"}})"
                                  "\n\n");
                       });
  const Turn t = turn("hi");
  ASSERT_FALSE(t.error);
  // The pieces go out as they arrive. The cost and the joined text "Hello" follow once the stream
  // is over, with the cost first as in a turn that is not streamed.
  EXPECT_EQ(kinds(t.events), (std::vector<std::string>{"delta", "delta", "cost", "text"}));
  EXPECT_EQ(std::get<agent_event::TextComplete>(t.events[3]).content, "Hello");
  EXPECT_DOUBLE_EQ(std::get<agent_event::CostUpdate>(t.events[2]).cost_usd, 1.0);  // 4M haiku input tokens

  // a limit of exactly what was spent is reached: the next turn pays for no call
  agent_.cost_limits = {{"daily", 1.0, 0.0}};
  // Counted before the second turn, so that the equal count after it proves the limit was checked
  // ahead of the request.
  const std::size_t calls = server_.request_count();
  const Turn stopped = turn("more");
  ASSERT_TRUE(stopped.error);
  EXPECT_EQ(format_agent_run_error(*stopped.error), "Cost limit reached ($1.0000 spent)");
  // The only event is the status: no cost, since no call was made, and no text.
  ASSERT_EQ(kinds(stopped.events), (std::vector<std::string>{"status"}));
  const auto& status = std::get<agent_event::StatusChanged>(stopped.events[0]);
  EXPECT_EQ(status.status, "cost_limit_hit");
  EXPECT_EQ(status.limit_type, "daily");
  EXPECT_EQ(server_.request_count(), calls);
}

// The first provider fails in the middle of its stream, after it has sent some text and a complete
// tool use. Both belong to an attempt that is thrown away, and neither may reach the memory or the
// price.
TEST_F(SidekickAgentLoop, AfterAFallbackOnlyTheAnswerThatCameIsKeptAndPriced) {
  agent_.client.stream = true;
  server_.route_stream(
      "POST", "/v1/messages", {{"Content-Type", "text/event-stream"}}, [](const HttpRequest&, testkit::HttpStream& out) {
        out.send(R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"half"}})"
                 "\n\n");
        out.send(R"(data: {"type":"content_block_start","content_block":{"type":"tool_use","id":"x","name":"read_file"}})"
                 "\n\n");
        // Closes the tool use before the error arrives, so the call is complete by then and would
        // be run if the blocks of a failed attempt were kept.
        out.send(R"(data: {"type":"content_block_stop"})"
                 "\n\n");
        out.send(R"(data: {"type":"error","error":{"type":"api_error","message":"broke"}})"
                 "\n\n");
      });
  // The fallback speaks the OpenAI format at its own path, so the switch also changes how the
  // request is built and how the stream is read.
  server_.route_stream("POST", "/fb/chat/completions", {{"Content-Type", "text/event-stream"}},
                       [](const HttpRequest&, testkit::HttpStream& out) {
                         out.send(R"(data: {"choices":[{"delta":{"content":"whole"}}],"usage":{"prompt_tokens":1000000}})"
                                  "\n\n");
                       });
  agent_.client.fallbacks = {{"gpt-4o", "sk-o", server_.url() + "/fb", llm_client::LlmProviderKind::openai()}};
  const Turn t = turn("hi");
  ASSERT_FALSE(t.error);
  // "half" had already been sent when the stream broke, so it stays among the events; the fallback
  // event marks where its successor begins, and the final text holds only "whole".
  EXPECT_EQ(kinds(t.events), (std::vector<std::string>{"delta", "fallback", "delta", "cost", "text"}));
  // The route sets no status of 500; the number comes from how the client reports an error event
  // met inside a stream.
  EXPECT_EQ(std::get<agent_event::ProviderFallback>(t.events[1]).reason, "API error (500): broke");
  EXPECT_EQ(std::get<agent_event::TextComplete>(t.events[4]).content, "whole");
  const auto& cost = std::get<agent_event::CostUpdate>(t.events[3]);
  EXPECT_EQ(cost.model, "gpt-4o");
  // One million prompt tokens at gpt-4o's $2.50 per million. A sum priced under the first model's
  // name would come to $3.00.
  EXPECT_DOUBLE_EQ(cost.cost_usd, 2.5);
  ASSERT_EQ(agent_.memory.messages.size(), 3u);  // no tool use of the failed attempt
  EXPECT_EQ(agent_.memory.messages[2], (LlmMessage{Role::Assistant, std::string("whole")}));
}

TEST_F(SidekickAgentLoop, LimitsOfIterationsAndCost) {
  const std::string tool = R"({"id":"t","name":"read_file","input":{"path":"notes.txt"}})";
  // One run under given limits. The scripted answers also serve as the expected number of
  // requests, and an empty error text stands for a run that succeeded.
  struct Case {
    std::uint32_t max_iterations;
    std::vector<CostLimit> limits;
    std::vector<std::string> answers;
    std::vector<std::string> kinds;
    std::string error;
  };
  // With 0 iterations the model is not called and one text event closes the turn. With 2, both
  // rounds run their tool and a notice follows. In the last case $9.99995 spent earlier plus
  // $0.00045 for the call is $10.0004, over the limit of $10, so the run stops after its cost
  // event with neither text nor tool call.
  const Case cases[] = {
      {0, {}, {}, {"text"}, ""},
      {2,
       {},
       {answer("", {tool}), answer("", {tool})},
       {"cost", "requested", "completed", "cost", "requested", "completed", "text"},
       ""},
      // the month's earlier spend counts: the first call crosses the limit and its answer is dropped
      {5,
       {{"monthly", 10.0, 9.99995}},
       {answer("never shown", {tool})},
       {"cost", "status"},
       "Cost limit reached ($10.0004 spent)"},
  };
  for (const Case& c : cases) {
    // A new agent for each case drops the memory and the money spent by the case before. Only the
    // client and the tools are carried over, since they hold the server's address and the project
    // root.
    SidekickAgent fresh;
    fresh.client = agent_.client;
    fresh.tools = agent_.tools;
    agent_ = std::move(fresh);
    agent_.max_iterations = c.max_iterations;
    agent_.cost_limits = c.limits;
    script(c.answers);
    const std::size_t before = server_.request_count();
    const Turn t = turn("go");
    EXPECT_EQ(kinds(t.events), c.kinds) << c.max_iterations;
    EXPECT_EQ(t.error ? format_agent_run_error(*t.error) : "", c.error);
    // Equal counts mean that each scripted answer was fetched and no further call was made, which
    // matters most for the case with 0 iterations.
    EXPECT_EQ(server_.request_count() - before, c.answers.size());
    if (c.max_iterations == 2) {
      EXPECT_EQ(std::get<agent_event::TextComplete>(t.events.back()).content,
                "\n\n[Sidekick reached maximum iterations (2). Stopping to avoid runaway costs.]");
    }
  }
  // Looks at the agent of the last case, the one over its cost limit: the system prompt and the
  // user's message are there, and the answer that crossed the limit is not.
  EXPECT_EQ(agent_.memory.messages.size(), 2u);  // the crossing answer is not kept
}

TEST_F(SidekickAgentLoop, CompactionLeavesAConversationTheProviderTakes) {
  const std::string a = R"({"id":"a","name":"read_file","input":{"path":"notes.txt"}})";
  const std::string b = R"({"id":"b","name":"read_file","input":{"path":"notes.txt"}})";
  const std::string c = R"({"id":"c","name":"read_file","input":{"path":"notes.txt"}})";
  // Any real conversation is larger than 10 tokens, so the budget is exceeded as soon as it is
  // looked at.
  agent_.token_budget = 10;  // compacts after every batch of tool calls
  script({answer("", {a, b}), answer("", {c}), answer("done")});
  const Turn t = turn("read twice");
  // Half of the test lies in the fixture: had compaction parted a call from its result, the server
  // would have answered 400 and the turn would carry an error here.
  ASSERT_FALSE(t.error) << format_agent_run_error(*t.error);
  EXPECT_EQ(std::get<agent_event::TextComplete>(t.events.back()).content, "done");
  // the user's message went into the summary; every call stayed with its result
  const auto& m = agent_.memory.messages;
  // The system prompt, the summary, the uses a and b in one message with their two results, the
  // use c with its result, and the final answer: 1 + 1 + 3 + 2 + 1 = 8.
  ASSERT_EQ(m.size(), 8u);
  EXPECT_TRUE(std::get<std::string>(m[1].content).starts_with("[Context compacted: 1 earlier messages summarized]\n"));
  EXPECT_EQ(std::get<llm_client::ToolUseBlock>(std::get<std::vector<ContentBlock>>(m[2].content)[0]).id, "a");
  EXPECT_EQ(std::get<llm_client::ToolUseBlock>(std::get<std::vector<ContentBlock>>(m[5].content)[0]).id, "c");
}

// Four calls in a single message make the group that must stay whole larger than in the test
// above, so keeping just a fixed number of recent messages could cut into it.
TEST_F(SidekickAgentLoop, TheRequestAfterACompactedRoundOfParallelCallsHoldsEveryResult) {
  std::vector<std::string> uses;
  for (const char* id : {"a", "b", "c", "d"}) {
    uses.push_back(std::string(R"({"id":")") + id + R"(","name":"read_file","input":{"path":"notes.txt"}})");
  }
  agent_.token_budget = 10;  // compacts after the round
  script({answer("", uses), answer("done")});
  const Turn t = turn("read it four times");
  ASSERT_FALSE(t.error) << format_agent_run_error(*t.error);
  // what the model was sent after its round: each result beside its call
  const json::Value sent = json::parse(server_.requests().back().body).value();
  std::vector<std::string> calls, results;
  for (const json::Value& m : sent.find("messages")->as_array()) {
    const json::Value* content = m.find("content");
    // Plain string contents, such as a user's text or a summary, hold no blocks.
    if (!content->is_array()) continue;
    for (const json::Value& b : content->as_array()) {
      if (b.find("type")->as_string() == "tool_use") calls.push_back(b.find("id")->as_string());
      if (b.find("type")->as_string() != "tool_result") continue;
      // Compaction must keep the content as well as the pairing: a result cut down to a stub would
      // pass the id checks but not this one.
      EXPECT_NE(json::to_string(*b.find("content")).find("the notes of the project"), std::string::npos);
      results.push_back(b.find("tool_use_id")->as_string());
    }
  }
  const std::vector<std::string> all = {"a", "b", "c", "d"};
  // The order is compared too, so calls and results have to stay in the order in which the model
  // asked.
  EXPECT_EQ(calls, all);
  EXPECT_EQ(results, all);
}

// The server accepts the request and then sends nothing, so cancelling is the only thing here that
// ends the turn.
TEST_F(SidekickAgentLoop, CancellingEndsAHungCall) {
  agent_.client.stream = true;
  auto hung = server_.stream("POST", "/v1/messages");
  // A thread of its own, because turn() blocks the test thread until the run is over. Waiting for
  // the stream to open puts the cancel in the middle of the call and not before it.
  std::thread canceller([&] {
    ASSERT_TRUE(hung->wait_open());
    agent_.cancel.cancel();
  });
  const Turn t = turn("hi");
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_TRUE(t.error);
  EXPECT_EQ(format_agent_run_error(*t.error), "Agent run cancelled");
  EXPECT_TRUE(t.events.empty());
}

TEST_F(SidekickAgentLoop, AFailedCallEndsTheTurnAndKeepsTheMessage) {
  // Takes the place of the scripted route, so each call fails in the same way and no script is
  // needed.
  server_.route("POST", "/v1/messages", HttpResponse::json(400, R"({"error":{"message":"bad request"}})"));
  const Turn t = turn("hi");
  ASSERT_TRUE(t.error);
  EXPECT_EQ(format_agent_run_error(*t.error), "LLM error: API error (400): bad request");
  EXPECT_TRUE(t.events.empty());
  // The system prompt and the user's message stay although no answer came, so the conversation
  // still holds what was asked.
  EXPECT_EQ(agent_.memory.messages.size(), 2u);
}

TEST(SidekickAgentPrompt, PersonasAndSections) {
  using K = SidekickRole::Kind;
  // The sizes are in bytes, not characters: the dash in each heading takes three bytes in UTF-8.
  struct Case {
    SidekickRole role;
    std::size_t persona_bytes;
    std::string_view heading;
  };
  const Case cases[] = {
      {{K::Storyteller, ""}, 653, "# Sidekick — Storyteller\n"},  {{K::Builder, ""}, 1305, "# Sidekick — Builder\n"},
      {{K::Launcher, ""}, 411, "# Sidekick — Launcher\n"},        {{K::Marketing, ""}, 340, "# Sidekick — Marketing\n"},
      {{K::Community, ""}, 292, "# Sidekick — Community\n"},      {{K::Monitor, ""}, 834, "# Sidekick — Monitor\n"},
      {{K::Analyst, ""}, 771, "# Sidekick — Analyst\n"},          {{K::Reviewer, ""}, 633, "# Sidekick — Reviewer\n"},
      {{K::Custom, "pirate"}, 349, "# Sidekick — Custom Role\n"},
  };
  SidekickAgent agent;
  agent.project_name = "Demo";
  agent.project_line = "Project: p1";
  agent.canvas_section = false;
  // The text that joins a persona to the rules. Searching for it at the persona's length checks
  // both where the persona ends and what follows it.
  const std::string tail = "\n\n## Project: Demo\n\nProject: p1\n\n\n## Rules (Always Follow)\n";
  for (const Case& c : cases) {
    agent.role = c.role;
    const std::string prompt = system_prompt(agent);
    EXPECT_TRUE(prompt.starts_with(c.heading)) << c.heading;
    // persona, project lines, rules section of 483 bytes with its separators
    EXPECT_EQ(prompt.size(), c.persona_bytes + 32 + 2 + 483 + 1) << c.heading;
    EXPECT_EQ(prompt.substr(c.persona_bytes, tail.size()), tail) << c.heading;
    // The text given with a custom role does not go into the prompt; for the other roles the check
    // holds trivially.
    EXPECT_EQ(prompt.find("pirate"), std::string::npos);
  }
  agent.custom_instructions = "Be terse.";
  agent.canvas_section = true;
  // The role is still the custom one left by the last pass of the loop, hence the 349 in the sum
  // below.
  const std::string full = system_prompt(agent);
  EXPECT_NE(full.find("Project: p1\n\n## Additional Instructions\n\nBe terse.\n\n\n## Canvas Workspace\n"),
            std::string::npos);
  // The instructions add 39 bytes: a newline, a heading of 26, two newlines, the 9 of "Be terse."
  // and a newline. The canvas part adds 1245 and its newline, set off by 2 separators on each
  // side, for 2154 in total.
  EXPECT_EQ(full.size(), 349u + 32 + 39 + 2 + 1245 + 1 + 2 + 483 + 1);
  EXPECT_TRUE(full.ends_with("6. **Use git.** Commit your changes with clear messages.\n"));
}

TEST(SidekickAgentPricing, PricesAndErrorTexts) {
  struct Case {
    std::string model;
    double input;
    double output;
  };
  // Names are matched in part, so order counts: "gpt-4o-mini-2024" also contains "gpt-4o" and must
  // get the mini price of 0.15, not 2.5. A name of no listed family, such as "llama-3", gets 3 and
  // 15, the same as Sonnet.
  const Case cases[] = {{"claude-opus-4", 15, 75},        {"claude-sonnet-4-5", 3, 15}, {"claude-3-haiku", 0.25, 1.25},
                        {"gpt-4o-mini-2024", 0.15, 0.60}, {"gpt-4o", 2.5, 10},          {"gpt-4-turbo", 10, 30},
                        {"gpt-3.5-turbo", 0.15, 0.60},    {"gemini-2.0", 1.25, 5},      {"llama-3", 3, 15}};
  for (const Case& c : cases) {
    EXPECT_EQ(model_price(c.model).input_per_million, c.input) << c.model;
    EXPECT_EQ(model_price(c.model).output_per_million, c.output) << c.model;
  }
  // The first million costs $3.00 at Sonnet's input price. The last two counts add just $0.30
  // together, where six million tokens at the full input price would add $18.
  EXPECT_DOUBLE_EQ(call_cost("sonnet", {1'000'000, 0, 1'000'000, 5'000'000}), 3.30);
  AgentRunError e{AgentRunError::Kind::CostLimit, {}, 12.345678};
  // Rounded to four places, not cut off: 12.345678 becomes 12.3457. The next case shows that short
  // amounts are padded with zeros.
  EXPECT_EQ(format_agent_run_error(e), "Cost limit reached ($12.3457 spent)");
  e.spent_usd = 0.5;
  EXPECT_EQ(format_agent_run_error(e), "Cost limit reached ($0.5000 spent)");
  EXPECT_EQ(format_agent_run_error({AgentRunError::Kind::Llm, llm_client::LlmError::parse("bad"), 0}),
            "LLM error: Parse error: bad");
  EXPECT_EQ(format_agent_run_error({AgentRunError::Kind::Cancelled, {}, 0}), "Agent run cancelled");
}

}  // namespace
}  // namespace corvanta::sidekick::agent_loop

namespace corvanta::sidekick::agent_loop {
namespace {

// Which of a bot's calls wait for its user: the tools the user granted never,
// any other tool always once there is a grant list, else the project's mode.
TEST(SidekickCallAsks, GrantsThenTheModeDecide) {
  using agent::ApprovalPolicy;
  struct Case {
    std::optional<ApprovalPolicy> policy;  // none: the agent has no approvals
    std::vector<std::string> granted;
    std::string tool;
    bool asks;
  };
  // The last column follows from the first two. With an empty grant list the mode decides, so
  // canvas_add_widget asks under changes but not under acting. With write_file granted, that tool
  // does not ask even under changes, while read_file asks even under none. With no approvals set,
  // nothing asks.
  const std::vector<Case> cases = {
      {ApprovalPolicy::acting, {}, "execute_command", true},
      {ApprovalPolicy::acting, {}, "write_file", true},
      {ApprovalPolicy::acting, {}, "git_commit", true},
      {ApprovalPolicy::changes, {}, "mcp__files_write", false},  // no MCP client: nothing would run
      {ApprovalPolicy::acting, {}, "read_file", false},
      {ApprovalPolicy::acting, {}, "canvas_add_widget", false},
      {ApprovalPolicy::changes, {}, "canvas_add_widget", true},
      {ApprovalPolicy::changes, {}, "web_fetch", true},
      {ApprovalPolicy::changes, {}, "git_log", false},
      {ApprovalPolicy::none, {}, "execute_command", false},
      {ApprovalPolicy::acting, {"write_file"}, "write_file", false},
      {ApprovalPolicy::changes, {"write_file"}, "write_file", false},
      {ApprovalPolicy::none, {"write_file"}, "read_file", true},
      {std::nullopt, {}, "execute_command", false},
      // the shell's names on other roads: this one has no arm of them
      {ApprovalPolicy::changes, {}, "bash", false},
      {ApprovalPolicy::acting, {}, "shell", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    SidekickAgent agent;
    if (c.policy) agent.approvals = BotApprovals{*c.policy, std::chrono::seconds(1)};
    // The allow-list doubles as the grant list, and empty means there is none. call_asks judges
    // the question alone: in a full run a tool outside a filled list is refused before anyone is
    // asked, as the fixture's allow-list test shows.
    agent.allowed_tools = c.granted;
    EXPECT_EQ(call_asks(agent, c.tool), c.asks);
  }
}

}  // namespace
}  // namespace corvanta::sidekick::agent_loop
