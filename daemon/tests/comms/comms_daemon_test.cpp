// The comms requests through the real daemon, with the comms service at a
// local server: the call each request makes, how answers map, where the
// token comes from, and the offline queue across restarts and delivery.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../handlers/daemon_fixture.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/files/files.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/comms.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"

namespace corvanta::daemon::comms {
namespace {
namespace fs = std::filesystem;
using handlers::testing::answer;
using handlers::testing::DaemonTest;
using protocol::ResponseKind;
using testkit::Daemon;
using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;

constexpr const char* kQueueFile = ".config/corvanta/comms_offline_queue.json";

Daemon::Options comms_at(const std::string& url, const std::string& gateway_token = "") {
  return Daemon::Options{{},
                         {{"COMMS_API_URL", url}, {"XDG_CONFIG_HOME", ""}, {"CORVANTA_GATEWAY_TOKEN", gateway_token}}};
}

// The data of a CommsData answer as JSON text, else the answer in short.
std::string data_of(const protocol::WsResponse& r) {
  if (const auto* d = protocol::record_of<ResponseKind::CommsData>(r)) return json::to_string(d->data);
  return answer(r);
}

// A port on which nothing listens (a server was there a moment ago).
// A port nothing listens on, held so (testkit::free_port) until the test
// ends: a port closed again could be another test's by the time it is
// called.
std::uint16_t closed_port() { return testkit::free_port(); }

std::string queue_entry(int n) {
  return R"({"id":"00000000-0000-4000-8000-00000000000)" + std::to_string(n) +
         R"(","method":"POST","path":"/api/channels/c/messages","body":{"attachments":null,"content":"m)" +
         std::to_string(n) + R"(","reply_to":null},"created_at":"2026-01-01T00:00:00+00:00"})";
}

