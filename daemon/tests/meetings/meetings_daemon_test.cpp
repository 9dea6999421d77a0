// Meetings through the real daemon over a real WebSocket, with its
// state.db read and seeded with SQLite: the requests' whole road, records
// the daemon did not write, overlapping creates and a failing write.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/protocol/meetings.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::daemon::meetings {
namespace {

namespace fs = std::filesystem;
using protocol::ResponseKind;
using protocol::WsResponse;
using testkit::Daemon;

class MeetingsDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = std::make_unique<Daemon>();
    ws_ = d_->authenticated();
  }

  WsResponse call(const std::string& kind, const std::string& data) {
    return std::get<WsResponse>(d_->request(*ws_, "r" + std::to_string(++next_), kind, data).payload);
  }
  static std::string error_of(const WsResponse& r) {
    const auto* e = r.get_if<protocol::ErrorData>();
    if (e == nullptr) return std::string("no error: ") + std::string(protocol::response_variant_name(r.kind));
    return std::to_string(e->code) + " " + e->message + (e->recoverable ? " (recoverable)" : "");
  }
  std::string create(const std::string& project, const std::string& title, const std::string& extra = "") {
    const auto r = call("MeetingCreate", R"({"project_id":")" + project + R"(","title":")" + title + "\"" + extra + "}");
    const auto* c = protocol::record_of<ResponseKind::MeetingCreated>(r);
    EXPECT_NE(c, nullptr) << error_of(r);
    if (c == nullptr) return "";
    EXPECT_EQ(c->title, title);
    return c->meeting_id;
  }
  // The ids of the listed meetings, in the answer's order.
  std::vector<std::string> list(const std::string& project, const std::optional<std::string>& status = std::nullopt) {
    const auto r = call(
        "MeetingList", R"({"project_id":")" + project + "\"" + (status ? R"(,"status":")" + *status + "\"" : "") + "}");
    const auto* l = protocol::record_of<ResponseKind::MeetingListResult>(r);
    EXPECT_NE(l, nullptr) << error_of(r);
    std::vector<std::string> ids;
    if (l == nullptr) return ids;
    for (const auto& m : l->meetings) ids.push_back(m.find("id") ? m.find("id")->as_string() : "(no id)");
    return ids;
  }
  protocol::MeetingRecordingStoppedData stop(const std::string& meeting, const std::string& recording) {
    const auto r =
        call("MeetingStopRecording", R"({"meeting_id":")" + meeting + R"(","recording_id":")" + recording + "\"}");
    const auto* s = protocol::record_of<ResponseKind::MeetingRecordingStopped>(r);
    EXPECT_NE(s, nullptr) << error_of(r);
    return s ? *s : protocol::MeetingRecordingStoppedData{};
  }

  fs::path state_db_path() const {
    for (const auto& e : fs::recursive_directory_iterator(d_->home().path())) {
      if (e.path().filename() == "state.db") return e.path();
    }
    throw std::runtime_error("no state.db under the daemon's HOME");
  }
  database::StateDatabase& db() {
    if (!db_) db_ = database::StateDatabase::open(state_db_path());
    return *db_;
  }
  std::optional<std::string> setting(const std::string& key) { return db().get_setting(key); }
  json::Value record(const std::string& key) {
    auto text = setting(key);
    EXPECT_TRUE(text.has_value()) << key;
    auto v = json::parse(text.value_or("null"));
    return v ? *v : json::Value();
  }
  static std::string member(const json::Value& v, const char* name) {
    const json::Value* m = v.find(name);
    return m == nullptr ? "(missing)" : json::to_string(*m);
  }
  static std::uint64_t whole_seconds(const std::string& from, const std::string& to) {
    const auto a = text::parse_rfc3339(from), b = text::parse_rfc3339(to);
    if (!a || !b || *b < *a) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*b - *a).count());
  }

  std::unique_ptr<Daemon> d_;
  std::unique_ptr<testkit::WsClient> ws_;
  std::shared_ptr<database::StateDatabase> db_;
  int next_ = 0;
};

