// Times whole checks against bare process starts of /bin/true, the floor
// of one process start. A check is one fork and three execs (the program,
// its re-exec, the child's /bin/true), so it should cost about three starts.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One start of `path` with output discarded, timed from fork to the wait;
// whatever it leaves behind is reaped afterwards, outside the time.
double time_one_run(const char *path, int expected_status) {
    const double start = now_ms();
    const pid_t pid = fork();
    if (pid == -1) {
        perror("fork");
        exit(1);
    }
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execl(path, path, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double elapsed = now_ms() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != expected_status) {
        fprintf(stderr, "%s ended with wait status %d\n", path, status);
        exit(1);
    }
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    return elapsed;
}

double median_of(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s PROGRAM [RUNS]\n", argv[0]);
        return 2;
    }
    const int runs = argc == 3 ? atoi(argv[2]) : 500;
    if (runs < 1) {
        fprintf(stderr, "RUNS must be a positive number\n");
        return 2;
    }
    // The killed child of each check is reparented here and reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    time_one_run(argv[1], 0); // warm the page cache
    // Check and floor in turn, so that a change of load while it runs
    // weighs on both alike instead of on whichever ran at the time.
    std::vector<double> checks;
    std::vector<double> floors;
    for (int i = 0; i < runs; ++i) {
        checks.push_back(time_one_run(argv[1], 0));
        floors.push_back(time_one_run("/bin/true", 0));
    }
    const double check = median_of(checks);
    const double floor = median_of(floors);
    printf("runs:             %d each\n", runs);
    printf("whole check:      %.3f ms median\n", check);
    printf("/bin/true start:  %.3f ms median\n", floor);
    printf("check / start:    %.2f\n", check / floor);
    return 0;
}
