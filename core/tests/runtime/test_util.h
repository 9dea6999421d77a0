#pragma once
// Shared by the runtime tests: a started runtime and a way to run a
// coroutine on it from the test thread.

#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"

#include <gtest/gtest.h>

namespace corvanta::runtime::testing {

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() : rt_(4) { rt_.start(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return block_on(rt_, std::move(task));
  }
  boost::asio::io_context& ctx() { return rt_.context(); }

  Runtime rt_;
};

}  // namespace corvanta::runtime::testing
