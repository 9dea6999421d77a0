# Read by ctest after the daemon's test programs have listed their tests.
# The trial of the streamable HTTP server gives it 1.5 s to come up and
# skips the test on a machine that takes longer: it runs alone, so that the
# suite's other tests (two per core, TEST_JOBS in the Makefile) never
# make it skip.
set_tests_properties([=[McpEverything.AStreamableHttpServerAnswersDuringTheTrialAndIsGoneAfterIt]=]
                     PROPERTIES RUN_SERIAL ON)
# A vite project's dev server is started on 5173, as the Dev servers
# screen's browser trial starts its own: one at a time (the lock is named
# there too).
set_tests_properties([=[DevServerDaemon.AutoStartAnnouncesTheServerAndItsReadinessOnTheIpv6Loopback]=]
                     PROPERTIES RESOURCE_LOCK vite_port)
