#include "corvanta/runtime/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace corvanta::runtime {

SignalStack::SignalStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
  const std::size_t mapped = kSize + guard;
  void* memory = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  // stacks grow down: the guard is the lowest page
  ::mprotect(memory, guard, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(memory) + guard;
  ss.ss_size = kSize;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(memory, mapped);
    return;
  }
  memory_ = memory;
  mapped_ = mapped;
}

SignalStack::~SignalStack() {
  if (memory_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  // fails only while a handler runs on it, and then the process is ending
  if (::sigaltstack(&off, nullptr) == 0) ::munmap(memory_, mapped_);
}

}  // namespace corvanta::runtime
