// The check started by real sandboxes, as a user of one runs it. A sandbox
// that ends with the status of the last process of its own to end (as
// firejail does) judges the program by what it leaves behind: a killed
// child that outlives the program would turn a pass into 137 (SIGKILL).
#include "test_support.h"

namespace {

struct Sandbox {
    const char *name;
    const char *command; // the sandbox's executable, found through PATH
    std::vector<std::string> options;
    bool passes; // false: the sandbox refuses ptrace, the program says so
};

void PrintTo(const Sandbox &param, std::ostream *os) {
    *os << param.name;
}

// --quiet keeps firejail's own messages out of the program's streams. As
// root, firejail's default profile is server.profile, otherwise
// default.profile; both install a seccomp filter that refuses ptrace.
// server.profile also hides the home directories, /tmp and /mnt, where the
// tree under test may stand: those three of its commands are ignored, so
// that the program is found and the profile's filter is what it meets.
const Sandbox sandboxes[] = {
    {"Bubblewrap",
     "bwrap",
     {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-all"},
     true},
    {"FirejailWithoutProfile", "firejail", {"--quiet", "--noprofile"}, true},
    {"FirejailDefaultProfile",
     "firejail",
     {"--quiet", "--ignore=private", "--ignore=private-tmp", "--ignore=disable-mnt"},
     false},
};

Spawned run_in(const Sandbox &sandbox, const std::string &program) {
    std::vector<std::string> argv = {sandbox.command};
    argv.insert(argv.end(), sandbox.options.begin(), sandbox.options.end());
    argv.push_back(program);
    return spawn({.path = sandbox.command, .argv = argv, .search_path = true});
}

class InSandbox : public testing::TestWithParam<Sandbox> {};

TEST_P(InSandbox, GivesTheProgramsOwnOutputAndStatus) {
    const Sandbox &sandbox = GetParam();
    REQUIRE_OR_SKIP(command_found(sandbox.command),
                    std::string(sandbox.command) + " is not installed");
    // Whether this sandbox can start at all here (firejail refuses users
    // not named in firejail.users; bwrap needs user namespaces unless root).
    const Outcome bare = run_in(sandbox, "/bin/true").outcome;
    REQUIRE_OR_SKIP(bare.status == exited(0),
                    std::string(sandbox.command) +
                        " cannot start a sandbox here: " + testing::PrintToString(bare));
    const Spawned run = run_in(sandbox, program_path());
    // firejail runs no program from some places (/var/tmp among them),
    // whatever its profile: then nothing of the program is seen.
    REQUIRE_OR_SKIP(run.outcome.err.find("executable found") == std::string::npos,
                    std::string(sandbox.command) +
                        " runs no program from where this build is: " + run.outcome.err);
    const long id = id_from_first_line(run.outcome.out, program_path());
    if (sandbox.passes)
        EXPECT_EQ(run.outcome, (Outcome{normal_output(program_path(), id), "", exited(0)}));
    else
        EXPECT_EQ(run.outcome,
                  failed_probe(program_path(), id,
                               "Error: could not start trace: Operation not permitted\n",
                               "Operation not permitted"));
}

INSTANTIATE_TEST_SUITE_P(Sandboxes, InSandbox, testing::ValuesIn(sandboxes),
                         [](const auto &test_case) { return std::string(test_case.param.name); });

} // namespace
