#pragma once
// Ending the process after a request that asks for it has been answered.

#include <chrono>
#include <functional>

namespace corvanta::runtime {

// How long the answer has to reach its client before the process ends.
inline constexpr std::chrono::milliseconds kExitAfterAnswerDelay{100};

// Runs `exit_process` once `delay` has passed, on a thread of its own rather
// than the runtime's: the exit must happen even when every worker is busy,
// and the answer goes out meanwhile. An empty function does nothing.
void exit_after_answer(std::function<void()> exit_process, std::chrono::milliseconds delay = kExitAfterAnswerDelay);

}  // namespace corvanta::runtime
