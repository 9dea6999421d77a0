#pragma once
// The desktop commands the front end may invoke, by name.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanta::desktop::app {

// Ordered by name length, then bytes: the order of kCommandNames.
enum class Command : std::uint8_t {
  load_nodes,
  save_nodes,
  cloud_deploy,
  run_sql_query,
  get_stt_status,
  load_stt_model,
  cloud_burn_rate,
  cloud_view_logs,
  designer_delete,
  designer_export,
  designer_refine,
  get_local_token,
  transcribe_audio,
  designer_generate,
  get_daemon_status,
  reviewer_chat_ask,
  reviewer_sso_test,
  stop_local_daemon,
  designer_get_usage,
  download_stt_model,
  open_popout_window,
  reviewer_get_usage,
  reviewer_run_local,
  start_local_daemon,
  check_cli_installed,
  close_popout_window,
  cloud_instance_list,
  designer_get_tokens,
  designer_set_tokens,
  reviewer_rotate_key,
  cloud_pause_instance,
  restart_local_daemon,
  reviewer_apply_fixes,
  cloud_resume_instance,
  designer_list_designs,
  reviewer_audit_export,
  reviewer_get_key_info,
  cloud_restore_snapshot,
  designer_load_template,
  reviewer_get_audit_log,
  reviewer_get_cloud_job,
  reviewer_list_invoices,
  reviewer_post_findings,
  reviewer_residency_get,
  reviewer_residency_set,
  reviewer_stripe_portal,
  designer_list_templates,
  reviewer_fleet_insights,
  reviewer_set_credential,
  reviewer_sso_get_config,
  reviewer_sso_set_config,
  reviewer_start_checkout,
  cloud_terminate_instance,
  designer_save_to_project,
  reviewer_get_scim_events,
  reviewer_list_cloud_jobs,
  reviewer_record_feedback,
  reviewer_cancel_cloud_job,
  reviewer_clear_credential,
  reviewer_download_invoice,
  reviewer_get_billing_info,
  reviewer_get_ip_allowlist,
  reviewer_ip_allowlist_get,
  reviewer_ip_allowlist_set,
  reviewer_scim_list_events,
  get_default_stt_model_path,
  reviewer_credential_status,
  reviewer_list_custom_rules,
  reviewer_update_sso_config,
  reviewer_create_custom_rule,
  reviewer_delete_custom_rule,
  reviewer_get_data_residency,
  reviewer_set_data_residency,
  reviewer_test_sso_roundtrip,
  reviewer_update_custom_rule,
  reviewer_cancel_subscription,
  reviewer_key_rotation_status,
  reviewer_scim_generate_token,
  reviewer_update_ip_allowlist,
  request_microphone_permission,
  reviewer_key_rotation_history,
  reviewer_create_billing_portal,
  reviewer_regenerate_scim_token,
};

inline constexpr std::size_t kCommandCount = 83;
extern const std::array<std::string_view, kCommandCount> kCommandNames;

// The command of exactly this name (case and length as written), found by
// a branch on the length and byte comparisons with the names of that
// length; nothing is allocated.
std::optional<Command> find_command(std::string_view name);

inline std::string_view name_of(Command c) { return kCommandNames[static_cast<std::size_t>(c)]; }

}  // namespace corvanta::desktop::app
