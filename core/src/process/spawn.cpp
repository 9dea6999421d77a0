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
#include <sys/stat.h>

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

// The rights of later ABIs, for headers older than the kernel.
constexpr std::uint64_t kRefer = 1ULL << 13;
constexpr std::uint64_t kTruncate = 1ULL << 14;
constexpr std::uint64_t kIoctlDev = 1ULL << 15;

// Every file-system right the kernel's ABI knows.
std::uint64_t fs_rights(int abi) {
  std::uint64_t rights = (1ULL << 13) - 1;  // execute to make_sym, ABI 1
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

// The rights that mean something for a file that is no folder.
constexpr std::uint64_t kFileRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE | kTruncate | kIoctlDev;

}  // namespace

int landlock_abi() noexcept {
  static const int abi = [] {
    const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  return abi;
}

int make_ruleset(const std::vector<std::filesystem::path>* exec_only, const FileHold* hold) noexcept {
  const int abi = landlock_abi();
  if (abi < 1) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const std::uint64_t all = fs_rights(abi);
  // From ABI 2 Landlock refuses a rename or link across folders unless the
  // refer right is handled and granted. Held to what it may execute only,
  // a child gets it everywhere, so that it moves its files (git-lfs from
  // lfs/tmp to lfs/objects, git's own temporary objects) as it would
  // unheld; held to places, it gets it beneath the places it may change.
  const bool refer = abi >= 2;
  std::uint64_t handled = refer ? kRefer : 0;
  if (exec_only != nullptr) handled |= LANDLOCK_ACCESS_FS_EXECUTE;
  if (hold != nullptr) handled |= all & ~static_cast<std::uint64_t>(LANDLOCK_ACCESS_FS_EXECUTE);
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (ruleset < 0) return -1;
  auto add_fd = [&](int fd, bool folder, std::uint64_t access) {
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access & handled & (folder ? ~0ULL : kFileRights);
    rule.parent_fd = fd;
    if (rule.allowed_access == 0) return true;
    return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
  };
  auto add = [&](const char* path, std::uint64_t access) {
    const int fd = ::open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return true;  // a path that does not exist is left out
    struct stat st {};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    const bool added = add_fd(fd, folder, access);
    const int why = errno;
    ::close(fd);
    errno = why;
    return added;
  };
  constexpr std::uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  bool ok = hold != nullptr || !refer || add("/", kRefer);
  if (hold != nullptr) {
    for (std::size_t i = 0; ok && i < hold->changes.size(); ++i)
      ok = add_fd(hold->changes[i]->fd(), hold->changes[i]->is_folder(),
                  all & ~static_cast<std::uint64_t>(LANDLOCK_ACCESS_FS_EXECUTE));
    for (std::size_t i = 0; ok && i < hold->reads.size(); ++i)
      ok = add_fd(hold->reads[i]->fd(), hold->reads[i]->is_folder(), kRead);
  }
  // what it may execute it may read as well (the loader maps it)
  const std::uint64_t exec_access =
      LANDLOCK_ACCESS_FS_EXECUTE | (hold != nullptr ? static_cast<std::uint64_t>(kRead) : 0);
  for (std::size_t i = 0; ok && exec_only != nullptr && i < exec_only->size(); ++i)
    ok = add((*exec_only)[i].c_str(), exec_access);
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

bool exec_restriction_available() { return detail::landlock_abi() >= 1; }

bool file_hold_available() { return detail::landlock_abi() >= 1; }

void set_child_umask(std::optional<unsigned> mask) {
  detail::child_umask.store(mask ? static_cast<int>(*mask & 0777) : -1);
}

}  // namespace corvanta::process
