/*
 * Turns a command name and its JSON arguments into one reply for the front end. Dispatcher::invoke
 * looks the name up, hands a job to spawn_, and there parses the text and calls run. run picks the
 * case, reads the arguments into that command's record through read_args and returns the handler's
 * text. Errors travel as exceptions up to invoke, which turns them into the text of a failed
 * reply. The microphone request goes round run, since its answer comes later through a callback.
 * The speech and organisation commands work on state shared through ManagedState.
 */
#include "app/dispatch.h"

#include <fmt/format.h>

#include <stdexcept>

#include "app/command_args.h"
#include "app/command_table.h"
#include "app/launcher.h"
#include "app/cloud.h"
#include "app/microphone.h"
#include "app/nodes.h"
#include "app/popout.h"
#include "app/sql_console.h"
#include "app/stt.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/process/command.h"
#include "corvanta/text/utf8.h"
#include "designer/designer.h"
#include "reviewer/billing/billing_args.h"
#include "reviewer/billing/billing_commands.h"
#include "reviewer/enterprise/enterprise_args.h"
#include "reviewer/enterprise/enterprise_commands.h"
#include "reviewer/commands/reviewer_commands.h"
#include "reviewer/commands/reviewer_credentials.h"
#include "reviewer/cloud/cloud_commands.h"
#include "reviewer/post/post_commands.h"
#include "reviewer/findings/findings_commands.h"

#include <algorithm>
#include <cctype>

namespace corvanta::desktop::app {
namespace {

auto& logger() { return log::logger("corvanta_desktop::app"); }

// An argument that cannot be read, by the key it sits under.
struct ArgsError {
  // Empty when no top-level argument holds the failure; the message then shows an empty pair of
  // backticks.
  std::string key;
  std::string reason;
};

using ArgsReader = std::function<bool(const json::Value&, ArgsError&)>;

// The key of the argument object whose value holds the failure's offset.
std::string key_at(const json::Value& args, std::size_t offset) {
  // Both ends of a value count as inside it. With one value spanning 8 to 20 and the next 30 to
  // 34, offset 30 names the second. Members are top-level ones, so a failure deep inside "request"
  // is reported as "request".
  for (const auto& m : args.as_object())
    if (offset != json::no_offset && m.value.begin() <= offset && offset <= m.value.end()) return m.name;
  return {};
}

// Reads the record of a command's arguments; a required key that is absent
// is named as such, not as the record's missing field.
template <class T>
bool read_args(std::string_view command, const json::Value& args, std::initializer_list<std::string_view> required,
               bool (*read)(const json::Value&, T&, json::fields::Failure&), T& out, ArgsError& err) {
  // The first absent key in list order is the one reported, so the order in the calls below shows
  // in the messages. run_sql_query with no arguments gives: invalid args `projectPath` for command
  // `run_sql_query`: command run_sql_query missing required key projectPath.
  for (auto key : required) {
    if (args.find(key) == nullptr) {
      err = {std::string(key), fmt::format("command {} missing required key {}", command, key)};
      return false;
    }
  }
  // The reader judges types and the keys left out of the required list, such as a limit or cursor.
  // Its failure carries an offset, which key_at turns back into a key name.
  json::fields::Failure f;
  if (read(args, out, f)) return true;
  err = {key_at(args, f.offset), std::move(f.text)};
  return false;
}

// The command-line tools the front end may ask about; any other name is
// answered false without running anything.
constexpr std::string_view kKnownTools[] = {
    "claude", "codex",  "gemini",  "aider", "goose", "opencode", "amp",     "cody", "q",      "qwen-code", "mentat",
    "cline",  "git",    "gh",      "node",  "npm",   "pnpm",     "bun",     "yarn", "npx",    "cargo",     "rustc",
    "rustup", "python", "python3", "pip",   "pip3",  "docker",   "kubectl", "code", "cursor", "which",     "brew"};

// Three outcomes: a malformed name throws, a well-formed name outside the list gives false, and a
// listed one is looked up with the which tool. " git " is trimmed and looked up, "my tool" throws,
// "foo" gives false.
bool cli_installed(std::string_view raw) {
  std::string_view name = text::trim_unicode_whitespace(raw);
  // Trimming has removed whitespace at the edges, so this finds it in the middle. The characters
  // are taken as unsigned because std::isspace is undefined for negative values, which bytes above
  // 127 can be as plain char.
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos ||
      std::any_of(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c) != 0; }))
    throw std::runtime_error("Invalid command name");
  // The comparison is exact, including case: "Git" is not in the list and gives false.
  if (std::find(std::begin(kKnownTools), std::end(kKnownTools), name) == std::end(kKnownTools)) return false;
  process::Command which{"which", {std::string(name)}};
  // Bounds how long a lookup may hold up the job that answers the front end.
  which.time_limit = std::chrono::seconds(10);
  try {
    // which exits with status zero when it finds the program, so the exit status is the whole
    // answer and its output is not read.
    return process::run(which).status.success();
  } catch (const process::Error&) {
    // A lookup that fails to run counts as not installed. Other exception types pass through and
    // become the error text of the reply.
    return false;
  }
}

