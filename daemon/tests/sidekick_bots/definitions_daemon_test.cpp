// Bot definitions over the real daemon: creation, lookup, listing, patches
// and deletion, with the rows read back from the orchestration database and
// the bot folders from the registered project.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bots_fixture.h"

namespace corvanta::daemon::sidekick_bots::testing {
namespace {

using protocol::ResponseKind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives the bytes unchanged, and "" for a file that cannot be opened.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class BotDefinitions : public BotsDaemonTest {
 protected:
  // CreateBot of a definition: the members given in `extra`, and id,
  // project, engine, and a name and role unless `extra` gives them.
  protocol::WsResponse create(const std::string& id, const std::string& extra = "", const std::string& project = "p",
                              const std::string& engine = R"({"kind":"sidekick"})") {
    // A default is added only when the text of `extra` lacks the member, so no key is sent twice.
    // The search looks for the exact spelling "name": with no space before the colon, at any
    // depth. A non-empty `extra` must begin with its own comma, and `engine` is spliced in as raw
    // JSON so that a case can send null or a string.
    std::string defaults;
    if (extra.find("\"name\":") == std::string::npos) defaults += R"(,"name":"Bot")";
    if (extra.find("\"role\":") == std::string::npos) defaults += R"(,"role":"builder")";
    return call("CreateBot", R"({"config":{"id":)" + q(id) + R"(,"project_id":)" + q(project) + R"(,"engine":)" +
                                 engine + defaults + extra + "}}");
  }
  // `columns` can be any SQL expression over the bot's row. Without such a row the answer is "<no
  // row>", except for an aggregate such as COUNT(*), which yields a row even then.
  std::string row(const std::string& id, const std::string& columns) {
    return column("SELECT " + columns + " FROM sidekick_bots WHERE id = " + q(id));
  }
};

TEST_F(BotDefinitions, CreationMapsTheLooseMembersAndRefusesWhatDoesNotRead) {
  struct Case {
    std::string id;
    std::string members;  // appended to the definition
    std::string engine;
    std::string expected;  // the answer
    std::string columns;   // engine_kind|engine_version|role|cage_level when created
  };
  const std::string sidekick = R"({"kind":"sidekick"})";
  // The remaining limits, so that l2 reads as a whole and fails on its zero memory; l1, with the
  // same zero but members missing, is refused for the missing field first.
  const std::string full_limits =
      R"("max_cpu_percent":150,"max_output_lines_per_minute":1,"max_tool_calls_per_minute":2)";
  // Known roles and cage levels match in any case. An unknown role, the empty one included,
  // becomes a custom role in lower case ("Chief" gives {"custom":"chief"}), while an unknown cage
  // level such as "docker" falls back to "process". Policies are stricter: the mode "Scoped" is
  // refused for its capital letter, though a policy given as null takes the defaults. Failed
  // checks are joined into one message, as for the empty id and name.
  const Case cases[] = {
      {"r1", R"(,"role":"BUILDER")", sidekick, "BotCreated", R"(Sidekick|NULL|"builder"|"process")"},
      {"r2", R"(,"role":"Chief","cage_level":"WASM")", sidekick, "BotCreated",
       R"(Sidekick|NULL|{"custom":"chief"}|"wasm")"},
      {"r3", R"(,"role":"custom","cage_level":"Container")", sidekick, "BotCreated",
       R"(Sidekick|NULL|{"custom":"custom"}|"container")"},
      {"r4", R"(,"role":"","cage_level":"docker")", sidekick, "BotCreated", R"(Sidekick|NULL|{"custom":""}|"process")"},
      {"e1", "", R"({"kind":"sidekick","version":"2.1"})", "BotCreated", R"(Sidekick|2.1|"builder"|"process")"},
      {"e2", "", R"({"kind":"custom","binary_path":"/opt/b","config_format":"toml"})", "BotCreated",
       R"(Custom|NULL|"builder"|"process")"},
      {"e3", "", "null", "400 Invalid engine config: invalid type: ...", ""},
      {"e4", "", "{}", "400 Invalid engine config: missing field `kind` final", ""},
      {"e5", "", R"("sidekick")", "400 Invalid engine config: invalid type: string \"sidekick\"...", ""},
      {"n1",
       R"(,"network_policy":{"mode":"allow_list","allowed_domains":["a.dev"],"allowed_ports":[443],"proxy_all":false})",
       sidekick, "400 Invalid bot config: network_policy: missing field `max_connections` final", ""},
      {"n2", R"(,"network_policy":null,"filesystem_policy":null,"resource_limits":null)", sidekick, "BotCreated",
       R"(Sidekick|NULL|"builder"|"process")"},
      {"l1", R"(,"resource_limits":{"max_memory_mb":0})", sidekick,
       "400 Invalid bot config: resource_limits: missing field `max_cpu_percent` final", ""},
      {"l2", R"(,"resource_limits":{"max_memory_mb":0,)" + full_limits + "}", sidekick,
       "400 Invalid bot config: resource_limits.max_memory_mb must be > 0 final", ""},
      {"f1",
       R"(,"filesystem_policy":{"mode":"Scoped","read_paths":[],"write_paths":[],"denied_patterns":[],"max_write_size_bytes":1,"max_total_disk_mb":1})",
       sidekick,
       "400 Invalid bot config: filesystem_policy: unknown variant `Scoped`, expected one of `read_only`, `scoped`, `project_write` final",
       ""},
      {"", R"(,"name":"")", sidekick, "400 Invalid bot config: id must not be empty, name must not be empty final", ""},
      {"c1", R"(,"context_budget_tokens":0)", sidekick,
       "400 Invalid bot config: context_budget_tokens must be > 0 final", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + c.members);
    const std::string got = answer(create(c.id, c.members, "p", c.engine));
    // "..." ends an expectation of the answer's beginning
    if (c.expected.ends_with("...")) {
      // Cuts the three dots off and compares the beginning only.
      EXPECT_THAT(got, StartsWith(c.expected.substr(0, c.expected.size() - 3)));
    } else {
      EXPECT_EQ(got, c.expected);
    }
    // A case gives columns exactly when its bot is to be created.
    if (!c.columns.empty()) {
      EXPECT_EQ(row(c.id, "engine_kind || '|' || ifnull(engine_version, 'NULL') || '|' || role || '|' || cage_level"),
                c.columns);
      // Taken within the same turn of the loop, so each creation is matched with its own event and
      // a refused case that sent one would upset the next match.
      EXPECT_EQ(next_status_event(), c.id + " p none->configured");
    } else {
      EXPECT_EQ(row(c.id, "id"), "<no row>");
      // An empty id makes bot_dir the bots folder itself, which exists by then from the earlier
      // cases.
      if (!c.id.empty()) {
        EXPECT_FALSE(fs::exists(bot_dir(c.id)));
      }
    }
  }
  // Nothing may be left over: one event for each bot created and none for the refused ones.
  EXPECT_EQ(next_status_event(std::chrono::milliseconds(300)), "<none>");
}

TEST_F(BotDefinitions, ANewBotHasItsRowFileAndDefaults) {
  // The ports are the two ends of the 16-bit range, and auto_start is sent as null; both are
  // accepted.
  const auto made = create(
      "b1",
      R"(,"llm_model":"m","network_policy":{"mode":"allow_list","allowed_domains":["a.dev"],"allowed_ports":[0,65535],"proxy_all":true,"max_connections":3},"auto_start":null)");
  const auto* created = protocol::record_of<ResponseKind::BotCreated>(made);
  ASSERT_NE(created, nullptr) << answer(made);
  EXPECT_EQ(created->bot.status, bots::BotStatus::Configured);
  EXPECT_EQ(created->bot.network_mode, bots::NetworkMode::AllowList);
  EXPECT_FALSE(created->bot.has_secrets);
  EXPECT_FALSE(created->bot.health.has_value());

  const std::string stored = row("b1", "config_json");
  auto config = bots::parse_bot_config_json(stored);
  ASSERT_TRUE(config.ok()) << stored;
  EXPECT_EQ(config->network_policy.allowed_domains, std::vector<std::string>{"a.dev"});
  // No filesystem policy was sent, so these patterns are the defaults given at creation.
  EXPECT_EQ(config->filesystem_policy.denied_patterns,
            (std::vector<std::string>{".env*", "*.key", "*.pem", "*.p12", "*.pfx", "id_rsa*", "*.secret"}));
  EXPECT_EQ(config->context_budget_tokens, 2000u);
  EXPECT_EQ(config->context_sources.size(), 2u);
  // The file must be the pretty form of the very definition in the row, so the stored text is
  // parsed and written again before the two are compared.
  EXPECT_EQ(read_file(bot_dir("b1") / "config.json"), bots::write_bot_config_pretty_json(*config));
  // quote() turns a NULL last_active_at into the text NULL; joined as it is, it would make the
  // whole expression NULL.
  EXPECT_EQ(row("b1", "status || '|' || total_cost_usd || '|' || total_tokens_used || '|' || quote(last_active_at)"),
            R"("configured"|0.0|0|NULL)");
  EXPECT_THAT(row("b1", "created_at"), ::testing::EndsWith("+00:00"));
}

TEST_F(BotDefinitions, ADuplicateIdOrAnIdThatIsNoFolderNameTouchesNoOtherFile) {
  ASSERT_EQ(answer(create("first")), "BotCreated");
  // File and row are kept as they are before the second creation, which is refused by the database
  // and must change neither.
  const std::string before = read_file(bot_dir("first") / "config.json");
  const std::string row_before = row("first", "config_json");
  EXPECT_THAT(answer(create("first", R"(,"name":"Other","llm_model":"x")")),
              StartsWith("500 Failed to create bot: [5002] Database query failed: "));
  EXPECT_EQ(read_file(bot_dir("first") / "config.json"), before);
  EXPECT_EQ(row("first", "config_json"), row_before);

  // Each of these ids gets its row but no folder. Used as a path, ".." would lead out of the bots
  // folder, "." to the folder itself, and "a/b" to a folder within another.
  for (const std::string id : {"..", "a/b", "."}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(answer(create(id)), "BotCreated");
    EXPECT_EQ(row(id, "id"), id);
  }
  // only the first bot's folder exists, nothing beside the bots folder
  std::vector<std::string> entries;
  // Lists files as well as folders, so a config.json written for "." or a folder "a" would show up
  // here.
  for (const auto& e : fs::directory_iterator(project_.path() / ".corvanta" / "bots"))
    entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"first"});
  // Where a file for the id ".." would have landed.
  EXPECT_FALSE(fs::exists(project_.path() / ".corvanta" / "config.json"));

