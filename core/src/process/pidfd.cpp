#include "corvanta/process/pidfd.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace corvanta::process {

// by the system call: glibc 2.36's <sys/pidfd.h> declares pidfd_open
// without C linkage, so its symbol does not link from C++
int open_pidfd(int pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace corvanta::process
