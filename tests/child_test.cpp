// What becomes of the traced child, seen from a child subreaper that
// inherits it when the program ends.
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "test_support.h"

namespace {

TEST(TracedChild, IsKilledAndLeftAsTheOnlyOrphan) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    const Spawned run = spawn({.path = program_path(), .argv = {program_path()}});
    const long id = id_from_first_line(run.outcome.out, program_path());
    ASSERT_EQ(run.outcome, (Outcome{normal_output(program_path(), id), "", exited(0)}));
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, 0), id);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
    EXPECT_EQ(waitpid(-1, &status, 0), -1) << "a second orphan";
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
