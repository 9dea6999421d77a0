/*
 * Answers whether the microphone may be used: from the stored decision if there is one, else
 * through the installed prompt, saving the user's choice before passing it on. A request's
 * callback is held by a shared Answer whose destructor says no, so an early return, an exception
 * or a dropped prompt callback still reaches the caller. The C entry point blocks on that answer.
 */
#include "app/microphone.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include "corvanta/files/files.h"
#include "corvanta/log/log.h"

namespace corvanta::desktop::app {
namespace {

std::mutex g_prompt_mutex;
MicPrompt g_prompt;  // guarded by g_prompt_mutex

// Answers once; an answer never given (the prompt dropped it, or failed)
// is false.
class Answer {
 public:
  explicit Answer(std::function<void(bool)> done) : done_(std::move(done)) {}
  ~Answer() { give(false); }
  void give(bool granted) {
    // The atomic exchange lets the first answer win even between threads; later ones, the
    // destructor's included, do nothing.
    if (!given_.exchange(true)) done_(granted);
  }

 private:
  std::function<void(bool)> done_;
  std::atomic<bool> given_{false};
};

}  // namespace

std::filesystem::path mic_decision_path() { return files::app_data_dir() / "microphone-permission"; }

MicDecision read_mic_decision() {
  try {
    const std::string text = files::read_regular(mic_decision_path(), 64);
    // The match is exact: "granted" followed by a newline counts as undecided.
    if (text == "granted") return MicDecision::granted;
    if (text == "denied") return MicDecision::denied;
  } catch (const std::exception&) {
  }
  return MicDecision::undecided;
}

void write_mic_decision(bool granted) {
  files::write_atomic(mic_decision_path(), granted ? "granted" : "denied", 0600);
}

void set_mic_prompt(MicPrompt prompt) {
  std::lock_guard lock(g_prompt_mutex);
  g_prompt = std::move(prompt);
}

void request_microphone_permission(std::function<void(bool)> done) {
  auto answer = std::make_shared<Answer>(std::move(done));
  try {
    switch (read_mic_decision()) {
      case MicDecision::granted: answer->give(true); return;
      case MicDecision::denied: answer->give(false); return;
      case MicDecision::undecided: break;
    }
    MicPrompt prompt;
    {
      std::lock_guard lock(g_prompt_mutex);
      // Copied so that the prompt runs without the lock; one that called set_mic_prompt would
      // otherwise deadlock.
      prompt = g_prompt;
    }
    if (!prompt) return;  // nobody to ask: false, and nothing kept
    prompt([answer](bool granted) {
      // A failed save loses only the record: the user's choice still counts for this request.
      try {
        write_mic_decision(granted);
      } catch (const std::exception& e) {
        log::logger("corvanta_desktop::permissions").warn("Microphone decision not saved: {}", e.what());
      }
      answer->give(granted);
    });
  } catch (const std::exception& e) {
    log::logger("corvanta_desktop::permissions").warn("Microphone permission request failed: {}", e.what());
  }
}

}  // namespace corvanta::desktop::app

extern "C" int corvanta_request_mic_permission(void) {
  // Shared because std::function needs a copyable callable and a promise can only be moved. A
  // second set_value would throw, so this relies on the callback running once.
  auto granted = std::make_shared<std::promise<bool>>();
  auto result = granted->get_future();
  corvanta::desktop::app::request_microphone_permission([granted](bool g) { granted->set_value(g); });
  return result.get() ? 1 : 0;
}