TEST_F(MeetingsDaemon, CreateJoinEndRecordAndList) {
  const std::string a = create("p1", "Standup");
  const std::string b = create("p1", "Retro", R"(,"scheduled_at":"tomorrow","duration_minutes":30,"channel_id":"c")");
  ASSERT_NE(a, b);
  EXPECT_EQ(a.rfind("meeting-", 0), 0u);
  EXPECT_EQ(json::parse(*setting("meetings:p1"))->as_array().size(), 2u);
  EXPECT_EQ(list("p1"), (std::vector<std::string>{a, b}));
  EXPECT_EQ(list("p-none"), std::vector<std::string>{});
  const json::Value stored = record("meeting:" + a);
  EXPECT_EQ(member(stored, "scheduled_at"), "null");
  EXPECT_EQ(member(stored, "duration_minutes"), "null");
  EXPECT_EQ(member(stored, "created_by"), R"("")");
  EXPECT_EQ(member(stored, "participants"), "[]");
  EXPECT_EQ(member(stored, "channel_id"), "(missing)");
  const std::string created_at = stored.find("created_at")->as_string();
  EXPECT_TRUE(text::parse_rfc3339(created_at).has_value()) << created_at;
  EXPECT_TRUE(created_at.ends_with("+00:00")) << created_at;
  EXPECT_EQ(member(record("meeting:" + b), "duration_minutes"), "30");

  // joining an id never created: host, nothing written
  auto r = call("MeetingJoin", R"({"meeting_id":"meeting-nope"})");
  const auto* joined = protocol::record_of<ResponseKind::MeetingJoined>(r);
  ASSERT_NE(joined, nullptr) << error_of(r);
  EXPECT_EQ(joined->role, "host");
  EXPECT_EQ(joined->rtk_meeting_id, "meeting-nope");
  EXPECT_EQ(joined->auth_token.rfind("mtk-", 0), 0u);
  EXPECT_FALSE(setting("meeting:meeting-nope").has_value());

  // ending twice; the permission rule lets anybody end a meeting with created_by ""
  EXPECT_EQ(
      protocol::record_of<ResponseKind::MeetingEnded>(call("MeetingEnd", R"({"meeting_id":")" + a + "\"}"))->meeting_id,
      a);
  EXPECT_EQ(error_of(call("MeetingEnd", R"({"meeting_id":")" + a + "\"}")), "409 Meeting is already ended");
  EXPECT_EQ(list("p1", "ended"), std::vector<std::string>{a});
  EXPECT_EQ(list("p1", "active"), std::vector<std::string>{b});
  EXPECT_EQ(error_of(call("MeetingStartRecording", R"({"meeting_id":")" + a + "\"}")),
            "403 Cannot record an ended meeting");
  EXPECT_EQ(error_of(call("MeetingStopRecording", R"({"meeting_id":")" + a + R"(","recording_id":"rec-x"})")),
            "403 Cannot stop recording on an ended meeting");
  // a join reopens it, its ended_at stays
  r = call("MeetingJoin", R"({"meeting_id":")" + a + "\"}");
  EXPECT_EQ(protocol::record_of<ResponseKind::MeetingJoined>(r)->role, "participant");
  EXPECT_EQ(member(record("meeting:" + a), "status"), R"("active")");
  EXPECT_NE(member(record("meeting:" + a), "ended_at"), "(missing)");

  // a real recording: its duration is the whole seconds between its two stored times
  r = call("MeetingStartRecording", R"({"meeting_id":")" + b + "\"}");
  const auto* started = protocol::record_of<ResponseKind::MeetingRecordingStarted>(r);
  ASSERT_NE(started, nullptr) << error_of(r);
  const std::string rec = started->recording_id;
  EXPECT_EQ(rec.rfind("rec-", 0), 0u);
  EXPECT_EQ(member(record("meeting:" + b), "is_recording"), "true");
  EXPECT_EQ(member(record("meeting:" + b), "recording_id"), "\"" + rec + "\"");
  EXPECT_EQ(member(record("recording:" + rec), "stopped_at"), "null");
  auto stopped = stop(b, rec);
  const json::Value rec_record = record("recording:" + rec);
  EXPECT_EQ(stopped.started_at, rec_record.find("started_at")->as_string());
  EXPECT_EQ(stopped.stopped_at, rec_record.find("stopped_at")->as_string());
  EXPECT_EQ(stopped.duration_secs, whole_seconds(stopped.started_at, stopped.stopped_at));
  EXPECT_EQ(member(rec_record, "status"), R"("stopped")");
  EXPECT_EQ(member(rec_record, "duration_secs"), std::to_string(stopped.duration_secs));
  EXPECT_EQ(member(record("meeting:" + b), "is_recording"), "false");
  EXPECT_EQ(member(record("meeting:" + b), "recording_id"), "null");

  // durations from seeded start times: truncated, raised to 0, 0 when unreadable
  struct Seeded {
    const char* started_at;
    bool in_the_past;
  };
  for (const Seeded& s : {Seeded{"2020-01-01T00:00:00.5+00:00", true}, Seeded{"2020-01-01T01:00:00+01:00", true},
                          Seeded{"2200-01-01T00:00:00+00:00", false}, Seeded{"yesterday", false}}) {
    SCOPED_TRACE(s.started_at);
    db().set_setting("recording:rec-seeded", std::string(R"({"recording_id":"rec-seeded","meeting_id":")") + b +
                                                 R"(","started_at":")" + s.started_at +
                                                 R"(","stopped_at":null,"status":"recording"})");
    stopped = stop(b, "rec-seeded");
    EXPECT_EQ(stopped.started_at, s.started_at);
    EXPECT_EQ(stopped.duration_secs, s.in_the_past ? whole_seconds(s.started_at, stopped.stopped_at) : 0u);
    if (s.in_the_past) {
      EXPECT_GT(stopped.duration_secs, 0u);
    }
    EXPECT_EQ(member(record("recording:rec-seeded"), "status"), R"("stopped")");
  }

  // an unknown recording, and one of another meeting: both count as missing
  db().set_setting("recording:rec-of-a", std::string(R"({"recording_id":"rec-of-a","meeting_id":")") + a +
                                             R"(","started_at":"2020-01-01T00:00:00+00:00","stopped_at":null,)"
                                             R"("status":"recording"})");
  const std::string of_a = *setting("recording:rec-of-a");
  for (const char* id : {"rec-missing", "rec-of-a"}) {
    SCOPED_TRACE(id);
    db().set_setting("meeting:" + b, json::to_string(*json::parse(R"({"id":")" + b +
                                                                  R"(","status":"active",)"
                                                                  R"("is_recording":true,"recording_id":"x"})")));
    stopped = stop(b, id);
    EXPECT_EQ(stopped.started_at, "");
    EXPECT_EQ(stopped.duration_secs, 0u);
    EXPECT_FALSE(stopped.stopped_at.empty());
    EXPECT_EQ(member(record("meeting:" + b), "is_recording"), "false");
  }
  EXPECT_FALSE(setting("recording:rec-missing").has_value());
  EXPECT_EQ(setting("recording:rec-of-a"), of_a);

  // a record without a string status is listed under "unknown"
  db().set_setting("meeting:m-plain", R"({"id":"m-plain","status":7})");
  db().set_setting("meetings:p1", json::to_string(*json::parse(R"([")" + a + R"(",")" + b + R"(","m-plain"])")));
  EXPECT_EQ(list("p1", "unknown"), std::vector<std::string>{"m-plain"});
  EXPECT_EQ(list("p1"), (std::vector<std::string>{a, b, "m-plain"}));
}

