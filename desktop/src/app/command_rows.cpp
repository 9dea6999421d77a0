/*
 * Turns each desktop command into a row that can be run, and finds the row of a given command.
 * takes() and no_args() wrap typed handlers into the one signature of CommandRow::run: the JSON
 * arguments are read into a record, the handler gets that record and, if it asks for it, the
 * CommandCall, and the text it returns is the command's JSON value. entries() lists the rows by
 * subject; row_of() places them once in an array indexed by the command's number and from then on
 * only looks them up. Exceptions thrown by a handler pass through the wrappers unchanged, so
 * whoever calls run has to catch them.
 */
#include "app/command_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <type_traits>

#include "app/cloud.h"
#include "app/command_args.h"
#include "app/launcher.h"
#include "app/nodes.h"
#include "app/popout.h"
#include "app/sql_console.h"
#include "app/stt.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/process/command.h"
#include "corvanta/text/utf8.h"
#include "designer/designer.h"
#include "reviewer/billing/billing_args.h"
#include "reviewer/billing/billing_commands.h"
#include "reviewer/cloud/cloud_commands.h"
#include "reviewer/commands/reviewer_commands.h"
#include "reviewer/commands/reviewer_credentials.h"
#include "reviewer/enterprise/enterprise_args.h"
#include "reviewer/enterprise/enterprise_commands.h"
#include "reviewer/findings/findings_commands.h"
#include "reviewer/post/post_commands.h"

