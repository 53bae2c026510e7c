// The second phase started by hand, with one argument that does not name a
// child this process traces.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace {

struct HandArgument {
    const char *name;
    const char *argument;
    const char *converted;
};

void PrintTo(const HandArgument &param, std::ostream *os) {
    *os << param.name;
}

// Above the kernel's highest possible process id (4194304).
const HandArgument hand_arguments[] = {
    {"NoSuchProcess", "99999999", "99999999"},
    {"NotNumeric", "abc", "0"},
    {"LeadingBlanksAndPlus", " \t +99999999", "99999999"},
    {"Negative", "-42", "-42"},
    {"TrailingText", "99999999xyz", "99999999"},
    {"Empty", "", "0"},
};

class ByHand : public testing::TestWithParam<HandArgument> {};

TEST_P(ByHand, ProbeFailsWithNoSuchProcess) {
    const HandArgument &hand = GetParam();
    EXPECT_EQ(spawn({.path = program_path(), .argv = {program_path(), hand.argument}}).outcome,
              (Outcome{std::string("after exec, pid is ") + hand.converted + "\n",
                       "Ptrace after exec: No such process\n", exited(1)}));
}

INSTANTIATE_TEST_SUITE_P(Arguments, ByHand, testing::ValuesIn(hand_arguments),
                         [](const auto &test_case) { return std::string(test_case.param.name); });

TEST(ByHand, LiveUntracedProcessIsLeftAliveAndUnsignalled) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t bystander = fork();
    ASSERT_NE(bystander, -1);
    if (bystander == 0) {
        // Any signal the program might send ends this process.
        signal(SIGTERM, SIG_DFL);
        close(ready[0]);
        close(ready[1]);
        for (;;)
            pause();
    }
    close(ready[1]);
    char eof = 0;
    ASSERT_EQ(read(ready[0], &eof, 1), 0); // the bystander is running
    close(ready[0]);
    const std::string id = std::to_string(bystander);
    EXPECT_EQ(spawn({.path = program_path(), .argv = {program_path(), id}}).outcome,
              (Outcome{"after exec, pid is " + id + "\n", "Ptrace after exec: No such process\n",
                       exited(1)}));
    int status = 0;
    EXPECT_EQ(waitpid(bystander, &status, WNOHANG), 0) << "the bystander ended";
    kill(bystander, SIGKILL);
    ASSERT_EQ(waitpid(bystander, &status, 0), bystander);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

} // namespace
