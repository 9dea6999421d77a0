// Deploy jobs, the deploy messages, the history file, the upload walk, the
// Vercel and Netlify providers against stand-ins of their APIs on
// 127.0.0.1, and the deployment task against a stand-in provider.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <set>

#include "corvanta/crypto/crypto.h"
#include "corvanta/http/client.h"
#include "corvanta/json/parse.h"
#include "corvanta/process/command.h"
#include "corvanta/protocol/deploy.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"
#include "deploy/deploy.h"
#include "deploy/task.h"
#include "events/event_bus.h"

namespace corvanta::daemon::deploy {
namespace {

namespace fs = std::filesystem;
using testkit::HttpRequest;
using testkit::HttpResponse;

// --- platforms and messages ---

TEST(DeployPlatforms, TextsParseAfterLowerCasingOnly) {
  struct Case {
    std::string text;
    std::string expected;  // canonical name, or the error
  };
  // Case is folded and a few aliases are mapped, such as fly to flyio and vps to docker. Spaces
  // are not trimmed and separators are not exchanged, so " vercel" and "fly.io" are refused. The
  // error quotes the text after lower-casing: MYCLOUD comes back as mycloud.
  const Case cases[] = {
      {"VERCEL", "vercel"},
      {"Fly_IO", "flyio"},
      {"fly", "flyio"},
      {"cloudflare_pages", "cloudflare"},
      {"Vps", "docker"},
      {"custom", "docker"},
      {"netlify", "netlify"},
      {" vercel", "Unknown platform:  vercel"},
      {"MYCLOUD", "Unknown platform: mycloud"},
      {"fly.io", "Unknown platform: fly.io"},
      {"cloudflare-pages", "Unknown platform: cloudflare-pages"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = std::string(to_string(parse_deploy_platform(c.text)));
    } catch (const DeployError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

std::string frame(const char* type, const char* kind, const std::string& data) {
  // The data goes in as it stands, so it must be valid JSON by itself. The two braces at the end
  // close the payload and the frame; the round trip below relies on exactly two.
  return std::string(R"({"id":"1","payload":{"type":")") + type + R"(","kind":")" + kind + R"(","data":)" + data + "}}";
}

TEST(DeployMessages, ReadersTakeWhatTheWireAllowsAndWriteItBack) {
  struct Case {
    const char* type;
    const char* kind;
    std::string data;
    std::string expected;  // the data written back, or "error: <part of the reader's error>"
  };
  // The rows pin down how forgiving the readers are. A config may be an object or an array of its
  // fields in order, a missing extra becomes {}, and unknown fields are dropped, but a null extra,
  // a non-string value in it and a repeated field are errors. Numbers are tested on both sides of
  // their range, 255 and 256 or 4294967295 and 4294967296. Times are written back in UTC, so
  // 11:30+02:00 becomes 09:30Z.
  const Case cases[] = {
      {"Request", "DeployProject",
       R"({"project_id":"p","platform":"vercel","config":{"project_path":"/a","token":"t","project_name":"n"}})",
       R"({"project_id":"p","platform":"vercel","config":{"project_path":"/a","token":"t","project_name":"n","extra":{}}})"},
      {"Request", "DeployProject", R"({"project_id":"p","platform":"x","config":["/a","t","n"]})",
       R"({"project_id":"p","platform":"x","config":{"project_path":"/a","token":"t","project_name":"n","extra":{}}})"},
      {"Request", "DeployProject", R"({"project_id":"p","platform":"x","config":["/a","t"]})",
       "error: struct DeployConfig with 4 elements"},
      {"Request", "DeployProject",
       R"({"project_id":"p","platform":"x","config":{"project_path":"/a","token":"t","project_name":"n","extra":null}})",
       "error: invalid type: null"},
      {"Request", "DeployProject",
       R"({"project_id":"p","platform":"x","config":{"project_path":"/a","token":"t","project_name":"n","extra":{"port":22}}})",
       "error: invalid type: integer `22`"},
      {"Request", "GetDeployStatus", R"(["d"])", "error: struct variant WsRequest::GetDeployStatus"},
      {"Request", "GetDeployStatus", R"({"deploy_id":"d","other":[1]})", R"({"deploy_id":"d"})"},
      {"Request", "CancelDeploy", R"({"deploy_id":"d","deploy_id":"d"})", "error: duplicate field `deploy_id`"},
      {"Request", "ListDeployHistory", R"({})", R"({"project_id":null,"limit":null})"},
      {"Request", "ListDeployHistory", R"({"limit":4294967295})", R"({"project_id":null,"limit":4294967295})"},
      {"Request", "ListDeployHistory", R"({"limit":4294967296})", "error: invalid value"},
      {"Request", "ListDeployHistory", R"({"limit":-1})", "error: invalid value"},
      {"Request", "ListDeployHistory", R"({"limit":10.0})", "error: invalid type"},
      {"Event", "DeployProgress", R"({"deploy_id":"d","platform":"p","stage":"s","message":"m","progress_pct":255})",
       R"({"deploy_id":"d","platform":"p","stage":"s","message":"m","progress_pct":255})"},
      {"Event", "DeployProgress", R"({"deploy_id":"d","platform":"p","stage":"s","message":"m","progress_pct":256})",
       "error: invalid value"},
      {"Event", "DeployProgress", R"({"deploy_id":"d","platform":"p","stage":"s","message":"m"})",
       R"({"deploy_id":"d","platform":"p","stage":"s","message":"m","progress_pct":null})"},
      {"Event", "DeployComplete", R"({"deploy_id":"d","platform":"p","url":"u","duration_ms":-1})",
       "error: invalid value"},
      {"Response", "DeployStatusResult", R"({"deploy_id":"d","platform":"p","status":"whatever"})",
       R"({"deploy_id":"d","platform":"p","status":"whatever","url":null})"},
      {"Response", "DeployHistoryResult",
       R"({"deploys":[{"id":"i","project_id":"p","platform":"mycloud","status":{"ready":null},"started_at":"2025-03-01T11:30:00+02:00","logs":[]}]})",
       R"({"deploys":[{"id":"i","project_id":"p","platform":"mycloud","platform_deploy_id":null,"status":"ready","url":null,"started_at":"2025-03-01T09:30:00Z","finished_at":null,"error":null,"logs":[]}]})"},
      {"Response", "DeployHistoryResult",
       R"({"deploys":[{"id":"i","project_id":"p","platform":"v","status":"Ready","started_at":"2025-03-01T09:30:00Z","logs":[]}]})",
       "error: unknown variant `Ready`, expected one of `queued`, `building`, `deploying`, `ready`, `failed`, `cancelled`, `unknown`"},
      {"Response", "DeployHistoryResult",
       R"({"deploys":[{"id":"i","project_id":"p","platform":"v","status":{"ready":null,"failed":null},"started_at":"2025-03-01T09:30:00Z","logs":[]}]})",
       "error: map with a single key"},
      {"Response", "DeployHistoryResult",
       R"({"deploys":[["i","p","v",null,"failed","u","2025-03-01T09:30:00.250Z","2025-03-01T09:31:00Z","e",["a"]]]})",
       R"({"deploys":[{"id":"i","project_id":"p","platform":"v","platform_deploy_id":null,"status":"failed","url":"u","started_at":"2025-03-01T09:30:00.250Z","finished_at":"2025-03-01T09:31:00Z","error":"e","logs":["a"]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto m = protocol::read_ws_message(frame(c.type, c.kind, c.data));
    if (c.expected.starts_with("error: ")) {
      ASSERT_FALSE(m);
      // The 7 characters of "error: " are a mark of this table; the rest has to occur somewhere in
      // the reader's error.
      EXPECT_NE(m.error().to_string().find(c.expected.substr(7)), std::string::npos) << m.error().to_string();
      continue;
    }
    ASSERT_TRUE(m) << m.error().to_string();
    auto text = protocol::write_ws_message(*m);
    ASSERT_TRUE(text);
    const std::string data_key = R"("data":)";
    const auto at = text->find(data_key);
    ASSERT_NE(at, std::string::npos);
    // Takes the text from behind "data": up to the last two braces, which belong to the payload
    // and the frame. This needs data to be the last field that the writer puts in the payload.
    EXPECT_EQ(text->substr(at + data_key.size(), text->size() - at - data_key.size() - 2), c.expected);
  }
}

// --- the history file ---

DeploySettings quick_settings() {
  // Fast enough for tests that run out of polls. Expected texts such as "after 3 status checks"
  // and the steps queued 50, 51 and 52 depend on poll_count being 3.
  DeploySettings s;
  s.poll_interval = std::chrono::milliseconds(1);
  s.poll_count = 3;
  return s;
}

TEST(DeployHistory, AFileThatDoesNotReadLeavesTheHistoryEmptyWithOneWarning) {
  const std::string entry =
      R"({"id":"a","project_id":"p","platform":"mycloud","status":"ready","started_at":"2025-03-01T09:30:00Z","logs":[],"extra_key":1})";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::size_t entries;
    bool warned;
  };
  // A missing file is a normal first start and gives no warning, while an existing but empty one
  // does. One bad entry makes the whole file unreadable; its good neighbours are not picked out.
  // An unknown platform, an extra key, another version number and two entries with the same id are
  // all accepted.
  const Case cases[] = {
      {"none", std::nullopt, 0, false},
      {"empty", "", 0, true},
      {"an array", "[]", 0, true},
      {"no version", R"({"entries":[]})", 0, true},
      {"a bad status",
       R"({"version":1,"entries":[{"id":"a","project_id":"p","platform":"v","status":"done","started_at":"2025-03-01T09:30:00Z","logs":[]}]})",
       0, true},
      {"an entry without logs",
       R"({"version":1,"entries":[{"id":"a","project_id":"p","platform":"v","status":"ready","started_at":"2025-03-01T09:30:00Z"}]})",
       0, true},
      {"trailing text", R"({"version":1,"entries":[]} x)", 0, true},
      {"an unknown platform kept", R"({"version":7,"entries":[)" + entry + "," + entry + "]}", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so that a file put aside by one is not counted in the next.
    testkit::TempDir home;
    const fs::path path = home / "deploy_history.json";
    if (c.content) testkit::write_file(path, *c.content);
    // The file is read while the manager is constructed, so the capture has to be in place before
    // it.
    testkit::LogCapture logs;
    DeployManager manager(path, quick_settings());
    const auto history = manager.history(std::nullopt, std::nullopt);
    EXPECT_EQ(history.size(), c.entries);
    if (!history.empty()) {
      EXPECT_EQ(history[0].platform, "mycloud");
    }
    EXPECT_EQ(logs.count("deploy", "Failed to load deploy history: Failed to parse deploy history JSON"),
              c.warned ? 1u : 0u)
        << logs.text();
    // the file is kept aside, never replaced by the next save, and said so
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(home.path())) {
      // rfind from position 0 matches at the start of the name only, so this is a prefix test;
      // what follows the prefix is left open.
      if (e.path().filename().string().rfind("deploy_history.json.bak.", 0) == 0) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), c.warned ? 1u : 0u);
    EXPECT_EQ(manager.unreadable().has_value(), c.warned);
    if (c.warned) {
      // What was put aside is the file byte for byte, and unreadable() names its new path so that
      // a user can find it. The old path is free again for the next save.
      EXPECT_EQ(testkit::read_file(aside[0]), *c.content);
      EXPECT_NE(manager.unreadable()->find(aside[0].string()), std::string::npos) << *manager.unreadable();
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

// A history that grew past what a start reads back (four 5 MiB errors did)
// is kept aside whole; a save that would pass the limit drops the oldest
// entries instead of writing a file the next start could not read.
TEST(DeployHistory, NoSaveWritesAFileTheNextStartCannotRead) {
  testkit::TempDir home;
  const fs::path path = home / "deploy_history.json";
  // Holds for the rest of the test and must be set before the file is read, as the limit applies
  // to reading and saving alike.
  testkit::ScopedEnv limit("CORVANTA_MAX_FILE_BYTES", "4096");
  // The text is valid JSON behind 5000 spaces, so nothing but its size, above 4096, can be the
  // reason for refusing it.
  testkit::write_file(path, std::string(5000, ' ') + R"({"version":1,"entries":[]})");
  {
    testkit::LogCapture logs;
    // This manager ends with its block, before the second one opens the same path. The second
    // finds no file there and so has nothing unreadable to report.
    DeployManager manager(path, quick_settings());
    EXPECT_TRUE(logs.contains("larger than the file size limit")) << logs.text();
    ASSERT_TRUE(manager.unreadable());
    EXPECT_FALSE(fs::exists(path));
  }
  DeployManager manager(path, quick_settings());
  EXPECT_FALSE(manager.unreadable());
  for (int i = 0; i < 40; ++i) {
    DeployJob job;
    job.id = "job-" + std::to_string(i);
    job.project_id = "p";
    job.platform = "vercel";
    // 40 entries with 200 bytes of error each make more than 8000 bytes, about twice the limit, so
    // old entries have to go along the way.
    job.error = std::string(200, 'x');
    // A job goes in as running and reaches the history, and with it the file, through
    // finish_job(); each of the 40 rounds is therefore a save of its own.
    manager.add_job(job, {});
    manager.finish_job(job.id);
  }
  ASSERT_TRUE(fs::exists(path));
  EXPECT_LE(fs::file_size(path), 4096u);
  const auto kept = read_history(path);
  ASSERT_FALSE(kept.empty());
  // The file lists the oldest entry first, so the job that was finished last stands at the end.
  EXPECT_EQ(kept.back().id, "job-39");
  // The history in memory has been shortened along with the file, so a restart does not change
  // what is listed.
  EXPECT_EQ(manager.history(std::nullopt, std::nullopt).size(), kept.size());
}

// --- a stand-in provider and the task ---

struct StandIn final : DeployProvider {
  std::function<DeployResult()> on_deploy;
  std::vector<std::function<DeployStatus()>> statuses;  // one per poll; the last repeats
  std::function<std::vector<std::string>()> on_logs;
  std::atomic<std::size_t> polls{0};

  bool validate_token(const std::string&) override { return true; }
  // The stop token is ignored, so a cancel does not interrupt this provider in the middle of a
  // call.
  DeployResult deploy(const DeployConfig&, std::stop_token) override { return on_deploy(); }
  DeployStatus get_status(const std::string& id, const std::string& token) override {
    // The task must ask for the id that deploy() returned, not for its own job id, and with the
    // token from the config.
    EXPECT_EQ(id, "pd-1");
    EXPECT_EQ(token, "tok");
    const std::size_t i = polls++;
    // The index stops at the last entry: with one status, the third poll still reads entry 0. The
    // list must not be empty once polling starts, because size() - 1 would then wrap around; a
    // case whose deploy fails may leave it empty, as it is never polled.
    return statuses[std::min(i, statuses.size() - 1)]();
  }
  std::vector<std::string> get_logs(const std::string&, const std::string&) override { return on_logs(); }
};

// The id "pd-1" is the one that StandIn::get_status() expects back.
DeployResult result(DeployStatus s, std::optional<std::string> url = "https://site") {
  return DeployResult{"pd-1", "stand-in", std::move(url), std::chrono::system_clock::now(), s};
}

// What a client sees of one deploy: "stage pct" for progress, "complete url", "failed error".
std::vector<std::string> seen(const events::EventBus& bus) {
  std::vector<std::string> out;
  // events_since() can give something other than a list of entries, in which case std::get throws.
  // Starting from 0 asks for everything on the bus, so a test that wants the events of one deploy
  // needs a fresh bus.
  auto kept = std::get<std::vector<events::EventBus::Entry>>(bus.events_since(0));
  for (const auto& e : kept) {
    if (const auto* p = e.event.get_if<protocol::DeployProgressData>())
      out.push_back(p->stage + " " + std::to_string(*p->progress_pct));
    else if (const auto* c = e.event.get_if<protocol::DeployCompleteData>())
      out.push_back("complete " + c->url);
    else if (const auto* f = e.event.get_if<protocol::DeployFailedData>())
      out.push_back("failed " + f->error);
  }
  return out;
}

class DeployTask : public ::testing::Test {
 protected:
  // Runs after the members are set up, so manager_ and token_ are ready and every test begins with
  // job-1 registered.
  DeployTask() { new_job(); }

  void new_job() {
    DeployJob job;
    job.id = "job-1";
    job.project_id = "p";
    job.platform = "vercel";
    job.started_at = std::chrono::system_clock::now();
    // The manager gets the same token that run() hands to the task. Adding job-1 again starts it
    // over, which the table test uses to run one deploy after another with the same manager.
    manager_->add_job(job, token_);
  }

  void run(std::unique_ptr<StandIn> provider) {
    // The task has an io_context of its own, and io.run() returns once no work is left. When run()
    // comes back the deploy is over, so tests may look at the job, the events and the file without
    // waiting.
    boost::asio::io_context io;
    DeployConfig config{"/nowhere", "tok", "n", {}};
    // The provider moves into the task and is gone when the task ends, so a test must not keep a
    // pointer to it. With detached an exception that leaves the coroutine is dropped, so the tests
    // judge by the events and the job instead.
    boost::asio::co_spawn(io, run_deploy_job(std::move(provider), config, "job-1", "vercel", {manager_, bus_}, token_),
                          boost::asio::detached);
    io.run();
  }

  testkit::TempDir home_;
  // Uses home_ in its initializer and must stay declared after it.
  std::shared_ptr<DeployManager> manager_ =
      std::make_shared<DeployManager>(home_ / "deploy_history.json", quick_settings());
  std::shared_ptr<events::EventBus> bus_ = std::make_shared<events::EventBus>(events::make_event_channel());
  runtime::CancellationToken token_;
};

TEST_F(DeployTask, RecordsWhatItLearnsAndEndsEveryDeployWithOneFinalEvent) {
  using S = DeployStatus;
  struct Case {
    const char* name;
    std::function<DeployResult()> deploy;
    std::vector<std::function<S()>> polls;
    std::vector<std::string> logs;
    std::vector<std::string> events;
    S status;
    std::optional<std::string> error;
  };
  auto is = [](S s) { return [s] { return s; }; };
  // Stands for one status check that throws; as the last entry of a list it repeats, so that every
  // poll fails.
  auto fails = [] { return std::function<S()>([]() -> S { throw DeployError("poll refused"); }); };
  // Each row reads as one run: what deploy() gives, what the polls say, then the events and the
  // job's final state. No row has "queued 0", since the task does not publish it; it starts at
  // "building 10". When the polls run out, the last known status decides: queued or deploying ends
  // as Unknown with an error, while a Ready from deploy() itself completes the job even though no
  // poll succeeded. A missing url is reported as "unknown", and a failure takes the last log line
  // or, without logs, "Deployment failed".
  const Case cases[] = {
      {"ready at once",
       [] { return result(S::Queued); },
       {is(S::Ready)},
       {},
       {"building 10", "deploying 60", "ready 100", "complete https://site"},
       S::Ready,
       std::nullopt},
      {"no url",
       [] { return result(S::Queued, std::nullopt); },
       {is(S::Building), is(S::Ready)},
       {},
       {"building 10", "deploying 60", "building 40", "ready 100", "complete unknown"},
       S::Ready,
       std::nullopt},
      {"deploy fails",
       []() -> DeployResult { throw DeployError("No files found in deploy directory: /x"); },
       {},
       {},
       {"building 10", "failed No files found in deploy directory: /x"},
       S::Failed,
       "No files found in deploy directory: /x"},
      {"failed with two log lines",
       [] { return result(S::Building); },
       {is(S::Deploying), is(S::Failed)},
       {"first", "second"},
       {"building 10", "deploying 60", "deploying 70", "failed 100", "failed second"},
       S::Failed,
       "second"},
      {"failed without logs",
       [] { return result(S::Building); },
       {is(S::Failed)},
       {},
       {"building 10", "deploying 60", "failed 100", "failed Deployment failed"},
       S::Failed,
       "Deployment failed"},
      {"queued throughout",
       [] { return result(S::Queued); },
       {is(S::Queued)},
       {},
       {"building 10", "deploying 60", "queued 50", "queued 51", "queued 52",
        "failed Deployment still queued after 3 status checks"},
       S::Unknown,
       "Deployment still queued after 3 status checks"},
      {"every poll fails",
       [] { return result(S::Deploying); },
       {fails()},
       {},
       {"building 10", "deploying 60", "failed Deployment still deploying after 3 status checks"},
       S::Unknown,
       "Deployment still deploying after 3 status checks"},
      {"every poll fails after a ready result",
       [] { return result(S::Ready); },
       {fails()},
       {},
       {"building 10", "deploying 60", "complete https://site"},
       S::Ready,
       std::nullopt},
      {"cancelled on the platform",
       [] { return result(S::Queued); },
       {is(S::Cancelled)},
       {},
       {"building 10", "deploying 60", "cancelled 50", "failed Cancelled on the platform"},
       S::Cancelled,
       "Cancelled on the platform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bus for each case, put in place before run() passes it on, so that seen() lists this
    // case's events alone.
    bus_ = std::make_shared<events::EventBus>(events::make_event_channel());
    new_job();
    auto provider = std::make_unique<StandIn>();
    provider->on_deploy = c.deploy;
    provider->statuses = c.polls;
    provider->on_logs = [logs = c.logs] { return logs; };
    run(std::move(provider));
    EXPECT_EQ(seen(*bus_), c.events);
    auto job = manager_->find_job("job-1");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, c.status);
    // After the cases that failed before it, a case that ends Ready must have no error left over
    // from them, as they all share the id job-1.
    EXPECT_EQ(job->error, c.error);
    EXPECT_TRUE(job->finished_at);
    const auto history = manager_->history(std::nullopt, std::nullopt);
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.front().status, c.status);
    // The manager lists the newest first and the file holds the newest last, so these two are the
    // same entry.
    EXPECT_EQ(read_history(home_ / "deploy_history.json").back(), history.front());
  }
}

TEST_F(DeployTask, ACancelStopsThePollingAndNothingFollowsItsEvent) {
  auto provider = std::make_unique<StandIn>();
  provider->on_deploy = [] { return result(DeployStatus::Queued); };
  // counted here, not read from the provider: the job frees it as it ends
  auto polls = std::make_shared<std::atomic<std::size_t>>(0);
  // The cancel comes from inside the status check, while the task is waiting for this very answer.
  // The check still returns Ready, and the task has to drop it.
  provider->statuses = {[this, polls] {
    ++*polls;
    // the user cancels while the platform is being asked
    manager_->cancel_job("job-1", [this](const DeployJob& j) {
      bus_->publish(protocol::WsEvent{
          {protocol::EventKind::DeployFailed, protocol::DeployFailedData{"job-1", j.platform, "Cancelled by user"}}});
    });
    return DeployStatus::Ready;
  }};
  run(std::move(provider));
  // There is neither "ready 100" nor "complete": the Ready that arrived after the cancel has left
  // no trace, and the user's cancel is the final event.
  EXPECT_EQ(seen(*bus_), (std::vector<std::string>{"building 10", "deploying 60", "failed Cancelled by user"}));
  EXPECT_EQ(*polls, 1u);
  EXPECT_EQ(manager_->find_job("job-1")->status, DeployStatus::Cancelled);
  EXPECT_EQ(manager_->history(std::nullopt, std::nullopt).at(0).status, DeployStatus::Cancelled);
  try {
    // The state is checked before the callback is called, so a refused cancel throws without
    // announcing anything.
    manager_->cancel_job("job-1", [](const DeployJob&) { FAIL() << "a second cancel publishes nothing"; });
    FAIL();
  } catch (const DeployError& e) {
    EXPECT_STREQ(e.what(), "Deploy job-1 is already in terminal state: cancelled");
  }
}

// A client lists the history when the cancel's event comes: the job is
// there already, before its task has wound down, and once only after it.
TEST_F(DeployTask, ACancelledJobIsInTheHistoryWhenItsEventGoesOut) {
  // No task runs in this test, so the entry found below can come from nothing but the cancel
  // itself.
  manager_->cancel_job("job-1", [](const DeployJob&) {});
  const auto listed = manager_->history(std::nullopt, std::nullopt);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "job-1");
  EXPECT_EQ(listed[0].status, DeployStatus::Cancelled);
  manager_->finish_job("job-1");  // what the task does as it stops
  // The cancel has already recorded the job, so finish_job() must not add it a second time.
  EXPECT_EQ(manager_->history(std::nullopt, std::nullopt).size(), 1u);
  const auto written = read_history(home_ / "deploy_history.json");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].status, DeployStatus::Cancelled);
}

TEST(DeployHistory, WithoutAHomeFolderItIsKeptInMemoryOnly) {
  const fs::path shared = fs::temp_directory_path() / "deploy_history.json";
  // Another program may have left a file of this name in the temp folder. Its absence is checked
  // afterwards only if it was not there before.
  const bool was_there = fs::exists(shared);
  testkit::LogCapture logs;
  DeployManager manager(std::nullopt, quick_settings());
  EXPECT_EQ(logs.count("deploy", "Cannot determine home directory"), 1u);
  DeployJob job;
  job.id = "j";
  manager.add_job(job, {});
  manager.finish_job("j");
  // Without a path the history still works for as long as the manager lives.
  EXPECT_EQ(manager.history(std::nullopt, std::nullopt).size(), 1u);
  if (!was_there) {
    EXPECT_FALSE(fs::exists(shared)) << "a folder every user may write to is no place for it";
  }
}

TEST(DeployHistory, KeepsTheNewestEntriesUpToItsLimitAndListsThemNewestFirst) {
  testkit::TempDir home;
  DeploySettings s = quick_settings();
  // Five jobs go in and three stay: j0 and j1 are dropped and j2, j3 and j4 remain. The project
  // filter works on what remains, so "even" gives j4 and j2 but not j0.
  s.history_max = 3;
  DeployManager manager(home / "deploy_history.json", s);
  for (int i = 0; i < 5; ++i) {
    DeployJob job;
    job.id = "j" + std::to_string(i);
    job.project_id = i % 2 ? "odd" : "even";
    job.platform = "netlify";
    job.status = DeployStatus::Ready;
    manager.add_job(job, {});
    manager.finish_job(job.id);
  }
  auto ids = [](const std::vector<DeployJob>& jobs) {
    std::string out;
    for (const auto& j : jobs) out += j.id + " ";
    return out;
  };
  EXPECT_EQ(ids(manager.history(std::nullopt, std::nullopt)), "j4 j3 j2 ");
  EXPECT_EQ(ids(manager.history(std::string("even"), std::nullopt)), "j4 j2 ");
  // A limit of 0 means no entries, not an unlimited list; for the latter the limit is left out.
  EXPECT_EQ(ids(manager.history(std::nullopt, 0u)), "");
  EXPECT_EQ(ids(manager.history(std::string("none"), std::nullopt)), "");
  const std::string text = testkit::read_file(home / "deploy_history.json");
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"entries\": [")) << text;
  // A second manager on the same file stands for a restart and must list the same jobs in the same
  // order.
  EXPECT_EQ(ids(DeployManager(home / "deploy_history.json", s).history(std::nullopt, std::nullopt)), "j4 j3 j2 ");
}

// --- the providers against stand-ins of the platforms ---

class Providers : public ::testing::Test {
 protected:
  // Both providers are pointed at the one test server. Netlify's base url includes /api/v1, so its
  // routes below begin with that, while Vercel's begin at the root.
  Providers() {
    settings_.vercel_api_url = api_.url();
    settings_.netlify_api_url = api_.url() + "/api/v1";
  }
  std::unique_ptr<DeployProvider> make(DeployPlatform p) {
    auto client = std::make_shared<const http::Client>();
    // The tests that change settings_ do so before they call make() for the provider meant to see
    // the change, so keep that order.
    return create_provider(client, p, settings_);
  }
  static std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const DeployError& e) {
      // Catches DeployError and nothing else. Any other exception passes through and fails the
      // test, so a text returned from here was thrown as a deploy error.
      return e.what();
    }
    return "no error";
  }
  fs::path project(const std::string& name) { return dir_ / name; }
  void file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    testkit::write_file(p, content);
  }

  testkit::HttpServer api_;
  testkit::TempDir dir_;
  DeploySettings settings_ = quick_settings();
};

