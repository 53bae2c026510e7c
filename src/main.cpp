#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "trace_survival_check.h"

// The exec in fork_exec_thread ends this thread too, so the join returns
// only when it fails.
[[noreturn]] static void run_first_image(char **argv) {
    pthread_t worker;
    const int error = pthread_create(&worker, nullptr, fork_exec_thread, argv);
    if (error != 0) {
        errno = error;
        perror("attempting to create fork_exec_thread");
        exit(1);
    }
    pthread_join(worker, nullptr);
    puts("outch thread was joined");
    exit(1);
}

int main(int argc, char **argv) {
    if (argc == 1)
        run_first_image(argv);
    if (argc == 2)
        return probe_after_exec(argv);
    printf("whats with the %d arguments\n", argc);
    exit(1);
}