namespace corvanta::desktop::app {
namespace {

namespace rb = reviewer::billing;
namespace rc = reviewer::commands;
namespace re = reviewer::enterprise;
namespace rf = reviewer::findings;

auto& logger() { return log::logger("corvanta_desktop::app"); }

// The shape of a record reader: true with the record filled, or false with the reason left in the
// Failure. takes() deduces T from this pointer alone, so the reader passed in a row decides which
// record its handler must accept.
template <class T>
using RecordReader = bool (*)(const json::Value&, T&, json::fields::Failure&);

// A command with an argument record: the keys it must be given, the
// record's generated reader and the handler of the record read.
template <class T>
CommandRow takes(std::vector<std::string_view> required, RecordReader<T> read,
                 std::type_identity_t<std::function<std::string(const T&, CommandCall&)>> handle) {
  // The reader and the handler are captured by value because the row outlives this call: row_of()
  // keeps it in a static array.
  return {std::move(required),
          [read, handle = std::move(handle)](const json::Value& args, CommandCall& call,
                                             json::fields::Failure& err) -> std::optional<std::string> {
            // A new record for each call, so no value of an earlier call can show up in a later
            // one. T must be default-constructible.
            T a;
            // nullopt is kept for arguments that cannot be read, with the reason in err. A handler
            // that fails throws instead, so the caller can tell the two apart.
            if (!read(args, a, err)) return std::nullopt;
            return handle(a, call);
          }};
}
// The short form for handlers that need only their record. It takes a plain function pointer, so a
// function or a lambda without captures fits; a lambda that captures must use the two-parameter
// form above, even when it ignores the CommandCall. The number of parameters picks the overload,
// and std::type_identity_t keeps the handler out of the deduction of T, without which a lambda
// could not be passed at all.
template <class T>
CommandRow takes(std::vector<std::string_view> required, RecordReader<T> read,
                 std::type_identity_t<std::string (*)(const T&)> handle) {
  // This lambda captures and takes two parameters, so it only fits the std::function overload and
  // the call does not come back here.
  return takes<T>(std::move(required), read, [handle](const T& a, CommandCall&) { return handle(a); });
}

// A command without arguments: what the call carries is not read.
CommandRow no_args(std::function<std::string(CommandCall&)> handle) {
  // No required keys and no reader, so run never answers nullopt for such a command; a failure can
  // only come as an exception of the handler.
  return {{},
          [handle = std::move(handle)](const json::Value&, CommandCall& call,
                                       json::fields::Failure&) -> std::optional<std::string> { return handle(call); }};
}
// For handlers that take nothing at all, such as cloud_instance_list or a lambda written [] { ...
// }. Those that need the application or its state take a CommandCall& and use the overload above.
CommandRow no_args(std::string (*handle)()) {
  return no_args([handle](CommandCall&) { return handle(); });
}

// The handler of a command whose part is not built yet: its arguments are
// read, then refused with the text.
template <class T>
std::function<std::string(const T&, CommandCall&)> refusal(std::string text) {
  // The text is copied into the closure, as the row can be run many times. T appears only in the
  // return type and cannot be deduced, so each row names its record, as in
  // refusal<SnapshotArgs>(...). A call whose record cannot be read gets the reader's failure and
  // not this text.
  return [text = std::move(text)](const T&, CommandCall&) -> std::string { throw std::runtime_error(text); };
}

// Quotes and escapes a plain string, since a handler's result has to be JSON text: the three
// characters abc come back as five, with the quotes. Handlers that already return JSON must not go
// through here, or their value would arrive as one quoted string.
std::string json_string(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// The command-line tools the front end may ask about; any other name is
// answered false without running anything.
constexpr std::string_view kKnownTools[] = {
    "claude", "codex",  "gemini",  "aider", "goose", "opencode", "amp",     "cody", "q",      "qwen-code", "mentat",
    "cline",  "git",    "gh",      "node",  "npm",   "pnpm",     "bun",     "yarn", "npx",    "cargo",     "rustc",
    "rustup", "python", "python3", "pip",   "pip3",  "docker",   "kubectl", "code", "cursor", "which",     "brew"};

// Answers whether a known tool is found by "which". There are three outcomes: a malformed name
// throws, a well-formed name outside the list is false, and a listed one depends on the exit
// status. " git " is trimmed and looked up as git, "git status" and "/bin/git" throw, and "vim" is
// false without a process being started.
bool cli_installed(std::string_view raw) {
  std::string_view name = text::trim_unicode_whitespace(raw);
  // Comes before the list check so that a malformed name is an error and not a plain false. The
  // lambda takes unsigned char because std::isspace is undefined for negative values, which the
  // bytes of non-ASCII text have where char is signed.
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos ||
      std::any_of(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c) != 0; }))
    throw std::runtime_error("Invalid command name");
  // An exact comparison that minds case: "Git" is not "git" and is answered false. After this line
  // the name is one of the entries of kKnownTools, and nothing else is passed on to "which".
  if (std::find(std::begin(kKnownTools), std::end(kKnownTools), name) == std::end(kKnownTools)) return false;
  process::Command which{"which", {std::string(name)}};
  which.time_limit = std::chrono::seconds(10);
  // A process::Error counts as not installed, so the front end cannot tell a lookup that failed
  // from a tool that is absent.
  try {
    return process::run(which).status.success();
  } catch (const process::Error&) {
    return false;
  }
}

std::string stop_local_daemon() {
  logger().info("Stopping local daemon...");
  std::string token;
  // A token that cannot be read does not end the command: it stays empty and the shutdown is
  // requested all the same.
  try {
    token = read_daemon_token();
  } catch (const std::exception&) {
  }
  request_shutdown(static_cast<std::uint16_t>(daemon_port() + 1), token);
  return "null";
}

// One row builder for pause, resume and terminate. The action is fixed when the row is built and
// only the id comes from the call: for pause with the id s1, cloud_sandbox_action posts to
// /api/cloud/sandbox/s1/pause. The handler captures the action, hence the unused CommandCall
// parameter.
CommandRow sandbox_action(SandboxAction action) {
  return takes({"sandboxId"}, read_sandbox_args,
               [action](const SandboxArgs& a, CommandCall&) { return cloud_sandbox_action(action, a.sandbox_id); });
}

