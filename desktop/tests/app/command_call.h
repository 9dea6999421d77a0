#pragma once
// Invokes desktop commands through the real Dispatcher, each call on a
// thread of its own as the program's pool runs them, against one fake
// application and one managed state.

#include <future>
#include <string_view>
#include <thread>

#include "app/dispatch.h"
#include "app/fake_app_handle.h"
#include "corvanta/json/write.h"

namespace corvanta::desktop::app {

inline std::string json_quote(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

struct CommandHarness {
  FakeAppHandle app;
  ManagedState state;
  Dispatcher dispatcher{app, state, [](std::function<void()> job) { std::thread(std::move(job)).detach(); }};

  Reply call(std::string_view name, std::string_view args = "{}") {
    std::promise<Reply> answered;
    auto answer = answered.get_future();
    dispatcher.invoke(name, args, [&](Reply r) { answered.set_value(std::move(r)); });
    return answer.get();
  }
};

}  // namespace corvanta::desktop::app
