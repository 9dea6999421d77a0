# plans: a project's plans as files under .corvanta/plans (plan.json, the
# plan's text, its diagrams) and the atomic write that they and the
# configuration files go through.
if(NOT TARGET ICU::uc)
  find_package(ICU REQUIRED COMPONENTS uc)
endif()
corvanta_module(plans DEPS corvanta_agent corvanta_files corvanta_json corvanta_text ICU::uc)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/plan_records.schema
  corvanta::plans corvanta/plans/plan_records.h)