// The reviewer's organisation settings read or changed by the
// organisation's id alone.
CommandRow org_setting(std::string (*handle)(EnterpriseState&, std::string_view)) {
  // The handlers share the one EnterpriseState of the managed state, so a setting changed through
  // one row and read through another goes through the same object. The id is handed over as a view
  // that is good for this call only; a handler that wants to keep it must copy it.
  return takes({"orgId"}, re::read_org_args,
               [handle](const re::OrgArgs& a, CommandCall& c) { return handle(c.state.enterprise, a.org_id); });
}
// For organisation commands that need no shared state. The handler's own signature decides between
// this and org_setting: one that takes the EnterpriseState does not compile here, and the reverse.
CommandRow org_command(std::string (*handle)(std::string_view)) {
  return takes({"orgId"}, re::read_org_args, [handle](const re::OrgArgs& a, CommandCall&) { return handle(a.org_id); });
}
// The same shape as org_command over the billing part's own record and reader, so the two parts
// can change their argument records independently.
CommandRow billing_org(std::string (*handle)(std::string_view)) {
  return takes({"orgId"}, rb::read_billing_org_args,
               [handle](const rb::BillingOrgArgs& a, CommandCall&) { return handle(a.org_id); });
}

// One line of the list in entries(): the command and the row to store for it. It must stay
// copyable, because the elements of a braced list are copied into the vector.
struct Entry {
  Command command;
  CommandRow row;
};

