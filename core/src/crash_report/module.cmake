corvanta_module(crash_report DEPS corvanta_redaction corvanta_crypto corvanta_text corvanta_files corvanta_http corvanta_json date::date
  Boost::headers Boost::stacktrace_backtrace ${CMAKE_DL_LIBS}
  TEST_DEPS corvanta_runtime)
# the linked stack-trace library resolves function names and source lines
target_compile_definitions(corvanta_crash_report PRIVATE BOOST_STACKTRACE_LINK)