std::string sha256sum(const fs::path& p) {
  // The digest comes from the system's sha256sum rather than from the project's own crypto code,
  // so an error there cannot hide on both sides of the comparison. The "--" keeps a path from
  // being read as an option.
  auto r = process::run(process::Command{"sha256sum", {"--", p.string()}});
  EXPECT_TRUE(r.status.success()) << r.err;
  // The output begins with the digest, 64 hex digits, followed by the file name.
  return r.out.substr(0, 64);
}

// Every file of a Vercel body: name -> decoded bytes; digests and sizes checked.
std::map<std::string, std::string> vercel_files(const std::string& body, const fs::path& folder) {
  std::map<std::string, std::string> out;
  auto doc = json::parse(body);
  EXPECT_TRUE(doc);
  if (!doc) return out;
  for (const auto& f : doc->find("files")->as_array()) {
    const std::string name(f.find("file")->as_string());
    auto bytes = crypto::base64_decode(f.find("data")->as_string());
    EXPECT_TRUE(bytes) << name;
    // The size sent is that of the decoded bytes, not that of the longer Base64 text.
    EXPECT_EQ(f.find("size")->as_u64(), bytes->size()) << name;
    EXPECT_EQ(f.find("sha")->as_string(), sha256sum(folder / name)) << name;
    out[name] = *bytes;
  }
  return out;
}

