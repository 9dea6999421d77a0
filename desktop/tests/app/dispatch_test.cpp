#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/fake_app_handle.h"

namespace corvanta::desktop::app {
namespace {

// Each call on a thread of its own, as the program's pool runs them.
Reply call(std::string_view name, std::string_view args) {
  FakeAppHandle app;
  ManagedState state;
  Dispatcher d(app, state, [](std::function<void()> job) { std::thread(std::move(job)).detach(); });
  std::promise<Reply> answered;
  auto answer = answered.get_future();
  d.invoke(name, args, [&](Reply r) { answered.set_value(std::move(r)); });
  return answer.get();
}

TEST(Dispatch, AnswersByTable) {
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    std::string text;
  };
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
  };
  for (const auto& c : cases) {
    Reply r = call(c.name, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(r.text, c.text) << c.name << " " << c.args;
  }
}

}  // namespace
}  // namespace corvanta::desktop::app