class CommsDaemon : public DaemonTest {
 protected:
  fs::path queue_file() const { return d_->home().path() / kQueueFile; }
  // Waits until `pred` holds for the queue file, or the fixture's limit passes.
  bool wait_for_file(const std::function<bool(const fs::path&)>& pred) const {
    const auto until = std::chrono::steady_clock::now() + Daemon::kWait;
    while (!pred(queue_file())) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

TEST_F(CommsDaemon, EachRequestMakesItsOneCallWithValuesKeptWhole) {
  HttpServer service;
  service.route_prefix(
      "", "/", [](const HttpRequest&) { return HttpResponse::json(200, R"({"ok":true,"data":{"z":1,"a":[true]}})"); });
  use(std::make_unique<Daemon>(comms_at(service.url())));
  // a value that would end a segment or a query, or add a parameter, if it went out unescaped
  const std::string odd = R"(a&b#c+d/e?f g😀)";
  const std::string odd_q = "a%26b%23c%2Bd%2Fe%3Ff%20g%F0%9F%98%80";
  struct Case {
    std::string kind, data, method, target, body;
  };
  const Case cases[] = {
      {"CommsListChannels", R"({"project_id":")" + odd + R"("})", "GET", "/api/channels?project_id=" + odd_q, ""},
      {"CommsCreateChannel", R"({"project_id":"p","name":"n","channel_type":"voice"})", "POST", "/api/channels",
       R"({"name":"n","project_id":"p","topic":null,"type":"voice"})"},
      {"CommsUpdateChannel", R"({"channel_id":")" + odd + R"(","topic":"t"})", "PATCH", "/api/channels/" + odd_q,
       R"({"name":null,"topic":"t"})"},
      {"CommsArchiveChannel", R"({"channel_id":"c"})", "DELETE", "/api/channels/c", ""},
      {"CommsSendMessage", R"({"channel_id":"c","content":"hi","attachments":[]})", "POST", "/api/channels/c/messages",
       R"({"attachments":[],"author_id":null,"author_type":null,"content":"hi","reply_to":null})"},
      {"CommsEditMessage", R"({"channel_id":"c","message_id":"m","content":"x"})", "PATCH",
       "/api/channels/c/messages/m", R"({"channel_id":"c","content":"x","message_id":"m"})"},
      {"CommsDeleteMessage", R"({"channel_id":"c","message_id":")" + odd + R"("})", "DELETE",
       "/api/channels/c/messages/" + odd_q, ""},
      {"CommsGetHistory", R"({"channel_id":"c"})", "GET", "/api/channels/c/messages?limit=50", ""},
      {"CommsGetHistory", R"({"channel_id":"c","limit":20,"before":""})", "GET",
       "/api/channels/c/messages?limit=20&before=", ""},
      {"CommsSearch", R"({"project_id":"p","query":")" + odd + R"("})", "GET", "/api/search?project_id=p&q=" + odd_q, ""},
      {"CommsSearch", R"({"project_id":"p","query":"q","channel_id":"c"})", "GET",
       "/api/search?project_id=p&q=q&channel_id=c", ""},
      {"CommsAddReaction", R"({"channel_id":"c","message_id":"m","emoji":"😀"})", "POST",
       "/api/channels/c/messages/m/reactions", R"({"emoji":"😀"})"},
      {"CommsRemoveReaction", R"({"channel_id":"c","message_id":"m","emoji":"😀"})", "DELETE",
       "/api/channels/c/messages/m/reactions/%F0%9F%98%80", ""},
      {"CommsMarkRead", R"({"channel_id":"c","message_id":"m"})", "POST", "/api/channels/c/mark-read",
       R"({"message_id":"m"})"},
      {"CommsVoiceJoin", R"({"channel_id":"c"})", "POST", "/api/voice/join", R"({"channel_id":"c"})"},
      {"CommsVoiceLeave", R"({"channel_id":"c"})", "POST", "/api/voice/leave", R"({"channel_id":"c"})"},
      {"CommsVoicePublish", R"({"cf_session_id":"s","offer":{"y":1,"b":2},"tracks":[{"track_type":"x"}]})", "POST",
       "/api/voice/publish", R"({"cf_session_id":"s","offer":{"b":2,"y":1},"tracks":[{"track_type":"x"}]})"},
      {"CommsVoicePublishScreen", R"({"cf_session_id":"s","offer":null,"tracks":[]})", "POST", "/api/voice/publish",
       R"({"cf_session_id":"s","offer":null,"track_type":"screen","tracks":[]})"},
      {"CommsConfigureWebhook", R"({"channel_id":"c","name":"n","source_type":"github","config":"{\"a\":1}"})", "POST",
       "/api/webhooks", R"({"channel_id":"c","config":"{\"a\":1}","name":"n","source_type":"github"})"},
      {"CommsListWebhooks", R"({"channel_id":")" + odd + R"("})", "GET", "/api/webhooks?channel_id=" + odd_q, ""},
      {"CommsGetUsage", R"({"project_id":"p","month":null})", "GET", "/api/usage?project_id=p", ""},
      {"CommsGetUsage", R"({"project_id":"","month":""})", "GET", "/api/usage?project_id=&month=", ""},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.data);
    std::string data = c.data;
    data.insert(data.size() - 1, R"(,"clerk_jwt":"user-jwt")");
    EXPECT_EQ(data_of(call(c.kind, data)), R"({"a":[true],"z":1})");
    ASSERT_EQ(service.request_count(), ++seen);
    const HttpRequest got = service.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.header("Authorization").value_or(""), "Bearer user-jwt");
    EXPECT_EQ(got.header("Content-Type").has_value(), !c.body.empty());
  }
}

