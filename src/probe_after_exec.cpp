#include <elf.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "trace_survival_check.h"

int tkill(int tid, int sig) {
    return static_cast<int>(syscall(SYS_tkill, tid, sig));
}

// One read of the child's registers, which only its tracer may make. Most
// kernels answer PTRACE_PEEKUSER for the word at offset 0 of the user area
// (x86, 32-bit Arm, POWER, IBM Z, MIPS, and the compat paths of i386 on
// x86_64, Arm on arm64 and o32 on 64-bit MIPS). arm64, riscv64 and
// loongarch64 have no PTRACE_PEEKUSER, and the x32 path of x86_64 answers
// it only from the segment registers on: both fail with EIO even for the
// tracer, so there the general register set is read instead. The buffer is
// larger than that set on each of them; the kernel fills what the set holds.
static void read_child_registers() {
#if defined(__aarch64__) || defined(__riscv) || defined(__loongarch__) ||                          \
    (defined(__x86_64__) && defined(__ILP32__))
    uint64_t registers[64];
    iovec buffer = {registers, sizeof registers};
    ptrace(PTRACE_GETREGSET, child_pid, reinterpret_cast<void *>(uintptr_t{NT_PRSTATUS}), &buffer);
#else
    ptrace(PTRACE_PEEKUSER, child_pid, nullptr, nullptr);
#endif
}

// The word read may be any value, -1 included, so only errno tells whether
// the request was refused. After the kill the child is reaped: the exec
// kept this process's id, so it is still this process's child, and a
// killed child left to end after the program would end last, which a
// caller that reports its last process's status (firejail does) shows as
// death by SIGKILL. A successful probe means child_pid names a traced
// process, never 0 or a negative group id. The wait follows only a kill
// that was sent, since a child left stopped would never end; its result
// changes nothing, the probe has already succeeded.
int probe_after_exec(char **argv) {
    child_pid = static_cast<pid_t>(strtol(argv[1], nullptr, 10));
    printf("after exec, pid is %d\n", child_pid);
    errno = 0;
    read_child_registers();
    if (errno != 0) {
        perror("Ptrace after exec");
        exit(1);
    }
    if (tkill(child_pid, SIGKILL) == 0)
        waitpid(child_pid, nullptr, __WALL);
    return 0;
}