TEST_F(Providers, TheUploadWalkSendsRegularFilesOnlyAndNeverFollowsALink) {
  const fs::path p = project("site");
  file(p / "dist" / "index.html", "<h1>hi</h1>");
  // The length is given because the text has a NUL inside it, where a plain C string would end.
  // The literal has 8 bytes of its own, and the ninth is its closing NUL, so the file ends in a
  // zero byte. NUL and 0xff together show that the upload is not treated as text.
  file(p / "dist" / "assets" / "app.js", std::string("bin\0ary\xff", 9));
  // An empty file is part of the site and has to be sent like the others.
  file(p / "dist" / "assets" / "empty.css", "");
  file(p / "dist" / ".env", "SECRET=1");
  file(p / "dist" / "assets" / ".hidden" / "x.js", "x");
  file(p / "dist" / "assets" / "node_modules" / "lib" / "l.js", "l");
  // The name alone decides: a regular file called node_modules is left out just like a folder of
  // that name.
  file(p / "dist" / "deep" / "node_modules", "a file named node_modules");
  file(p / "build" / "other.html", "not published");
  file(dir_ / "outside" / "secret.txt", "outside");
  // One link leads to a file and the other to a folder. Neither the target's content nor the
  // link's name may turn up in the upload.
  fs::create_symlink(dir_ / "outside" / "secret.txt", p / "dist" / "link.txt");
  fs::create_directory_symlink(dir_ / "outside", p / "dist" / "linked");
  api_.route("POST", "/v13/deployments", HttpResponse::json(200, R"({"id":"dpl_1","url":"site.vercel.app"})"));

  const DeployResult r = make(DeployPlatform::Vercel)->deploy({p.string(), "tok", "My Site", {}});
  EXPECT_EQ(r.platform_deploy_id, "dpl_1");
  EXPECT_EQ(r.url, "https://site.vercel.app");
  // The create answer has no readyState, which is read as Queued.
  EXPECT_EQ(r.status, DeployStatus::Queued);
  // The digests are compared against dist, so the names in the body must be relative to that
  // folder.
  const auto sent = vercel_files(api_.requests().at(0).body, p / "dist");
  const std::map<std::string, std::string> expected = {
      {"index.html", "<h1>hi</h1>"}, {"assets/app.js", std::string("bin\0ary\xff", 9)}, {"assets/empty.css", ""}};
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(api_.requests()[0].header("Authorization"), "Bearer tok");

  // the same folder through Netlify: the same set, as site paths
  api_.route("POST", "/api/v1/sites", HttpResponse::json(200, R"({"id":"site-1"})"));
  api_.route("POST", "/api/v1/sites/site-1/deploys", HttpResponse::json(200, R"({"id":"d1","state":"uploading"})"));
  // The answer lists no required files, so no upload follows and the last request is the one with
  // the file list.
  make(DeployPlatform::Netlify)->deploy({p.string(), "tok", "My Site", {}});
  auto doc = json::parse(api_.requests().back().body);
  ASSERT_TRUE(doc);
  std::set<std::string> paths;
  for (const auto& m : doc->find("files")->as_object()) {
    paths.insert(m.name);
    // Netlify gets a map from site path to digest instead of file contents. The paths start with a
    // slash, which has to come off before they are joined to the folder.
    EXPECT_EQ(m.value.as_string(), sha256sum(p / "dist" / m.name.substr(1)));
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/index.html", "/assets/app.js", "/assets/empty.css"}));
}

TEST_F(Providers, DeployFolderChoiceAndItsFailures) {
  // dist is a plain file here, so it is passed over and build is used.
  file(project("only-build") / "dist", "a file, not a folder");
  file(project("only-build") / "build" / "b.html", "b");
  file(project("bare") / "index.html", "i");
  file(project("bare") / ".git" / "HEAD", "h");
  // An existing dist is chosen even when it is empty. The deploy then fails rather than falling
  // back to the project folder, whose index.html would otherwise go public.
  fs::create_directories(project("empty-dist") / "dist");
  file(project("empty-dist") / "index.html", "not used");
  file(project("hidden-only") / "dist" / ".env", "e");
  // Each file fits under the limit of 1000 bytes by itself; their sum of 1200 does not.
  file(project("big") / "a.bin", std::string(600, 'a'));
  file(project("big") / "b.bin", std::string(600, 'b'));
  file(project("plain-file"), "x");
  api_.route("POST", "/v13/deployments", HttpResponse::json(200, R"({"id":"dpl_1","readyState":"READY"})"));
  // Has to be set before make() below, which passes the settings to the provider.
  settings_.max_bytes = 1000;
  auto vercel = make(DeployPlatform::Vercel);

  struct Case {
    std::string project;
    std::string expected;  // the files sent, or the error
  };
  const Case cases[] = {
      {"only-build", "b.html "},
      {"bare", "index.html "},
      {"empty-dist", "No files found in deploy directory: " + (project("empty-dist") / "dist").string()},
      {"hidden-only", "No files found in deploy directory: " + (project("hidden-only") / "dist").string()},
      {"big", "Deploy folder too large: 1200 bytes (limit 1000)"},
      {"plain-file", "Project path does not exist: " + project("plain-file").string()},
      {"missing", "Project path does not exist: " + project("missing").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    const std::size_t before = api_.request_count();
    std::string got;
    try {
      vercel->deploy({project(c.project).string(), "tok", "n", {}});
      auto doc = json::parse(api_.requests().back().body);
      for (const auto& f : doc->find("files")->as_array()) got += std::string(f.find("file")->as_string()) + " ";
    } catch (const DeployError& e) {
      got = e.what();
      // Reached only for the cases that throw: the folder checks come before the first request, so
      // a refused project leaves nothing behind on the platform.
      EXPECT_EQ(api_.request_count(), before) << "nothing is sent for a deploy that cannot start";
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(Providers, VercelAnswersAndTeams) {
  file(project("s") / "out" / "i.html", "i");
  int created = 0;
  // The team goes into the query with its space escaped as %20, and the framework goes into
  // projectSettings in the body. Both come from the extra values of the config.
  api_.route("POST", "/v13/deployments", [&](const HttpRequest& r) {
    ++created;
    EXPECT_EQ(r.target, "/v13/deployments?teamId=team%20a");
    auto doc = json::parse(r.body);
    EXPECT_EQ(doc->find("projectSettings")->find("framework")->as_string(), "vite");
    return HttpResponse::json(200, R"({"id":"dpl_9","url":"https://x.app","readyState":"BUILDING"})");
  });
  api_.route("GET", "/v13/deployments/dpl_9", [](const HttpRequest& r) {
    // a team's deployment is found only with its team
    if (r.target != "/v13/deployments/dpl_9?teamId=team%20a") return HttpResponse::json(404, "{}");
    return HttpResponse::json(200, R"({"id":"dpl_9","readyState":"CANCELED"})");
  });
  api_.route("GET", "/v13/deployments/dpl_9/events",
             HttpResponse::json(200, R"([{"text":"a"},{"type":"x"},{"text":""},{"text":"b"}])"));
  auto v = make(DeployPlatform::Vercel);
  const auto r = v->deploy({project("s").string(), "tok", "n", {{"team_id", "team a"}, {"framework", "vite"}}});
  EXPECT_EQ(created, 1);
  // get_status() takes an id and a token but no team, so the team travels in front of the id, as
  // in "team a:dpl_9". The check below takes it apart again, and without the prefix the same
  // deployment is not found.
  EXPECT_EQ(r.platform_deploy_id, "team a:dpl_9");
  EXPECT_EQ(r.url, "https://x.app");
  EXPECT_EQ(r.status, DeployStatus::Building);
  EXPECT_EQ(v->get_status(r.platform_deploy_id, "tok"), DeployStatus::Cancelled);
  // Events with no text and those with an empty one are both left out of the lines.
  EXPECT_EQ(v->get_logs("dpl_9", "tok"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(failure([&] { v->get_status("dpl_9", "tok"); }), "Vercel status check failed: HTTP 404");

  struct Case {
    std::string path;
    HttpResponse answer;
    std::function<void()> call;
    std::string expected;
  };
  // A state the provider does not know is an answer, Unknown, while a missing state is a parse
  // error. A 401 on the token check is likewise an answer, false, and not an error. Each row has a
  // path of its own, so its route does not change another row's answer.
  const std::vector<Case> cases = {
      {"/v13/deployments/s1", HttpResponse::json(200, R"({"id":"s1","readyState":"INITIALIZING"})"),
       [&] { EXPECT_EQ(v->get_status("s1", "t"), DeployStatus::Unknown); }, "no error"},
      {"/v13/deployments/s2", HttpResponse::json(200, R"({"id":"s2"})"), [&] { v->get_status("s2", "t"); },
       "Failed to parse Vercel status response"},
      {"/v13/deployments/s3", HttpResponse::json(200, "{not json"), [&] { v->get_status("s3", "t"); },
       "Failed to parse Vercel status response"},
      {"/v13/deployments/s4", HttpResponse::json(500, "down"), [&] { v->get_status("s4", "t"); },
       "Vercel status check failed: HTTP 500"},
      {"/v13/deployments/s5/events", HttpResponse::json(200, R"({"text":"a"})"), [&] { v->get_logs("s5", "t"); },
       "Failed to parse Vercel log events"},
      {"/v13/deployments/s6/events", HttpResponse::json(403, "no"), [&] { v->get_logs("s6", "t"); },
       "Vercel logs fetch failed: HTTP 403"},
      {"/v2/user", HttpResponse::json(401, "{}"), [&] { EXPECT_FALSE(v->validate_token("bad")); }, "no error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    api_.route("", c.path, c.answer);
    EXPECT_EQ(failure(c.call), c.expected);
  }
  api_.route("POST", "/v13/deployments", HttpResponse::json(400, R"({"error":"bad"})"));
  // A refused create quotes the platform's body, whereas the status and log errors above give the
  // HTTP code alone.
  EXPECT_EQ(failure([&] {
              v->deploy({project("s").string(), "tok", "n", {}});
            }),
            R"(Vercel deploy failed (HTTP 400): {"error":"bad"})");
  // A success without an id is an error, as there would be nothing to poll for.
  api_.route("POST", "/v13/deployments", HttpResponse::json(200, R"({"url":"x"})"));
  EXPECT_EQ(failure([&] {
              v->deploy({project("s").string(), "tok", "n", {}});
            }),
            "Failed to parse Vercel deploy response");

  settings_.vercel_api_url = "http://127.0.0.1:9";  // nothing listens there
  // The provider is made anew to pick up the changed url. An unreachable server throws, unlike a
  // refused token, which returns false.
  EXPECT_EQ(failure([&] { make(DeployPlatform::Vercel)->validate_token("t"); }), "Failed to reach Vercel API");
}

TEST_F(Providers, NetlifyUploadsOnlyWhatItLacksUnderEscapedPaths) {
  const fs::path p = project("n");
  // Two files with the same content have the same digest. The server asks for that digest once, so
  // one of the two is uploaded and either path will do.
  file(p / "public" / "index.html", "same");
  file(p / "public" / "copy.html", "same");
  // The characters ?, # and % would change the meaning of a url, so they must arrive as %3F, %23
  // and %25.
  file(p / "public" / "q?a#b%c.txt", "odd name");
  file(p / "public" / "sub dir" / "x.js", "x");
  const std::string same = sha256sum(p / "public" / "index.html");
  const std::string odd = sha256sum(p / "public" / "q?a#b%c.txt");
  api_.route("POST", "/api/v1/sites", HttpResponse::json(200, R"({"id":"s1","name":"my-app"})"));
  // The required list holds two digests the site has and "0000", which belongs to none of its
  // files and must be skipped without an error. x.js is not listed, so it is not sent either.
  api_.route(
      "POST", "/api/v1/sites/s1/deploys",
      HttpResponse::json(200, R"({"id":"d1","state":"uploaded","deploy_url":"https://d1.netlify.app","url":"https://u",)"
                              R"("required":[")" +
                                  same + R"(",")" + odd + R"(","0000"]})"));
  // A prefix route answers any path below it, so a wrongly escaped name reaches the check of the
  // target instead of ending in a 404.
  api_.route_prefix("PUT", "/api/v1/deploys/d1/files/",
                    [](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
  auto n = make(DeployPlatform::Netlify);
  const auto r = n->deploy({p.string(), "tok", "My App", {}});
  EXPECT_EQ(r.platform_deploy_id, "d1");
  // deploy_url, the address of this one deploy, is preferred to the url that is also in the
  // answer.
  EXPECT_EQ(r.url, "https://d1.netlify.app");
  EXPECT_EQ(r.status, DeployStatus::Building);
  const auto requests = api_.requests();
  // One request for the site, one for the deploy and two uploads. The indexes below rely on this
  // order.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, R"({"name":"my-app"})");
  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_TRUE(requests[2].target == "/api/v1/deploys/d1/files/index.html" ||
              requests[2].target == "/api/v1/deploys/d1/files/copy.html")
      << requests[2].target;
  EXPECT_EQ(requests[2].body, "same");
  EXPECT_EQ(requests[2].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(requests[3].target, "/api/v1/deploys/d1/files/q%3Fa%23b%25c.txt");
  EXPECT_EQ(requests[3].body, "odd name");

  // with a site: no site is created
  n->deploy({p.string(), "tok", "My App", {{"site_id", "s1"}}});
  // The first deploy made requests 0 to 3, so request 4 is the first of this one and goes straight
  // to the given site.
  EXPECT_EQ(api_.requests()[4].path, "/api/v1/sites/s1/deploys");

  api_.route(
      "GET", "/api/v1/deploys/d2",
      HttpResponse::json(200, R"({"id":"d2","state":"error","summary":{"messages":[)"
                              R"({"title":"Deploy failed","description":"Build script returned non-zero exit code"},)"
                              R"({"title":"","description":"ignored"}]}})"));
  // The log lines are built from the same answer as the status: first the state, then each message
  // as title and description. The message with an empty title is left out.
  EXPECT_EQ(n->get_status("d2", "t"), DeployStatus::Failed);
  EXPECT_EQ(
      n->get_logs("d2", "t"),
      (std::vector<std::string>{"Deploy state: error", "Deploy failed: Build script returned non-zero exit code"}));
  struct Case {
    std::string state;
    DeployStatus status;
  };
  // States are matched with their exact case: "ready" is Ready but "Ready" is Unknown, and a state
  // that is not in the provider's list is Unknown too.
  for (const Case& c : {Case{"new", DeployStatus::Queued}, Case{"enqueued", DeployStatus::Deploying},
                        Case{"prepared", DeployStatus::Unknown}, Case{"Ready", DeployStatus::Unknown},
                        Case{"ready", DeployStatus::Ready}}) {
    api_.route("GET", "/api/v1/deploys/d3", HttpResponse::json(200, R"({"id":"d3","state":")" + c.state + R"("})"));
    EXPECT_EQ(n->get_status("d3", "t"), c.status) << c.state;
  }
  // No route exists for d404, so the test server's own 404 is what the provider reports.
  EXPECT_EQ(failure([&] { n->get_status("d404", "t"); }), "Netlify status check failed: HTTP 404");
  EXPECT_EQ(failure([&] { n->get_logs("d404", "t"); }), "Netlify logs fetch failed: HTTP 404");
  api_.route("POST", "/api/v1/sites", HttpResponse::json(422, "name taken"));
  // With no site_id the deploy begins by creating a site, and a refusal there ends it with the
  // platform's text as the reason.
  EXPECT_EQ(failure([&] {
              n->deploy({p.string(), "tok", "My App", {}});
            }),
            "Failed to create Netlify site: name taken");
}

}  // namespace
}  // namespace corvanta::daemon::deploy