TEST_F(CommsDaemon, AnswersOfTheServiceMapToCommsDataOrErrors) {
  HttpServer service;
  service.route("GET", "/api/channels", [](const HttpRequest& r) {
    const std::string which = r.target.substr(r.target.find('=') + 1);
    if (which == "plan") return HttpResponse::json(402, R"({"ok":true,"data":1})");
    if (which == "notfound") return HttpResponse::json(404, R"({"ok":false,"error":"no such project"})");
    if (which == "refused") return HttpResponse::json(200, R"({"ok":false})");
    if (which == "down") return HttpResponse::json(500, R"({"ok":true,"data":[1]})");
    if (which == "nodata") return HttpResponse::json(200, R"({"ok":true})");
    if (which == "array") return HttpResponse::json(200, R"([true,{"b":1,"a":2},null])");
    if (which == "twice") return HttpResponse::json(200, R"({"ok":true,"ok":true})");
    return HttpResponse::text(200, "<html>maintenance</html>");
  });
  use(std::make_unique<Daemon>(comms_at(service.url())));
  const std::pair<std::string, std::string> cases[] = {
      {"plan", "402 Voice/video requires Pro plan — upgrade at /settings/billing"},
      {"notfound", "500 Comms error: HTTP 404: no such project"},
      {"refused", "500 Comms error: HTTP 200: Unknown error"},
      {"down", "[1]"},
      {"nodata", "null"},
      {"array", R"({"a":2,"b":1})"},
      {"twice", "500 Comms error: Failed to parse response: duplicate field `ok` at line 1 column 15"},
      {"html", "500 Comms error: Failed to parse response: expected value at line 1 column 1"},
  };
  for (const auto& [which, expected] : cases) {
    EXPECT_EQ(data_of(call("CommsListChannels", R"({"project_id":")" + which + R"(","clerk_jwt":"t"})")), expected)
        << which;
  }
  // a closed port: unreachable, and nothing but a chat message is queued
  use(std::make_unique<Daemon>(comms_at("http://127.0.0.1:" + std::to_string(closed_port()))));
  EXPECT_EQ(data_of(call("CommsGetUsage", R"({"project_id":"p","clerk_jwt":"t"})")),
            "503 CF comms backend unreachable — message queued for delivery");
  EXPECT_FALSE(fs::exists(queue_file()));
}

TEST_F(CommsDaemon, TokenComesFromTheRequestElseTheGatewayElseNone) {
  HttpServer service;
  service.route_prefix("", "/", [](const HttpRequest&) { return HttpResponse::json(200, R"({"ok":true})"); });
  use(std::make_unique<Daemon>(comms_at(service.url(), "gateway-key")));
  EXPECT_EQ(data_of(call("CommsVoiceJoin", R"({"channel_id":"c","clerk_jwt":""})")), "null");
  EXPECT_EQ(data_of(call("CommsVoiceJoin", R"({"channel_id":"c"})")), "null");
  EXPECT_EQ(data_of(call("CommsVoiceJoin", R"({"channel_id":"c","clerk_jwt":"mine"})")), "null");
  ASSERT_EQ(service.request_count(), 3u);
  EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer gateway-key");
  EXPECT_EQ(service.requests()[1].header("Authorization"), "Bearer gateway-key");
  EXPECT_EQ(service.requests()[2].header("Authorization"), "Bearer mine");

  use(std::make_unique<Daemon>(comms_at(service.url())));
  EXPECT_EQ(answer(call("CommsSendMessage", R"({"channel_id":"c","content":"x","clerk_jwt":""})")),
            "401 No auth token available for comms — please sign in");
  EXPECT_EQ(service.request_count(), 3u);
  // typing is acknowledged without the service, with or without a token
  EXPECT_EQ(answer(call("CommsTyping", R"({"channel_id":"c","is_typing":true})")), "Ok Typing relayed");
}

