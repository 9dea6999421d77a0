// The code reviewer's GitHub App deliveries over HTTP on the real daemon's
// health port: each refusal in its order, deliveries recorded once in
// state.db (also when twenty of one id arrive at once), an unreadable body
// whose redelivery is processed.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "corvanta/crypto/crypto.h"
#include "corvanta/http/client.h"
#include "corvanta/testkit/daemon.h"

namespace {

using corvanta::testkit::Daemon;
namespace crypto = corvanta::crypto;

constexpr const char* kSecret = "hook-secret";

// The HMAC covers the exact body bytes, so a delivery must be sent with the same string that was
// signed. The prefix is 7 characters long, which is why cases below use substr(7) to get the bare
// hex.
std::string sign(std::string_view body, std::string_view secret = kSecret) {
  return "sha256=" + crypto::to_hex(crypto::hmac_sha256(secret, body));
}

struct Answer {
  long status = 0;
  std::string body;
};

// An unset optional leaves its header out of the request altogether. The cases fill this struct by
// position, so reordering the fields would silently swap signature, id and event.
struct Delivery {
  std::string method = "POST";
  std::optional<std::string> signature;
  std::optional<std::string> id;
  std::optional<std::string> event;
  std::string body;
};

Answer post(const Daemon& d, const Delivery& delivery, const std::string& path = "/reviewer/gh/webhook") {
  auto request =
      corvanta::http::Client().request(delivery.method, fmt::format("http://127.0.0.1:{}{}", d.health_port(), path));
  if (delivery.signature) request.header("X-Hub-Signature-256", *delivery.signature);
  if (delivery.id) request.header("X-GitHub-Delivery", *delivery.id);
  if (delivery.event) request.header("X-GitHub-Event", *delivery.event);
  request.body = delivery.body;
  auto r = request.send();
  return {r.status, r.body};
}

// Braced initialisers are evaluated left to right, so sign reads the body before the last field
// moves it away. The same call with parentheses would not promise that order.
Delivery signed_delivery(std::string id, std::string event, std::string body) {
  return Delivery{"POST", sign(body), std::move(id), std::move(event), std::move(body)};
}

// Each call opens its own read-only connection, so it sees what the daemon has committed and
// cannot change it. The timeout waits up to 5 s for a lock instead of failing at once.
long long count(const Daemon& d, const std::string& sql) {
  SQLite::Database db((d.home().path() / ".config" / "corvanta" / "state.db").string(), SQLite::OPEN_READONLY);
  db.setBusyTimeout(5000);
  return db.execAndGet(sql).getInt64();
}

class ReviewerWebhook : public ::testing::Test {
 protected:
  // With nullopt the variable is not added to the options at all, which differs from adding it
  // with an empty value.
  static Daemon::Options with_secret(std::optional<std::string> secret) {
    Daemon::Options o;
    if (secret) o.env["GITHUB_WEBHOOK_SECRET"] = *secret;
    return o;
  }
};

TEST_F(ReviewerWebhook, EachRefusalComesInItsOrder) {
  Daemon d(with_secret(kSecret));
  const std::string ping = R"({"zen":"Keep it logically awesome."})";
  const std::string max_body(1024 * 1024, ' ');
  struct Case {
    const char* name;
    Delivery delivery;
    long status;
    std::string body;
  };
  // The cases share one daemon and run in order, as some depend on earlier ones. The oversized
  // body carries a bad signature yet wants 413, so size is judged before the signature. The d-max
  // body is only spaces, so a ping is accepted without holding JSON. The first d-pr body is 66
  // characters long, hence column 66, and its 400 must not use up the id, or the redelivery would
  // get 409.
  const std::vector<Case> cases = {
      {"GET", {"GET", sign(ping), "g", "ping", ""}, 405, R"({"error":"Method not allowed"})"},
      {"no headers",
       {"POST", std::nullopt, std::nullopt, std::nullopt, ping},
       400,
       R"({"error":"missing X-Hub-Signature-256 header"})"},
      {"only the signature",
       {"POST", sign(ping), std::nullopt, std::nullopt, ping},
       400,
       R"({"error":"missing X-GitHub-Delivery header"})"},
      {"no event", {"POST", sign(ping), "x", std::nullopt, ping}, 400, R"({"error":"missing X-GitHub-Event header"})"},
      {"event with a byte above 126",
       {"POST", sign(ping), "x", "p\xC3\xA9", ping},
       400,
       R"({"error":"missing X-GitHub-Event header"})"},
      {"one byte over 1 MiB",
       {"POST", "sha256=00", "x", "ping", max_body + " "},
       413,
       R"({"error":"Request body exceeds 1 MiB limit"})"},
      {"sha1", {"POST", "sha1=" + sign(ping).substr(7), "x", "ping", ping}, 401, R"({"error":"Invalid signature"})"},
      {"another secret", {"POST", sign(ping, "other"), "x", "ping", ping}, 401, R"({"error":"Invalid signature"})"},
      {"upper-case hex",
       {"POST",
        "sha256=" +
            [&] {
              std::string h = sign(ping).substr(7);
              // The cast to unsigned char is needed because toupper is undefined for negative
              // values. Only the hex digits are raised; the prefix stays in lower case.
              for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
              return h;
            }(),
        "d-upper", "ping", ping},
       202,
       R"({"status":"accepted"})"},
      {"exactly 1 MiB", signed_delivery("d-max", "ping", max_body), 202, R"({"status":"accepted"})"},
      {"same delivery again", signed_delivery("d-max", "ping", max_body), 409, R"({"error":"Duplicate delivery"})"},
      {"pull request without repository",
       signed_delivery("d-pr", "pull_request", R"({"action":"opened","number":1,"pull_request":{"head":{"sha":"a"}}})"),
       400, R"({"error":"JSON parse error: missing field `repository` at line 1 column 66"})"},
      {"its redelivery, readable",
       signed_delivery(
           "d-pr", "pull_request",
           R"({"action":"opened","number":1,"pull_request":{"head":{"sha":"a"}},"repository":{"full_name":"a/b"}})"),
       202, R"({"status":"accepted"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = post(d, c.delivery);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  EXPECT_EQ(post(d, signed_delivery("d-slash", "ping", ping), "/reviewer/gh/webhook/").status, 404);
  // The three rows are d-upper, d-max and d-pr. The repeated d-max adds none, nor do the refused
  // deliveries or the one sent to the path with a trailing slash.
  EXPECT_EQ(count(d, "SELECT COUNT(*) FROM reviewer_webhook_events"), 3);
}

TEST_F(ReviewerWebhook, AnInstallationCreatedTwiceLeavesOneRow) {
  Daemon d(with_secret(kSecret));
  const std::string created =
      R"({"action":"created","installation":{"id":77,"account":{"login":"acme","type":"User"}}})";
  EXPECT_EQ(post(d, signed_delivery("i-1", "installation", created)).status, 202);
  // The second delivery has a new id, so it is no duplicate and reaches the installation handling
  // again with the same installation 77.
  EXPECT_EQ(post(d, signed_delivery("i-2", "installation", created)).status, 202);
  EXPECT_EQ(count(d, "SELECT COUNT(*) FROM reviewer_gh_installations WHERE installation_id = 77"), 1);
  EXPECT_EQ(count(d, "SELECT COUNT(*) FROM reviewer_gh_installations WHERE updated_at IS NOT NULL"), 1);
}

TEST_F(ReviewerWebhook, TwentyConcurrentPostsOfOneDeliveryGiveOneAcceptance) {
  Daemon d(with_secret(kSecret));
  const Delivery delivery = signed_delivery("same-id", "ping", R"({"zen":"once"})");
  std::atomic<int> accepted{0}, duplicates{0}, other{0};
  std::vector<std::thread> posts;
  for (int i = 0; i < 20; ++i) {
    posts.emplace_back([&] {
      // The conditional yields one of the three atomics itself, not a copy, so the increment lands
      // on the shared counter.
      const long s = post(d, delivery).status;
      (s == 202 ? accepted : s == 409 ? duplicates : other)++;
    });
  }
  // The threads hold references to the daemon, the delivery and the counters, so all must be
  // joined before the counts are read and before those locals go away.
  for (auto& t : posts) t.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(duplicates, 19);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(count(d, "SELECT COUNT(*) FROM reviewer_webhook_events WHERE delivery_id = 'same-id'"), 1);
}

TEST_F(ReviewerWebhook, WithoutASecretNothingIsAccepted) {
  // The environment is fixed when a daemon is built, so each value gets a daemon of its own. The
  // delivery is well formed and signed, which leaves the missing secret as the reason for the 503.
  for (const std::optional<std::string>& secret : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Daemon d(with_secret(secret));
    const Answer a = post(d, signed_delivery("x", "ping", "{}"));
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, R"({"error":"Webhook secret not configured"})");
  }
}

}  // namespace
