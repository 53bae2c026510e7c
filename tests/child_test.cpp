// What becomes of the traced child, seen from a child subreaper that would
// inherit it if it outlived the program.
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "test_support.h"

namespace {

// The program kills its child and reaps it before it ends, so nothing is
// left to come to this subreaper, and the child's id names no process,
// not even a zombie, once the check has ended.
TEST(TracedChild, IsKilledAndReapedBeforeTheCheckEnds) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    const Spawned run = spawn({.path = program_path(), .argv = {program_path()}});
    const long id = id_from_first_line(run.outcome.out, program_path());
    ASSERT_EQ(run.outcome, (Outcome{normal_output(program_path(), id), "", exited(0)}));
    // Looked at before any wait here, so that a zombie counts too.
    const int signalled = kill(static_cast<pid_t>(id), 0);
    const int signal_error = errno;
    EXPECT_EQ(signalled, -1) << "the child's id " << id << " still names a process";
    EXPECT_EQ(signal_error, ESRCH);
    int status = 0;
    const pid_t orphan = waitpid(-1, &status, __WALL | WNOHANG);
    const int wait_error = errno;
    EXPECT_EQ(orphan, -1) << "an orphan for the subreaper, wait status " << status;
    EXPECT_EQ(wait_error, ECHILD);
}

} // namespace
