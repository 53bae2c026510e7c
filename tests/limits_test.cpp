// The kernel's own limits on tasks, set for real: a cgroup's pids.max and
// RLIMIT_NPROC of an unprivileged user. The process itself is one task and
// its worker thread a second, so a limit of one task refuses the thread and
// a limit of two refuses the fork; three are enough for the whole check.
#include <sys/resource.h>
#include <unistd.h>

#include "faults.h"
#include "test_support.h"

namespace {

struct TaskLimit {
    const char *name;
    rlim_t tasks;    // RLIM_INFINITY: no limit of the test's (pids.max "max";
                     // RLIMIT_NPROC as the test inherited it)
    const char *err; // the report that ends the run; nullptr: the check passes
};

void PrintTo(const TaskLimit &param, std::ostream *os) {
    *os << param.name;
}

const TaskLimit task_limits[] = {
    {"OneTaskRefusesTheThread", 1, thread_creation_refused},
    {"TwoTasksRefuseTheFork", 2, fork_refused},
    {"ThreeTasksPass", 3, nullptr}, // the process, its worker, the child
    {"NoLimitPasses", RLIM_INFINITY, nullptr},
};

// What a run of `argv0` under `limit` must give.
Outcome expected(const TaskLimit &limit, const std::string &argv0, const Outcome &run) {
    if (limit.err != nullptr)
        return {"", limit.err, exited(1)};
    return {normal_output(argv0, id_from_first_line(run.out, argv0)), "", exited(0)};
}

std::string name_of(const testing::TestParamInfo<TaskLimit> &test_case) {
    return test_case.param.name;
}

class PidsMax : public testing::TestWithParam<TaskLimit> {};

// The run starts in a fresh cgroup of its own; the limit holds it and all
// it starts.
TEST_P(PidsMax, LimitsTheRun) {
    const std::string why_not = PidsCgroup::unavailable();
    REQUIRE_OR_SKIP(why_not.empty(), why_not);
    const TaskLimit &limit = GetParam();
    const PidsCgroup cgroup(limit.tasks == RLIM_INFINITY ? "max" : std::to_string(limit.tasks));
    const Spawned run =
        spawn({.path = program_path(), .argv = {program_path()}, .hook = [&] { cgroup.enter(); }});
    EXPECT_EQ(run.outcome, expected(limit, program_path(), run.outcome));
}

INSTANTIATE_TEST_SUITE_P(Tasks, PidsMax, testing::ValuesIn(task_limits), name_of);

class RlimitNproc : public testing::TestWithParam<TaskLimit> {};

// RLIMIT_NPROC binds users other than root only, and counts every task of
// the user, so the run is a user id of its own.
TEST_P(RlimitNproc, LimitsAnUnprivilegedUser) {
    REQUIRE_OR_SKIP(geteuid() == 0, "running as another user needs root");
    const TaskLimit &limit = GetParam();
    const ProgramForAnyUser program;
    const UnusedUser user;
    const Spawned run = spawn({.path = program.path(), .argv = {program.path()}, .hook = [&] {
                                   become_user(user.id(), limit.tasks);
                               }});
    EXPECT_EQ(run.outcome, expected(limit, program.path(), run.outcome));
}

INSTANTIATE_TEST_SUITE_P(Tasks, RlimitNproc, testing::ValuesIn(task_limits), name_of);

} // namespace