TEST_F(MeetingsDaemon, RecordsTheDaemonDidNotWrite) {
  struct Case {
    const char* meeting;
    const char* stored;
    const char* end;    // the answer to MeetingEnd
    const char* start;  // to MeetingStartRecording
    const char* stop;   // to MeetingStopRecording
  };
  const Case cases[] = {
      // another creator: refused before the ended test
      {"m-other", R"({"id":"m-other","created_by":"acct-1","status":"active"})",
       "403 Not authorized to modify this meeting", "403 Not authorized to modify this meeting",
       "403 Not authorized to modify this meeting"},
      {"m-other-ended", R"({"id":"m-other-ended","created_by":"acct-1","status":"ended"})",
       "403 Not authorized to modify this meeting", "403 Not authorized to modify this meeting",
       "403 Not authorized to modify this meeting"},
      // text that is not JSON: it cannot be ended, but it can be recorded
      {"m-broken", "not json {", "500 Failed to parse meeting record (recoverable)", "MeetingRecordingStarted",
       "MeetingRecordingStopped"},
      {"m-none", nullptr, "404 Meeting not found: m-none", "404 Meeting not found: m-none",
       "404 Meeting not found: m-none"},
  };
  auto answer = [&](const WsResponse& r) {
    return r.kind == ResponseKind::Error ? error_of(r) : std::string(protocol::response_variant_name(r.kind));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meeting);
    if (c.stored) db().set_setting(std::string("meeting:") + c.meeting, c.stored);
    const std::string id = std::string(R"({"meeting_id":")") + c.meeting + "\"";
    EXPECT_EQ(answer(call("MeetingEnd", id + "}")), c.end);
    const auto started = call("MeetingStartRecording", id + "}");
    EXPECT_EQ(answer(started), c.start);
    if (const auto* s = protocol::record_of<ResponseKind::MeetingRecordingStarted>(started)) {
      EXPECT_EQ(member(record("recording:" + s->recording_id), "status"), R"("recording")");
    }
    EXPECT_EQ(answer(call("MeetingStopRecording", id + R"(,"recording_id":"rec-1"})")), c.stop);
    if (c.stored) {
      EXPECT_EQ(setting(std::string("meeting:") + c.meeting), c.stored);
    }
  }

  // an index that is not an array lists nothing, and the next create starts it again
  db().set_setting("meetings:p2", R"({"ids":["m-other"]})");
  EXPECT_EQ(list("p2"), std::vector<std::string>{});
  const std::string fresh = create("p2", "Planning");
  EXPECT_EQ(list("p2"), std::vector<std::string>{fresh});
}

