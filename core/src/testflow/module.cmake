# testflow: test flows. The flow file reader (libyaml's events under our own
# strict reading rules), the runners that run a step's command (generic
# shell, vitest, cargo) and the flow engine that runs a whole flow.
pkg_check_modules(YAML REQUIRED yaml-0.1)
corvanta_module(testflow DEPS corvanta_persistence corvanta_process corvanta_runtime corvanta_text corvanta_json
                corvanta_log Boost::headers PCH net)
# the libraries alone: RE2's pkg-config flags carry -pthread, which defines
# _REENTRANT and would make the shared precompiled header unusable here
target_link_libraries(${CORVANTA_MODULE_TARGET} PUBLIC ${RE2_LINK_LIBRARIES} ${YAML_LINK_LIBRARIES})
if(TARGET core_testflow_tests)
  target_link_libraries(core_testflow_tests PRIVATE corvanta_testkit)
endif()
