// Titles, image descriptions and the credit refresh against a local
// stand-in for the gateway.

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "corvanta/database/state_database.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/core.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "handlers/chat/image_description.h"
#include "handlers/chat/side_tasks.h"
#include "handlers/chat/titles.h"
#include "rails_fixture.h"

namespace corvanta::daemon::handlers::chat {
namespace {
using testkit::HttpRequest;
using testkit::HttpResponse;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class GatewayTasks : public testing::RailsTest {
 protected:
  GatewayTasks() {
    state_->gateway_client = std::make_shared<gateway::GatewayClient>(gateway_.url(), std::nullopt);
    state_->gateway_client->set_auth_token("user-token");
    state_->state_db = database::StateDatabase::open(dir_ / "state.db");
    state_->state_db->ensure_chat_session("s1");
  }
  void answer_title(std::string body, unsigned status = 200) {
    gateway_.route("POST", "/v1/title/generate", HttpResponse::json(status, std::move(body)));
  }
  std::string stored_title() { return state_->state_db->get_chat_session("s1")->title; }
  json::Value last_body() { return json::parse(gateway_.requests().back().body).value(); }

  testkit::HttpServer gateway_;
  testkit::TempDir dir_;
};

TEST_F(GatewayTasks, TheFirstExchangeGetsTheServicesTitleOrTheLocalOne) {
  struct Case {
    std::string answer;
    std::string title;
  };
  const std::string long_title(101, 't');
  const Case cases[] = {{R"({"title":"  Fixing the login page \n"})", "Fixing the login page"},
                        {fmt::format(R"({{"title":"{}"}})", long_title), "Why does my build fail"},
                        {R"({"title":" \t "})", "Why does my build fail"},
                        {R"({"name":"x"})", "Why does my build fail"},
                        {R"({"title":7})", "Why does my build fail"}};
  for (const auto& c : cases) {
    answer_title(c.answer);
    run(generate_session_title(state_, "s1", "Why does my build fail", "Because the linker...", false));
    EXPECT_EQ(stored_title(), c.title) << c.answer;
    const auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(protocol::record_of<protocol::EventKind::SessionTitleGenerated>(events[0])->title, c.title);
  }
  const HttpRequest sent = gateway_.requests().back();
  EXPECT_EQ(sent.header("authorization"), std::optional<std::string>("Bearer user-token"));
  EXPECT_EQ(sent.header("X-Corvanta-Context"), std::nullopt);
  EXPECT_EQ(sent.body, R"({"user_message":"Why does my build fail","assistant_preview":"Because the linker..."})");
}

TEST_F(GatewayTasks, KidsTurnsCarryTheContextAndTextsAreCutAt200Characters) {
  answer_title(R"({"title":"Space facts"})");
  const std::string message = std::string(199, 'a') + "\xC3\xA9" + "tail";  // 201 characters, one of two bytes
  run(generate_session_title(state_, "s1", message, "reply", true));
  const HttpRequest sent = gateway_.requests().back();
  EXPECT_EQ(sent.header("X-Corvanta-Context"), std::optional<std::string>("kids"));
  EXPECT_EQ(last_body().find("user_message")->as_string(), std::string(199, 'a') + "\xC3\xA9");
}

TEST_F(GatewayTasks, WithNobodySignedInTheLocalTitleIsStored) {
  state_->gateway_client->set_auth_token("");
  run(generate_session_title(state_, "s1", "Plan the release notes", "ok", false));
  EXPECT_EQ(stored_title(), "Plan the release notes");
  EXPECT_EQ(gateway_.request_count(), 0u);
  // no title at all: nothing is stored or sent
  const std::string before = stored_title();
  run(generate_session_title(state_, "s1", "   ", "ok", false));
  EXPECT_EQ(stored_title(), before);
  EXPECT_EQ(names(take_events()), std::vector<std::string>{"SessionTitleGenerated"});
}

TEST_F(GatewayTasks, RegeneratingSummarisesTheFirstTenMessagesAndReportsFailures) {
  EXPECT_EQ(handle_regenerate_chat_title(*state_, "s1", false),
            protocol::error_response(400, "No messages in this session", false));
  for (int i = 1; i <= 12; ++i) {
    database::ChatMessageRow row;
    row.session_id = "s1";
    row.message_id = i;
    row.sender = i % 2 ? "user" : "assistant";
    row.content = i == 1 ? std::string(150, 'q') : fmt::format("message {}", i);
    row.created_at = "2026-01-01T00:00:00Z";
    state_->state_db->insert_chat_message(row);
  }
  answer_title(R"({"title":" Release planning "})");
  EXPECT_EQ(handle_regenerate_chat_title(*state_, "s1", true),
            (protocol::WsResponse{{protocol::ResponseKind::SessionTitleRegenerated,
                                   protocol::SessionTitleData{"s1", "Release planning"}}}));
  EXPECT_EQ(stored_title(), "Release planning");
  EXPECT_EQ(gateway_.requests().back().header("X-Corvanta-Context"), std::optional<std::string>("kids"));
  const std::string summary = last_body().find("summary")->as_string();
  EXPECT_EQ(summary.substr(0, summary.find('\n')), "user: " + std::string(100, 'q') + "...");
  EXPECT_NE(summary.find("assistant: message 10"), std::string::npos);
  EXPECT_EQ(summary.find("message 11"), std::string::npos);
  EXPECT_EQ(last_body().find("user_message")->as_string(), "");

  answer_title(R"({"other":1})");
  EXPECT_EQ(handle_regenerate_chat_title(*state_, "s1", false),
            protocol::error_response(502, "Title generation returned empty result", true));
  answer_title(R"({"message":"quota"})", 429);
  const auto failed = handle_regenerate_chat_title(*state_, "s1", false);
  const auto* error = failed.get_if<protocol::ErrorData>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 502u);
  EXPECT_EQ(error->message.rfind("Title regeneration failed: ", 0), 0u) << error->message;
  EXPECT_EQ(stored_title(), "Release planning");
}

TEST_F(GatewayTasks, ImagesAreDescribedByTheFirstTextBlock) {
  gateway_.route("POST", "/v1/anthropic/v1/messages",
                 HttpResponse::json(200, R"({"content":[{"type":"tool_use","id":"t"},)"
                                         R"({"type":"text","text":"A login form with two fields."}]})"));
  const std::string text = run(describe_image_attachment(std::nullopt, "aGk=", std::nullopt, state_->gateway_client));
  EXPECT_EQ(text, "[Attached image: attachment]\nA login form with two fields.");
  const json::Value body = last_body();
  EXPECT_EQ(
      json::to_string(body),
      R"({"model":"claude-sonnet-4-20250514","max_tokens":1024,"messages":[{"role":"user","content":[)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"aGk="}},)"
      R"({"type":"text","text":"Describe this image concisely but thoroughly. Include all visible text, UI elements, code, and layout details."}]}]})");

  gateway_.route("POST", "/v1/anthropic/v1/messages", HttpResponse::json(200, R"({"content":[]})"));
  EXPECT_EQ(
      run(describe_image_attachment(std::string("image/jpeg"), "aGk=", std::string("shot.jpg"), state_->gateway_client)),
      "[Attached image: shot.jpg]\nImage attached but could not be analyzed.");
  // a text block whose text is no string is a malformed answer, not a description
  gateway_.route("POST", "/v1/anthropic/v1/messages",
                 HttpResponse::json(200, R"({"content":[{"type":"text","text":7}]})"));
  EXPECT_EQ(
      run(describe_image_attachment(std::string("image/jpeg"), "aGk=", std::string("shot.jpg"), state_->gateway_client)),
      "[Attached image: shot.jpg]\nImage attached but could not be analyzed.");

  state_->gateway_client->set_auth_token("");
  EXPECT_EQ(
      run(describe_image_attachment(std::string("image/jpeg"), "aGk=", std::string("shot.jpg"), state_->gateway_client)),
      "[Attached file: shot.jpg (image/jpeg) — vision analysis unavailable]");
}

TEST_F(GatewayTasks, TheCreditBalanceIsSentOnlyForASignedInUser) {
  gateway_.route("GET", "/v1/balance",
                 HttpResponse::json(200, R"({"credits_balance":12.5,"monthly_included_credits":10,)"
                                         R"("monthly_credits_used":2,"plan_tier":"pro"})"));
  run(refresh_credit_balance(state_->gateway_client, state_->event_bus));
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_DOUBLE_EQ(protocol::record_of<protocol::EventKind::CreditBalanceUpdated>(events[0])->balance, 12.5);

  gateway_.route("GET", "/v1/balance", HttpResponse::json(500, R"({"error":"down"})"));
  run(refresh_credit_balance(state_->gateway_client, state_->event_bus));
  state_->gateway_client->set_auth_token("");
  run(refresh_credit_balance(state_->gateway_client, state_->event_bus));
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(gateway_.request_count(), 2u) << "nobody signed in: no request at all";
}

TEST_F(GatewayTasks, AStalledGatewayGetsEverySideRequestAtOnceAndHoldsNoThreadForThem) {
  // the title service and the balance send their heads and then nothing,
  // until the test lets them end
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  auto stall = [&](const HttpRequest&, testkit::HttpStream&) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return released; });
  };
  auto release = [&] {
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
  };
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release_at_end{release};
  for (const char* path : {"/v1/title/generate", "/v1/balance"}) {
    gateway_.route_stream("", path, {{"Content-Type", "application/json"}}, stall);
  }

  const std::size_t before = thread_count();
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < kMaxTitleRequests; ++i) {
    tasks.push_back(start(generate_session_title(state_, "s1", "Why does my build fail", "reply", false)));
  }
  tasks.push_back(start(refresh_credit_balance(state_->gateway_client, state_->event_bus)));
  // all of them wait on the gateway at once: none queues for a thread
  constexpr std::size_t kStalled = kMaxTitleRequests + 1;
  ASSERT_TRUE(gateway_.wait_for_requests(kStalled)) << "in flight: " << gateway_.request_count();
  // the stand-in runs one thread per stalled answer; waiting costs this side none
  EXPECT_LE(thread_count(), before + kStalled + 2) << "threads before: " << before;

  // answers without a body: every title falls back to the local one
  release();
  for (auto& task : tasks) task.get();
  EXPECT_EQ(stored_title(), "Why does my build fail");
  EXPECT_EQ(names(take_events()), std::vector<std::string>(kMaxTitleRequests, "SessionTitleGenerated"));
}

}  // namespace
}  // namespace corvanta::daemon::handlers::chat
