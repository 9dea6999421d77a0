// The reviewer's delivery checks on their own: the headers, the signature
// over the raw body, the processing of a delivery on a real state database
// (recorded once, installations kept, a failed payload leaving nothing once
// the caller's transaction rolls back) and the job stream's frames.

#include "reviewer/webhook.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "corvanta/crypto/crypto.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::daemon::reviewer::webhook {
namespace {

// Builds the header value a correct sender would send. The secret is the HMAC key and the body the
// message, so swapping the arguments would yield a different code.
std::string sign(std::string_view body, std::string_view secret) {
  return "sha256=" + crypto::to_hex(crypto::hmac_sha256(secret, body));
}

// The inner cast matters because std::toupper is undefined for a negative char other than EOF.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(WebhookSignature, OnlyTheBodysSha256CodeUnderTheSecretPasses) {
  // The last byte is not valid UTF-8, so a check that decoded the body before hashing it would
  // reject the good signature.
  const std::string body = "{\"zen\":\"x\"}\xff";  // raw bytes, not text
  const std::string good = sign(body, "s3cret");
  // Skips the seven characters of "sha256=", leaving 64 hex digits for the 32-byte code.
  const std::string hex = good.substr(7);
  struct Case {
    const char* name;
    std::string signature;
    bool ok;
  };
  // The length cases cut or extend the 64 digits: 63 is an odd count, 62 decodes to 31 bytes and
  // 66 to 33. Upper-case digits pass, but the prefix must match in case.
  const std::vector<Case> cases = {
      {"lower-case hex", good, true},
      {"upper-case hex", "sha256=" + upper(hex), true},
      {"sha1 prefix", "sha1=" + hex, false},
      {"upper-case prefix", "SHA256=" + hex, false},
      {"odd digit count", good.substr(0, good.size() - 1), false},
      {"31 bytes", good.substr(0, good.size() - 2), false},
      {"33 bytes", good + "00", false},
      {"non-hex character", good.substr(0, good.size() - 1) + "g", false},
      {"empty hex", "sha256=", false},
      {"other secret", sign(body, "other"), false},
      {"other body", sign(body + " ", "s3cret"), false},
  };
  // Each rejection, whether malformed or merely wrong, must give the same message, so the reply
  // does not tell which check failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = verify_signature(body, "s3cret", c.signature);
    EXPECT_EQ(!error.has_value(), c.ok);
    if (error) {
      EXPECT_EQ(error->display(), "invalid HMAC signature \u2014 webhook secret mismatch");
    }
  }
}

// With all three absent the signature is named, which fixes that it is checked first; the next two
// calls each leave out one header.
TEST(WebhookHeaders, TheFirstAbsentHeaderIsNamed) {
  EXPECT_EQ(parse_webhook_headers(std::nullopt, std::nullopt, std::nullopt).error->display(),
            "missing X-Hub-Signature-256 header");
  EXPECT_EQ(parse_webhook_headers("s", std::nullopt, "e").error->display(), "missing X-GitHub-Delivery header");
  EXPECT_EQ(parse_webhook_headers("s", "d", std::nullopt).error->display(), "missing X-GitHub-Event header");
  auto ok = parse_webhook_headers("s", "d", "e");
  ASSERT_TRUE(ok.headers);
  EXPECT_EQ(ok.headers->debug(), R"(WebhookHeaders { signature: "s", delivery_id: "d", event_type: "e" })");
}

// Runs deliveries against a real database in a temporary folder, giving each test a fresh state.
class WebhookProcessing : public ::testing::Test {
 protected:
  // as the daemon does it: one transaction, rolled back on a failure other
  // than a duplicate
  std::optional<WebhookError> deliver(const std::string& id, const std::string& event, const std::string& body) {
    // Thrown from inside the transaction callback to make it roll back, then caught below. The
    // error is kept outside the callback, so it survives the unwinding. A duplicate throws nothing
    // and its transaction ends normally.
    struct Rollback {};
    std::optional<WebhookError> error;
    try {
      db_->transaction([&](SQLite::Database& c) {
        error = process_webhook(WebhookHeaders{"sig", id, event}, body, c);
        if (error && error->kind != WebhookError::Kind::Duplicate) throw Rollback{};
      });
    } catch (const Rollback&) {
    }
    return error;
  }
  // Turns each result row into one string with its columns joined by "|", so that whole tables can
  // be compared at once, as in "d1|installation".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    db_->transaction([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      while (q.executeStep()) {
        std::string row;
        for (int i = 0; i < q.getColumnCount(); ++i) row += (i ? "|" : "") + q.getColumn(i).getString();
        out.push_back(row);
      }
    });
    return out;
  }

  // Must stay declared before the database, which is opened inside this folder. Members are
  // destroyed in reverse, so the fixture lets go of the database before the folder is removed.
  testkit::TempDir dir_;
  std::shared_ptr<database::StateDatabase> db_ = database::StateDatabase::open(dir_ / "state.db");
};

