#include "app/microphone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "command_call.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::app {
namespace {

TEST(Microphone, AsksOnceAndKeepsTheDecision) {
  testkit::TestHome home;
  testkit::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  CommandHarness h;
  struct Case {
    const char* what;
    std::function<void(std::function<void(bool)>)> prompt;  // null: none installed
    std::string answer;
    MicDecision kept;
    int asked;
  };
  int asked = 0;
  // The rows run in this order on one home directory and build on each other. The first three must
  // leave no decision behind, or the fourth would not be asked; the fourth grants, and the fifth
  // is then answered "true" without its refusing dialog being shown.
  const Case cases[] = {
      {"no dialog to ask with", nullptr, "false", MicDecision::undecided, 0},
      {"a dialog that fails",
       [&](auto) {
         ++asked;
         throw std::runtime_error("no display");
       },
       "false", MicDecision::undecided, 1},
      {"a dialog dropped unanswered", [&](auto) { ++asked; }, "false", MicDecision::undecided, 1},
      {"the user allows",
       [&](auto answer) {
         ++asked;
         // The answer comes from another thread after the prompt has returned, so the command has
         // to wait for it.
         std::thread([answer] { answer(true); }).detach();
       },
       "true", MicDecision::granted, 1},
      {"decided: no second question",
       [&](auto answer) {
         ++asked;
         answer(false);
       },
       "true", MicDecision::granted, 0},
  };
  for (const auto& c : cases) {
    asked = 0;
    set_mic_prompt(c.prompt);
    Reply r = h.call("request_microphone_permission");
    EXPECT_TRUE(r.ok) << c.what;
    EXPECT_EQ(r.text, c.answer) << c.what;
    EXPECT_EQ(read_mic_decision(), c.kept) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
  }
  struct stat st {};
  ASSERT_EQ(::stat(mic_decision_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(mic_decision_path(), home.home() / ".config" / "corvanta" / "microphone-permission");

  // A stored refusal has to win over a dialog that would allow, so 0 is expected.
  write_mic_decision(false);
  set_mic_prompt([&](auto answer) {
    ++asked;
    answer(true);
  });
  EXPECT_EQ(corvanta_request_mic_permission(), 0);
  // The prompt outlives this test and refers to the local counter, so it is removed before that
  // goes out of scope.
  set_mic_prompt(nullptr);
}

}  // namespace
}  // namespace corvanta::desktop::app
