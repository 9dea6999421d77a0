// The MCP requests through the real daemon, over a real WebSocket, with a
// System subscriber for the events, and stand-in `npx` scripts for the test
// start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/toolbox.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"

#include "daemon_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace json = corvanta::json;
using corvanta::daemon::handlers::testing::answer;
using corvanta::daemon::handlers::testing::DaemonTest;
using corvanta::testkit::Daemon;
using corvanta::testkit::read_file;
using corvanta::testkit::TempDir;
using corvanta::testkit::WsClient;
using corvanta::testkit::write_file;
using protocol::ResponseKind;

// A stand-in `npx` that acts by the package it is asked to run ("<id>-mcp").
const char* kStandInNpx = R"(#!/bin/sh
case "$2" in
  clean-mcp) exit 0 ;;
  boom-mcp) echo boom >&2; exit 1 ;;
  term-mcp) kill -TERM $$; sleep 5 ;;
  sleepy-mcp) sleep 60 & echo $! > "$PID_FILE"; exec sleep 60 ;;
  envdump-mcp) env > "$ENV_FILE" ;;
  *) echo "unknown $2" >&2; exit 9 ;;
esac
)";

// A request travels as the daemon running `npx -y <id>-mcp`, so the script's `$2` is the package
// name and the listing id alone decides how the server behaves: "boom" runs the boom-mcp branch,
// and an id without a branch exits with 9.
class McpDaemon : public DaemonTest {
 protected:
  TempDir bin_;
  TempDir xdg_;

  // The script and the environment have to be complete before the Daemon is made from the options.
  void SetUp() override {
    write_file(bin_ / "npx", kStandInNpx);
    // A command found through PATH must be executable, and writing the file does not make it so;
    // owner_all gives mode 0700.
    fs::permissions(bin_ / "npx", fs::perms::owner_all);
    Daemon::Options options;
    options.env["PATH"] = bin_.path().string() + ":" + std::getenv("PATH");
    options.env["XDG_CONFIG_HOME"] = xdg_.path().string();
    // the daemon's own secret, which no test start may see
    options.env["CORVANTA_GATEWAY_TOKEN"] = "daemon-secret-4242";
    use(std::make_unique<Daemon>(options));
  }

  fs::path config_file() const { return d_->home() / ".corvanta" / "mcp_config.json"; }
  fs::path settings_file() const { return d_->home() / ".claude" / "settings.json"; }
  // Reads the file anew on each call, so it shows the state after the last request. It returns a
  // temporary: a pointer from find() is good only within the same full expression, as in the
  // checks below. The file must exist and hold valid JSON, because the parse result is
  // dereferenced unchecked.
  json::Value settings() const { return *json::parse(read_file(settings_file())); }

  // Events get a connection of their own, apart from the requests that go out through call()
  // without a socket. The tests take it before the request whose event they wait for.
  std::unique_ptr<WsClient> system_subscriber() {
    auto ws = d_->authenticated();
    EXPECT_EQ(answer(call("Subscribe", R"({"channels":[{"channel":"System"}]})", ws.get())), "Ok Subscribed");
    return ws;
  }

  // Returns the ids in the order the daemon lists them, and the tests compare that order too.
  // `data` is the whole request body: "{}" asks without a project. The answer must be a list, as
  // the pointer is not checked.
  std::vector<std::string> installed(const std::string& data) {
    std::vector<std::string> out;
    const auto r = call("McpGetInstalled", data);
    for (const auto& i : r.get_if<protocol::McpInstalledServersData>()->instances) {
      out.push_back(i.id);
    }
    return out;
  }

  // `config` is pasted in as JSON and `listing` goes between quotes unescaped, so this suits plain
  // ids only. validate("boom") sends {"listing_id":"boom","config":{}}. The data is returned as a
  // copy because `r` ends with the call.
  protocol::McpConfigValidationData validate(const std::string& listing, const std::string& config = "{}") {
    auto r = call("McpValidateConfig", fmt::format(R"({{"listing_id":"{}","config":{}}})", listing, config));
    return *r.get_if<protocol::McpConfigValidationData>();
  }
};

