#pragma once
// The reviewer's rule, feedback, fix and chat commands through the real
// dispatcher, in a home of their own whose state database the test seeds
// with jobs and findings through the reviewer's store.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "../../app/command_call.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/database/state_database.h"
#include "corvanta/reviewer/store.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::reviewer::findings {

struct ReviewerFindings : ::testing::Test {
  testkit::TestHome home;
  app::CommandHarness h;

  std::filesystem::path db_path() const { return home.home() / ".corvanta" / "state.db"; }
  std::shared_ptr<database::StateDatabase> db() { return database::StateDatabase::open(db_path()); }

  std::string seed_job(std::optional<std::string> repo_path = std::nullopt, std::string head = "h1") {
    corvanta::reviewer::store::ReviewerJob j;
    j.id = crypto::new_uuid();
    j.org_id = "local";
    j.repo_full_name = "acme/widget";
    j.pr_number = 5;
    j.pr_head_sha = std::move(head);
    j.mode = "local";
    j.trigger = "local:" + j.id;
    j.status = "completed";
    j.created_at = "2026-01-01T00:00:00+00:00";
    j.local_repo_path = std::move(repo_path);
    corvanta::reviewer::store::insert_job(*db(), j);
    return j.id;
  }
  std::string seed_finding(const std::string& job, std::string file = "src/a.rs",
                           std::optional<std::string> edit = std::nullopt, std::string title = "T",
                           std::string body = "B") {
    corvanta::reviewer::store::ReviewerFinding f;
    f.id = crypto::new_uuid();
    f.job_id = job;
    f.file_path = std::move(file);
    f.line_start = 3;
    f.line_end = 4;
    f.severity = "warning";
    f.title = std::move(title);
    f.body_md = std::move(body);
    f.suggested_edit = std::move(edit);
    f.dedupe_key = f.id;
    f.created_at = "2026-01-01T00:00:00+00:00";
    EXPECT_TRUE(corvanta::reviewer::store::insert_finding(*db(), f));
    return f.id;
  }
  // Every row of a one-column query, NULL as "NULL".
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    db()->transaction([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      while (q.executeStep()) out.push_back(q.getColumn(0).isNull() ? "NULL" : q.getColumn(0).getString());
    });
    return out;
  }

  std::string ok(std::string_view name, std::string_view args) {
    app::Reply r = h.call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.text;
    return r.text;
  }
  std::string err(std::string_view name, std::string_view args) {
    app::Reply r = h.call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args << ": " << r.text;
    return r.text;
  }
};

}  // namespace corvanta::desktop::reviewer::findings
