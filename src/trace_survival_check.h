// What the entry function calls: the worker thread of the first image and
// the trace probe of the second, and the one variable they share.
#pragma once

#include <sys/types.h>

// The traced child's process id: the fork's result in the first image, the
// converted argument in the second.
extern pid_t child_pid;

// Start routine of the worker thread: forks the traced child, waits for its
// exec stop and re-executes the program from this thread. Never returns.
[[noreturn]] void *fork_exec_thread(void *argv);

// The second image: probes the child named by argv[1] and, when the probe
// succeeds, kills it and waits for it to end. Returns the exit status, 0;
// failures end the process.
int probe_after_exec(char **argv);

// The tkill system call, which the C library does not wrap.
int tkill(int tid, int sig);
