// The messaging family through the real daemon: notification bridges
// against a local stand-in of Telegram and Discord, presence and tool-use
// decisions with subscribed and unsubscribed clients, the session event log
// on the daemon's own state.db and changelog, and the cron arms.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../handlers/daemon_fixture.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/write.h"
#include "corvanta/persistence/changelog.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/messaging.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/pattern.h"
#include "corvanta/text/rfc3339.h"
#include "messaging/bridge_clients.h"

namespace corvanta::daemon::messaging {
namespace {

namespace fs = std::filesystem;
using handlers::testing::answer;
using handlers::testing::DaemonTest;
using testkit::Daemon;
using testkit::HttpResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test a daemon whose two messaging platforms are one local HTTP server, plus direct
// access to its state.db. Tests call start() themselves, after setting up the routes the daemon
// will ask for, and can then change stored rows without the daemon taking part.
class MessagingDaemon : public DaemonTest {
 protected:
  // Belongs to the fixture and not to the daemon, so that tests know where state.db is and can
  // open it.
  testkit::TempDir config_{"corvanta-config"};
  // Telegram at its root, Discord under /api/v10
  testkit::HttpServer platforms_;

  // The extra variables are applied last and replace the defaults, which is how one test raises
  // the time limit from 1 to 120 seconds.
  void start(const std::map<std::string, std::string>& extra = {}) {
    Daemon::Options options;
    options.env["XDG_CONFIG_HOME"] = config_.path().string();
    options.env["CORVANTA_TELEGRAM_API_URL"] = platforms_.url();
    options.env["CORVANTA_DISCORD_API_URL"] = platforms_.url() + "/api/v10";
    // One second keeps the test with a platform that never finishes its answer short.
    options.env["CORVANTA_NOTIFICATION_TIMEOUT_SECS"] = "1";
    for (const auto& [k, v] : extra) options.env[k] = v;
    use(std::make_unique<Daemon>(options));
  }
  fs::path state_db_path() const { return config_.path() / "corvanta" / "state.db"; }
  // Opens a new connection on each call. Without the create flag it throws if the daemon has not
  // made the file yet. The busy timeout of ten seconds waits out a write by the daemon instead of
  // failing at once.
  SQLite::Database raw_state_db() const {
    SQLite::Database db(state_db_path().string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    return db;
  }
  // Returns the exact stored text, or nullopt when no row exists. A list stored as "[]" is
  // therefore different from one that was never stored.
  std::optional<std::string> stored_bridges() const {
    auto db = raw_state_db();
    SQLite::Statement q(db, "SELECT value FROM settings WHERE key = 'notification_bridges'");
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getString();
  }
  // Writes any text as the stored list, valid or not, without passing through the daemon's checks.
  void store_bridges(const std::string& value) const {
    auto db = raw_state_db();
    SQLite::Statement q(db,
                        "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES "
                        "('notification_bridges', ?1, datetime('now'))");
    q.bind(1, value);
    q.exec();
  }
  // Opens a further client, so its events do not mix with the answers on ws_. The subscription
  // belongs to that connection, so the caller must keep the returned pointer. The channels
  // argument is a JSON array.
  std::unique_ptr<testkit::WsClient> subscribed(const std::string& channels) {
    auto ws = d_->authenticated();
    EXPECT_EQ(answer(call("Subscribe", R"({"channels":)" + channels + "}", ws.get())), "Ok Subscribed");
    return ws;
  }
  // "<Kind> <data as JSON>" of the client's next event
  std::string next_event(testkit::WsClient& ws) {
    auto m = d_->next_event(ws);
    // No event within the wait gives "none", which fails the caller's comparison with a readable
    // text.
    if (!m) return "none";
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    // The event is written as a full message again, so the comparison covers the member names and
    // their order in the JSON.
    auto text = protocol::write_ws_message(protocol::WsMessage{"e", e, std::nullopt});
    const std::string& t = *text;
    const auto data = t.find("\"data\":");
    // Cuts the data out of the written message: 7 is the length of "data": with its quotes and
    // colon, and the last 2 characters are the braces that close the payload and the message. An
    // event without data gives its name and a space.
    return std::string(protocol::event_variant_names()[static_cast<std::size_t>(e.kind)]) + " " +
           (data == std::string::npos ? "" : t.substr(data + 7, t.size() - data - 7 - 2));
  }
  // The config is placed as raw JSON and not as a string, so tests can also pass odd shapes. An
  // answer of another kind fails the test, and a default value is returned so that the caller does
  // not read through a null pointer.
  protocol::NotificationBridgeConfiguredData configure(const std::string& platform, const std::string& config) {
    const auto r = call("ConfigureNotificationBridge", R"({"platform":")" + platform + R"(","config":)" + config + "}");
    const auto* d = r.get_if<protocol::NotificationBridgeConfiguredData>();
    EXPECT_NE(d, nullptr) << answer(r);
    return d ? *d : protocol::NotificationBridgeConfiguredData{};
  }
  protocol::NotificationBridgeTestResultData test_bridge(const std::string& platform) {
    const auto r = call("TestNotificationBridge", R"({"platform":")" + platform + R"("})");
    const auto* d = r.get_if<protocol::NotificationBridgeTestResultData>();
    EXPECT_NE(d, nullptr) << answer(r);
    return d ? *d : protocol::NotificationBridgeTestResultData{};
  }
  // One "platform enabled connected;" group for each bridge, in the order the daemon lists them,
  // so a comparison also pins that order.
  std::string list_bridges() {
    const auto r = call("ListNotificationBridges");
    const auto* d = r.get_if<protocol::NotificationBridgeListData>();
    EXPECT_NE(d, nullptr) << answer(r);
    std::string out;
    // An unexpected answer has already been reported above. The empty vector then makes the loop
    // do nothing instead of reading through null.
    for (const auto& b : d ? d->bridges : std::vector<protocol::NotificationBridgeInfo>{}) {
      out += fmt::format("{} {} {};", b.platform, b.enabled, b.connected);
    }
    return out;
  }
};

// The extra text goes in just before the closing brace, so it must begin with a comma, as in
// ,"extra":1.
std::string telegram_config(const std::string& token, const std::string& extra = "") {
  return R"({"bot_token":")" + token + R"(","chat_id":42,"events":["task_done"])" + extra + "}";
}

// Searches the raw bytes of every regular file below the root. It finds a token written in plain
// text, not one that is encrypted or encoded.
bool any_file_holds(const fs::path& root, const std::string& text) {
  for (const auto& f : fs::recursive_directory_iterator(root)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(MessagingDaemon, ATelegramBridgeIsCheckedKeptWithoutItsTokenTestedAndRemoved) {
  const std::string token = "123456:AAH-secret_TOKEN";
  // Telegram takes the token as part of the path, so each token needs routes of its own.
  platforms_.route("GET", "/bot" + token + "/getMe", HttpResponse::json(200, R"({"ok":true,"result":{"id":1}})"));
  platforms_.route("POST", "/bot" + token + "/sendMessage", HttpResponse::json(200, R"({"ok":true})"));
  start();

  // The extra member is unknown to the daemon and is expected to stay in the stored config.
  const auto configured = configure("telegram", telegram_config(token, R"(,"extra":1)"));
  EXPECT_EQ(configured.platform, "telegram");
  EXPECT_TRUE(configured.success);
  const auto stored = stored_bridges();
  ASSERT_TRUE(stored);
  // The keys come out sorted and bot_token is missing. The time in the middle differs on each run,
  // so only the text before it and after it is compared.
  EXPECT_THAT(*stored, StartsWith(R"([{"config":{"chat_id":42,"events":["task_done"],"extra":1},"configured_at":")"));
  EXPECT_TRUE(stored->ends_with(R"(+00:00","enabled":true,"platform":"telegram"}])")) << *stored;
  // The token must not lie in plain text in either folder, although the daemon has to keep it
  // somewhere to send later messages.
  EXPECT_FALSE(any_file_holds(d_->home().path(), token));
  EXPECT_FALSE(any_file_holds(config_.path(), token));

  // Sending works although the stored list holds no token, so the daemon has fetched it from its
  // separate store.
  const auto tested = test_bridge("telegram");
  EXPECT_TRUE(tested.success);
  EXPECT_EQ(tested.message, "Test message sent successfully");
  const auto sent = platforms_.requests().back();
  EXPECT_EQ(sent.path, "/bot" + token + "/sendMessage");
  // The chat id is the one from the stored config. The text has no character that MarkdownV2
  // reserves, so it arrives without backslashes.
  EXPECT_EQ(sent.body, R"({"chat_id":42,"parse_mode":"MarkdownV2","text":"Corvanta test notification"})");
  EXPECT_EQ(list_bridges(), "telegram true true;");

  EXPECT_EQ(answer(call("RemoveNotificationBridge", R"({"platform":"telegram"})")), "NotificationBridgeRemoved");
  EXPECT_EQ(list_bridges(), "");
  // Testing a removed bridge is a normal result with success false and a message, not an error
  // response.
  const auto after = test_bridge("telegram");
  EXPECT_FALSE(after.success);
  EXPECT_EQ(after.message, "telegram bridge is not configured. Configure it first.");
}

TEST_F(MessagingDaemon, RefusedChecksAndAnUnreadableListLeaveTheEarlierBridges) {
  const std::string token = "1:good";
  // The token chooses the outcome: good passes the check and can send, refused gets a 401, html
  // gets an answer that is not JSON, and later passes the check but has no route for sending. A
  // message that goes out therefore proves the daemon still uses the good token.
  platforms_.route("GET", "/bot1:good/getMe", HttpResponse::json(200, R"({"ok":true})"));
  platforms_.route("POST", "/bot1:good/sendMessage", HttpResponse::json(200, R"({"ok":true})"));
  platforms_.route("GET", "/bot1:refused/getMe",
                   HttpResponse::json(401, R"({"ok":false,"description":"Unauthorized"})"));
  platforms_.route("GET", "/bot1:html/getMe", HttpResponse::text(502, "<html>bad gateway</html>"));
  platforms_.route("GET", "/bot1:later/getMe", HttpResponse::json(200, R"({"ok":true})"));
  platforms_.route("GET", "/api/v10/channels/c1", HttpResponse::json(200, R"({"id":"c1"})"));
  platforms_.route("GET", "/api/v10/channels/c2", HttpResponse::json(401, R"({"message":"401: Unauthorized"})"));
  // never ends its answer: only the time limit ends the check
  auto silent = platforms_.stream("GET", "/bot1:silent/getMe", {{"Content-Type", "application/json"}});
  start();
  ASSERT_TRUE(configure("telegram", telegram_config(token)).success);
  ASSERT_TRUE(configure("discord", R"({"bot_token":"d1","channel_id":"c1","events":[]})").success);
  // The exact text with both bridges, configured_at included. Any later rewrite of the list would
  // show up against it.
  const auto before = stored_bridges();

  struct Case {
    const char* platform;
    std::string config;
  };
  // Four ways for a check to fail: a refusal by the platform, an answer that is not JSON, an
  // answer that never ends, and a refused Discord channel. Each one targets a platform that
  // already has a working bridge.
  const Case refused[] = {
      {"telegram", telegram_config("1:refused")},
      {"telegram", telegram_config("1:html")},
      {"telegram", telegram_config("1:silent")},
      {"discord", R"({"bot_token":"d2","channel_id":"c2","events":[]})"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.config);
    const auto r = configure(c.platform, c.config);
    EXPECT_EQ(r.platform, c.platform);
    EXPECT_FALSE(r.success);
  }
  // A failed check must not touch the working bridge of the same platform, not even its time.
  EXPECT_EQ(stored_bridges(), before);

  // a stored list that cannot be read changes nothing, the token included
  raw_state_db().exec("ALTER TABLE settings RENAME TO settings_away");
  // The token 1:later passes its check, so the failure can only come from loading the list. The
  // table was renamed, which makes every read of the settings fail.
  for (const auto& [kind, data] : std::vector<std::pair<std::string, std::string>>{
           {"ConfigureNotificationBridge", R"({"platform":"telegram","config":)" + telegram_config("1:later") + "}"},
           {"RemoveNotificationBridge", R"({"platform":"discord"})"}}) {
    EXPECT_THAT(answer(call(kind, data)), StartsWith("500 Failed to load notification bridges: no such table"));
  }
  raw_state_db().exec("ALTER TABLE settings_away RENAME TO settings");
  EXPECT_EQ(stored_bridges(), before);
  // The good token has to be the one in use, because 1:later has no route for sending.
  EXPECT_TRUE(test_bridge("telegram").success);

  // a list that cannot be written is an error, and the bridge keeps the
  // token it had (the new one was checked, but nothing lists it)
  for (const char* when : {"INSERT", "UPDATE"}) {
    // Refuses the write whether it arrives as an INSERT or as an UPDATE. The WHEN clause limits it
    // to the bridges' row and leaves other settings writable. The text given to RAISE is what the
    // daemon repeats in its answer.
    raw_state_db().exec(
        fmt::format("CREATE TRIGGER refuse_{0} BEFORE {0} ON settings WHEN NEW.key = 'notification_bridges' "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                    when));
  }
  for (const auto& [kind, data] : std::vector<std::pair<std::string, std::string>>{
           {"ConfigureNotificationBridge", R"({"platform":"telegram","config":)" + telegram_config("1:later") + "}"},
           {"RemoveNotificationBridge", R"({"platform":"telegram"})"}}) {
    EXPECT_EQ(answer(call(kind, data)), "500 Failed to persist notification bridges: refused") << kind;
  }
  raw_state_db().exec("DROP TRIGGER refuse_INSERT");
  raw_state_db().exec("DROP TRIGGER refuse_UPDATE");
  EXPECT_EQ(stored_bridges(), before);
  EXPECT_TRUE(test_bridge("telegram").success);
  // Names the token directly: the message went out under 1:good and not under the one that was
  // only checked.
  EXPECT_EQ(platforms_.requests().back().path, "/bot1:good/sendMessage");
  EXPECT_EQ(list_bridges(), "telegram true true;discord true true;");
}

// A getMe that answers 1 GiB of valid JSON is refused near the client's
// body limit: the bridge is not configured, and the daemon never holds the
// answer (it went from 43 MB to 2.09 GB when answers were read whole).
TEST_F(MessagingDaemon, AGibibyteAnswerIsRefusedAndTheBridgeNotConfigured) {
  // Counts the bytes the server managed to send. It is atomic because the route's handler adds to
  // it on a server thread while the test reads it.
  std::atomic<std::uint64_t> sent{0};
  platforms_.route_stream("GET", "/bot1:huge/getMe", {{"Content-Type", "application/json"}},
                          [&](const testkit::HttpRequest&, testkit::HttpStream& s) {
                            if (!s.send(R"({"ok":true,"result":{"id":1,"pad":")")) return;
                            const std::string mib(1 << 20, 'x');
                            // Up to 1024 blocks of 1 MiB, which is 1 GiB. The loop ends as soon as
                            // a send fails, so a client that hangs up early leaves the count low.
                            // A block is counted only after it was accepted.
                            for (int i = 0; i < 1024 && s.send(mib); ++i) sent += mib.size();
                            s.send(R"("}})");
                          });
  // A finite answer of a little over 5 MiB is refused too, so the body limit lies below that size
  // and does not depend on the stream being endless.
  platforms_.route("GET", "/bot1:five/getMe",
                   HttpResponse::json(200, R"({"ok":true,"result":{"pad":")" + std::string(5u << 20, 'y') + R"("}})"));
  // time enough to read the whole answer, were it read
  start({{"CORVANTA_NOTIFICATION_TIMEOUT_SECS", "120"}});
  // what the answers add to the daemon, from its peak reset to what it holds
  // now: not what it held before them, which a sanitizer's build makes large
  std::ofstream(fmt::format("/proc/{}/clear_refs", d_->program().pid())) << "5";
  // Read after the peak was reset, so this value and the later VmHWM start from about the same
  // level.
  const std::size_t rss_before = d_->resident_kib();
  for (const char* token : {"1:huge", "1:five"}) {
    SCOPED_TRACE(token);
    EXPECT_FALSE(configure("telegram", telegram_config(token)).success);
  }
  // No list was ever written, so there is no row at all, not an empty array.
  EXPECT_EQ(stored_bridges(), std::nullopt);
  EXPECT_EQ(list_bridges(), "");
  // Less than 256 MiB of the 1024 may have left the server. The wide margin leaves room for what
  // the socket buffers take before the hang-up is noticed.
  EXPECT_LT(sent.load(), 256u << 20);
  // AddressSanitizer keeps freed memory aside (its quarantine, 256 MiB)
  // before it is used again: a daemon built with it grows by that much more
  // for the same reads. Either bound is far below the gibibyte read whole.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kQuarantineKib = 256 * 1024;
#else
  constexpr std::size_t kQuarantineKib = 0;
#endif
  // Uses the peak and not the present size, because memory that was filled and freed again would
  // no longer show. Without a sanitizer the allowed growth is 128 MiB: a daemon that started at 40
  // MiB may peak just below 168.
  EXPECT_LT(d_->memory_kib("VmHWM"), rss_before + 128 * 1024 + kQuarantineKib)
      << "resident before: " << rss_before << " KiB";
}

// Whether /proc/locks shows `pid` waiting for a file lock.
bool waits_for_a_file_lock(int pid) {
  std::ifstream locks("/proc/locks");
  // In /proc/locks an arrow marks a process that is blocked, as in "12: -> FLOCK  ADVISORY  WRITE
  // 4321 ...". The holder's own line has no arrow and does not match. The captured number is the
  // waiting process id, 4321 here.
  const std::string waiter = R"(^\d+: -> FLOCK +ADVISORY +WRITE +(\d+) )";
  for (std::string line; std::getline(locks, line);) {
    const auto m = testkit::search(line, waiter);
    if (m && std::stoi((*m)[1]) == pid) return true;
  }
  return false;
}

TEST_F(MessagingDaemon, TheTokenIsWrittenAfterTheListIsCommittedAndAFailedOnePutsTheListBack) {
  // Pins the order of a configuration: check the token, commit the list, then write the token,
  // with the list put back if that last step fails. Holding a lock and damaging the store make the
  // two middle states visible.
  const std::string token = "7:first";
  platforms_.route("GET", "/bot7:first/getMe", HttpResponse::json(200, R"({"ok":true})"));
  platforms_.route("POST", "/bot7:first/sendMessage", HttpResponse::json(200, R"({"ok":true})"));
  platforms_.route("GET", "/bot7:second/getMe", HttpResponse::json(200, R"({"ok":true})"));
  platforms_.route("GET", "/api/v10/channels/c1", HttpResponse::json(200, R"({"id":"c1"})"));
  start();
  // the test holds the credential store's lock: the daemon's token write waits for it
  const fs::path store = d_->home().path() / ".corvanta";
  fs::create_directories(store);
  // flock belongs to the open file, so the daemon's own open of the same path has to wait for this
  // one. O_CREAT covers a daemon that has not made the lock file yet.
  const int lock_fd = ::open((store / "credentials.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  // Sent without waiting for the answer, because call() would block: the answer cannot come until
  // this test releases the lock.
  ws_->send_text(testkit::ws_request("cfg", "ConfigureNotificationBridge",
                                     R"({"platform":"telegram","config":)" + telegram_config(token) + "}"));
  const auto deadline = std::chrono::steady_clock::now() + Daemon::kWait;
  // seen once is enough: the kernel writes /proc/locks a page at a time, and
  // a line can slip between two reads while other programs take locks
  bool waiting = false;
  // Polls every 20 ms until the daemon is seen waiting or the time is up. The deadline keeps a
  // daemon that never takes the lock from hanging the test.
  while (!(waiting = waits_for_a_file_lock(d_->program().pid())) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waiting) << "the token write never came";
  // while it waits the settings are free: another writer takes them at once
  bool settings_free = false;
  try {
    // Opened directly and not through raw_state_db(), whose ten-second wait could hide a lock that
    // is held for a while.
    SQLite::Database db(state_db_path().string(), SQLite::OPEN_READWRITE);
    // BEGIN IMMEDIATE asks for the write lock at once and throws if another connection holds it.
    // The rollback leaves the settings as they were.
    db.exec("BEGIN IMMEDIATE");
    db.exec("ROLLBACK");
    settings_free = true;
  } catch (const SQLite::Exception& e) {
    // Records the failure without throwing, so the lock file is still closed below and the daemon
    // can finish.
    ADD_FAILURE() << "the settings are held while the token is written: " << e.what();
  }
  ::close(lock_fd);
  EXPECT_TRUE(settings_free);
  std::optional<protocol::WsMessage> answered;
  // Other frames may come before the answer, so they are read and dropped until the id "cfg"
  // appears. A wait that runs out ends the loop with nothing found, which the assertion below
  // reports.
  while (auto frame = ws_->receive(Daemon::kWait)) {
    auto m = testkit::read_ws_frame(frame);
    if (m.id == "cfg") {
      answered = std::move(m);
      break;
    }
  }
  ASSERT_TRUE(answered);
  // the answer is kept: the data the pointer reads lives in it
  const protocol::WsResponse answer = handlers::testing::response(*answered);
  const auto* done = answer.get_if<protocol::NotificationBridgeConfiguredData>();
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->success);
  // The token has arrived in the store after the wait, since the test message needs it.
  EXPECT_TRUE(test_bridge("telegram").success);
  ASSERT_TRUE(configure("discord", R"({"bot_token":"d1","channel_id":"c1","events":[]})").success);
  // The list now holds telegram first and discord second. That order matters below: putting the
  // old entry back at the end would swap the two.
  const auto before = stored_bridges();

  // a token the store cannot take leaves the list as it was, in its order
  std::ofstream(store / "credentials.enc", std::ios::binary | std::ios::trunc) << "not a credential store";
  // The token passes its check and the list can be written, but the store's file is damaged, so
  // the last step fails and the whole configuration is reported as failed.
  EXPECT_FALSE(configure("telegram", telegram_config("7:second")).success);
  EXPECT_EQ(stored_bridges(), before);
  // The last request shows that the check did run, so the failure came after it and not from an
  // early refusal.
  EXPECT_EQ(platforms_.requests().back().path, "/bot7:second/getMe") << "the new token was not checked";
}

TEST_F(MessagingDaemon, ADiscordChannelIdStaysOneSegmentOfTheChannelsPath) {
  // Any path below channels/ succeeds, and so does /users/@me. A successful configuration would
  // therefore not show which of the two was asked, and the recorded target below has to.
  platforms_.route_prefix("GET", "/api/v10/channels/",
                          [](const testkit::HttpRequest&) { return HttpResponse::json(200, R"({"id":"x"})"); });
  platforms_.route("GET", "/api/v10/users/@me", HttpResponse::json(200, R"({"id":"me"})"));
  start();
  ASSERT_TRUE(configure("discord", R"({"bot_token":"dtok","channel_id":"../users/@me","events":[]})").success);
  const auto requests = platforms_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The slash becomes %2F and the at sign %40, while the dots stay. With no bare slash left, ".."
  // is not a path segment of its own and cannot lead out of channels/.
  EXPECT_EQ(requests[0].target, "/api/v10/channels/..%2Fusers%2F%40me");
  EXPECT_EQ(requests[0].header("Authorization"), "Bot dtok");
}

TEST_F(MessagingDaemon, ConfigurationsThatDoNotReadAreRefusedBeforeAnyCall) {
  start();
  struct Case {
    const char* platform;
    std::string config;
    std::string error;
  };
  // Platform names are matched with their case. A slash, question mark or hash in a token would
  // change the URL it is put into, so such a token is refused. The other rows have a missing
  // member, a number given as text, text given as a number, and a config that is null.
  const Case cases[] = {
      {"Telegram", telegram_config("1:a"), "400 Unknown notification platform: Telegram"},
      {"telegram", telegram_config("1:a/../../x"), "400 Invalid Telegram config: invalid bot_token"},
      {"telegram", telegram_config("1:a?x#"), "400 Invalid Telegram config: invalid bot_token"},
      {"telegram", R"({"bot_token":"1:a","chat_id":42})", "400 Invalid Telegram config: missing field `events`"},
      {"telegram", R"({"bot_token":"1:a","chat_id":"42","events":[]})", "400 Invalid Telegram config: invalid type"},
      {"telegram", "null", "400 Invalid Telegram config: invalid type"},
      {"discord", R"({"bot_token":"d","channel_id":7,"events":[]})", "400 Invalid Discord config: invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const auto r = call("ConfigureNotificationBridge",
                        R"({"platform":")" + std::string(c.platform) + R"(","config":)" + c.config + "}");
    // Compares only the beginning, as the rest of a reading error may carry details such as the
    // position.
    EXPECT_THAT(answer(r), StartsWith(c.error));
  }
  EXPECT_EQ(answer(call("RemoveNotificationBridge", R"({"platform":"slack"})")),
            "400 Unknown notification platform: slack");
  // All refusals happen before the network is used, and nothing was stored along the way.
  EXPECT_EQ(platforms_.request_count(), 0u);
  EXPECT_FALSE(stored_bridges());
}

TEST_F(MessagingDaemon, TheListShowsWhatIsStoredEvenWhenItIsNotABridge) {
  start();
  // An entry that is not an object, or whose platform is not text, is listed as "unknown". Only a
  // real true counts as enabled, so "yes" gives false. Text that is not JSON, or JSON that is not
  // an array, lists nothing and is not an error.
  const std::pair<const char*, const char*> cases[] = {
      {"[5]", "unknown false false;"},
      {R"([{"platform":"telegram","enabled":"yes"},{"platform":3,"enabled":true}])",
       "telegram false false;unknown true true;"},
      {"not json", ""},
      {R"({"platform":"telegram"})", ""},
  };
  for (const auto& [value, listed] : cases) {
    SCOPED_TRACE(value);
    // The row changes under the running daemon, and the next answer must follow it, so the list is
    // read from the database for each request.
    store_bridges(value);
    EXPECT_EQ(list_bridges(), listed);
  }
}

TEST_F(MessagingDaemon, PresenceAndDecisionsReachTheSessionsSubscribers) {
  // Both limits are set to 2, so that a third client and a third session are enough to reach them.
  start({{"CORVANTA_PRESENCE_MAX_SESSIONS", "2"}, {"CORVANTA_PRESENCE_MAX_CLIENTS", "2"}});
  // Two listeners apart from ws_, which makes the requests. The second subscribes to the empty
  // session id, where tool decisions are announced.
  auto in_s1 = subscribed(R"([{"channel":"Session","id":"s1"}])");
  auto in_empty = subscribed(R"([{"channel":"Session","id":""}])");

  EXPECT_EQ(answer(call("JoinSession", R"({"session_id":"s1","client_id":"c1"})")), "Ok Joined session");
  EXPECT_EQ(next_event(*in_s1), R"(ClientJoined {"session_id":"s1","client_id":"c1"})");
  const std::string update = next_event(*in_s1);
  // The joining time varies, so the event is matched by pattern. The fraction may be absent or
  // have 3, 6 or 9 digits.
  EXPECT_TRUE(testkit::full_match(
      update,
      std::string(
          R"re(PresenceUpdate \{"session_id":"s1","clients":\[\{"client_id":"c1","joined_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00"\}\]\})re")))
      << update;
  const auto presence = call("GetPresence", R"({"session_id":"s1"})");
  ASSERT_NE(presence.get_if<protocol::SessionClientsData>(), nullptr);
  EXPECT_EQ(presence.get_if<protocol::SessionClientsData>()->clients.size(), 1u);

  // decisions carry an empty session id: only the subscriber of "" sees them
  EXPECT_EQ(answer(call("ApproveToolUse", R"({"approval_id":"ap1","client_id":"c1"})")), "Ok Tool use ap1 approved");
  EXPECT_EQ(next_event(*in_empty),
            R"(ToolApprovalResolved {"session_id":"","approval_id":"ap1","approved":true,"resolved_by":"c1"})");
  // The same approval id is decided a second time and accepted: the earlier approval does not
  // block the rejection, and each decision is announced.
  EXPECT_EQ(answer(call("RejectToolUse", R"({"approval_id":"ap1","client_id":"c1","reason":"too risky"})")),
            "Ok Tool use ap1 rejected");
  EXPECT_EQ(next_event(*in_empty),
            R"(ToolApprovalResolved {"session_id":"","approval_id":"ap1","approved":false,"resolved_by":"c1"})");
  // The reason is not part of the event, so the daemon's log line is where it can be seen.
  EXPECT_TRUE(d_->program().wait_for_line("Tool use ap1 rejected by c1: too risky", Daemon::kWait));

  // the limits: two clients a session, two sessions; a renewed join passes
  EXPECT_EQ(answer(call("JoinSession", R"({"session_id":"s1","client_id":"c2"})")), "Ok Joined session");
  // c1 and c2 fill the session, and c3 would be the third client.
  EXPECT_EQ(answer(call("JoinSession", R"({"session_id":"s1","client_id":"c3"})")), "400 Presence limit reached");
  // c1 is already inside, so joining again adds nobody and passes even though the session is full.
  EXPECT_EQ(answer(call("JoinSession", R"({"session_id":"s1","client_id":"c1"})")), "Ok Joined session");
  // The empty id counts as a session like any other. With s1 that makes two, so s3 is refused on
  // the next line.
  EXPECT_EQ(answer(call("JoinSession", R"({"session_id":"","client_id":"c1"})")), "Ok Joined session");
  EXPECT_EQ(answer(call("JoinSession", R"({"session_id":"s3","client_id":"c1"})")), "400 Presence limit reached");

  // the decisions never reached s1's subscriber: its next events are c2's join, c1's renewal, the leave
  EXPECT_EQ(next_event(*in_s1), R"(ClientJoined {"session_id":"s1","client_id":"c2"})");
  // Each join sends a ClientJoined and then a PresenceUpdate. The update was checked in full above
  // and is only read past here.
  next_event(*in_s1);
  // The renewed join is announced like a first one. No event stands between c2's and this one, so
  // the refused c3 was not announced.
  EXPECT_EQ(next_event(*in_s1), R"(ClientJoined {"session_id":"s1","client_id":"c1"})");
  next_event(*in_s1);
  EXPECT_EQ(answer(call("LeaveSession", R"({"session_id":"s1","client_id":"c2"})")), "Ok Left session");
  EXPECT_EQ(answer(call("LeaveSession", R"({"session_id":"s1","client_id":"c1"})")), "Ok Left session");
  EXPECT_EQ(next_event(*in_s1), R"(ClientLeft {"session_id":"s1","client_id":"c2"})");
  next_event(*in_s1);
  EXPECT_EQ(next_event(*in_s1), R"(ClientLeft {"session_id":"s1","client_id":"c1"})");
  // The last client's leave still sends an update, with an empty list.
  EXPECT_EQ(next_event(*in_s1), R"(PresenceUpdate {"session_id":"s1","clients":[]})");
  // the emptied session is gone: a new one fits in the limit again
  EXPECT_EQ(answer(call("JoinSession", R"({"session_id":"s3","client_id":"c1"})")), "Ok Joined session");
}

// Adds a second handle on the daemon's state.db, through which tests write sessions directly and
// read back what a request left behind.
class EventLogDaemon : public MessagingDaemon {
 protected:
  std::shared_ptr<database::StateDatabase> db_;
  testkit::TempDir project_{"corvanta-event-log-project"};

  // The daemon starts first, so the database it uses is in place when the second handle is opened.
  void SetUp() override {
    start();
    db_ = database::StateDatabase::open(state_db_path());
  }
  void TearDown() override {
    // Lets go of the database handle before the base class takes the daemon down.
    db_.reset();
    MessagingDaemon::TearDown();
  }
  // Writes one session with messages numbered from 1 to count. The values differ from plain
  // defaults (archived, old times, a prompt), so a request that rebuilds the row instead of
  // keeping it would be noticed.
  void seed(const std::string& session, int count) {
    database::ChatSessionRow row;
    row.id = session;
    row.project_path = project_.path().string();
    row.title = "Kept title";
    row.model = "model-x";
    row.system_prompt = "be brief";
    row.is_archived = true;
    row.created_at = "2025-01-02 03:04:05";
    row.updated_at = "2025-01-03 03:04:05";
    std::vector<database::ChatMessageRow> messages;
    for (int i = 1; i <= count; ++i) {
      database::ChatMessageRow m;
      m.session_id = session;
      m.message_id = i;
      m.sender = i % 2 ? "user" : "assistant";
      m.content = "message " + std::to_string(i);
      // The number is the last digit of the seconds, so count must stay below 10: message 5 gets
      // 03:04:05.
      m.created_at = "2025-01-02 03:04:0" + std::to_string(i);
      messages.push_back(m);
    }
    db_->insert_chat_session_with_messages(row, messages);
  }
  std::vector<std::int64_t> ids(const std::string& session) {
    std::vector<std::int64_t> out;
    for (const auto& m : db_->list_chat_messages(session)) out.push_back(m.message_id);
    return out;
  }
};

TEST_F(EventLogDaemon, UndoDeletesTheNewestMessagesAndKeepsTheSessionRow) {
  seed("s", 5);
  // A copy taken before the undo, to compare the row's members with afterwards.
  const auto kept_row = *db_->get_chat_session("s");
  struct Case {
    std::string data;
    std::string answer;
    std::vector<std::int64_t> left;
  };
  // The cases run in order on the same session and build on each other: five messages stay five
  // with a count of 0, a count of 2 removes 4 and 5, and an unknown session removes nothing.
  const Case cases[] = {
      {R"({"session_id":"s","count":0})", R"({"undone_count":0,"success":true})", {1, 2, 3, 4, 5}},
      {R"({"session_id":"s","count":2})", R"({"undone_count":2,"success":true})", {1, 2, 3}},
      {R"({"session_id":"nobody","count":3})", R"({"undone_count":0,"success":true})", {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const auto r = call("UndoEvents", c.data);
    const auto* u = r.get_if<protocol::UndoResultData>();
    ASSERT_NE(u, nullptr) << answer(r);
    EXPECT_EQ(fmt::format(R"({{"undone_count":{},"success":{}}})", u->undone_count, u->success), c.answer);
    EXPECT_EQ(ids("s"), c.left);
  }
  // Asking about an unknown session must not create it.
  EXPECT_FALSE(db_->get_chat_session("nobody"));
  const auto row = *db_->get_chat_session("s");
  EXPECT_EQ(row.total_messages, 3);
  EXPECT_EQ(row.title, kept_row.title);
  EXPECT_EQ(row.project_path, kept_row.project_path);
  EXPECT_EQ(row.model, kept_row.model);
  EXPECT_EQ(row.system_prompt, kept_row.system_prompt);
  EXPECT_EQ(row.is_archived, kept_row.is_archived);
  EXPECT_EQ(row.created_at, kept_row.created_at);
  // An undo does not count as an update of the session: only the message total changes.
  EXPECT_EQ(row.updated_at, kept_row.updated_at);
  EXPECT_EQ(db_->list_chat_messages("s")[2].content, "message 3");

  // a failure part-way leaves every message
  raw_state_db().exec(
      "CREATE TRIGGER refuse_undo BEFORE UPDATE OF total_messages ON chat_sessions "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  // The trigger fails the update of the total. The messages must still be there, so the deletion
  // and the new total have to succeed or fail together.
  EXPECT_EQ(answer(call("UndoEvents", R"({"session_id":"s","count":10})")),
            "500 Failed to truncate session messages: injected failure");
  EXPECT_EQ(ids("s"), (std::vector<std::int64_t>{1, 2, 3}));
  raw_state_db().exec("DROP TRIGGER refuse_undo");
  // A count above the number of messages empties the session and is not an error. The session row
  // stays with a total of 0.
  EXPECT_EQ(answer(call("UndoEvents", R"({"session_id":"s","count":10})")), "UndoResult");
  EXPECT_TRUE(ids("s").empty());
  EXPECT_EQ(db_->get_chat_session("s")->total_messages, 0);
}

TEST_F(EventLogDaemon, ExportWritesTheMessagesAsPrettyJson) {
  seed("s", 2);
  const auto r = call("ExportSessionEvents", R"({"session_id":"s"})");
  const auto* e = r.get_if<protocol::ContentFormatData>();
  ASSERT_NE(e, nullptr) << answer(r);
  EXPECT_EQ(e->format, "json");
  // Pins the full text: two spaces of indentation, a fixed member order, and null for members that
  // were not set. tool_calls_json and images_json are strings that contain "[]", not arrays.
  EXPECT_EQ(e->content, R"([
  {
    "session_id": "s",
    "message_id": 1,
    "sender": "user",
    "sender_name": null,
    "content": "message 1",
    "thinking": null,
    "tool_calls_json": "[]",
    "images_json": "[]",
    "tokens_used": 0,
    "created_at": "2025-01-02 03:04:01",
    "is_partial": false
  },
  {
    "session_id": "s",
    "message_id": 2,
    "sender": "assistant",
    "sender_name": null,
    "content": "message 2",
    "thinking": null,
    "tool_calls_json": "[]",
    "images_json": "[]",
    "tokens_used": 0,
    "created_at": "2025-01-02 03:04:02",
    "is_partial": false
  }
])");
  // An unknown session exports an empty array and not a 404, and a null format means the same as
  // leaving it out.
  const auto empty = call("ExportSessionEvents", R"({"session_id":"nobody","format":null})");
  ASSERT_NE(empty.get_if<protocol::ContentFormatData>(), nullptr);
  EXPECT_EQ(empty.get_if<protocol::ContentFormatData>()->content, "[]");
  // The format is matched with its case, so "JSON" is refused.
  EXPECT_EQ(answer(call("ExportSessionEvents", R"({"session_id":"s","format":"JSON"})")),
            "400 Unsupported export format: JSON");
}

TEST_F(EventLogDaemon, ReplayIsAnnouncedOnTheSystemChannel) {
  auto system = subscribed(R"([{"channel":"System"}])");
  // No session called "any" was seeded, so the announcement does not depend on the session
  // existing.
  const auto r = call("ReplaySession", R"({"session_id":"any"})");
  ASSERT_NE(r.get_if<protocol::SessionIdData>(), nullptr) << answer(r);
  EXPECT_EQ(r.get_if<protocol::SessionIdData>()->session_id, "any");
  EXPECT_EQ(next_event(*system), R"(SessionReplayStarted {"session_id":"any"})");
}

TEST_F(EventLogDaemon, EventDetailShowsOneChangelogEntryWithSortedKeys) {
  using Kind = persistence::ChangelogEventType::Kind;
  // Opens the daemon's own orchestration.db in its config folder, so entries inserted here are the
  // ones the daemon reads.
  persistence::OrchestrationDbConfig config;
  config.db_path = config_.path() / "corvanta" / "orchestration.db";
  config.max_connections = 1;
  const auto orch = persistence::open_orchestration_db(config);
  struct Case {
    persistence::ChangelogEventType event;
    std::string event_type;
  };
  // Each kind is written as an object with its name under "type" and the keys in alphabetical
  // order, so type often comes after the other members. An optional member without a value is
  // written as null, as diff_preview shows.
  const Case cases[] = {
      {{.kind = Kind::AgentSpawned, .agent_type = "reviewer"}, R"({"agent_type":"reviewer","type":"agent_spawned"})"},
      {{.kind = Kind::AgentCompleted, .success = true}, R"({"success":true,"type":"agent_completed"})"},
      {{.kind = Kind::TaskCreated, .title = "t", .task_type = "feature", .priority = 3},
       R"({"priority":3,"task_type":"feature","title":"t","type":"task_created"})"},
      {{.kind = Kind::TaskClaimed, .agent_id = "a1"}, R"({"agent_id":"a1","type":"task_claimed"})"},
      {{.kind = Kind::TaskProgress, .progress_pct = 40, .message = "half"},
       R"({"message":"half","progress_pct":40,"type":"task_progress"})"},
      {{.kind = Kind::TaskCompleted, .success = false, .summary = "s"},
       R"({"success":false,"summary":"s","type":"task_completed"})"},
      {{.kind = Kind::FileModified, .path = "a.rs", .change_type = persistence::FileChangeType::Deleted},
       R"({"change_type":"deleted","diff_preview":null,"path":"a.rs","type":"file_modified"})"},
      {{.kind = Kind::CheckpointCreated, .checkpoint_id = "cp"}, R"({"checkpoint_id":"cp","type":"checkpoint_created"})"},
      {{.kind = Kind::SessionRecovered, .from_checkpoint = "cp"},
       R"({"from_checkpoint":"cp","type":"session_recovered"})"},
      {{.kind = Kind::BuildStarted, .project_path = "/p"}, R"({"project_path":"/p","type":"build_started"})"},
      {{.kind = Kind::BuildCompleted, .success = true, .duration_ms = 1500},
       R"({"duration_ms":1500,"success":true,"type":"build_completed"})"},
      {{.kind = Kind::Error, .message = "bad", .code = 7}, R"({"code":7,"message":"bad","type":"error"})"},
      {{.kind = Kind::Custom, .name = "c"}, R"({"name":"c","type":"custom"})"},
  };
  const auto when = *text::parse_rfc3339("2025-03-01T12:00:00Z");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto entry = persistence::new_changelog_entry(cases[i].event);
    entry.id = "ev" + std::to_string(i);
    // The entries lie 250 ms apart, which makes the times run through whole seconds and fractions.
    entry.created_at = when + std::chrono::milliseconds(i * 250);
    persistence::insert_changelog_entry(orch, entry);
  }
  // Returns the event as JSON text, or the plain error line, so both outcomes can be compared as
  // strings.
  auto detail = [&](const std::string& id) {
    const auto r = call("GetEventDetail", R"({"event_id":")" + id + R"("})");
    const auto* d = r.get_if<protocol::EventDetailResultData>();
    if (d == nullptr) return answer(r);
    std::string out;
    json::Writer(out).value(d->event);
    return out;
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].event_type);
    // A whole second has no fraction, otherwise three digits are written. Entry 4 is 1000 ms in
    // and ends in 12:00:01Z, while entry 5 is 1250 ms in and ends in 12:00:01.250Z.
    const std::string fraction = i % 4 == 0 ? "" : fmt::format(".{:03}", (i % 4) * 250);
    // The seconds are written as one digit after a fixed 0, which holds up to entry 39. The agent,
    // session and task of the entry itself were not set and come out as null.
    EXPECT_EQ(detail("ev" + std::to_string(i)),
              R"({"agent_id":null,"data":null,"event_type":)" + cases[i].event_type + R"(,"id":"ev)" +
                  std::to_string(i) + R"(","session_id":null,"task_id":null,"timestamp":"2025-03-01T12:00:0)" +
                  std::to_string(i * 250 / 1000) + fraction + R"(Z"})");
  }
  {
    SQLite::Database raw((config_.path() / "corvanta" / "orchestration.db").string(), SQLite::OPEN_READWRITE);
    raw.setBusyTimeout(10000);
    // Damages one stored row behind the daemon's back.
    raw.exec("UPDATE orch_changelog SET event_data_json = 'not an event' WHERE id = 'ev0'");
  }
  // Event data that cannot be read is shown as a custom event named "unknown", so the rest of the
  // entry can still be looked at.
  EXPECT_THAT(detail("ev0"), HasSubstr(R"("event_type":{"name":"unknown","type":"custom"})"));
  EXPECT_EQ(detail("nowhere"), "404 Event 'nowhere' not found");
}

TEST_F(MessagingDaemon, CronArmsAnswerFromTheEmptySchedulerAndTheRunRows) {
  start();
  {
    auto db = raw_state_db();
    SQLite::Statement insert(db,
                             "INSERT INTO cron_runs (id, bot_id, scheduled_at, status, created_at) "
                             "VALUES (?1, ?2, '2025-03-01T12:00:00+00:00', 'completed', ?3)");
    // Sixty runs belong to bot a and the last one, number 60, to bot b. These counts are what the
    // limits below are measured against.
    for (int i = 0; i < 61; ++i) {
      insert.bind(1, "run" + std::to_string(i));
      insert.bind(2, i == 60 ? "b" : "a");
      insert.bind(3, fmt::format("2025-03-01 12:{:02}:00", i % 60));
      insert.exec();
      // SQLite refuses new values on a statement that has been stepped, so it has to be reset
      // before the next round binds again.
      insert.reset();
    }
  }
  const auto jobs = call("ListCronJobs");
  ASSERT_NE(jobs.get_if<protocol::CronJobsData>(), nullptr) << answer(jobs);
  EXPECT_TRUE(jobs.get_if<protocol::CronJobsData>()->jobs.empty());
  // Bot a has runs in the table but no job in the scheduler, and the runs alone do not make one.
  EXPECT_EQ(answer(call("ToggleCronJob", R"({"bot_id":"a"})")), "404 No cron job found for bot a");
  EXPECT_EQ(answer(call("TriggerCronJob", R"({"bot_id":"a"})")), "404 No cron job found for bot a");

  // Without a limit 50 of the 61 runs come back. A limit of 0 means none and not all, null means
  // the default, and a limit above the number of runs gives what there is: 60 for bot a.
  const std::pair<const char*, std::size_t> cases[] = {
      {"{}", 50}, {R"({"limit":0})", 0}, {R"({"bot_id":"b","limit":null})", 1}, {R"({"bot_id":"a","limit":100})", 60}};
  for (const auto& [data, count] : cases) {
    SCOPED_TRACE(data);
    const auto r = call("GetCronHistory", data);
    const auto* h = r.get_if<protocol::CronHistoryData>();
    ASSERT_NE(h, nullptr) << answer(r);
    EXPECT_EQ(h->runs.size(), count);
  }
}

TEST(EscapeMarkdownV2, EscapesTheReservedCharactersAndTheBackslash) {
  // The fourth row has all 18 characters MarkdownV2 reserves, each of which gets a backslash. A
  // backslash in the text is doubled, or it would escape the character after it. The bytes of é
  // pass through unchanged, so UTF-8 text is not broken up.
  const std::pair<const char*, const char*> cases[] = {
      {"Corvanta test notification", "Corvanta test notification"},
      {"a.b", "a\\.b"},
      {"a\\b", "a\\\\b"},
      {"_*[]()~`>#+-=|{}.!", "\\_\\*\\[\\]\\(\\)\\~\\`\\>\\#\\+\\-\\=\\|\\{\\}\\.\\!"},
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_markdown_v2(in), out) << in;
}

}  // namespace
}  // namespace corvanta::daemon::messaging