// Creates that overlap never lose each other's id in the project's index.
TEST_F(MeetingsDaemon, TwentyCreatesFromFourConnectionsAreAllListed) {
  constexpr int kClients = 4, kEach = 5;
  std::vector<std::unique_ptr<testkit::WsClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(d_->authenticated());
  for (int i = 0; i < kClients; ++i) {
    for (int j = 0; j < kEach; ++j) {
      clients[i]->send_text(testkit::ws_request("c" + std::to_string(i) + "-" + std::to_string(j), "MeetingCreate",
                                                R"({"project_id":"busy","title":"t"})"));
    }
  }
  std::set<std::string> created;
  for (auto& ws : clients) {
    for (int j = 0; j < kEach;) {
      auto frame = ws->receive(Daemon::kWait);
      ASSERT_TRUE(frame.has_value()) << "no answer";
      const auto m = testkit::read_ws_frame(frame);
      const auto* r = std::get_if<WsResponse>(&m.payload);
      if (r == nullptr) continue;  // an event
      const auto* c = protocol::record_of<ResponseKind::MeetingCreated>(*r);
      ASSERT_NE(c, nullptr) << error_of(*r);
      created.insert(c->meeting_id);
      ++j;
    }
  }
  ASSERT_EQ(created.size(), static_cast<std::size_t>(kClients * kEach));
  const auto listed = list("busy");
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), created);
  EXPECT_EQ(json::parse(*setting("meetings:busy"))->as_array().size(), created.size());
}

// A write the database refuses answers 500 and leaves no part of the request stored.
TEST_F(MeetingsDaemon, AFailedWriteAnswers500AndStoresNothing) {
  const std::string meeting = create("p3", "Kept");
  const std::string before = *setting("meeting:" + meeting);
  {
    SQLite::Database raw(state_db_path().string(), SQLite::OPEN_READWRITE);
    raw.exec(
        "CREATE TRIGGER refuse_meeting_data BEFORE INSERT ON settings "
        "WHEN NEW.key LIKE 'meetings:%' OR NEW.key LIKE 'recording:%' "
        "BEGIN SELECT RAISE(ABORT, 'settings are read-only here'); END");
  }
  EXPECT_EQ(error_of(call("MeetingCreate", R"({"project_id":"p4","title":"Lost"})")),
            "500 Failed to store meeting data: settings are read-only here (recoverable)");
  EXPECT_EQ(list("p4"), std::vector<std::string>{});
  EXPECT_EQ(error_of(call("MeetingStartRecording", R"({"meeting_id":")" + meeting + "\"}")),
            "500 Failed to store meeting data: settings are read-only here (recoverable)");
  // the meeting's own record, written first in the same step, is as it was
  EXPECT_EQ(setting("meeting:" + meeting), before);
  SQLite::Database raw(state_db_path().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM settings WHERE key LIKE 'meeting:%'").getInt(), 1);
}

}  // namespace
}  // namespace corvanta::daemon::meetings