// Makes a JSON string of plain text such as a token or a path, since run's results are JSON.
// Without it, backslashes or quotes in a path would give the front end text it cannot parse.
std::string json_string(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// Runs one command after its arguments were read; throws std::runtime_error
// with the command's error text.
std::string run(Command c, const json::Value& args, AppHandle& app, ManagedState& state) {
  (void)app;
  (void)state;
  // The name the caller used. Commands with two names share a case, and their errors still show
  // the one that was invoked.
  const std::string_view name = name_of(c);
  // Declared to return a string though it only throws, so that a case can leave with "return
  // read_failed(e)" in one statement. std::invalid_argument is a std::logic_error, not a
  // std::runtime_error, so a caller of run has to catch std::exception to get both kinds.
  auto read_failed = [&](ArgsError& e) -> std::string {
    throw std::invalid_argument(fmt::format("invalid args `{}` for command `{}`: {}", e.key, name, e.reason));
  };
  // One error record serves the whole switch, because a case reads its arguments at most once per
  // call.
  ArgsError e;
  switch (c) {
    case Command::get_daemon_status: {
      // the health of the daemon in use, which may listen above the configured port
      const LauncherState in_use = launcher_state();
      // The state is taken once and used twice, so the port asked and the launcher details in the
      // answer come from the same moment. The status is asked on the port one above the one in
      // use: 4000 leads to 4001. The sum is cast to 16 bits, so the port in use has to stay below
      // 65535.
      return daemon_in_use_json(daemon_status(static_cast<std::uint16_t>(port_in_use(in_use) + 1)), in_use);
    }
    case Command::start_local_daemon: return local_daemon_info_json(start_local_daemon());
    case Command::restart_local_daemon: return local_daemon_info_json(restart_local_daemon());
    case Command::get_local_token: return json_string(read_daemon_token());
    case Command::stop_local_daemon: {
      logger().info("Stopping local daemon...");
      std::string token;
      // A token that cannot be read does not stop the shutdown: the exception is dropped, the
      // token stays empty and the request is still made.
      try {
        token = read_daemon_token();
      } catch (const std::exception&) {
      }
      request_shutdown(static_cast<std::uint16_t>(daemon_port() + 1), token);
      return "null";
    }
    case Command::check_cli_installed: {
      CheckCliInstalledArgs a;
      if (!read_args(name, args, {"command"}, read_check_cli_installed_args, a, e)) return read_failed(e);
      // Bare true and false are complete JSON values, so they need no quoting, unlike the strings
      // that go through json_string.
      return cli_installed(a.command) ? "true" : "false";
    }
    case Command::cloud_deploy: {
      CloudDeployArgs a;
      if (!read_args(name, args, {}, read_cloud_deploy_args, a, e)) return read_failed(e);
      throw std::runtime_error("Sidekick cloud deployment is not yet available (BE-CLOUD-DEPLOY)");
    }
    case Command::cloud_restore_snapshot: {
      SnapshotArgs a;
      if (!read_args(name, args, {"snapshotId"}, read_snapshot_args, a, e)) return read_failed(e);
      throw std::runtime_error("Snapshot restore is not yet available (BE-CLOUD-SNAPSHOT)");
    }
    case Command::cloud_view_logs: {
      SandboxArgs a;
      if (!read_args(name, args, {"sandboxId"}, read_sandbox_args, a, e)) return read_failed(e);
      throw std::runtime_error("Log streaming is not yet available (BE-CLOUD-LOGS)");
    }
    // Commands without arguments skip read_args. Extra keys sent to them are ignored, but invoke
    // still insists that the arguments form an object.
    case Command::load_nodes: return load_nodes();
    case Command::save_nodes: {
      SaveNodesArgs a;
      if (!read_args(name, args, {"nodes"}, read_save_nodes_args, a, e)) return read_failed(e);
      save_nodes(a.nodes);
      // The command has no value to give back, so JSON null stands for success; a failure to save
      // would arrive as an exception instead.
      return "null";
    }
    case Command::run_sql_query: {
      SqlQueryArgs a;
      // Both keys are checked before the reader runs, so a missing query is reported even when
      // projectPath has the wrong type.
      if (!read_args(name, args, {"projectPath", "query"}, read_sql_query_args, a, e)) return read_failed(e);
      return run_sql_query(a.project_path, a.query);
    }
    case Command::cloud_pause_instance:
    case Command::cloud_resume_instance:
    case Command::cloud_terminate_instance: {
      SandboxArgs a;
      if (!read_args(name, args, {"sandboxId"}, read_sandbox_args, a, e)) return read_failed(e);
      // Terminate is what remains when the command is neither pause nor resume. A further command
      // added to these labels needs its own branch here, or it would terminate the sandbox.
      return cloud_sandbox_action(c == Command::cloud_pause_instance    ? SandboxAction::pause
                                  : c == Command::cloud_resume_instance ? SandboxAction::resume
                                                                        : SandboxAction::terminate,
                                  a.sandbox_id);
    }
    case Command::cloud_instance_list: return cloud_instance_list();
    case Command::cloud_burn_rate: return cloud_burn_rate();
    case Command::get_default_stt_model_path:
    case Command::load_stt_model:
    // The three commands share one argument, the model size, and are told apart after it is read.
    // Download is the remaining case, so a label added here without a test of its own would start
    // a download. It is also the one of the three that is given the app handle.
    case Command::download_stt_model: {
      SttSizeArgs a;
      if (!read_args(name, args, {"size"}, read_stt_size_args, a, e)) return read_failed(e);
      if (c == Command::get_default_stt_model_path) return json_string(default_stt_model_path(a.size));
      if (c == Command::load_stt_model) return load_stt_model(state.stt, a.size);
      return download_stt_model(app, state.stt, a.size);
    }
    case Command::get_stt_status: return get_stt_status(state.stt);
    case Command::transcribe_audio: {
      TranscribeAudioArgs a;
      if (!read_args(name, args, {"samples"}, read_transcribe_audio_args, a, e)) return read_failed(e);
      return transcribe_audio(state.stt, a.samples);
    }
    case Command::open_popout_window: {
      OpenPopoutArgs a;
      // All five keys are required, the size included: a call without width or height is refused
      // before a window is asked for.
      if (!read_args(name, args, {"label", "title", "url", "width", "height"}, read_open_popout_args, a, e))
        return read_failed(e);
      return open_popout_window(app, a.label, a.title, a.url, a.width, a.height);
    }
    case Command::close_popout_window: {
      PopoutLabelArgs a;
      if (!read_args(name, args, {"label"}, read_popout_label_args, a, e)) return read_failed(e);
      return close_popout_window(app, a.label);
    }
    // the page designer
    case Command::designer_list_designs: {
      designer::ProjectArgs a;
      // The project commands take their keys at the top level, so a bad value is reported under
      // its own name. The ones that take "request" nest theirs one level down, and errors there
      // are named after "request".
      if (!read_args(name, args, {"projectPath"}, designer::read_project_args, a, e)) return read_failed(e);
      return designer::list_designs(a);
    }
    case Command::designer_delete: {
      designer::DesignArgs a;
      if (!read_args(name, args, {"designId", "projectPath"}, designer::read_design_args, a, e)) return read_failed(e);
      return designer::delete_design(a);
    }
    case Command::designer_export: {
      designer::ExportArgs a;
      if (!read_args(name, args, {"request"}, designer::read_export_args, a, e)) return read_failed(e);
      // The record wraps a single member, and the handler gets what is inside it. The other
      // designer commands with a "request" key do the same, while those with top-level keys pass
      // the whole record.
      return designer::export_design(a.request);
    }
    case Command::designer_save_to_project: {
      designer::SaveArgs a;
      if (!read_args(name, args, {"request"}, designer::read_save_args, a, e)) return read_failed(e);
      return designer::save_to_project(a.request);
    }
    case Command::designer_generate: {
      designer::GenerateArgs a;
      if (!read_args(name, args, {"request"}, designer::read_generate_args, a, e)) return read_failed(e);
      return designer::generate(a.request);
    }
    case Command::designer_refine: {
      designer::RefineArgs a;
      if (!read_args(name, args, {"request"}, designer::read_refine_args, a, e)) return read_failed(e);
      return designer::refine(a.request);
    }
    case Command::designer_get_usage: {
      designer::UsageArgs a;
      if (!read_args(name, args, {"projectPath"}, designer::read_usage_args, a, e)) return read_failed(e);
      return designer::get_usage(a);
    }
    case Command::designer_get_tokens: {
      designer::TokensArgs a;
      if (!read_args(name, args, {"request"}, designer::read_tokens_args, a, e)) return read_failed(e);
      return designer::get_tokens(a.request);
    }
    case Command::designer_set_tokens: {
      designer::TokensSetArgs a;
      if (!read_args(name, args, {"request"}, designer::read_tokens_set_args, a, e)) return read_failed(e);
      return designer::set_tokens(a.request);
    }
    // Needs no project path, unlike loading a template, which requires projectPath and templateId.
    case Command::designer_list_templates: return designer::list_templates();
    case Command::designer_load_template: {
      designer::LoadTemplateArgs a;
      if (!read_args(name, args, {"projectPath", "templateId"}, designer::read_load_template_args, a, e))
        return read_failed(e);
      return designer::load_template(a);
    }
    // the reviewer's organisation settings, each under its second name too
    case Command::reviewer_sso_set_config:
    case Command::reviewer_update_sso_config: {
      namespace re = reviewer::enterprise;
      re::SsoConfigArgs a;
      // Required keys are listed in the order they are reported: a call with only entityId is told
      // about orgId first, then about metadataUrl once orgId is there.
      if (!read_args(name, args, {"orgId", "metadataUrl", "entityId"}, re::read_sso_config_args, a, e))
        return read_failed(e);
      return re::sso_set_config(state.enterprise, a.org_id, a.metadata_url, a.entity_id);
    }
    case Command::reviewer_sso_get_config:
    case Command::reviewer_sso_test:
    case Command::reviewer_test_sso_roundtrip:
    case Command::reviewer_scim_generate_token:
    case Command::reviewer_regenerate_scim_token:
    case Command::reviewer_residency_get:
    case Command::reviewer_get_data_residency:
    case Command::reviewer_ip_allowlist_get:
    case Command::reviewer_get_ip_allowlist:
    case Command::reviewer_key_rotation_status:
    case Command::reviewer_get_key_info:
    case Command::reviewer_rotate_key:
    case Command::reviewer_key_rotation_history: {
      namespace re = reviewer::enterprise;
      // The thirteen commands above need nothing but an organisation id, so it is read once here
      // and the inner switch picks the handler.
      re::OrgArgs a;
      if (!read_args(name, args, {"orgId"}, re::read_org_args, a, e)) return read_failed(e);
      switch (c) {
        case Command::reviewer_sso_get_config: return re::sso_get_config(state.enterprise, a.org_id);
        case Command::reviewer_sso_test:
        case Command::reviewer_test_sso_roundtrip: return re::sso_test(state.enterprise, a.org_id);
        case Command::reviewer_scim_generate_token:
        // Both names make a token, so the second is no mere read of the current one. This handler
        // gets the id alone, without the shared enterprise state that the other calls in this
        // switch receive.
        case Command::reviewer_regenerate_scim_token: return re::scim_generate_token(a.org_id);
        case Command::reviewer_residency_get:
        case Command::reviewer_get_data_residency: return re::residency_get(state.enterprise, a.org_id);
        case Command::reviewer_ip_allowlist_get:
        case Command::reviewer_get_ip_allowlist: return re::ip_allowlist_get(state.enterprise, a.org_id);
        case Command::reviewer_key_rotation_status:
        case Command::reviewer_get_key_info: return re::key_rotation_status(state.enterprise, a.org_id);
        case Command::reviewer_rotate_key: return re::rotate_key(state.enterprise, a.org_id);
        // Stands for reviewer_key_rotation_history, the one outer label without an inner case. A
        // command added to the outer list must get an inner case too, or it would be answered with
        // the rotation history and no error.
        default: return re::key_rotation_history(state.enterprise, a.org_id);
      }
    }
    case Command::reviewer_scim_list_events:
    case Command::reviewer_get_scim_events: {
      namespace re = reviewer::enterprise;
      re::ScimEventsArgs a;
      // The limit is not in the required list, so a call with just orgId gets past the key check
      // and the reader settles what limit holds.
      if (!read_args(name, args, {"orgId"}, re::read_scim_events_args, a, e)) return read_failed(e);
      return re::scim_list_events(a.org_id, a.limit);
    }
    case Command::reviewer_audit_export:
    case Command::reviewer_get_audit_log: {
      namespace re = reviewer::enterprise;
      re::AuditExportArgs a;
      // Both ends of the range must be given; there is no fallback here for an open-ended export.
      if (!read_args(name, args, {"orgId", "from", "to"}, re::read_audit_export_args, a, e)) return read_failed(e);
      return re::audit_export(a.org_id, a.from, a.to);
    }
    case Command::reviewer_residency_set:
    case Command::reviewer_set_data_residency: {
      namespace re = reviewer::enterprise;
      re::ResidencySetArgs a;
      if (!read_args(name, args, {"orgId", "region"}, re::read_residency_set_args, a, e)) return read_failed(e);
      // Works on the same state.enterprise as the matching read command, as the allowlist pair
      // does, so a handler's change to that state is open to the later read.
      return re::residency_set(state.enterprise, a.org_id, a.region);
    }
    case Command::reviewer_ip_allowlist_set:
    case Command::reviewer_update_ip_allowlist: {
      namespace re = reviewer::enterprise;
      re::IpAllowlistSetArgs a;
      if (!read_args(name, args, {"orgId", "cidrs"}, re::read_ip_allowlist_set_args, a, e)) return read_failed(e);
      return re::ip_allowlist_set(state.enterprise, a.org_id, a.cidrs);
    }
    // the reviewer's billing
    case Command::reviewer_get_billing_info:
    case Command::reviewer_cancel_subscription:
    case Command::reviewer_create_billing_portal:
    case Command::reviewer_stripe_portal: {
      namespace rb = reviewer::billing;
      rb::BillingOrgArgs a;
      if (!read_args(name, args, {"orgId"}, rb::read_billing_org_args, a, e)) return read_failed(e);
      // Billing info and cancellation are tested by name; both portal commands fall to the last
      // line. A label added to this group without a test would open a billing portal.
      if (c == Command::reviewer_get_billing_info) return rb::get_billing_info(a.org_id);
      if (c == Command::reviewer_cancel_subscription) return rb::cancel_subscription(a.org_id);
      return rb::create_billing_portal(a.org_id);
    }
    case Command::reviewer_start_checkout: {
      reviewer::billing::CheckoutArgs a;
      if (!read_args(name, args, {"orgId", "tier"}, reviewer::billing::read_checkout_args, a, e)) return read_failed(e);
      return reviewer::billing::start_checkout(a.org_id, a.tier);
    }
    case Command::reviewer_list_invoices: {
      reviewer::billing::ListInvoicesArgs a;
      if (!read_args(name, args, {"orgId"}, reviewer::billing::read_list_invoices_args, a, e)) return read_failed(e);
      // Cursor and limit are passed on as the reader left them. Neither is required, so a first
      // page can be asked for with orgId alone.
      return reviewer::billing::list_invoices(a.org_id, a.cursor, a.limit);
    }
    case Command::reviewer_get_usage: {
      reviewer::billing::UsageArgs a;
      if (!read_args(name, args, {"orgId"}, reviewer::billing::read_usage_args, a, e)) return read_failed(e);
      return reviewer::billing::get_usage(a.org_id, a.period);
    }
    case Command::reviewer_download_invoice: {
      reviewer::billing::DownloadInvoiceArgs a;
      if (!read_args(name, args, {"orgId", "invoiceId"}, reviewer::billing::read_download_invoice_args, a, e))
        return read_failed(e);
      return reviewer::billing::download_invoice(a.org_id, a.invoice_id);
    }
    // the code reviewer
    case Command::reviewer_run_local: {
      reviewer::commands::RunLocalArgs a;
      if (!read_args(name, args, {"prUrl"}, reviewer::commands::read_run_local_args, a, e)) return read_failed(e);
      return reviewer::commands::run_local(app, a);
    }
    // Takes no organisation id and no arguments, unlike the billing and organisation commands
    // above.
    case Command::reviewer_fleet_insights: return reviewer::commands::fleet_insights();
    // the reviewer's GitHub token and model key, set in Settings
    case Command::reviewer_set_credential: {
      reviewer::commands::SetCredentialArgs a;
      // Name and value are both required, so leaving out the value is an error and not a way to
      // clear a credential; reviewer_clear_credential does that from the name alone.
      if (!read_args(name, args, {"name", "value"}, reviewer::commands::read_set_credential_args, a, e))
        return read_failed(e);
      return reviewer::commands::set_credential(a.name, a.value);
    }
    case Command::reviewer_clear_credential: {
      reviewer::commands::CredentialNameArgs a;
      if (!read_args(name, args, {"name"}, reviewer::commands::read_credential_name_args, a, e)) return read_failed(e);
      return reviewer::commands::clear_credential(a.name);
    }
    case Command::reviewer_credential_status: return reviewer::commands::credential_status();
    // the review jobs and the posting of their findings
    case Command::reviewer_list_cloud_jobs: {
      reviewer::cloud::ListCloudJobsArgs a;
      if (!read_args(name, args, {"orgId"}, reviewer::cloud::read_list_cloud_jobs_args, a, e)) return read_failed(e);
      return reviewer::cloud::list_cloud_jobs(a);
    }
    case Command::reviewer_get_cloud_job:
    case Command::reviewer_cancel_cloud_job: {
      reviewer::cloud::CloudJobArgs a;
      if (!read_args(name, args, {"id", "orgId"}, reviewer::cloud::read_cloud_job_args, a, e)) return read_failed(e);
      // Reading is tested first and cancelling is what remains. Any command added to this pair
      // needs its own test before the last line, or it would cancel the job it names.
      if (c == Command::reviewer_get_cloud_job) return reviewer::cloud::get_cloud_job(a);
      return reviewer::cloud::cancel_cloud_job(a);
    }
    case Command::reviewer_post_findings: {
      reviewer::post::PostFindingsArgs a;
      if (!read_args(name, args, {"reviewId", "findingIds"}, reviewer::post::read_post_findings_args, a, e))
        return read_failed(e);
      return reviewer::post::post_findings(a);
    }
    // the reviewer's custom rules and its commands on stored findings
    case Command::reviewer_create_custom_rule: {
      namespace findings = reviewer::findings;
      findings::CreateCustomRuleArgs a;
      // Creating a rule needs the organisation, while updating and deleting go by the rule's id
      // and do not require orgId.
      if (!read_args(name, args, {"orgId", "rule"}, findings::read_create_custom_rule_args, a, e))
        return read_failed(e);
      return findings::create_custom_rule(a);
    }
    case Command::reviewer_update_custom_rule: {
      namespace findings = reviewer::findings;
      findings::UpdateCustomRuleArgs a;
      // An update without "patch" is refused here, before the handler sees it.
      if (!read_args(name, args, {"id", "patch"}, findings::read_update_custom_rule_args, a, e)) return read_failed(e);
      return findings::update_custom_rule(a);
    }
    case Command::reviewer_list_custom_rules: {
      namespace findings = reviewer::findings;
      findings::RulesOrgArgs a;
      if (!read_args(name, args, {"orgId"}, findings::read_rules_org_args, a, e)) return read_failed(e);
      return findings::list_custom_rules(a);
    }
    case Command::reviewer_delete_custom_rule: {
      namespace findings = reviewer::findings;
      findings::RuleIdArgs a;
      if (!read_args(name, args, {"id"}, findings::read_rule_id_args, a, e)) return read_failed(e);
      return findings::delete_custom_rule(a);
    }
    case Command::reviewer_record_feedback: {
      namespace findings = reviewer::findings;
      findings::RecordFeedbackArgs a;
      if (!read_args(name, args, {"findingId", "polarity"}, findings::read_record_feedback_args, a, e))
        return read_failed(e);
      return findings::record_feedback(a);
    }
    case Command::reviewer_apply_fixes: {
      namespace findings = reviewer::findings;
      findings::ApplyFixesArgs a;
      // The list of ids is a required key even for one finding, which is sent as a list of one if
      // the reader expects an array.
      if (!read_args(name, args, {"findingIds"}, findings::read_apply_fixes_args, a, e)) return read_failed(e);
      return findings::apply_fixes(a);
    }
    case Command::reviewer_chat_ask: {
      namespace findings = reviewer::findings;
      findings::ChatAskArgs a;
      if (!read_args(name, args, {"findingId", "question"}, findings::read_chat_ask_args, a, e)) return read_failed(e);
      return findings::chat_ask(a);
    }
    // Reached by an enumerator without a case. Because of this default the compiler does not warn
    // about a missing one, so a new command builds without a case and fails here when it is
    // invoked. request_microphone_permission has none either, but invoke answers it before run is
    // called.
    default: throw std::runtime_error(fmt::format("{} is not available yet", name));
  }
}

}  // namespace

