// The controls check-runtime runs beside the program, under the same
// runtime, to tell why a check failed. Each starts a traced child as the
// program does (PTRACE_TRACEME, then an exec of /bin/true that stops it)
// and probes it another way:
//   main-thread-exec   the main thread forks and re-executes itself; the
//                      new image probes (an exec that keeps the tracer's
//                      thread, which every runtime should get right)
//   no-exec            a secondary thread forks and probes, no exec
//   sibling-thread     a secondary thread forks; the main thread probes,
//                      which Linux refuses (ESRCH): the tracer is the
//                      thread, not the process
// Each prints "traceme: ok" or the errno's name the child's PTRACE_TRACEME
// failed with, then "probe...: ok" or the probe's errno name, and ends with
// status 0 whatever it found; a probe that succeeded kills and reaps the
// child, as the program does.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t child = -1;
int tracer_ready[2];
int sibling_done[2];

const char *error_name(int error) {
    const char *name = strerrorname_np(error);
    return name != nullptr ? name : "unknown error";
}

// The child's PTRACE_TRACEME error comes back as its exit status.
[[noreturn]] void become_traced_true() {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == -1)
        _exit(errno);
    char true_path[] = "/bin/true";
    char *const true_argv[] = {true_path, nullptr};
    execv(true_path, true_argv);
    _exit(0);
}

// Forks the traced child and waits for its stop at the exec; false when
// the child ended instead, its PTRACE_TRACEME refused.
bool start_traced_child() {
    (void)fflush(stdout);
    child = fork();
    if (child == -1) {
        printf("fork: %s\n", error_name(errno));
        return false;
    }
    if (child == 0)
        become_traced_true();
    int status = 0;
    if (waitpid(child, &status, __WALL) != child) {
        printf("wait: %s\n", error_name(errno));
        return false;
    }
    if (!WIFSTOPPED(status)) {
        printf("traceme: %s\n", WIFEXITED(status) ? error_name(WEXITSTATUS(status)) : "killed");
        return false;
    }
    puts("traceme: ok");
    return true;
}

// PTRACE_GETSIGINFO answers the tracer of a stopped child alone, on every
// architecture, where the registers need a request of each one's own.
void probe(const char *what) {
    siginfo_t info{};
    const int error = ptrace(PTRACE_GETSIGINFO, child, nullptr, &info) == -1 ? errno : 0;
    printf("%s: %s\n", what, error == 0 ? "ok" : error_name(error));
    (void)fflush(stdout);
    kill(child, SIGKILL);
    waitpid(child, nullptr, __WALL);
}

[[noreturn]] void main_thread_exec(const char *self) {
    if (!start_traced_child())
        exit(0);
    char id[32];
    (void)snprintf(id, sizeof id, "%d", child);
    char after[] = "after-exec";
    char *const argv[] = {const_cast<char *>(self), after, id, nullptr};
    (void)fflush(stdout);
    execv(self, argv);
    printf("exec: %s\n", error_name(errno));
    exit(0);
}

void *fork_and_probe(void * /*unused*/) {
    if (start_traced_child())
        probe("probe");
    return nullptr;
}

// The tracer thread stays alive while its sibling probes: a tracer that
// ended would have detached the child.
void *fork_and_wait_for_sibling(void * /*unused*/) {
    const char ready = start_traced_child() ? 'y' : 'n';
    char done = 0;
    // The main thread reads the end of the pipe when this write fails.
    if (write(tracer_ready[1], &ready, 1) == 1) [[maybe_unused]]
        const ssize_t got = read(sibling_done[0], &done, 1);
    return nullptr;
}

void run_in_thread(void *(*routine)(void *)) {
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, routine, nullptr);
    if (error != 0) {
        printf("pthread_create: %s\n", error_name(error));
        exit(0);
    }
    if (routine == fork_and_wait_for_sibling) {
        char ready = 0;
        if (read(tracer_ready[0], &ready, 1) == 1 && ready == 'y')
            probe("probe from a sibling thread");
        [[maybe_unused]] const ssize_t sent = write(sibling_done[1], "x", 1);
    }
    pthread_join(thread, nullptr);
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "after-exec") == 0) {
        child = static_cast<pid_t>(strtol(argv[2], nullptr, 10));
        probe("probe after exec");
    } else if (argc == 2 && strcmp(argv[1], "main-thread-exec") == 0) {
        main_thread_exec(argv[0]);
    } else if (argc == 2 && strcmp(argv[1], "no-exec") == 0) {
        run_in_thread(fork_and_probe);
    } else if (argc == 2 && strcmp(argv[1], "sibling-thread") == 0) {
        if (pipe(tracer_ready) == -1 || pipe(sibling_done) == -1) {
            printf("pipe: %s\n", error_name(errno));
            return 0;
        }
        run_in_thread(fork_and_wait_for_sibling);
    } else {
        (void)fputs("usage: runtime-probe main-thread-exec|no-exec|sibling-thread\n", stderr);
        return 2;
    }
    return 0;
}
