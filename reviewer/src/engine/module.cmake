if(NOT TARGET ICU::uc)
  find_package(ICU REQUIRED COMPONENTS uc)
endif()
# engine: the per-file LLM review (prompt, answer reading, price table) and
# the aggregation of a review's findings.
corvanta_module(engine DEPS corvanta_reviewer_error corvanta_reviewer_diff corvanta_reviewer_rules
  corvanta_agent corvanta_json corvanta_crypto corvanta_text corvanta_log ICU::uc)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/finding_records.schema
  corvanta::reviewer::engine corvanta/reviewer/engine/finding_records.h)
