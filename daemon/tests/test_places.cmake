# Read by ctest after the daemon's test programs have listed their tests.
# The trial of the streamable HTTP server gives it 1.5 s to come up and
# skips the test on a machine that takes longer: it runs alone, so that the
# suite's other tests (two per core, TEST_JOBS in the Makefile) never
# make it skip.
set_tests_properties([=[McpEverything.AStreamableHttpServerAnswersDuringTheTrialAndIsGoneAfterIt]=]
                     PROPERTIES RUN_SERIAL ON)
