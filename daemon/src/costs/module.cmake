# costs: the cost ledger and its reports, budgets and the budget enforcer,
# plan limits and balances, the cost sync, model strategy and the project
# advisor.
if(NOT TARGET ICU::uc)
  find_package(ICU REQUIRED COMPONENTS uc)
endif()
corvanta_module(costs DEPS corvanta_daemon_state corvanta_daemon_events corvanta_protocol corvanta_gateway
  corvanta_http corvanta_json corvanta_files corvanta_text corvanta_log corvanta_runtime corvanta_config
  corvanta_process corvanta_crypto corvanta_agent corvanta_database corvanta_mcp corvanta_toolbox corvanta_qa_tools date::date ICU::uc Boost::headers
  TEST_DEPS corvanta_testkit_daemon)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/cost_records.schema
  corvanta::daemon::costs costs/cost_records.h)
