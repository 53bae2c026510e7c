#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "trace_survival_check.h"

int tkill(int tid, int sig) {
    return static_cast<int>(syscall(SYS_tkill, tid, sig));
}

// The word read may be any value, -1 included, so only errno tells whether
// the request was refused.
int probe_after_exec(char **argv) {
    child_pid = static_cast<pid_t>(strtol(argv[1], nullptr, 10));
    printf("after exec, pid is %d\n", child_pid);
    errno = 0;
    ptrace(PTRACE_PEEKUSER, child_pid, nullptr, nullptr);
    if (errno != 0) {
        perror("Ptrace after exec");
        exit(1);
    }
    tkill(child_pid, SIGKILL);
    return 0;
}
