// Each way a step of the set-up can fail, with a real fault: a seccomp
// filter, a private mount namespace, a tracer that follows forks (strace).
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "faults.h"
#include "test_support.h"

namespace {

Spawned run_with(Refusal refusal, bool end_leftovers = false) {
    return spawn({.path = program_path(),
                  .argv = {program_path()},
                  .hook = [refusal] { install_refusal(refusal); },
                  .end_leftovers = end_leftovers});
}

// Reaps whatever the program left to this test as subreaper, killed or not.
void reap_leftovers() {
    pid_t reaped = 0;
    do
        reaped = waitpid(-1, nullptr, __WALL);
    while (reaped > 0);
}

struct EarlyFailure {
    const char *name;
    Refusal refusal;
    const char *err;
};

void PrintTo(const EarlyFailure &param, std::ostream *os) {
    *os << param.name;
}

// Failures before the re-exec end the whole process with nothing on
// standard output.
const EarlyFailure early_failures[] = {
    {"ThreadCreation", Refusal::thread_creation, thread_creation_refused},
    {"Fork", Refusal::fork, fork_refused},
    {"Wait", Refusal::wait, "waitpid didn't return the child pid: No child processes\n"},
    {"IdTextMemory", Refusal::id_text_memory,
     "Error: could not format child process id: Cannot allocate memory\n"},
};

class EarlyFailureTest : public testing::TestWithParam<EarlyFailure> {};

// A refused wait can end the program before its child has asked to be
// traced; the child's new parent, this test as subreaper, then becomes its
// tracer, and the child stops at its exec for good with the output pipes
// open. So what the program leaves is killed and reaped here.
TEST_P(EarlyFailureTest, IsReportedAndEndsWithOne) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    EXPECT_EQ(run_with(GetParam().refusal, true).outcome, (Outcome{"", GetParam().err, exited(1)}));
    reap_leftovers();
}

INSTANTIATE_TEST_SUITE_P(Refused, EarlyFailureTest, testing::ValuesIn(early_failures),
                         [](const auto &test_case) { return std::string(test_case.param.name); });

// The child fails before its exec stop; the re-exec still happens and the
// probe finds no traced child.
TEST(ChildFailure, TraceMeRefused) {
    const Spawned run = run_with(Refusal::trace_me);
    const long id = id_from_first_line(run.outcome.out, program_path());
    EXPECT_EQ(run.outcome, failed_probe(program_path(), id, trace_me_refused, "No such process"));
}

TEST(ChildFailure, TrueNotExecutable) {
    REQUIRE_OR_SKIP(geteuid() == 0, "a private mount namespace needs root");
    TempDir dir;
    const std::string not_a_program = dir.write_file("true", "not a program\n", 0644);
    const Spawned run = spawn({.path = program_path(), .argv = {program_path()}, .hook = [&] {
                                   hide_program("/bin/true", not_a_program.c_str());
                               }});
    const long id = id_from_first_line(run.outcome.out, program_path());
    EXPECT_EQ(run.outcome,
              failed_probe(program_path(), id, "Exec returned. Whoops!: Permission denied\n",
                           "No such process"));
}

// What strace -f wrote of process `id`: its lines ("ID what"), without the
// id and the spaces that pad it (strace pads an id to five columns).
std::vector<std::string> traced_lines(const std::string &trace, long id) {
    std::vector<std::string> lines;
    std::istringstream in(trace);
    const std::string prefix = std::to_string(id) + " ";
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) {
            const size_t what = line.find_first_not_of(' ', prefix.size());
            lines.push_back(what == std::string::npos ? "" : line.substr(what));
        }
    return lines;
}

// A tracer already holds the child, so it cannot ask to be traced: it
// ends at once with status 1 and runs nothing, for a child that went on
// to /bin/true untraced would print nothing either. The tracer's own
// record shows it.
TEST(ChildFailure, TracerFollowingForks) {
    REQUIRE_OR_SKIP(command_found("strace"), "strace is not installed");
    TempDir dir;
    const std::string trace = dir.path() + "/trace";
    const Spawned run = spawn({.path = "strace",
                               .argv = {"strace", "-f", "-e", "trace=execve", "-e", "signal=none",
                                        "-o", trace, "--", program_path()},
                               .search_path = true});
    const long id = id_from_first_line(run.outcome.out, program_path());
    EXPECT_EQ(run.outcome, failed_probe(program_path(), id, trace_me_refused, "No such process"));
    std::ifstream file(trace);
    const std::string traced((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(traced_lines(traced, id), std::vector<std::string>{"+++ exited with 1 +++"})
        << traced;
}

TEST(ProbeFailure, ProbeRefused) {
    const Spawned run = run_with(Refusal::probe);
    const long id = id_from_first_line(run.outcome.out, program_path());
    EXPECT_EQ(run.outcome, failed_probe(program_path(), id, "", "Operation not permitted"));
}

// Element 0 with a slash is re-executed as it stands, even when it names
// no file; the stopped child is left to the kernel, which lets it go when
// the program ends.
TEST(ReExecFailure, ElementZeroNamesNoFile) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    const std::string argv0 = "/nonexistent/trace-survival-check";
    const Spawned run = spawn({.path = program_path(), .argv = {argv0}, .end_leftovers = true});
    const long id = id_from_first_line(run.outcome.out, argv0);
    EXPECT_EQ(run.outcome,
              (Outcome{"execing " + argv0 + " " + std::to_string(id) + "\n",
                       "execing with ptraced child\n: No such file or directory\n", exited(1)}));
    reap_leftovers();
}

} // namespace