// A queue file that cannot be read (a folder stands in its place) once
// turned comms off for the whole run: it is set aside, and comms runs on.
TEST_F(CommsDaemon, AQueueFileThatCannotBeReadIsSetAsideAndCommsRunsOn) {
  HttpServer service;
  service.route_prefix("", "/", [](const HttpRequest&) { return HttpResponse::json(200, R"({"ok":true,"data":[]})"); });
  use(Daemon::with_home_files({{std::string(kQueueFile) + "/x", "kept"}}, comms_at(service.url())));
  EXPECT_TRUE(d_->program().wait_for_line("[comms] Relay initialized -> " + service.url(), Daemon::kWait));
  EXPECT_TRUE(d_->program().wait_for_line("Unreadable queue file set aside", Daemon::kWait));
  fs::path bad = queue_file();
  bad += ".bad";
  EXPECT_EQ(files::read_regular(bad / "x"), "kept");
  for (const char* kind : {"CommsListWebhooks", "CommsVoiceLeave", "CommsArchiveChannel"}) {
    EXPECT_EQ(data_of(call(kind, R"({"channel_id":"c","clerk_jwt":"t"})")), "[]") << kind;
  }
  EXPECT_EQ(service.request_count(), 3u);
}

TEST_F(CommsDaemon, UnsentMessagesWaitInTheQueueAndGoOutInOrderOnceTheServiceAnswers) {
  const std::uint16_t port = closed_port();
  use(std::make_unique<Daemon>(comms_at("http://127.0.0.1:" + std::to_string(port))));
  for (const char* content : {"first", "second"}) {
    EXPECT_EQ(data_of(call("CommsSendMessage", std::string(R"({"channel_id":"c 1","content":")") + content +
                                                   R"(","reply_to":"r","clerk_jwt":"t"})")),
              R"({"queued":true})");
  }
  auto doc = json::parse(files::read_regular(queue_file()));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->as_array().size(), 2u);
  const json::Value& first = doc->as_array()[0];
  EXPECT_EQ(first.find("path")->as_string(), "/api/channels/c%201/messages");
  EXPECT_EQ(json::to_string(*first.find("body")), R"({"attachments":null,"content":"first","reply_to":"r"})");
  EXPECT_TRUE(first.find("created_at")->as_string().ends_with("+00:00"));
  struct stat st {};
  ASSERT_EQ(::stat(queue_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // the service is back: the next call that reaches it sends the queue, oldest first
  HttpServer service(port);
  service.route_prefix("", "/", [](const HttpRequest&) { return HttpResponse::json(200, R"({"ok":true})"); });
  EXPECT_EQ(data_of(call("CommsListChannels", R"({"project_id":"p","clerk_jwt":"t"})")), "null");
  ASSERT_TRUE(service.wait_for_requests(3));
  const auto got = service.requests();
  EXPECT_EQ(got[1].body, R"({"attachments":null,"content":"first","reply_to":"r"})");
  EXPECT_EQ(got[2].body, R"({"attachments":null,"content":"second","reply_to":"r"})");
  EXPECT_EQ(got[2].target, "/api/channels/c%201/messages");
  EXPECT_EQ(got[2].header("Authorization"), "Bearer t");
  EXPECT_TRUE(wait_for_file([](const fs::path& p) { return !fs::exists(p); }));
}

TEST_F(CommsDaemon, AQueueFileLeftByAnEarlierRunIsCountedKeptOrSetAside) {
  std::string three = "[" + queue_entry(1) + "," + queue_entry(2) + "," + queue_entry(3) + "]";
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::string name, content, log;
    bool set_aside;
  };
  const Case cases[] = {
      {"empty", "[]", "", false},
      {"three", three, "[comms] 3 queued messages from previous session", false},
      {"broken", "[{", "Unreadable queue file set aside", true},
      {"lacking", R"([{"id":"x"}])", "Unreadable queue file set aside", true},
      {"not utf-8", "[\"\xff\"]", "Unreadable queue file set aside", true},
      // past the size limit of every file read at start (a queue of twenty
      // 1 MiB messages was): set aside, and comms stays on
      {"too large", "[" + std::string(17u << 20, ' ') + "]", "larger than the file size limit", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(Daemon::with_home_files({{kQueueFile, c.content}}, comms_at(closed)));
    EXPECT_TRUE(d_->program().wait_for_line("[comms] Relay initialized -> " + closed, Daemon::kWait));
    if (!c.log.empty()) {
      EXPECT_TRUE(d_->program().wait_for_line(c.log, Daemon::kWait));
    }
    fs::path bad = queue_file();
    bad += ".bad";
    EXPECT_EQ(fs::exists(bad), c.set_aside);
    if (c.set_aside) {
      EXPECT_EQ(files::read_regular(bad, 32u << 20), c.content);
    }
    // one more message: the kept entries stay ahead of it
    EXPECT_EQ(data_of(call("CommsSendMessage", R"({"channel_id":"c","content":"new","clerk_jwt":"t"})")),
              R"({"queued":true})");
    auto doc = json::parse(files::read_regular(queue_file()));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->as_array().size(), c.name == "three" ? 4u : 1u);
  }
}

