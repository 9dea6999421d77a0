#pragma once
// An alternate signal stack for the calling thread. A fatal-signal handler
// installed with SA_ONSTACK (the crash report's) runs on it, so a thread that
// overflowed its own stack still leaves a report. Every thread the runtime
// starts holds one for its whole life.
//
//   std::thread([] { runtime::SignalStack alt; work(); });

#include <cstddef>

namespace corvanta::runtime {

class SignalStack {
 public:
  // Room for the crash report's unwinding; a guard page below catches an
  // overflow of the handler itself.
  static constexpr std::size_t kSize = 64 * 1024;

  // Gives this thread a stack of kSize, unless it already has one (which it
  // then keeps). Failure leaves the thread without one: nothing is thrown.
  SignalStack();
  // Takes the stack away again if this object gave it. Must run on the same thread.
  ~SignalStack();
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

  // True when this object gave the thread its alternate stack.
  bool installed() const { return memory_ != nullptr; }

 private:
  void* memory_ = nullptr;
  std::size_t mapped_ = 0;
};

}  // namespace corvanta::runtime