TEST_F(WebhookProcessing, ADeliveryIsRecordedOnceAndAnInstallationKept) {
  const std::string created =
      R"({"action":"created","installation":{"id":42,"account":{"login":"acme","type":"Organization"}}})";
  EXPECT_FALSE(deliver("d1", "installation", created));
  auto again = deliver("d1", "installation", created);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->display(), "duplicate delivery d1 \u2014 already processed");
  // a second "created" of the same installation changes login and updated_at only
  EXPECT_FALSE(deliver("d2", "installation",
                       R"({"action":"created","installation":{"id":42,"account":{"login":"acme-renamed"}}})"));
  // Deleting installation 7, which was never created, is no error: the delivery is recorded and
  // the installations table stays as it was.
  EXPECT_FALSE(deliver("d3", "installation", R"({"action":"deleted","installation":{"id":7,"account":{"login":"x"}}})"));
  // The second payload carries no account type, yet "Organization" remains, and org_id keeps the
  // first login "acme" while account_login takes the new one.
  EXPECT_EQ(rows("SELECT installation_id, org_id, account_login, account_type FROM reviewer_gh_installations"),
            std::vector<std::string>{"42|acme|acme-renamed|Organization"});
  auto times = rows("SELECT created_at, updated_at FROM reviewer_gh_installations");
  ASSERT_EQ(times.size(), 1u);
  // The stored time must carry an explicit UTC offset.
  EXPECT_NE(times[0].find("+00:00"), std::string::npos);
  EXPECT_EQ(rows("SELECT delivery_id, event_type FROM reviewer_webhook_events ORDER BY delivery_id"),
            (std::vector<std::string>{"d1|installation", "d2|installation", "d3|installation"}));
}

TEST_F(WebhookProcessing, AnUnreadablePayloadLeavesNothingSoTheRedeliveryIsProcessed) {
  // The text is 68 characters long, and the missing field is noticed at the closing brace of the
  // outer object, hence column 68 in the message below.
  const std::string no_repo = R"({"action":"opened","number":3,"pull_request":{"head":{"sha":"abc"}}})";
  auto error = deliver("d1", "pull_request", no_repo);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, WebhookError::Kind::Json);
  EXPECT_EQ(error->display(), "JSON parse error: missing field `repository` at line 1 column 68");
  // The failed delivery must leave no row, since a recorded "d1" would make the redelivery below
  // count as a duplicate.
  EXPECT_TRUE(rows("SELECT delivery_id FROM reviewer_webhook_events").empty());
  // GitHub's redelivery of the same id, now readable: processed, not a duplicate
  EXPECT_FALSE(deliver(
      "d1", "pull_request",
      R"({"action":"closed","number":3,"pull_request":{"head":{"sha":"abc"}},"repository":{"full_name":"a/b"},"installation":null})"));
  // A byte that is not UTF-8 does not fail the delivery. The stored payload holds U+FFFD in its
  // place, and ordering by id makes "d2" the last row.
  EXPECT_FALSE(deliver("d2", "ping", "{\"zen\":\"\xff\"}"));
  EXPECT_EQ(rows("SELECT delivery_id, payload FROM reviewer_webhook_events ORDER BY delivery_id").back(),
            "d2|{\"zen\":\"\xEF\xBF\xBD\"}");
}

// A frame is an event line, one data line of JSON and a blank line that ends it. The kind appears
// both as the event name and as "type", and the exact comparisons also fix the order of the keys.
TEST(ReviewJobFrames, EachEventIsOneServerSentEventsFrame) {
  ReviewJobEvent progress;
  progress.job_id = "j1";
  progress.phase = "review";
  progress.total_files = 3;
  progress.files_done = 1;
  EXPECT_EQ(format_progress_event(progress),
            "event: progress\ndata: "
            R"({"type":"progress","job_id":"j1","phase":"review","current_file":null,"total_files":3,"files_done":1})"
            "\n\n");
  // Left unset above, the current file was written as null rather than dropped; once set it
  // becomes a string.
  progress.current_file = "src/a.rs";
  EXPECT_NE(format_progress_event(progress).find(R"("current_file":"src/a.rs")"), std::string::npos);
  ReviewJobEvent error;
  error.kind = ReviewJobEvent::Kind::Error;
  error.job_id = "j2";
  error.code = "E1";
  error.message = "broke";
  // An error frame carries its code and message but none of the progress fields, such as the file
  // counts.
  EXPECT_EQ(format_progress_event(error),
            "event: error\ndata: {\"type\":\"error\",\"job_id\":\"j2\",\"code\":\"E1\",\"message\":\"broke\"}\n\n");
  ReviewJobEvent complete;
  complete.kind = ReviewJobEvent::Kind::Complete;
  complete.job_id = "j3";
  // The stats are embedded as a JSON object, not as a quoted string.
  complete.stats = *json::parse(R"({"files":2})");
  EXPECT_EQ(format_progress_event(complete),
            "event: complete\ndata: {\"type\":\"complete\",\"job_id\":\"j3\",\"stats\":{\"files\":2}}\n\n");
}

}  // namespace
}  // namespace corvanta::daemon::reviewer::webhook