// Every command but the microphone's question, by the part it belongs to;
// a command known by two names has a row under each.
std::vector<Entry> entries() {
  // Rows used under two names are built once here and copied into both entries, so the keys, the
  // reader and the handler cannot drift apart between reviewer_sso_set_config and
  // reviewer_update_sso_config. The same holds for the four rows below.
  const CommandRow sso_set_config = takes(
      {"orgId", "metadataUrl", "entityId"}, re::read_sso_config_args, [](const re::SsoConfigArgs& a, CommandCall& c) {
        return re::sso_set_config(c.state.enterprise, a.org_id, a.metadata_url, a.entity_id);
      });
  // Only orgId is a required key although the record also has a limit: a call without a limit
  // passes the key check, and the reader settles what the record then holds.
  const CommandRow scim_list_events = takes({"orgId"}, re::read_scim_events_args, [](const re::ScimEventsArgs& a) {
    return re::scim_list_events(a.org_id, a.limit);
  });
  // The order of the keys decides the refusal: a call that carries only "to" is refused for orgId,
  // and one with orgId and "to" is refused for "from".
  const CommandRow audit_export =
      takes({"orgId", "from", "to"}, re::read_audit_export_args,
            [](const re::AuditExportArgs& a) { return re::audit_export(a.org_id, a.from, a.to); });
  // This row and ip_allowlist_set below write to the same c.state.enterprise that the matching get
  // rows receive through org_setting.
  const CommandRow residency_set =
      takes({"orgId", "region"}, re::read_residency_set_args, [](const re::ResidencySetArgs& a, CommandCall& c) {
        return re::residency_set(c.state.enterprise, a.org_id, a.region);
      });
  const CommandRow ip_allowlist_set =
      takes({"orgId", "cidrs"}, re::read_ip_allowlist_set_args, [](const re::IpAllowlistSetArgs& a, CommandCall& c) {
        return re::ip_allowlist_set(c.state.enterprise, a.org_id, a.cidrs);
      });
  // The order of the entries is free, as row_of() places each by its command's number. A command
  // left out still compiles and simply has no row, while one listed twice makes the building of
  // the table throw.
  return {
      // the local daemon
      {Command::get_daemon_status, no_args([] {
         // the health of the daemon in use, which may listen above the configured port
         const LauncherState in_use = launcher_state();
         // The launcher state is read once and used for both the port and the answer, so both
         // speak of the same daemon. Its health is asked for one port above the port in use: 7000
         // would give 7001.
         return daemon_in_use_json(daemon_status(static_cast<std::uint16_t>(port_in_use(in_use) + 1)), in_use);
       })},
      {Command::start_local_daemon, no_args([] { return local_daemon_info_json(start_local_daemon()); })},
      {Command::restart_local_daemon, no_args([] { return local_daemon_info_json(restart_local_daemon()); })},
      {Command::get_local_token, no_args([] { return json_string(read_daemon_token()); })},
      {Command::stop_local_daemon, no_args(stop_local_daemon)},
      {Command::check_cli_installed,
       takes({"command"}, read_check_cli_installed_args,
             [](const CheckCliInstalledArgs& a) -> std::string { return cli_installed(a.command) ? "true" : "false"; })},
      // the cloud's sandboxes
      {Command::cloud_deploy,
       takes({}, read_cloud_deploy_args,
             refusal<CloudDeployArgs>("Sidekick cloud deployment is not yet available (BE-CLOUD-DEPLOY)"))},
      {Command::cloud_restore_snapshot,
       takes({"snapshotId"}, read_snapshot_args,
             refusal<SnapshotArgs>("Snapshot restore is not yet available (BE-CLOUD-SNAPSHOT)"))},
      {Command::cloud_view_logs, takes({"sandboxId"}, read_sandbox_args,
                                       refusal<SandboxArgs>("Log streaming is not yet available (BE-CLOUD-LOGS)"))},
      {Command::cloud_pause_instance, sandbox_action(SandboxAction::pause)},
      {Command::cloud_resume_instance, sandbox_action(SandboxAction::resume)},
      {Command::cloud_terminate_instance, sandbox_action(SandboxAction::terminate)},
      {Command::cloud_instance_list, no_args(cloud_instance_list)},
      {Command::cloud_burn_rate, no_args(cloud_burn_rate)},
      // the remote daemons' list and the SQL console
      {Command::load_nodes, no_args(load_nodes)},
      {Command::save_nodes, takes({"nodes"}, read_save_nodes_args,
                                  [](const SaveNodesArgs& a) -> std::string {
                                    // If this throws, the "null" below is not reached, so the
                                    // front end gets the error and no sign of success.
                                    save_nodes(a.nodes);
                                    // The JSON value of a command that has nothing to tell. The
                                    // lambda states its std::string return type because this
                                    // literal alone would make it return const char*, which does
                                    // not fit the handler type of takes().
                                    return "null";
                                  })},
      {Command::run_sql_query, takes({"projectPath", "query"}, read_sql_query_args,
                                     [](const SqlQueryArgs& a) { return run_sql_query(a.project_path, a.query); })},
      // speech recognition
      {Command::get_default_stt_model_path,
       takes({"size"}, read_stt_size_args,
             [](const SttSizeArgs& a) { return json_string(default_stt_model_path(a.size)); })},
      {Command::load_stt_model,
       takes({"size"}, read_stt_size_args,
             [](const SttSizeArgs& a, CommandCall& c) { return load_stt_model(c.state.stt, a.size); })},
      {Command::download_stt_model,
       takes({"size"}, read_stt_size_args,
             [](const SttSizeArgs& a, CommandCall& c) { return download_stt_model(c.app, c.state.stt, a.size); })},
      {Command::get_stt_status, no_args([](CommandCall& c) { return get_stt_status(c.state.stt); })},
      {Command::transcribe_audio,
       takes({"samples"}, read_transcribe_audio_args,
             [](const TranscribeAudioArgs& a, CommandCall& c) { return transcribe_audio(c.state.stt, a.samples); })},
      // pop-out windows
      {Command::open_popout_window, takes({"label", "title", "url", "width", "height"}, read_open_popout_args,
                                          [](const OpenPopoutArgs& a, CommandCall& c) {
                                            // Windows are the shell's, so both pop-out rows work
                                            // through c.app and leave the managed state alone. All
                                            // five keys are required here, so the page has to
                                            // choose a size as well.
                                            return open_popout_window(c.app, a.label, a.title, a.url, a.width, a.height);
                                          })},
      {Command::close_popout_window,
       takes({"label"}, read_popout_label_args,
             [](const PopoutLabelArgs& a, CommandCall& c) { return close_popout_window(c.app, a.label); })},
      // the page designer
      {Command::designer_list_designs, takes({"projectPath"}, designer::read_project_args, designer::list_designs)},
      {Command::designer_delete, takes({"designId", "projectPath"}, designer::read_design_args, designer::delete_design)},
      {Command::designer_export, takes({"request"}, designer::read_export_args,
                                       [](const designer::ExportArgs& a) { return designer::export_design(a.request); })},
      {Command::designer_save_to_project,
       takes({"request"}, designer::read_save_args,
             [](const designer::SaveArgs& a) { return designer::save_to_project(a.request); })},
      {Command::designer_generate, takes({"request"}, designer::read_generate_args,
                                         [](const designer::GenerateArgs& a) { return designer::generate(a.request); })},
      {Command::designer_refine, takes({"request"}, designer::read_refine_args,
                                       [](const designer::RefineArgs& a) { return designer::refine(a.request); })},
      {Command::designer_get_usage, takes({"projectPath"}, designer::read_usage_args, designer::get_usage)},
      {Command::designer_get_tokens,
       takes({"request"}, designer::read_tokens_args,
             [](const designer::TokensArgs& a) { return designer::get_tokens(a.request); })},
      {Command::designer_set_tokens,
       takes({"request"}, designer::read_tokens_set_args,
             [](const designer::TokensSetArgs& a) { return designer::set_tokens(a.request); })},
      {Command::designer_list_templates, no_args(designer::list_templates)},
      {Command::designer_load_template,
       takes({"projectPath", "templateId"}, designer::read_load_template_args, designer::load_template)},
      // the reviewer's organisation settings, each under its second name too
      {Command::reviewer_sso_set_config, sso_set_config},
      {Command::reviewer_update_sso_config, sso_set_config},
      {Command::reviewer_sso_get_config, org_setting(re::sso_get_config)},
      {Command::reviewer_sso_test, org_setting(re::sso_test)},
      {Command::reviewer_test_sso_roundtrip, org_setting(re::sso_test)},
      {Command::reviewer_scim_generate_token, org_command(re::scim_generate_token)},
      {Command::reviewer_regenerate_scim_token, org_command(re::scim_generate_token)},
      {Command::reviewer_residency_get, org_setting(re::residency_get)},
      {Command::reviewer_get_data_residency, org_setting(re::residency_get)},
      {Command::reviewer_ip_allowlist_get, org_setting(re::ip_allowlist_get)},
      {Command::reviewer_get_ip_allowlist, org_setting(re::ip_allowlist_get)},
      {Command::reviewer_key_rotation_status, org_setting(re::key_rotation_status)},
      {Command::reviewer_get_key_info, org_setting(re::key_rotation_status)},
      {Command::reviewer_rotate_key, org_setting(re::rotate_key)},
      {Command::reviewer_key_rotation_history, org_setting(re::key_rotation_history)},
      {Command::reviewer_scim_list_events, scim_list_events},
      {Command::reviewer_get_scim_events, scim_list_events},
      {Command::reviewer_audit_export, audit_export},
      {Command::reviewer_get_audit_log, audit_export},
      {Command::reviewer_residency_set, residency_set},
      {Command::reviewer_set_data_residency, residency_set},
      {Command::reviewer_ip_allowlist_set, ip_allowlist_set},
      {Command::reviewer_update_ip_allowlist, ip_allowlist_set},
      // the reviewer's billing
      {Command::reviewer_get_billing_info, billing_org(rb::get_billing_info)},
      {Command::reviewer_cancel_subscription, billing_org(rb::cancel_subscription)},
      {Command::reviewer_create_billing_portal, billing_org(rb::create_billing_portal)},
      {Command::reviewer_stripe_portal, billing_org(rb::create_billing_portal)},
      {Command::reviewer_start_checkout,
       takes({"orgId", "tier"}, rb::read_checkout_args,
             [](const rb::CheckoutArgs& a) { return rb::start_checkout(a.org_id, a.tier); })},
      {Command::reviewer_list_invoices,
       takes({"orgId"}, rb::read_list_invoices_args,
             [](const rb::ListInvoicesArgs& a) { return rb::list_invoices(a.org_id, a.cursor, a.limit); })},
      {Command::reviewer_get_usage,
       takes({"orgId"}, rb::read_usage_args, [](const rb::UsageArgs& a) { return rb::get_usage(a.org_id, a.period); })},
      {Command::reviewer_download_invoice,
       takes({"orgId", "invoiceId"}, rb::read_download_invoice_args,
             [](const rb::DownloadInvoiceArgs& a) { return rb::download_invoice(a.org_id, a.invoice_id); })},
      // the code reviewer
      {Command::reviewer_run_local,
       takes({"prUrl"}, rc::read_run_local_args,
             [](const rc::RunLocalArgs& a, CommandCall& c) { return rc::run_local(c.app, a); })},
      {Command::reviewer_fleet_insights, no_args(rc::fleet_insights)},
      // the reviewer's GitHub token and model key, set in Settings
      {Command::reviewer_set_credential,
       takes({"name", "value"}, rc::read_set_credential_args,
             [](const rc::SetCredentialArgs& a) { return rc::set_credential(a.name, a.value); })},
      {Command::reviewer_clear_credential,
       takes({"name"}, rc::read_credential_name_args,
             [](const rc::CredentialNameArgs& a) { return rc::clear_credential(a.name); })},
      {Command::reviewer_credential_status, no_args(rc::credential_status)},
      // the review jobs and the posting of their findings
      {Command::reviewer_list_cloud_jobs,
       takes({"orgId"}, reviewer::cloud::read_list_cloud_jobs_args, reviewer::cloud::list_cloud_jobs)},
      {Command::reviewer_get_cloud_job,
       takes({"id", "orgId"}, reviewer::cloud::read_cloud_job_args, reviewer::cloud::get_cloud_job)},
      {Command::reviewer_cancel_cloud_job,
       takes({"id", "orgId"}, reviewer::cloud::read_cloud_job_args, reviewer::cloud::cancel_cloud_job)},
      {Command::reviewer_post_findings,
       takes({"reviewId", "findingIds"}, reviewer::post::read_post_findings_args, reviewer::post::post_findings)},
      // the reviewer's custom rules and its commands on stored findings
      {Command::reviewer_create_custom_rule,
       takes({"orgId", "rule"}, rf::read_create_custom_rule_args, rf::create_custom_rule)},
      {Command::reviewer_update_custom_rule,
       takes({"id", "patch"}, rf::read_update_custom_rule_args, rf::update_custom_rule)},
      {Command::reviewer_list_custom_rules, takes({"orgId"}, rf::read_rules_org_args, rf::list_custom_rules)},
      {Command::reviewer_delete_custom_rule, takes({"id"}, rf::read_rule_id_args, rf::delete_custom_rule)},
      {Command::reviewer_record_feedback,
       takes({"findingId", "polarity"}, rf::read_record_feedback_args, rf::record_feedback)},
      {Command::reviewer_apply_fixes, takes({"findingIds"}, rf::read_apply_fixes_args, rf::apply_fixes)},
      {Command::reviewer_chat_ask, takes({"findingId", "question"}, rf::read_chat_ask_args, rf::chat_ask)},
  };
}

}  // namespace