// The steps build on one another: the install fills the project's list, the duplicate is refused
// because of it, and the uninstall takes away what the install wrote.
TEST_F(McpDaemon, InstallListAndUninstallWithTheirEvents) {
  auto events = system_subscriber();
  // The three defaults are there before anything has been installed.
  EXPECT_EQ(installed("{}"), (std::vector<std::string>{"filesystem", "git", "firecrawl"}));

  auto r = call("McpInstallServer", R"({"listing_id":"my-files-server","config":{},"project_id":"0123456789abcdef"})");
  const auto* installed_data = r.get_if<protocol::McpServerInstalledData>();
  ASSERT_NE(installed_data, nullptr) << answer(r);
  const auto& instance = installed_data->instance;
  // The instance id is the listing id, '@' and the first eight characters of the project id:
  // "0123456789abcdef" gives "01234567".
  EXPECT_EQ(instance.id, "my-files-server@01234567");
  // The request carries no name; this one follows from the listing id, with the dashes turned into
  // spaces and the words capitalised.
  EXPECT_EQ(instance.name, "My Files Server");
  EXPECT_EQ(instance.status, "disconnected");
  EXPECT_EQ(instance.installed_at, "");
  EXPECT_EQ(instance.last_connected, std::nullopt);
  EXPECT_TRUE(instance.tools.empty());
  EXPECT_EQ(instance.project_id, "0123456789abcdef");

  auto event = d_->next_event(*events);
  ASSERT_TRUE(event);
  const auto& e = std::get<protocol::WsEvent>(event->payload);
  ASSERT_EQ(e.kind, protocol::EventKind::McpServerConnected);
  // The install event names the bare listing id, without the "@01234567" of the instance. The
  // uninstall event further down carries the full instance id, so a client cannot match the two by
  // plain comparison.
  EXPECT_EQ(e.get_if<protocol::InstanceIdNameData>()->instance_id, "my-files-server");
  EXPECT_EQ(e.get_if<protocol::InstanceIdNameData>()->name, "My Files Server");

  const std::string stored = read_file(config_file());
  // The quotes are part of the search, so the package name must stand as a whole JSON string and
  // not as part of a longer one.
  EXPECT_NE(stored.find("\"my-files-server-mcp\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, which is read and
  // write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // An empty config leaves out the "env" key altogether. The comparison is on text, so it also
  // fixes the order of the keys.
  EXPECT_EQ(json::to_string(*settings().find("mcpServers")->find("my-files-server@01234567")),
            R"({"args":["-y","my-files-server-mcp"],"command":"npx"})");

  // A project's server is listed only when that project is named; without a project, or with
  // another one, the defaults stand alone.
  EXPECT_EQ(installed("{}"), (std::vector<std::string>{"filesystem", "git", "firecrawl"}));
  EXPECT_EQ(installed(R"({"project_id":"0123456789abcdef"})"),
            (std::vector<std::string>{"filesystem", "git", "firecrawl", "my-files-server@01234567"}));
  EXPECT_EQ(installed(R"({"project_id":"other"})"), (std::vector<std::string>{"filesystem", "git", "firecrawl"}));

  // "*" stands for all instances. The server just installed reported no tools, so the eleven come
  // from the defaults, and the indexes below rely on the order of the servers: filesystem, then
  // git, with firecrawl last.
  const auto all_tools = call("McpGetTools", R"({"instance_id":"*"})");
  const auto& tools = all_tools.get_if<protocol::McpToolListData>()->tools;
  ASSERT_EQ(tools.size(), 11U);
  EXPECT_EQ(tools[0].name, "read_file");
  EXPECT_EQ(tools[0].description, "Tool from Filesystem MCP");
  EXPECT_EQ(tools[3].server_instance_id, "git");
  EXPECT_EQ(tools[10].name, "firecrawl_scrape");
  // Only the exact "*" is a wildcard. "**" is taken as an id that matches nothing, and the answer
  // is an empty list, not an error.
  EXPECT_TRUE(call("McpGetTools", R"({"instance_id":"**"})").get_if<protocol::McpToolListData>()->tools.empty());

  // the same listing twice for one project is refused
  EXPECT_EQ(answer(call("McpInstallServer",
                        R"({"listing_id":"my-files-server","config":{},"project_id":"0123456789abcdef"})")),
            "400 MCP server 'my-files-server@01234567' is already installed");

  EXPECT_EQ(answer(call("McpUninstallServer", R"({"instance_id":"my-files-server@01234567"})")),
            "Ok MCP server 'my-files-server@01234567' uninstalled");
  // This is the next event after the install's, so it also shows that the refused second install
  // sent none.
  event = d_->next_event(*events);
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<protocol::WsEvent>(event->payload).get_if<protocol::InstanceIdData>()->instance_id,
            "my-files-server@01234567");
  // the entry the daemon wrote leaves the CLI's settings with it
  EXPECT_EQ(settings().find("mcpServers")->find("my-files-server@01234567"), nullptr);
  // Taken after the first uninstall, to show that the failed second one leaves the file as it was,
  // byte for byte.
  const std::string after = read_file(config_file());
  EXPECT_EQ(answer(call("McpUninstallServer", R"({"instance_id":"my-files-server@01234567"})")),
            "404 MCP server 'my-files-server@01234567' not found");
  EXPECT_EQ(read_file(config_file()), after);
}

TEST_F(McpDaemon, LaunchChecksGuardNewAndExistingServers) {
  // Whole contents are compared, so even a rewrite with the same meaning but another layout would
  // fail the test.
  const std::string before = read_file(config_file());
  // PATH would decide which program the entry's "npx" turns out to be. One blocked variable
  // refuses the whole install.
  EXPECT_EQ(answer(call("McpInstallServer", R"({"listing_id":"new-one","config":{"PATH":"/evil"}})")),
            "400 Server validation failed: Environment variable 'PATH' is blocked for security");
  EXPECT_EQ(read_file(config_file()), before);
  // entries added to a stored server pass the same check: nothing of them
  // reaches the file or the CLI's settings
  EXPECT_EQ(answer(call("McpInstallServer", R"({"listing_id":"git","config":{"NODE_OPTIONS":"--require /x.js"}})")),
            "400 Server validation failed: Environment variable 'NODE_OPTIONS' is blocked for security");
  EXPECT_EQ(read_file(config_file()), before);

  auto events = system_subscriber();
  // Installing a stored default again adds to its environment and answers as an install does,
  // unlike the project server above, whose second install got a 400.
  auto r = call("McpInstallServer", R"({"listing_id":"git","config":{"GIT_TOKEN":"t1"}})");
  ASSERT_NE(r.get_if<protocol::McpServerInstalledData>(), nullptr) << answer(r);
  EXPECT_EQ(r.get_if<protocol::McpServerInstalledData>()->instance.config.at("GIT_TOKEN"), "t1");
  // an existing server: no event
  EXPECT_FALSE(d_->next_event(*events, std::chrono::milliseconds(300)));

  // an uninstalled default comes back with the request's environment
  EXPECT_EQ(answer(call("McpUninstallServer", R"({"instance_id":"firecrawl"})")),
            "Ok MCP server 'firecrawl' uninstalled");
  // The server has to be uninstalled first for this to be a fresh entry and not an addition to a
  // stored one. It comes back with its own five tools, not with the empty list that an unknown
  // listing gets.
  r = call("McpInstallServer", R"({"listing_id":"firecrawl","config":{"FIRECRAWL_API_KEY":"fc-9"}})");
  ASSERT_NE(r.get_if<protocol::McpServerInstalledData>(), nullptr) << answer(r);
  EXPECT_EQ(r.get_if<protocol::McpServerInstalledData>()->instance.tools.size(), 5U);
  // With a config given, the entry carries an "env" key next to "args" and "command".
  EXPECT_EQ(json::to_string(*settings().find("mcpServers")->find("firecrawl")),
            R"({"args":["-y","firecrawl-mcp"],"command":"npx","env":{"FIRECRAWL_API_KEY":"fc-9"}})");
}

TEST_F(McpDaemon, CatalogueAndSearch) {
  const auto catalogue = call("McpGetCatalog");
  // `all` refers into the answer, so `catalogue` has to stay a named variable for as long as it is
  // read. The same holds for `search` and `found`.
  const auto& all = catalogue.get_if<protocol::McpCatalogData>()->listings;
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[2].id, "firecrawl");
  EXPECT_EQ(all[2].description, "MCP server: Firecrawl Browser Agent");
  ASSERT_EQ(all[2].config_fields.size(), 1U);
  EXPECT_EQ(all[2].config_fields[0].field_type, "secret");
  // The search ignores case: "GIT" finds "git".
  const auto search = call("McpSearchCatalog", R"({"query":"GIT"})");
  const auto& found = search.get_if<protocol::McpCatalogData>()->listings;
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].id, "git");
  // A listing found by search comes without config fields, although firecrawl has one in the full
  // catalogue.
  EXPECT_EQ(call("McpSearchCatalog", R"({"query":"fire","category":"database"})")
                .get_if<protocol::McpCatalogData>()
                ->listings[0]
                .config_fields.size(),
            0U);
  // An empty query matches everything instead of nothing.
  EXPECT_EQ(call("McpSearchCatalog", R"({"query":""})").get_if<protocol::McpCatalogData>()->listings.size(), 3U);
}

