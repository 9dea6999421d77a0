# reviewer: the code reviewer's GitHub App deliveries (signature check,
# each delivery recorded once, installations kept) and the frames of the
# reviewer job stream.
corvanta_module(reviewer DEPS corvanta_crypto corvanta_json corvanta_log corvanta_runtime corvanta_text SQLiteCpp
                TEST_DEPS corvanta_database corvanta_testkit)
corvanta_json_records(${CORVANTA_MODULE_TARGET} ${CMAKE_CURRENT_LIST_DIR}/webhook_records.schema
  corvanta::daemon::reviewer::webhook reviewer/webhook_records.h)