TEST_F(CommsDaemon, AFullQueueDropsItsOldestMessage) {
  std::string full = "[";
  for (int i = 0; i < 1000; ++i) full += (i ? "," : "") + queue_entry(i % 10);
  full += "]";
  use(Daemon::with_home_files({{kQueueFile, full}}, comms_at("http://127.0.0.1:" + std::to_string(closed_port()))));
  EXPECT_EQ(data_of(call("CommsSendMessage", R"({"channel_id":"c","content":"x","clerk_jwt":"t"})")),
            R"({"queued":true})");
  EXPECT_TRUE(d_->program().wait_for_line(
      "[offline-buffer] Queue full (1000 messages, 4194304 bytes at most): dropped the 1 oldest", Daemon::kWait));
  auto doc = json::parse(files::read_regular(queue_file()));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->as_array().size(), 1000u);
  EXPECT_EQ(doc->as_array()[0].find("body")->find("content")->as_string(), "m1");
  EXPECT_EQ(doc->as_array()[999].find("body")->find("content")->as_string(), "x");
}

// Twenty queued 1 MiB messages made a 21 MB file that the next start
// refused, and comms was off for the run: the queue is bounded in bytes,
// the oldest going first, and reads back at the next start.
TEST_F(CommsDaemon, TheQueueIsBoundedInBytesAndReadsBackAtTheNextStart) {
  use(std::make_unique<Daemon>(comms_at("http://127.0.0.1:" + std::to_string(closed_port()))));
  const std::string mib(1u << 20, 'q');
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(data_of(call("CommsSendMessage",
                           R"({"channel_id":"c","content":")" + std::to_string(i) + mib + R"(","clerk_jwt":"t"})")),
              R"({"queued":true})");
  }
  EXPECT_TRUE(d_->program().wait_for_line("[offline-buffer] Queue full", Daemon::kWait));
  EXPECT_LE(fs::file_size(queue_file()), 4u << 20);
  auto doc = json::parse(files::read_regular(queue_file()));
  ASSERT_TRUE(doc);
  const std::size_t kept = doc->as_array().size();
  EXPECT_EQ(kept, 3u);
  EXPECT_EQ(doc->as_array()[kept - 1].find("body")->find("content")->as_string(), "19" + mib);
  // one message larger than the whole bound is refused, the queue kept
  const std::string five(5u << 20, 'f');
  EXPECT_EQ(answer(call("CommsSendMessage", R"({"channel_id":"c","content":")" + five + R"(","clerk_jwt":"t"})"))
                .rfind("500 Comms error: message too large for the offline queue (", 0),
            0u);
  EXPECT_EQ(json::parse(files::read_regular(queue_file()))->as_array().size(), kept);

  ws_.reset();
  d_->program().kill();
  d_->restart();
  ws_ = d_->authenticated();
  EXPECT_TRUE(d_->program().wait_for_line("[comms] " + std::to_string(kept) + " queued messages from previous session",
                                          Daemon::kWait));
  EXPECT_EQ(data_of(call("CommsSendMessage", R"({"channel_id":"c","content":"after","clerk_jwt":"t"})")),
            R"({"queued":true})");
}

