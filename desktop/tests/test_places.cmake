# Read by ctest after the desktop's test programs have listed their tests.
# The real window's tests that keep a core busy drawing take two of the
# suite's places (see TEST_JOBS in the Makefile), as the browser tests do.
set_tests_properties([=[CodeViewsWindow.ALongColouredFloodInTheTerminalLosesNothing]=]
                     [=[ChatWindow.EveryScreenOfTheSidebarRendersInTheRealWindow]=]
                     PROPERTIES PROCESSORS 2)
