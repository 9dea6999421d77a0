# Read by ctest after the desktop's test programs have listed their tests.
# The real window's tests that keep a core busy drawing take one of the
# "heavy" places (HEAVY_TESTS in the Makefile), as the browser tests do.
set_tests_properties([=[CodeViewsWindow.ALongColouredFloodInTheTerminalLosesNothing]=]
                     [=[ChatWindow.EveryScreenOfTheSidebarRendersInTheRealWindow]=]
                     PROPERTIES RESOURCE_GROUPS heavy:1 COST 30)
