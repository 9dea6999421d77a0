# reviewer_billing_commands: the desktop commands of an organisation's
# plan, checkout, invoices, billing portal, cancellation and review usage.
corvanta_module(reviewer_billing_commands DEPS corvanta_desktop_billing corvanta_desktop_reviewer_enterprise_commands corvanta_reviewer_store
  corvanta_json corvanta_http corvanta_files corvanta_text corvanta_log corvanta_database corvanta_sqlite
  TEST_DEPS corvanta_desktop_app corvanta_testkit)
corvanta_json_records(corvanta_desktop_reviewer_billing_commands ${CMAKE_CURRENT_LIST_DIR}/billing_args.schema
  corvanta::desktop::reviewer_billing_commands "reviewer_billing_commands/billing_args.h")
