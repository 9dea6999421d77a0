#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "process/group_record.h"

// Both functions run in a forked child before exec: system calls only, no
// allocation, no locks.

namespace corvanta::process::detail {

namespace {

bool is_kept(int fd, const int* keep, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (keep[i] == fd) return true;
  }
  return false;
}

}  // namespace

void close_descriptors_from(int first, const int* keep, std::size_t n) noexcept {
#ifdef SYS_close_range
  int from = first;
  for (;;) {
    int next_kept = INT_MAX;
    for (std::size_t i = 0; i < n; ++i) {
      if (keep[i] >= from && keep[i] < next_kept) next_kept = keep[i];
    }
    if (next_kept > from) {
      const unsigned last = next_kept == INT_MAX ? ~0U : static_cast<unsigned>(next_kept - 1);
      if (::syscall(SYS_close_range, static_cast<unsigned>(from), last, 0U) != 0) {
        // a kernel before 5.9, or a filter that refuses the call
        close_descriptors_by_walk(from, keep, n);
        return;
      }
    }
    if (next_kept == INT_MAX) return;
    from = next_kept + 1;
  }
#else
  close_descriptors_by_walk(first, keep, n);
#endif
}

void close_descriptors_by_walk(int first, const int* keep, std::size_t n) noexcept {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(dirent64) char buf[4096];
    for (;;) {
      const long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
        at += entry->d_reclen;
        int fd = 0;
        bool number = entry->d_name[0] != '\0';
        for (const char* c = entry->d_name; *c != '\0'; ++c) {
          if (*c < '0' || *c > '9' || fd > (INT_MAX - 9) / 10) {
            number = false;
            break;
          }
          fd = fd * 10 + (*c - '0');
        }
        // the listing goes by descriptor number, so closing the ones
        // already listed does not disturb it
        if (number && fd >= first && fd != dir && !is_kept(fd, keep, n)) ::close(fd);
      }
    }
    ::close(dir);
    return;
  }
  // no /proc: every number up to the descriptor limit
  int limit = 65536;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    limit = rl.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(rl.rlim_cur);
  }
  for (int fd = first; fd < limit; ++fd) {
    if (!is_kept(fd, keep, n)) ::close(fd);
  }
}

}  // namespace corvanta::process::detail