// The first call builds the whole table; C++ makes that initialisation happen once even when
// several threads arrive together. Later calls only index it, and the pointer returned stays valid
// because the array is static and const. If building throws, the array stays uninitialised and the
// next call tries again. The index is not checked, so command must be a real enumerator, such as
// one from find_command().
const CommandRow* row_of(Command command) {
  static const std::array<CommandRow, kCommandCount> rows = [] {
    // The slots start with an empty run, which is the mark of a command without a row both for the
    // duplicate check and for the final lookup.
    std::array<CommandRow, kCommandCount> by_command;
    // Bound by non-const reference so that the rows can be moved out of the temporary vector,
    // which lives until the loop ends.
    for (auto& [c, row] : entries()) {
      CommandRow& slot = by_command[static_cast<std::size_t>(c)];
      // Tests run and not required, since a no_args() row has an empty key list and would look
      // like a free slot. It throws std::logic_error because a doubled row is a mistake in the
      // list above, unlike the std::runtime_error by which handlers refuse a call.
      if (slot.run) throw std::logic_error(fmt::format("command {} has two rows", name_of(c)));
      slot = std::move(row);
    }
    return by_command;
  }();
  const CommandRow& row = rows[static_cast<std::size_t>(command)];
  // Callers must test for nullptr: an empty run handed out here would throw std::bad_function_call
  // when called.
  return row.run ? &row : nullptr;
}

}  // namespace corvanta::desktop::app
