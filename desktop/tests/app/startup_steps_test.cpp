#include "app/startup.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::app {
namespace {

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  build_on_context_thread([&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
  });
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(stack, kContextStackBytes);
  EXPECT_EQ(kContextStackBytes, 8'388'608u);
}

// The failures end the process: each runs in a child of the test.
TEST(ContextThreadDeathTest, AFailedBuildExits101AfterItsLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::TempDir home;  // the crash log goes under the child's HOME
  EXPECT_EXIT(
      {
        setenv("HOME", home.path().c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        build_on_context_thread([] { throw std::runtime_error("version is no semantic version"); });
      },
      testing::ExitedWithCode(101), "version is no semantic version(.|\n)*" + std::string(kContextPanicLine));
}

TEST(StartFailureDeathTest, ExitsOneWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fail_start("cannot open display: :4711"), testing::ExitedWithCode(1),
              "^Fatal: Failed to start Corvanta: cannot open display: :4711\n$");
}

}  // namespace
}  // namespace corvanta::desktop::app
