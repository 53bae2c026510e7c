// Runs a program as a separate process and hands back everything it wrote
// and how it ended, so that a test can compare the whole contract at once.
#pragma once

#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

struct Outcome {
    std::string out;
    std::string err;
    int status = 0; // wait status, as waitpid reports it

    bool operator==(const Outcome &) const = default;
};

// The wait status of a normal end with `code`, for comparison with
// Outcome::status.
constexpr int exited(int code) {
    return code << 8;
}

void PrintTo(const Outcome &outcome, std::ostream *os);

struct SpawnOptions {
    // The file to execute. With search_path, a name without a slash is
    // looked up in PATH as a shell would.
    std::string path = {};
    // The whole argument vector, element 0 included; it may be empty.
    std::vector<std::string> argv = {};
    bool search_path = false;
    // Runs in the child between fork and exec, to set up a fault. On
    // failure it calls hook_failed, which ends the child with status 125.
    std::function<void()> hook = nullptr;
    // Makes the process the leader of a process group of its own and, once
    // it has ended, kills with SIGKILL whatever it left in that group, so
    // that no leftover keeps the output pipes open for ever.
    bool end_leftovers = false;
};

struct Spawned {
    pid_t pid = -1;
    Outcome outcome;
};

// A process that start_spawn() began and finish_spawn() has still to collect.
struct Started {
    pid_t pid = -1;
    int out_fd = -1; // read ends of its standard output and error
    int err_fd = -1;
    bool end_leftovers = false; // as in SpawnOptions
};

// Forks, runs the hook, execs; standard input is /dev/null, standard
// output and standard error are pipes. Returns at once, so that several
// processes can run side by side.
Started start_spawn(const SpawnOptions &options);

// Reads both pipes of `started` to their end, closes them and waits for the
// process itself only: what it leaves behind (killed or not) is the
// caller's to reap.
Spawned finish_spawn(const Started &started);

// start_spawn, then finish_spawn.
Spawned spawn(const SpawnOptions &options);

// Reports a failed set-up step of a hook on standard error (errno's text
// included) and ends the child with status 125.
[[noreturn]] void hook_failed(const char *what);
