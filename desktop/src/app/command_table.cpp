/*
 * Translates the name of a command, as it arrives in a call, into its Command value by binary
 * search. A name's position in the table is also the number of its enumerator, which row_of() in
 * turn uses as an index, so the table and the enum must list the commands in the same order.
 */
#include "app/command_table.h"

#include <algorithm>

namespace corvanta::desktop::app {

// Sorted by length and then by bytes, so a new name goes among those of its own length. Too many
// names do not compile, but too few do: the rest would be empty strings at the end, which breaks
// the order the search needs.
const std::array<std::string_view, kCommandCount> kCommandNames{{
    "load_nodes",
    "save_nodes",
    "cloud_deploy",
    "run_sql_query",
    "get_stt_status",
    "load_stt_model",
    "cloud_burn_rate",
    "cloud_view_logs",
    "designer_delete",
    "designer_export",
    "designer_refine",
    "get_local_token",
    "transcribe_audio",
    "designer_generate",
    "get_daemon_status",
    "reviewer_chat_ask",
    "reviewer_sso_test",
    "stop_local_daemon",
    "designer_get_usage",
    "download_stt_model",
    "open_popout_window",
    "reviewer_get_usage",
    "reviewer_run_local",
    "start_local_daemon",
    "check_cli_installed",
    "close_popout_window",
    "cloud_instance_list",
    "designer_get_tokens",
    "designer_set_tokens",
    "reviewer_rotate_key",
    "cloud_pause_instance",
    "restart_local_daemon",
    "reviewer_apply_fixes",
    "cloud_resume_instance",
    "designer_list_designs",
    "reviewer_audit_export",
    "reviewer_get_key_info",
    "cloud_restore_snapshot",
    "designer_load_template",
    "reviewer_get_audit_log",
    "reviewer_get_cloud_job",
    "reviewer_list_invoices",
    "reviewer_post_findings",
    "reviewer_residency_get",
    "reviewer_residency_set",
    "reviewer_stripe_portal",
    "designer_list_templates",
    "reviewer_fleet_insights",
    "reviewer_set_credential",
    "reviewer_sso_get_config",
    "reviewer_sso_set_config",
    "reviewer_start_checkout",
    "cloud_terminate_instance",
    "designer_save_to_project",
    "reviewer_get_scim_events",
    "reviewer_list_cloud_jobs",
    "reviewer_record_feedback",
    "reviewer_cancel_cloud_job",
    "reviewer_clear_credential",
    "reviewer_download_invoice",
    "reviewer_get_billing_info",
    "reviewer_get_ip_allowlist",
    "reviewer_ip_allowlist_get",
    "reviewer_ip_allowlist_set",
    "reviewer_scim_list_events",
    "get_default_stt_model_path",
    "reviewer_credential_status",
    "reviewer_list_custom_rules",
    "reviewer_update_sso_config",
    "reviewer_create_custom_rule",
    "reviewer_delete_custom_rule",
    "reviewer_get_data_residency",
    "reviewer_set_data_residency",
    "reviewer_test_sso_roundtrip",
    "reviewer_update_custom_rule",
    "reviewer_cancel_subscription",
    "reviewer_key_rotation_status",
    "reviewer_scim_generate_token",
    "reviewer_update_ip_allowlist",
    "request_microphone_permission",
    "reviewer_key_rotation_history",
    "reviewer_create_billing_portal",
    "reviewer_regenerate_scim_token",
}};

// Only the exact name matches; an unknown, empty or shortened one gives nullopt.
std::optional<Command> find_command(std::string_view name) {
  // the names' own order: by length, then bytes
  const auto before = [](std::string_view a, std::string_view b) {
    // Must be the table's order: by bytes alone "cloud_deploy" would precede "load_nodes", and the
    // search would miss names.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  };
  // Finds the first name not before the one sought. A name longer than the last entry gives end(),
  // which must be ruled out before it is dereferenced.
  const auto it = std::lower_bound(kCommandNames.begin(), kCommandNames.end(), name, before);
  if (it == kCommandNames.end() || *it != name) return std::nullopt;
  // "save_nodes" is found at position 1 and becomes the enumerator with the value 1.
  return static_cast<Command>(it - kCommandNames.begin());
}

}  // namespace corvanta::desktop::app
