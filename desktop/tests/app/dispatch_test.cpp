/*
 * Sends commands by name and JSON argument text through a Dispatcher and compares each reply's ok
 * flag and text. The helper builds a fresh app, state and dispatcher per call, so no call sees
 * what an earlier one left behind, and it turns the callback into a plain return value. One test
 * is a table of chosen names and arguments. The other works from a map of required keys, leaves
 * the keys out one by one, and first holds the map against kCommandNames, so a command added there
 * without an entry in the map fails the test.
 */
#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.h"
#include "app/fake_app_handle.h"

namespace corvanta::desktop::app {
namespace {

// Each call on a thread of its own, as the program's pool runs them.
Reply call(std::string_view name, std::string_view args) {
  // The app and state are declared before the dispatcher that is given them, so they are destroyed
  // after it.
  FakeAppHandle app;
  ManagedState state;
  Dispatcher d(app, state, [](std::function<void()> job) { std::thread(std::move(job)).detach(); });
  // The reply may come on another thread, so it is handed over through a promise and get() blocks
  // until set_value has run. A command that never answers hangs the test here instead of failing
  // it. One that answers twice makes set_value throw, since a promise can be set once.
  std::promise<Reply> answered;
  auto answer = answered.get_future();
  d.invoke(name, args, [&](Reply r) { answered.set_value(std::move(r)); });
  return answer.get();
}

// The rows fix which refusal wins. The name is looked up before the arguments are judged, so
// no_such_cmd with [1] is still "not found". Missing keys come before wrong types: run_sql_query
// with projectPath 3 is refused for the absent query. Names and keys match by exact spelling, so
// Get_daemon_status is unknown and sandbox_id does not stand in for sandboxId. Unknown keys are
// passed over, but a key given twice is refused, and an empty argument text counts as an object
// without keys.
TEST(Dispatch, AnswersByTable) {
  // The args are raw JSON text, so malformed input can be tried as well. The text is the command's
  // result as JSON when ok is true, and the error message otherwise.
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    std::string text;
  };
  // Null is accepted for the optional parallelism and preferWarm, but for a required string it is
  // refused as a "unit value". Whole numbers are held to 32 unsigned bits: 4294967295 gets through
  // to the command's own answer, while 4294967296 and -1 are refused as values out of range, not
  // as wrong types. A request may also be given as an array in field order, as the
  // designer_set_tokens row with ["/p",null,{...}] shows; its answer comes back with the keys
  // sorted, a before b.
  const Case cases[] = {
      {"no_such_cmd", "{}", false, "command no_such_cmd not found"},
      {"Get_daemon_status", "{}", false, "command Get_daemon_status not found"},
      {"load_stt_model", R"({"size":3})", false,
       "invalid args `size` for command `load_stt_model`: invalid type: integer `3`, expected a string"},
      {"reviewer_chat_ask", "{}", false,
       "invalid args `findingId` for command `reviewer_chat_ask`: command reviewer_chat_ask missing required key findingId"},
      {"cloud_view_logs", "{}", false,
       "invalid args `sandboxId` for command `cloud_view_logs`: command cloud_view_logs missing required key sandboxId"},
      {"cloud_view_logs", R"({"sandboxId":3})", false,
       "invalid args `sandboxId` for command `cloud_view_logs`: invalid type: integer `3`, expected a string"},
      {"cloud_view_logs", R"({"sandbox_id":"a"})", false,
       "invalid args `sandboxId` for command `cloud_view_logs`: command cloud_view_logs missing required key sandboxId"},
      {"cloud_view_logs", R"({"sandboxId":"sb-1","extra":1})", false,
       "Log streaming is not yet available (BE-CLOUD-LOGS)"},
      {"cloud_restore_snapshot", R"({"snapshotId":null})", false,
       "invalid args `snapshotId` for command `cloud_restore_snapshot`: invalid type: unit value, expected a string"},
      {"cloud_deploy", R"({"parallelism":null,"preferWarm":null})", false,
       "Sidekick cloud deployment is not yet available (BE-CLOUD-DEPLOY)"},
      {"cloud_deploy", R"({"parallelism":4294967295})", false,
       "Sidekick cloud deployment is not yet available (BE-CLOUD-DEPLOY)"},
      {"cloud_deploy", R"({"parallelism":4294967296})", false,
       "invalid args `parallelism` for command `cloud_deploy`: invalid value: integer `4294967296`, expected u32"},
      {"cloud_deploy", R"({"perRunSpendCapCents":-1})", false,
       "invalid args `perRunSpendCapCents` for command `cloud_deploy`: invalid value: integer `-1`, expected u32"},
      {"cloud_deploy", R"({"preferWarm":"yes"})", false,
       "invalid args `preferWarm` for command `cloud_deploy`: invalid type: string \"yes\", expected a boolean"},
      {"designer_get_tokens", "{}", false,
       "invalid args `request` for command `designer_get_tokens`: command designer_get_tokens missing required key request"},
      {"designer_set_tokens", R"({"request":{"project_path":"/p","design_id":null}})", false,
       "invalid args `request` for command `designer_set_tokens`: missing field `tokens`"},
      {"designer_set_tokens", R"({"request":["/p",null,{"b":1,"a":[]}]})", true, R"({"a":[],"b":1})"},
      {"designer_delete", R"({"designId":"x","projectPath":"rel"})", false, "project_path must be an absolute path"},
      {"check_cli_installed", R"({"command":" git\n"})", true, "true"},
      {"check_cli_installed", R"({"command":"definitely-not-a-listed-tool"})", true, "false"},
      {"check_cli_installed", R"({"command":"/usr/bin/git"})", false, "Invalid command name"},
      {"check_cli_installed", R"({"command":"gi t"})", false, "Invalid command name"},
      {"check_cli_installed", R"({"command":"  "})", false, "Invalid command name"},
      {"check_cli_installed", R"({"cmd":"git"})", false,
       "invalid args `command` for command `check_cli_installed`: command check_cli_installed missing required key command"},
      {"cloud_deploy", R"([1])", false, "invalid args for command `cloud_deploy`: expected an object of arguments"},
      {"cloud_deploy", R"({"region":)", false, "invalid args for command `cloud_deploy`: EOF while parsing a value"},
      {"no_such_cmd", R"([1])", false, "command no_such_cmd not found"},
      {"cloud_view_logs", "", false,
       "invalid args `sandboxId` for command `cloud_view_logs`: command cloud_view_logs missing required key sandboxId"},
      {"run_sql_query", R"({"projectPath":3})", false,
       "invalid args `query` for command `run_sql_query`: command run_sql_query missing required key query"},
      {"reviewer_sso_test", R"({"orgId":"o","extra":{"deep":[1,2,{"x":null}]},"orgId":"p"})", false,
       "invalid args `` for command `reviewer_sso_test`: duplicate field `orgId`"},
  };
  // The rows carry no label of their own, so the name and arguments are printed to tell which one
  // failed.
  for (const auto& c : cases) {
    Reply r = call(c.name, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(r.text, c.text) << c.name << " " << c.args;
  }
}

// The keys each command must be given, in the order they are asked for; the
// commands listed without keys run on whatever object they are given and
// are not called here (they start daemons, download models...). Every key
// left out in turn, the earlier ones present (as null), is the refusal
// named; all of them present, the record's reader speaks of the first.
TEST(Dispatch, RefusesEachMissingKeyOfEveryCommand) {
  // The order inside each key list matters, because the loop below adds the keys in that order and
  // expects the next one to be named: open_popout_window has to ask for label, title, url, width
  // and height in turn. The order of the entries does not matter, since a std::map sorts them by
  // name. Optional keys are not listed, which is why cloud_deploy is empty here although it reads
  // parallelism and others.
  const std::map<std::string, std::vector<std::string>> required = {
      {"load_nodes", {}},
      {"save_nodes", {"nodes"}},
      {"cloud_deploy", {}},
      {"run_sql_query", {"projectPath", "query"}},
      {"get_stt_status", {}},
      {"load_stt_model", {"size"}},
      {"cloud_burn_rate", {}},
      {"cloud_view_logs", {"sandboxId"}},
      {"designer_delete", {"designId", "projectPath"}},
      {"designer_export", {"request"}},
      {"designer_refine", {"request"}},
      {"get_local_token", {}},
      {"transcribe_audio", {"samples"}},
      {"designer_generate", {"request"}},
      {"get_daemon_status", {}},
      {"reviewer_chat_ask", {"findingId", "question"}},
      {"reviewer_sso_test", {"orgId"}},
      {"stop_local_daemon", {}},
      {"designer_get_usage", {"projectPath"}},
      {"download_stt_model", {"size"}},
      {"open_popout_window", {"label", "title", "url", "width", "height"}},
      {"reviewer_get_usage", {"orgId"}},
      {"reviewer_run_local", {"prUrl"}},
      {"start_local_daemon", {}},
      {"check_cli_installed", {"command"}},
      {"close_popout_window", {"label"}},
      {"cloud_instance_list", {}},
      {"designer_get_tokens", {"request"}},
      {"designer_set_tokens", {"request"}},
      {"reviewer_rotate_key", {"orgId"}},
      {"cloud_pause_instance", {"sandboxId"}},
      {"restart_local_daemon", {}},
      {"reviewer_apply_fixes", {"findingIds"}},
      {"cloud_resume_instance", {"sandboxId"}},
      {"designer_list_designs", {"projectPath"}},
      {"reviewer_audit_export", {"orgId", "from", "to"}},
      {"reviewer_get_key_info", {"orgId"}},
      {"cloud_restore_snapshot", {"snapshotId"}},
      {"designer_load_template", {"projectPath", "templateId"}},
      {"reviewer_get_audit_log", {"orgId", "from", "to"}},
      {"reviewer_get_cloud_job", {"id", "orgId"}},
      {"reviewer_list_invoices", {"orgId"}},
      {"reviewer_post_findings", {"reviewId", "findingIds"}},
      {"reviewer_residency_get", {"orgId"}},
      {"reviewer_residency_set", {"orgId", "region"}},
      {"reviewer_stripe_portal", {"orgId"}},
      {"designer_list_templates", {}},
      {"reviewer_fleet_insights", {}},
      {"reviewer_set_credential", {"name", "value"}},
      {"reviewer_sso_get_config", {"orgId"}},
      {"reviewer_sso_set_config", {"orgId", "metadataUrl", "entityId"}},
      {"reviewer_start_checkout", {"orgId", "tier"}},
      {"cloud_terminate_instance", {"sandboxId"}},
      {"designer_save_to_project", {"request"}},
      {"reviewer_get_scim_events", {"orgId"}},
      {"reviewer_list_cloud_jobs", {"orgId"}},
      {"reviewer_record_feedback", {"findingId", "polarity"}},
      {"reviewer_cancel_cloud_job", {"id", "orgId"}},
      {"reviewer_clear_credential", {"name"}},
      {"reviewer_download_invoice", {"orgId", "invoiceId"}},
      {"reviewer_get_billing_info", {"orgId"}},
      {"reviewer_get_ip_allowlist", {"orgId"}},
      {"reviewer_ip_allowlist_get", {"orgId"}},
      {"reviewer_ip_allowlist_set", {"orgId", "cidrs"}},
      {"reviewer_scim_list_events", {"orgId"}},
      {"get_default_stt_model_path", {"size"}},
      {"reviewer_credential_status", {}},
      {"reviewer_list_custom_rules", {"orgId"}},
      {"reviewer_update_sso_config", {"orgId", "metadataUrl", "entityId"}},
      {"reviewer_create_custom_rule", {"orgId", "rule"}},
      {"reviewer_delete_custom_rule", {"id"}},
      {"reviewer_get_data_residency", {"orgId"}},
      {"reviewer_set_data_residency", {"orgId", "region"}},
      {"reviewer_test_sso_roundtrip", {"orgId"}},
      {"reviewer_update_custom_rule", {"id", "patch"}},
      {"reviewer_cancel_subscription", {"orgId"}},
      {"reviewer_key_rotation_status", {"orgId"}},
      {"reviewer_scim_generate_token", {"orgId"}},
      {"reviewer_update_ip_allowlist", {"orgId", "cidrs"}},
      {"reviewer_key_rotation_history", {"orgId"}},
      {"reviewer_create_billing_portal", {"orgId"}},
      {"reviewer_regenerate_scim_token", {"orgId"}},
  };
  // every command but the microphone's question, which reads no arguments
  std::set<std::string> listed;
  // The names go into a set, so that the comparison with kCommandNames can be made both ways: by
  // lookup for commands the map lacks, and by size for names it has in excess.
  for (const auto& [name, keys] : required) listed.insert(name);
  for (auto name : kCommandNames) {
    if (name == "request_microphone_permission") continue;
    EXPECT_TRUE(listed.count(std::string(name))) << name;
  }
  // The loop above finds a command that the map lacks; this count finds an entry left in the map
  // after its command has gone from kCommandNames. The one taken off is the microphone command
  // skipped in the loop.
  EXPECT_EQ(listed.size(), kCommandCount - 1);

  // For reviewer_audit_export the calls are {}, then {"orgId":null}, then
  // {"orgId":null,"from":null}, and the refusals must name orgId, from and to. A null counts as
  // present, so this holds only while the dispatcher looks for every required key before it reads
  // the value of any. If it read values as it went, the second call would complain about the type
  // of orgId instead.
  for (const auto& [name, keys] : required) {
    std::string present;
    for (const auto& key : keys) {
      Reply r = call(name, "{" + present + "}");
      EXPECT_FALSE(r.ok) << name;
      EXPECT_EQ(r.text, fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, name,
                                    name, key));
      // The key joins the object only after its own refusal was checked. The comma is left out for
      // the first key, so the text stays valid JSON.
      present += (present.empty() ? "" : ",") + fmt::format("\"{}\":null", key);
    }
    // Without keys the loop above made no call. The call below would run the command for real, and
    // keys[0] would not exist.
    if (keys.empty()) continue;
    Reply r = call(name, "{" + present + "}");
    EXPECT_FALSE(r.ok) << name;
    // With every key present as null, the first key's type is what gets refused. The comparison
    // stops after "expected" because the words that follow depend on the type that key takes, such
    // as a string or a number.
    EXPECT_TRUE(r.text.starts_with(
        fmt::format("invalid args `{}` for command `{}`: invalid type: unit value, expected ", keys[0], name)))
        << r.text;
  }
}

}  // namespace
}  // namespace corvanta::desktop::app
