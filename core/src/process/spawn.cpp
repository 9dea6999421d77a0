#include "process/spawn.h"

#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "corvanta/process/command.h"
#include "process/group_record.h"

#include <fcntl.h>
#include <linux/landlock.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace corvanta::process {
namespace detail {

namespace {

// The child's own stack. It runs in our memory until exec, so it must
// not use the stack of the thread that started it, which resumes after.
constexpr std::size_t kStackBytes = 128 * 1024;

struct Handoff {
  const SpawnRequest* request;
  int error;  // written by the child only when it gives up
};

// -1: the child keeps ours (see set_child_umask)
std::atomic<int> child_umask{-1};

[[noreturn]] void give_up(Handoff* h, int error) {
  h->error = error;
  ::_exit(127);
}

// Runs in the child, in our memory and on its own stack: system calls
// only, nothing allocated, no lock taken, nothing written of ours but the
// handoff's error (errno is the starting thread's, which sleeps meanwhile).
int child_main(void* arg) {
  auto* h = static_cast<Handoff*>(arg);
  const SpawnRequest& r = *h->request;
  // Our handlers live in the memory shared with the child: a signal that
  // arrives before exec must not run them here. Every signal is blocked
  // (the parent blocked all before starting us), so resetting now is in
  // time; ignored ones stay ignored, as across exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;  // glibc's own, or none
    const bool handled =
        (current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE) {
      struct sigaction reset {};
      reset.sa_handler = SIG_DFL;
      ::sigaction(sig, &reset, nullptr);
    }
  }
  if (r.cwd != nullptr && ::chdir(r.cwd) != 0) give_up(h, errno);
  if (const int mask = child_umask.load(std::memory_order_relaxed); mask >= 0) ::umask(static_cast<mode_t>(mask));
  // its own process group, so that stop and kill reach what it starts; on a
  // terminal, a session of its own that the terminal controls (the group
  // is the session's)
  if (r.terminal >= 0) {
    if (::setsid() < 0 || ::ioctl(r.terminal, TIOCSCTTY, 0) != 0) give_up(h, errno);
  } else if (::setpgid(0, 0) != 0) {
    give_up(h, errno);
  }
  // it dies with us: a daemon killed with -9 must not leave its tools
  // running (the thread that started it lives as long as we do)
  if (r.parent != 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(h, errno);
    // we may have died before the line above took effect: then nobody
    // would ever send the signal
    if (::getppid() != r.parent) ::_exit(127);
  }
  for (int target = 0; target < 3; ++target) {
    if (::dup2(r.stdio[target], target) == -1) give_up(h, errno);
  }
  // held to what it may execute, it and all it starts; no_new_privs first,
  // as the kernel asks of an unprivileged restriction
  if (r.exec_ruleset >= 0) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) give_up(h, errno);
    if (::syscall(SYS_landlock_restrict_self, r.exec_ruleset, 0) != 0) give_up(h, errno);
  }
  // whether or not they were opened close-on-exec (Asio's sockets are
  // not): a child never holds our ports or connections
  close_descriptors_from(3, nullptr, 0);
  // the daemon's mask is not the child's business
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(r.exe, const_cast<char* const*>(r.argv), const_cast<char* const*>(r.envp));
  give_up(h, errno);
}

}  // namespace

namespace {
int exec_abi() noexcept {
  static const int abi = [] {
    const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  return abi;
}
}  // namespace

int make_exec_ruleset(const std::vector<std::filesystem::path>& paths) noexcept {
  if (exec_abi() < 1) return -1;
  // From ABI 2 Landlock refuses a rename or link across folders unless the
  // refer right is handled and granted: it is, everywhere, so that a child
  // moves its files (git-lfs from lfs/tmp to lfs/objects, git's own
  // temporary objects) as it would without the restriction. Only execute
  // is held.
  const bool refer = exec_abi() >= 2;
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = LANDLOCK_ACCESS_FS_EXECUTE | (refer ? LANDLOCK_ACCESS_FS_REFER : 0);
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (ruleset < 0) return -1;
  auto add = [&](const char* path, std::uint64_t access) {
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access;
    rule.parent_fd = ::open(path, O_PATH | O_CLOEXEC);
    if (rule.parent_fd < 0) return true;  // a path that does not exist is left out
    const long added = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    const int why = errno;
    ::close(rule.parent_fd);
    errno = why;
    return added == 0;
  };
  bool ok = !refer || add("/", LANDLOCK_ACCESS_FS_REFER);
  for (std::size_t i = 0; ok && i < paths.size(); ++i) ok = add(paths[i].c_str(), LANDLOCK_ACCESS_FS_EXECUTE);
  if (!ok) {
    const int why = errno;
    ::close(static_cast<int>(ruleset));
    errno = why;
    return -1;
  }
  return static_cast<int>(ruleset);
}

Spawned spawn(const SpawnRequest& request) noexcept {
  Spawned out;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    out.error = errno;
    return out;
  }
  // an overflow ends the child instead of writing below its stack
  ::mprotect(stack, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE);
  Handoff handoff{&request, 0};
  // No signal may reach the child before it has reset our handlers.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  auto top = reinterpret_cast<std::uintptr_t>(static_cast<char*>(stack) + kStackBytes);
  top &= ~static_cast<std::uintptr_t>(15);
  // CLONE_VFORK: we go on once the child has executed or ended, so the
  // handoff is read only after its last write
  const pid_t pid = ::clone(child_main, reinterpret_cast<void*>(top), CLONE_VM | CLONE_VFORK | SIGCHLD, &handoff);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The child's checked frames marked parts of its stack as red zones and
  // never cleared them (it left by exec). A thread whose stack is later
  // mapped at the same place would read those marks as its own overflow.
  ASAN_UNPOISON_MEMORY_REGION(stack, kStackBytes);
#endif
  ::munmap(stack, kStackBytes);
  if (pid < 0) {
    out.error = clone_error;
    return out;
  }
  if (handoff.error != 0) {
    // it has ended: take it back now
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    out.error = handoff.error;
    return out;
  }
  out.pid = pid;
  return out;
}

}  // namespace detail

bool exec_restriction_available() { return detail::exec_abi() >= 1; }

void set_child_umask(std::optional<unsigned> mask) {
  detail::child_umask.store(mask ? static_cast<int>(*mask & 0777) : -1);
}

}  // namespace corvanta::process