// A token in the JWT form whose payload names `sub` (unsigned: the daemon
// only reads the subject, the service checks the rest).
std::string jwt_of(const std::string& sub, const std::string& n) {
  return crypto::base64url_encode(R"({"alg":"none"})") + "." +
         crypto::base64url_encode(R"({"sub":")" + sub + R"(","n":)" + n + "}") + ".sig";
}

// A queued message once went out with whatever token the next comms call
// carried, and a refusal counted as delivered: each message goes with its
// own account's token, waits while that account has none the service
// takes, and a refused one is told lost, not delivered.
TEST_F(CommsDaemon, AQueuedMessageGoesWithItsOwnAccountsTokenOrIsToldLost) {
  const std::uint16_t port = closed_port();
  use(std::make_unique<Daemon>(comms_at("http://127.0.0.1:" + std::to_string(port))));
  const std::string d_first = jwt_of("user-D", "1"), d_expired = jwt_of("user-D", "2"), d_fresh = jwt_of("user-D", "3");
  struct Queued {
    std::string channel, content, token;
  };
  const Queued queued[] = {{"private-A", "for A's channel", "token-of-A"},
                           {"gone", "to a channel that is gone", "token-of-A"},
                           {"private-C", "C waits", "token-of-C"},
                           {"private-D", "D signs in again", d_first}};
  for (const Queued& q : queued) {
    EXPECT_EQ(data_of(call("CommsSendMessage", R"({"channel_id":")" + q.channel + R"(","content":")" + q.content +
                                                   R"(","clerk_jwt":")" + q.token + R"("})")),
              R"({"queued":true})");
  }
  // the file names accounts, never a token
  const std::string file = files::read_regular(queue_file());
  for (const Queued& q : queued) EXPECT_EQ(file.find(q.token), std::string::npos) << q.token;
  ASSERT_EQ(call("Subscribe", R"({"channels":[{"channel":"System"}]})").kind, ResponseKind::Ok);

  HttpServer service(port);
  service.route_prefix("", "/", [&](const HttpRequest& r) {
    if (r.header("Authorization") == "Bearer " + d_expired) return HttpResponse::json(401, R"({"ok":false})");
    if (r.target == "/api/channels/gone/messages")
      return HttpResponse::json(404, R"({"ok":false,"error":"no such channel"})");
    return HttpResponse::json(200, R"({"ok":true})");
  });
  auto posted = [&](const std::string& channel) {
    std::vector<std::string> tokens;
    for (const HttpRequest& r : service.requests())
      if (r.method == "POST" && r.target == "/api/channels/" + channel + "/messages")
        tokens.push_back(r.header("Authorization").value_or(""));
    return tokens;
  };
  // B's call sends nothing of A's, C's or D's
  EXPECT_EQ(data_of(call("CommsListChannels", R"({"project_id":"p","clerk_jwt":"token-of-B"})")), "null");
  // D's expired sign-in: D's message waits for the next one
  EXPECT_EQ(answer(call("CommsGetUsage", R"({"project_id":"p","clerk_jwt":")" + d_expired + R"("})")),
            "500 Comms error: HTTP 401: Unknown error");
  ASSERT_TRUE(d_->program().wait_for_line("waits for a new sign-in", Daemon::kWait)) << d_->program().output();
  EXPECT_EQ(data_of(call("CommsGetUsage", R"({"project_id":"p","clerk_jwt":"token-of-A"})")), "null");
  ASSERT_TRUE(d_->program().wait_for_line("[offline-buffer] Delivered 1 queued requests", Daemon::kWait));
  EXPECT_EQ(posted("private-A"), std::vector<std::string>{"Bearer token-of-A"});
  EXPECT_EQ(posted("gone"), std::vector<std::string>{"Bearer token-of-A"});
  // the refused one is lost, said so by name, and not counted as delivered
  bool told = false;
  while (auto m = d_->next_event(*ws_)) {
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    if (const auto* lost = protocol::record_of<protocol::EventKind::CommsMessageLost>(e)) {
      EXPECT_EQ(lost->path, "/api/channels/gone/messages");
      EXPECT_EQ(lost->content, "to a channel that is gone");
      EXPECT_EQ(lost->reason, "HTTP 404: no such channel");
      told = true;
      break;
    }
  }
  EXPECT_TRUE(told);
  EXPECT_TRUE(d_->program().wait_for_line("[offline-buffer] Lost queued message", Daemon::kWait));

  // D's new token, of the same account, sends D's message
  EXPECT_EQ(data_of(call("CommsGetUsage", R"({"project_id":"p","clerk_jwt":")" + d_fresh + R"("})")), "null");
  // the file keeps C's message alone once D's has gone
  ASSERT_TRUE(wait_for_file([](const fs::path& p) {
    auto doc = json::parse(files::read_regular(p));
    return doc && doc->as_array().size() == 1;
  }));
  EXPECT_EQ(posted("private-D"), (std::vector<std::string>{"Bearer " + d_expired, "Bearer " + d_fresh}));
  // C has not called: C's message alone is kept
  EXPECT_TRUE(posted("private-C").empty());
  for (const HttpRequest& r : service.requests()) {
    if (r.header("Authorization") == "Bearer token-of-B") {
      EXPECT_EQ(r.method, "GET") << r.target;
    }
  }
  auto doc = json::parse(files::read_regular(queue_file()));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->as_array().size(), 1u);
  EXPECT_EQ(doc->as_array()[0].find("body")->find("content")->as_string(), "C waits");
  // what the service took is counted, once each (the second delivery is
  // logged after its queue file is written)
  const std::string_view delivered = "[offline-buffer] Delivered ";
  std::size_t lines = 0;
  EXPECT_TRUE(d_->program().wait_for_line(
      [&](std::string_view line) { return line.find(delivered) != std::string_view::npos && ++lines == 2; },
      Daemon::kWait))
      << d_->program().output();
  const std::string out = d_->program().output();
  std::size_t count = 0;
  for (std::size_t at = 0; (at = out.find(delivered, at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 2u) << out;
}

// The service's refusals for good are told lost whatever their body (a
// proxy's HTML page of 404 or 410, a 403), and a passing failure of one
// entry (a 503 page) keeps that entry for the next run without holding back
// the entries after it.
TEST_F(CommsDaemon, ARefusalInAnyFormIsToldLostAndAPassingFailureHoldsBackNoOtherEntry) {
  const std::uint16_t port = closed_port();
  use(std::make_unique<Daemon>(comms_at("http://127.0.0.1:" + std::to_string(port))));
  struct Entry {
    std::string channel;
    unsigned status;
    std::string body;
    std::string reason;  // told lost with this reason; empty: not lost
  };
  const std::string page = "<html><body><h1>Not Found</h1></body></html>";
  const std::vector<Entry> entries = {
      {"html404", 404, page, "Failed to parse response: "},
      {"html410", 410, page, "Failed to parse response: "},
      {"forbidden", 403, R"({"ok":false,"error":"not a member"})", "HTTP 403: not a member"},
      {"busy", 503, "<html>busy</html>", ""},
      {"next", 200, R"({"ok":true})", ""},
  };
  for (const Entry& e : entries) {
    EXPECT_EQ(data_of(call("CommsSendMessage", R"({"channel_id":")" + e.channel + R"(","content":"to )" + e.channel +
                                                   R"(","clerk_jwt":"token-of-A"})")),
              R"({"queued":true})");
  }
  ASSERT_EQ(call("Subscribe", R"({"channels":[{"channel":"System"}]})").kind, ResponseKind::Ok);
  HttpServer service(port);
  service.route_prefix("", "/", [&](const HttpRequest& r) {
    for (const Entry& e : entries) {
      if (r.target != "/api/channels/" + e.channel + "/messages") continue;
      HttpResponse reply = HttpResponse::text(e.status, e.body);
      if (e.body.starts_with("<")) reply.headers = {{"Content-Type", "text/html"}};
      return reply;
    }
    return HttpResponse::json(200, R"({"ok":true})");
  });
  EXPECT_EQ(data_of(call("CommsGetUsage", R"({"project_id":"p","clerk_jwt":"token-of-A"})")), "null");
  // the three refusals are told lost, by name and reason, in order
  std::vector<std::string> lost;
  while (lost.size() < 3) {
    auto m = d_->next_event(*ws_);
    if (!m) break;
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    if (const auto* l = protocol::record_of<protocol::EventKind::CommsMessageLost>(e)) {
      lost.push_back(l->content);
      const Entry& entry = entries[lost.size() - 1];
      EXPECT_EQ(l->path, "/api/channels/" + entry.channel + "/messages");
      EXPECT_EQ(l->reason.rfind(entry.reason, 0), 0u) << l->reason;
    }
  }
  EXPECT_EQ(lost, (std::vector<std::string>{"to html404", "to html410", "to forbidden"}));
  ASSERT_TRUE(d_->program().wait_for_line("[offline-buffer] Delivered 1 queued requests", Daemon::kWait))
      << d_->program().output();
  EXPECT_TRUE(d_->program().wait_for_line("[offline-buffer] Lost queued message", Daemon::kWait));
  EXPECT_TRUE(d_->program().wait_for_line("waits for the next run", Daemon::kWait)) << d_->program().output();
  // the passing failure alone waits in the file
  auto doc = json::parse(files::read_regular(queue_file()));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->as_array().size(), 1u);
  EXPECT_EQ(doc->as_array()[0].find("body")->find("content")->as_string(), "to busy");
  std::size_t next_posts = 0;
  for (const HttpRequest& r : service.requests())
    if (r.method == "POST" && r.target == "/api/channels/next/messages") ++next_posts;
  EXPECT_EQ(next_posts, 1u);
}

