/*
 * Runs a program with its output on two pipes and collects what it wrote and how it ended.
 * start_spawn forks and hands the read ends over in a Started; finish_spawn drains them and only
 * then reaps the process, so each Started is to be finished once. Trouble in the parent is thrown
 * as std::runtime_error, while the forked child shows a failed set-up by its exit status, 124 or
 * 125.
 */
#include "spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace {

// Reads errno, so it must directly follow the call that failed.
[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error(what + ": " + strerror(errno));
}

// Has no destructor: start_spawn closes the write ends and read_both the read ends, which outlive
// this object inside Started.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps these descriptors, and those of other runs still in progress, out of
        // the executed program.
        if (pipe2(fds, O_CLOEXEC) == -1)
            fail("pipe2");
        read_end = fds[0];
        write_end = fds[1];
    }
};

[[noreturn]] void exec_in_child(const SpawnOptions &options, const Pipe &out, const Pipe &err) {
    const int null_fd = open("/dev/null", O_RDONLY);
    // The copies that dup2 makes on 0, 1 and 2 do not inherit close-on-exec, so they survive the
    // exec.
    if (null_fd == -1 || dup2(null_fd, 0) == -1 || dup2(out.write_end, 1) == -1 ||
        dup2(err.write_end, 2) == -1)
        _exit(124);
    // Done before the exec, so that the program's own children start in the group; its id is the
    // child's pid, which read_both kills by.
    if (options.end_leftovers && setpgid(0, 0) == -1)
        _exit(124);
    if (options.hook)
        options.hook();
    // The extra element stays null and ends the vector, also when argv is empty.
    std::vector<char *> argv(options.argv.size() + 1, nullptr);
    std::transform(options.argv.begin(), options.argv.end(), argv.begin(),
                   [](const std::string &arg) { return const_cast<char *>(arg.c_str()); });
    if (options.search_path)
        execvp(options.path.c_str(), argv.data());
    else
        execv(options.path.c_str(), argv.data());
    // Reached only when the exec failed; the message goes into the standard error pipe.
    hook_failed(("exec " + options.path).c_str());
}

// Reads both pipes to their end at once, so that neither fills up. With a
// `group` leader, the process group is killed as soon as its leader has
// ended; the group keeps the leader's id until the leader is reaped.
void read_both(int out_fd, int err_fd, pid_t group, Outcome &outcome) {
    // A pidfd turns readable when the process ends, without reaping it. When there is no group,
    // the -1 makes poll skip the entry.
    const int ended = group == -1 ? -1 : static_cast<int>(syscall(SYS_pidfd_open, group, 0));
    if (group != -1 && ended == -1)
        fail("pidfd_open");
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {ended, POLLIN, 0}};
    std::string *sinks[2] = {&outcome.out, &outcome.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 3, -1) == -1) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        // A leftover holding a write end would keep the loop below from seeing end of file.
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            kill(-group, SIGKILL);
            close(fds[2].fd);
            fds[2].fd = -1;
        }
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, since a closed pipe may report POLLHUP without POLLIN; read
            // then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

} // namespace

void hook_failed(const char *what) {
    dprintf(2, "test set-up: %s: %s\n", what, strerror(errno));
    // _exit leaves out the exit handlers and stdio buffers that the child copied from the test.
    _exit(125);
}

Started start_spawn(const SpawnOptions &options) {
    Pipe out;
    Pipe err;
    const pid_t pid = fork();
    if (pid == -1)
        fail("fork");
    if (pid == 0)
        exec_in_child(options, out, err);
    // While the parent held a write end, the pipes would never reach end of file.
    close(out.write_end);
    close(err.write_end);
    return {pid, out.read_end, err.read_end, options.end_leftovers};
}

Spawned finish_spawn(const Started &started) {
    Spawned spawned;
    spawned.pid = started.pid;
    read_both(started.out_fd, started.err_fd, started.end_leftovers ? started.pid : -1,
              spawned.outcome);
    // Waiting comes after reading: a program blocked on a full pipe would never end.
    while (waitpid(spawned.pid, &spawned.outcome.status, 0) == -1)
        if (errno != EINTR)
            fail("waitpid");
    return spawned;
}

Spawned spawn(const SpawnOptions &options) {
    return finish_spawn(start_spawn(options));
}

void PrintTo(const Outcome &outcome, std::ostream *os) {
    *os << "{out: \"" << outcome.out << "\", err: \"" << outcome.err << "\", ";
    // Decodes the status for failure messages: 256 prints as "exit 1", 9 as "killed by signal 9".
    if (WIFEXITED(outcome.status))
        *os << "exit " << WEXITSTATUS(outcome.status);
    else if (WIFSIGNALED(outcome.status))
        *os << "killed by signal " << WTERMSIG(outcome.status);
    else
        *os << "wait status " << outcome.status;
    *os << "}";
}
