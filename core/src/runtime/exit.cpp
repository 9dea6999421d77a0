/*
 * Runs the callback on a detached thread after the delay, so the caller returns without waiting
 * for it.
 */
#include "corvanta/runtime/exit.h"

#include <thread>

namespace corvanta::runtime {

void exit_after_answer(std::function<void()> exit_process, std::chrono::milliseconds delay) {
  if (!exit_process) return;
  std::thread([exit_process = std::move(exit_process), delay] {
    std::this_thread::sleep_for(delay);
    exit_process();
  }).detach();
}

}  // namespace corvanta::runtime
