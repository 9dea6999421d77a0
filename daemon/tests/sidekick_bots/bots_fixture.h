#pragma once
// The real daemon with one registered project (a temporary folder) and a
// client subscribed to the System channel, where every bot event goes; the
// orchestration database is opened beside it for raw reads and seeded rows.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "corvanta/bots/bot_config.h"
#include "corvanta/json/write.h"
#include "corvanta/persistence/bot_store.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/protocol/bots.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::daemon::sidekick_bots::testing {

namespace fs = std::filesystem;

// A JSON string of `s`.
inline std::string q(const std::string& s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// A bot of `project_id` with the policies and limits creation gives one,
// created and last updated at 2026-01-02T03:04:05Z.
inline bots::BotConfig test_bot(const std::string& id, const std::string& project_id) {
  bots::BotConfig c;
  c.id = id;
  c.project_id = project_id;
  c.name = "Bot " + id;
  c.network_policy = {bots::NetworkMode::DenyAll, {}, {}, false, 10};
  c.filesystem_policy = {bots::FilesystemMode::ReadOnly, {}, {}, {}, 10485760, 100};
  c.resource_limits = {512, 25, std::nullopt, 1000, 60};
  c.context_budget_tokens = 2000;
  c.created_at = c.updated_at = *text::parse_rfc3339("2026-01-02T03:04:05Z");
  return c;
}

// Stores `c` as the create handler does.
inline void insert_test_bot(const persistence::OrchestrationDb& db, const bots::BotConfig& c) {
  persistence::insert_bot_config(db, c);
}

// "<code> <message> final|recoverable" of an Error, "Ok <message>", else
// the answer's name.
inline std::string answer(const protocol::WsResponse& r) {
  if (const auto* e = r.get_if<protocol::ErrorData>())
    return fmt::format("{} {} {}", e->code, e->message, e->recoverable ? "recoverable" : "final");
  if (const auto* m = r.get_if<protocol::MessageData>()) return "Ok " + m->message;
  return std::string(protocol::response_variant_name(r.kind));
}

class BotsDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string registry = R"({"version":"1.0.0","projects":{"p":{"id":"p","name":"p","path":)" +
                                 q(project_.path().string()) +
                                 R"(,"created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-01T00:00:00Z"}}})";
    d_ = testkit::Daemon::with_home_files({{".corvanta/project_registry.json", registry}});
    ws_ = d_->authenticated();
    call("Subscribe", R"({"channels":[{"channel":"System"}]})");
    db_ = std::make_unique<SQLite::Database>((d_->home().path() / ".config/corvanta/orchestration.db").string(),
                                             SQLite::OPEN_READWRITE);
    db_->setBusyTimeout(10000);
  }
  void TearDown() override {
    db_.reset();
    ws_.reset();
    d_.reset();
  }

  protocol::WsResponse call(const std::string& kind, const std::string& data = "") {
    return std::get<protocol::WsResponse>(d_->request(*ws_, "r" + std::to_string(++next_), kind, data).payload);
  }

  // The next BotStatusChanged event as "bot project old->new" (other
  // events of the System channel, such as the search index's, are passed
  // over); "<none>" when none comes within `wait`.
  std::string next_status_event(std::chrono::milliseconds wait = testkit::Daemon::kWait) {
    while (auto m = d_->next_event(*ws_, wait)) {
      const auto& e = std::get<protocol::WsEvent>(m->payload);
      const auto* s = protocol::record_of<protocol::EventKind::BotStatusChanged>(e);
      if (s != nullptr) return fmt::format("{} {} {}->{}", s->bot_id, s->project_id, s->old_status, s->new_status);
    }
    return "<none>";
  }

  // The first column of the first row as text ("NULL", "<no row>").
  std::string column(const std::string& sql) {
    SQLite::Statement s(*db_, sql);
    if (!s.executeStep()) return "<no row>";
    return s.getColumn(0).isNull() ? "NULL" : s.getColumn(0).getString();
  }
  void exec(const std::string& sql) { db_->exec(sql); }

  // The folder of bot `id` in the registered project.
  fs::path bot_dir(const std::string& id) const { return project_.path() / ".corvanta" / "bots" / id; }

  testkit::TempDir project_;
  std::unique_ptr<testkit::Daemon> d_;
  std::unique_ptr<testkit::WsClient> ws_;
  std::unique_ptr<SQLite::Database> db_;
  int next_ = 0;
};

}  // namespace corvanta::daemon::sidekick_bots::testing
