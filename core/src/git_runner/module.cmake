# git_runner: the one way the daemon and the desktop start git, with what
# the repository's own settings name turned off by the run's use.
corvanta_module(git_runner DEPS corvanta_process corvanta_files corvanta_log TEST_DEPS corvanta_testkit)
if(TARGET core_git_runner_tests)
  # its test reads the tree for git started past it
  target_compile_definitions(core_git_runner_tests PRIVATE CORVANTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