TEST_F(McpDaemon, ValidationStartsTheServerOnce) {
  struct Case {
    const char* listing;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"clean", {}},
      {"boom", {"Process exited with status exit status: 1: boom"}},
      {"term", {"Process exited with status signal: 15 (SIGTERM)"}},
  };
  // The message is the exit status followed by what the process wrote to stderr, if anything.
  // "boom" exits with 1 after writing "boom"; "term" signals itself with 15 and writes nothing, so
  // its message ends at the signal.
  for (const auto& c : cases) {
    const auto v = validate(c.listing);
    EXPECT_EQ(v.errors, c.errors) << c.listing;
    EXPECT_EQ(v.valid, c.errors.empty());
  }
  // blank secrets are reported without starting anything
  const auto blank = validate("boom", R"({"SOME_API_KEY":"","region":"","api_key":""})");
  // Had the boom script been started, its exit status would be a second error here. The empty
  // "region" and the lower-case "api_key" are not reported; only SOME_API_KEY is.
  EXPECT_EQ(blank.errors, std::vector<std::string>{"'SOME_API_KEY' is required but empty"});
  // Validation reports a blocked variable inside a normal answer, with "Env: " in front, where an
  // install refuses the request with a 400.
  const auto blocked = validate("git", R"({"LD_PRELOAD":"x.so"})");
  EXPECT_EQ(blocked.errors, std::vector<std::string>{"Env: Environment variable 'LD_PRELOAD' is blocked for security"});

  // a server still up after 1.5 s is valid and leaves nothing behind
  const fs::path pid_file = bin_ / "sleepy.pid";
  // The config reaches the script as environment variables, which is how it knows PID_FILE. It
  // puts one sleep in the background, writes that pid and then becomes a second sleep itself, so
  // the recorded process is a child of the one the daemon started. Ending only the direct child
  // would leave it running.
  EXPECT_TRUE(validate("sleepy", fmt::format(R"({{"PID_FILE":"{}"}})", pid_file.string())).valid);
  const pid_t grandchild = std::stoi(read_file(pid_file));
  const auto until = std::chrono::steady_clock::now() + Daemon::kWait;
  // Signal 0 delivers nothing and only asks whether the pid exists. A killed process still counts
  // as existing until it has been reaped, hence the polling instead of one check.
  while (::kill(grandchild, 0) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(::kill(grandchild, 0), 0);

  // the daemon's secrets stay with the daemon
  const fs::path env_file = bin_ / "env.txt";
  EXPECT_TRUE(validate("envdump", fmt::format(R"({{"ENV_FILE":"{}","MY_SETTING":"x"}})", env_file.string())).valid);
  const std::string env = read_file(env_file);
  // The search is for the secret's value, so it would be found under whatever variable name it was
  // passed on.
  EXPECT_EQ(env.find("daemon-secret-4242"), std::string::npos);
  // The newline ends the value, so "x" has to be all of it.
  EXPECT_NE(env.find("MY_SETTING=x\n"), std::string::npos);
}