// An earlier daemon kept no account with its queued messages: they are
// sent with no one's sign-in, and told lost rather than waiting for ever.
TEST_F(CommsDaemon, AMessageQueuedWithoutItsAccountIsToldLostAndSentWithNoOnesToken) {
  HttpServer service;
  service.route_prefix("", "/", [](const HttpRequest&) { return HttpResponse::json(200, R"({"ok":true})"); });
  use(Daemon::with_home_files({{kQueueFile, "[" + queue_entry(1) + "," + queue_entry(2) + "]"}},
                              comms_at(service.url())));
  ASSERT_EQ(call("Subscribe", R"({"channels":[{"channel":"System"}]})").kind, ResponseKind::Ok);
  EXPECT_EQ(data_of(call("CommsGetUsage", R"({"project_id":"p","clerk_jwt":"token-of-B"})")), "null");
  std::vector<std::string> lost;
  while (lost.size() < 2) {
    auto m = d_->next_event(*ws_);
    if (!m) break;
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    if (const auto* l = protocol::record_of<protocol::EventKind::CommsMessageLost>(e)) {
      EXPECT_EQ(l->reason, "queued without its account, so no sign-in may send it");
      lost.push_back(l->content);
    }
  }
  EXPECT_EQ(lost, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(wait_for_file([](const fs::path& p) { return !fs::exists(p); }));
  for (const HttpRequest& r : service.requests()) EXPECT_EQ(r.method, "GET") << r.target;
}

}  // namespace
}  // namespace corvanta::daemon::comms
