# reviewer/billing: the desktop commands of an organisation's plan,
# checkout, invoices, billing portal, cancellation and review usage.
corvanta_module(reviewer/billing DEPS corvanta_desktop_billing corvanta_desktop_reviewer_enterprise
  corvanta_reviewer_store corvanta_json corvanta_http corvanta_files corvanta_text corvanta_log corvanta_database
  corvanta_sqlite
  TEST_DEPS corvanta_desktop_app corvanta_testkit)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/billing_args.schema
  corvanta::desktop::reviewer::billing "reviewer/billing/billing_args.h")