  // The project has no registered folder to write to, and the bot is stored all the same.
  EXPECT_EQ(answer(create("elsewhere", "", "unregistered")), "BotCreated");
  EXPECT_EQ(row("elsewhere", "project_id"), "unregistered");
}

TEST_F(BotDefinitions, LookupListingAndSecretsFlag) {
  ASSERT_EQ(answer(create("young")), "BotCreated");
  ASSERT_EQ(answer(create("old")), "BotCreated");
  ASSERT_EQ(answer(create("other", "", "q")), "BotCreated");
  // "old" was created second; setting its date back shows that the list is ordered by created_at
  // and not by insertion.
  exec("UPDATE sidekick_bots SET created_at = '2020-01-01T00:00:00+00:00' WHERE id = 'old'");
  // The secret names a project other than the bot's, so has_secrets must follow from the bot id
  // alone.
  exec("INSERT INTO sidekick_secrets (bot_id, project_id, key_name, ciphertext, nonce) VALUES ('old', 'zz', 'K', x'00', x'00')");

  const auto listed = call("ListBots", R"({"project_id":"p"})");
  const auto* list = protocol::record_of<ResponseKind::BotList>(listed);
  ASSERT_NE(list, nullptr) << answer(listed);
  // ASSERT, because the lines below index into the list.
  ASSERT_EQ(list->bots.size(), 2u);
  EXPECT_EQ(list->bots[0].id, "old");
  EXPECT_TRUE(list->bots[0].has_secrets);
  EXPECT_EQ(list->bots[1].id, "young");
  EXPECT_FALSE(list->bots[1].has_secrets);
  EXPECT_EQ(answer(call("ListBots", R"({"project_id":"nothing"})")), "BotList");
  // The pointer looks into a temporary answer, which lives to the end of this statement only.
  EXPECT_TRUE(protocol::record_of<ResponseKind::BotList>(call("ListBots", R"({"project_id":"nothing"})"))->bots.empty());

  const auto got = call("GetBot", R"({"bot_id":"old"})");
  ASSERT_NE(protocol::record_of<ResponseKind::Bot>(got), nullptr) << answer(got);
  EXPECT_TRUE(protocol::record_of<ResponseKind::Bot>(got)->bot.has_secrets);
  EXPECT_EQ(answer(call("GetBot", R"({"bot_id":"ghost"})")), "404 Bot not found: ghost final");

  // a row that does not read is left out of the list, and fails a lookup
  exec("UPDATE sidekick_bots SET config_json = '{}' WHERE id = 'young'");
  // Only "old" still reads, so the list shrinks to one without an error.
  EXPECT_EQ(protocol::record_of<ResponseKind::BotList>(call("ListBots", R"({"project_id":"p"})"))->bots.size(), 1u);
  EXPECT_THAT(answer(call("GetBot", R"({"bot_id":"young"})")),
              StartsWith("500 Failed to get bot: [5002] Database query failed: missing field"));
}