// The name is looked up at once, but even an unknown one is answered from the job, so the caller
// gets its reply the same way in both cases. The job owns copies of name and arguments, since the
// views may be gone by the time it runs. It also holds this, so the Dispatcher has to outlive its
// jobs.
void Dispatcher::invoke(std::string_view name, std::string_view args_json, Responder reply) {
  auto command = find_command(name);
  spawn_([this, command, name = std::string(name), args_json = std::string(args_json), reply = std::move(reply)] {
    Reply r;
    // An empty optional equals no command, so an unknown name passes on to the check below. The
    // arguments are not parsed on this path.
    if (command == Command::request_microphone_permission) {
      // answered when the user has decided; no thread waits meanwhile
      request_microphone_permission([reply](bool granted) { reply(Reply{true, granted ? "true" : "false"}); });
      // Leaves before the common reply at the end; without this return the front end would get a
      // second answer to the same call.
      return;
    }
    if (!command) {
      r.text = fmt::format("command {} not found", name);
    } else {
      // Empty text counts as an empty object, so a command without arguments can be called with
      // nothing at all.
      auto args = json::parse(args_json.empty() ? std::string_view("{}") : std::string_view(args_json));
      // run and its helpers look up members by key, so other valid JSON is refused here. For
      // load_nodes, [1] gives: invalid args for command `load_nodes`: expected an object of
      // arguments.
      if (!args || !args->is_object()) {
        r.text = fmt::format("invalid args for command `{}`: {}", name,
                             args ? std::string("expected an object of arguments") : args.error().message);
      } else {
        try {
          r.text = run(*command, *args, app_, state_);
          // Set after run has returned, so a throw leaves the reply marked as it started and the
          // handler below fills in the error text.
          r.ok = true;
        } catch (const std::exception& ex) {
          r.text = ex.what();
        }
      }
    }
    // Logs the name and the outcome but neither arguments nor result, which may hold tokens or
    // credentials. It has to come before the reply is moved away on the next line.
    logger().debug("command {}: {}", name, r.ok ? "ok" : "error");
    reply(std::move(r));
  });
}

}  // namespace corvanta::desktop::app