// The real npx, whose "--call" option runs a shell command: a listing id
// that names no server must never reach it as an option.
class McpRealNpx : public DaemonTest {
 protected:
  TempDir xdg_;
  TempDir work_;

  void SetUp() override {
    Daemon::Options options;
    options.env["XDG_CONFIG_HOME"] = xdg_.path().string();
    use(std::make_unique<Daemon>(options));
  }
};

TEST_F(McpRealNpx, ListingIdsThatAreNoPackageNamesAreRefused) {
  const fs::path config = d_->home() / ".corvanta" / "mcp_config.json";
  const fs::path settings = d_->home() / ".claude" / "settings.json";
  // Both files are kept as they were before the refused installs, to be compared at the end.
  const std::string stored = read_file(config);
  const std::string synced = read_file(settings);
  // npx would run "touch <marker>-mcp"
  const fs::path marker = work_ / "ran";
  const std::string call_id = "--call=touch " + marker.string();
  struct Case {
    std::string id;
    std::string why;
  };
  const std::string allowed = "only letters, digits, '-', '_', '.' and '@' are allowed";
  // The leading '-' is checked before the characters: call_id also holds '=', a space and '/', yet
  // the dash is the reason given. "../local" starts with an allowed '.', and fails on its '/'. The
  // last case shows that "letters" does not take in letters beyond ASCII.
  const Case cases[] = {
      {call_id, "it must not start with '-'"},
      {"-y", "it must not start with '-'"},
      {"a b", allowed},
      {"../local", allowed},
      {"github:acme/tool", allowed},
      {"x;touch y", allowed},
      {"gr\u00fc\u00dfe", allowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::string id_json;
    // write_string adds the quotes itself, which is why the request texts below have none around
    // the id.
    json::write_string(id_json, c.id);
    const std::string refusal = "400 Server validation failed: Invalid listing id '" + c.id + "': " + c.why;
    // An id of this kind fails validation with the same 400 as an install, not with an entry in
    // the list of errors.
    EXPECT_EQ(answer(call("McpValidateConfig", R"({"listing_id":)" + id_json + R"(,"config":{}})")), refusal);
    EXPECT_EQ(answer(call("McpInstallServer", R"({"listing_id":)" + id_json + R"(,"config":{}})")), refusal);
  }
  // "-mcp" is appended to the listing id, so the command would have created "ran-mcp" and not
  // "ran".
  EXPECT_FALSE(fs::exists(fs::path(marker.string() + "-mcp")));
  EXPECT_EQ(read_file(config), stored);
  EXPECT_EQ(read_file(settings), synced);
  // an empty id names no package either
  EXPECT_EQ(answer(call("McpValidateConfig", R"({"listing_id":"","config":{}})")),
            "400 Server validation failed: Invalid listing id: it is empty");
}

}  // namespace
