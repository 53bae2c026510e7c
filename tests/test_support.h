// What every end-to-end test needs: the program under test and the rule
// that a skip is a failure in CI.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "spawn.h"

// The executable under test: TRACE_SURVIVAL_CHECK when set, else the one
// this build made.
const std::string &program_path();

// The directory that holds the executable and its file name.
std::string program_dir();
std::string program_name();

// The normal run's standard output for element 0 `argv0`, given the id that
// the first line names; the id is read back from `out`, or -1 when the
// first line does not have the expected form.
long id_from_first_line(const std::string &out, const std::string &argv0);
std::string normal_output(const std::string &argv0, long id);

// The outcome of a run that set up a traced child and then failed its probe
// with `probe_error` (the system's text for it), after `first_errors`.
Outcome failed_probe(const std::string &argv0, long id, const std::string &first_errors,
                     const std::string &probe_error);

// The reports of a thread creation and of a fork that the kernel refused
// for want of tasks (EAGAIN): a seccomp filter, a cgroup's pids.max or
// RLIMIT_NPROC.
inline constexpr char thread_creation_refused[] =
    "attempting to create fork_exec_thread: Resource temporarily unavailable\n";
inline constexpr char fork_refused[] =
    "Error: could not fork child process: Resource temporarily unavailable\n";

// The child's report of a refused PTRACE_TRACEME (a seccomp filter, a
// tracer already attached, Yama).
inline constexpr char trace_me_refused[] =
    "Error: could not start trace: Operation not permitted\n";

// A temporary directory, removed with everything in it at the end of the
// test.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // Writes `content` to the file `name` in this directory with `mode`.
    std::string write_file(const std::string &name, const std::string &content, int mode) const;

  private:
    std::string path_;
};

// The program under test at a path that any user may execute: the program
// itself when every directory on the way to it lets others search it and
// the file lets others read and execute it; otherwise a copy in a
// temporary directory that does, removed with the object.
class ProgramForAnyUser {
  public:
    ProgramForAnyUser();
    const std::string &path() const { return path_; }

  private:
    std::optional<TempDir> copy_;
    std::string path_;
};

bool in_ci();

// Whether an executable file `name` stands in a directory of PATH.
bool command_found(const std::string &name);

// Skips the test with `reason` unless `condition` holds; in CI a skip is a
// failure.
#define REQUIRE_OR_SKIP(condition, reason)                                                         \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            if (in_ci())                                                                           \
                FAIL() << "cannot run in CI: " << (reason);                                        \
            GTEST_SKIP() << (reason);                                                              \
        }                                                                                          \
    } while (false)