TEST_F(BotDefinitions, PatchesMergeShallowlyInOneStep) {
  ASSERT_EQ(
      answer(create(
          "b",
          R"(,"llm_model":"m","network_policy":{"mode":"allow_list","allowed_domains":["old.dev","x.dev"],"allowed_ports":[],"proxy_all":false,"max_connections":1})")),
      "BotCreated");
  // Takes the event of the creation off the channel, so that the check for silence after the
  // patches speaks of the patches alone. It ends once 300 ms pass without a status event.
  while (next_status_event(std::chrono::milliseconds(300)) != "<none>") {
  }
  // Starts the columns above zero, so the zeros expected from the totals patch cannot be those
  // left by the creation.
  exec("UPDATE sidekick_bots SET total_cost_usd = 2.5, total_tokens_used = 9 WHERE id = 'b'");
  struct Case {
    std::string patch;
    std::string expected;
    std::string check_sql;  // run after the patch (empty: none)
    std::string check;
  };
  // The cases run in order on one bot, each on the result of those before. A member in the patch
  // replaces the stored one whole: resource_limits with one member fails for the missing others
  // and leaves 512 in place, and the new network policy holds just "new.dev". Null clears an
  // optional member but is refused for the name. An unknown member is dropped, so instr gives 0
  // and the check reads "0Renamed". A patch that is no object changes nothing except updated_at.
  const Case cases[] = {
      {"{}", "Ok Bot b updated", "", ""},
      {"null", "Ok Bot b updated", "", ""},
      {"[1,2]", "Ok Bot b updated", "", ""},
      {R"({"updated_at":"2000-01-01T00:00:00Z"})", "Ok Bot b updated", "substr(updated_at, 1, 4) <> '2000'", "1"},
      {R"({"resource_limits":{"max_memory_mb":5}})",
       "400 Invalid config after patch: missing field `max_cpu_percent` final",
       "json_extract(config_json, '$.resource_limits.max_memory_mb')", "512"},
      {R"({"network_policy":{"mode":"allow_list","allowed_domains":["new.dev"],"allowed_ports":[8080],"proxy_all":true,"max_connections":4}})",
       "Ok Bot b updated", "json_extract(config_json, '$.network_policy.allowed_domains')", R"(["new.dev"])"},
      {R"({"llm_model":null})", "Ok Bot b updated", "quote(json_extract(config_json, '$.llm_model'))", "NULL"},
      {R"({"name":null})", "400 Invalid config after patch: invalid type: unit value, expected a string final", "name",
       "Bot"},
      {R"({"name":""})", "400 Invalid config: name must not be empty final", "", ""},
      {R"({"name":"","context_budget_tokens":0})",
       "400 Invalid config: name must not be empty, context_budget_tokens must be > 0 final", "", ""},
      {R"({"bogus":1,"name":"Renamed"})", "Ok Bot b updated", "instr(config_json, 'bogus') || name", "0Renamed"},
      {R"({"id":"other"})", "400 Invalid config after patch: id cannot be changed final", "COUNT(*)", "1"},
      {R"({"status":"running"})", "Ok Bot b updated", "status", R"("running")"},
      {R"({"total_cost_usd":0,"total_tokens_used":0})", "Ok Bot b updated",
       "total_cost_usd || '|' || total_tokens_used || '|' || json_extract(config_json, '$.total_tokens_used')",
       "0.0|0|0"},
      {R"({"engine":{"kind":"custom","binary_path":"/x","config_format":"json"}})", "Ok Bot b updated",
       "engine_kind || '|' || quote(engine_version)", "Custom|NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    const std::string before = row("b", "updated_at");
    EXPECT_EQ(answer(call("UpdateBot", R"({"bot_id":"b","patch":)" + c.patch + "}")), c.expected);
    if (c.expected.starts_with("Ok")) {
      // Even an empty patch must move updated_at, so patches made in quick succession still need
      // different times.
      EXPECT_NE(row("b", "updated_at"), before);
      auto config = bots::parse_bot_config_json(row("b", "config_json"));
      ASSERT_TRUE(config.ok());
      // Each accepted patch rewrites the file too, from the same definition as the row.
      EXPECT_EQ(read_file(bot_dir("b") / "config.json"), bots::write_bot_config_pretty_json(*config));
    } else {
      // An unchanged updated_at shows that a refused patch did not save the row.
      EXPECT_EQ(row("b", "updated_at"), before);
    }
    if (!c.check_sql.empty()) {
      EXPECT_EQ(row("b", c.check_sql), c.check);
    }
  }
  // a patch's status is stored only: no event, no session
  EXPECT_EQ(next_status_event(std::chrono::milliseconds(300)), "<none>");
  EXPECT_EQ(answer(call("UpdateBot", R"({"bot_id":"ghost","patch":{}})")), "404 Bot not found: ghost final");

  // moved to an unregistered project: the row follows, the old file stays
  const std::string file_before = read_file(bot_dir("b") / "config.json");
  EXPECT_EQ(answer(call("UpdateBot", R"({"bot_id":"b","patch":{"project_id":"gone","name":"Moved"}})")),
            "Ok Bot b updated");
  // Reads "gone" and "Moved" joined, so project and name are checked in one value.
  EXPECT_EQ(row("b", "project_id || name"), "goneMoved");
  EXPECT_EQ(read_file(bot_dir("b") / "config.json"), file_before);

  // a stored definition that does not read fails the load and stays
  exec("UPDATE sidekick_bots SET config_json = '{}' WHERE id = 'b'");
  EXPECT_THAT(answer(call("UpdateBot", R"({"bot_id":"b","patch":{"name":"X"}})")),
              StartsWith("500 Failed to load bot: [5002] Database query failed: missing field"));
  // The name column still holds the earlier "Moved": a failed load must not write the patched name
  // either.
  EXPECT_EQ(row("b", "config_json || name"), "{}Moved");
}

TEST_F(BotDefinitions, DeletionArchivesTheFolderAndAnnouncesTheOldStatus) {
  ASSERT_EQ(answer(create("b")), "BotCreated");
  ASSERT_EQ(answer(create("no-folder", "", "unregistered")), "BotCreated");
  // Gives the bot a status other than the first one, so the deletion event must take its old
  // status from the stored row.
  ASSERT_EQ(answer(call("UpdateBot", R"({"bot_id":"b","patch":{"status":"cost_limit_hit"}})")), "Ok Bot b updated");
  exec("INSERT INTO sidekick_messages (bot_id, message_type, content) VALUES ('b', '\"text_response\"', 'hi')");
  exec("INSERT INTO sidekick_secrets (bot_id, project_id, key_name, ciphertext, nonce) VALUES ('b', 'p', 'K', x'00', x'00')");
  // Clears the two creation events, leaving the deletion's as the next to arrive.
  while (next_status_event(std::chrono::milliseconds(300)) != "<none>") {
  }

  EXPECT_EQ(answer(call("DeleteBot", R"({"bot_id":"b"})")), "Ok Bot b deleted");
  EXPECT_EQ(next_status_event(), "b p cost_limit_hit->deleted");
  EXPECT_EQ(row("b", "id"), "<no row>");
  // The bot's messages go with it, while its secret stays in the table.
  EXPECT_EQ(column("SELECT COUNT(*) FROM sidekick_messages"), "0");
  EXPECT_EQ(column("SELECT COUNT(*) FROM sidekick_secrets"), "1");
  EXPECT_FALSE(fs::exists(bot_dir("b")));
  std::vector<std::string> archived;
  for (const auto& e : fs::directory_iterator(project_.path() / ".corvanta" / "bots"))
    archived.push_back(e.path().filename());
  // "no-folder" has nothing here, so the archive is the single entry. ASSERT guards the indexing
  // below.
  ASSERT_EQ(archived.size(), 1u);
  // The folder is renamed within the bots folder to a hidden name with the bot's id and a number,
  // so its path is free again while its files are kept.
  EXPECT_THAT(archived[0], ::testing::MatchesRegex(R"(\.archived-b-[0-9]+)"));
  EXPECT_TRUE(fs::exists(project_.path() / ".corvanta" / "bots" / archived[0] / "config.json"));

  // The second deletion finds no row. It must send no event either: the next one read below is
  // that of "no-folder".
  EXPECT_EQ(answer(call("DeleteBot", R"({"bot_id":"b"})")), "404 Bot not found: b final");
  // Having no folder to archive does not stop a deletion, and its event names the unregistered
  // project as stored.
  EXPECT_EQ(answer(call("DeleteBot", R"({"bot_id":"no-folder"})")), "Ok Bot no-folder deleted");
  EXPECT_EQ(next_status_event(), "no-folder unregistered configured->deleted");
  EXPECT_EQ(next_status_event(std::chrono::milliseconds(300)), "<none>");
}

}  // namespace
}  // namespace corvanta::daemon::sidekick_bots::testing
