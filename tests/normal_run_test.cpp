// A whole check, started the ways a user starts it, and the argument
// counts that are not a check.
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "test_support.h"

namespace {

// Where the run starts: beside the program, in an empty temporary directory, or in one holding a
// script with the program's name.
enum class Directory { program, empty, impostor };

struct Start {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    Directory working_directory;
    bool bare_name; // element 0 without a slash, found through PATH
    bool relative;  // element 0 is ./name
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Start;
// without it a failure would show the parameter as raw bytes.
void PrintTo(const Start &param, std::ostream *os) {
    *os << param.name;
}

const Start starts[] = {
    {"AbsolutePath", Directory::empty, false, false},
    {"RelativePath", Directory::program, false, true},
    {"BareNameFromDirectoryWithoutIt", Directory::empty, true, false},
    {"BareNameBesideAnImpostor", Directory::impostor, true, false},
};

class NormalRun : public testing::TestWithParam<Start> {};

TEST_P(NormalRun, BothLinesNameTheChildAndTheStatusIsZero) {
    const Start &start = GetParam();
    TempDir empty;
    // The script is executable, so a lookup that tried the working directory before PATH would run
    // it, and its output would fail the comparison below.
    if (start.working_directory == Directory::impostor)
        empty.write_file(program_name(), "#!/bin/sh\necho impostor\n", 0755);
    const std::string directory =
        start.working_directory == Directory::program ? program_dir() : empty.path();
    std::string argv0 = program_path();
    if (start.bare_name)
        argv0 = program_name();
    if (start.relative)
        argv0 = "./" + program_name();
    const std::string search = program_dir() + ":/usr/bin:/bin";
    const Spawned run =
        spawn({.path = argv0, .argv = {argv0}, .search_path = start.bare_name, .hook = [&] {
                   // Done in the hook, so that only the child moves and ./name resolves against
                   // the new directory.
                   if (chdir(directory.c_str()) == -1)
                       hook_failed("chdir");
                   if (setenv("PATH", search.c_str(), 1) == -1)
                       hook_failed("setenv");
               }});
    // The id differs from run to run, so it is read from the output first and then used to build
    // the whole text expected.
    const long id = id_from_first_line(run.outcome.out, argv0);
    EXPECT_EQ(run.outcome, (Outcome{normal_output(argv0, id), "", exited(0)}));
}

INSTANTIATE_TEST_SUITE_P(Starts, NormalRun, testing::ValuesIn(starts),
                         [](const auto &test_case) { return std::string(test_case.param.name); });

// The minor number counts only when the majors are equal: for 5.18, release 5.15.0 gives 5 and 15
// and fails, while 6.1 passes on its major alone. A release without a dot after the major has
// minor 0.
bool kernel_at_least(int major, int minor) {
    utsname name{};
    uname(&name);
    char *end = nullptr;
    const long running_major = strtol(name.release, &end, 10);
    const long running_minor = *end == '.' ? strtol(end + 1, nullptr, 10) : 0;
    return running_major > major || (running_major == major && running_minor >= minor);
}

// Since Linux 5.18 an empty argument vector reaches the program as one
// empty element 0; before, as a count of 0.
TEST(EmptyArgumentVector, RunsTheCheckOrIsRejected) {
    const Spawned run = spawn({.path = program_path(), .argv = {}});
    if (kernel_at_least(5, 18)) {
        const long id = id_from_first_line(run.outcome.out, "");
        EXPECT_EQ(run.outcome, (Outcome{normal_output("", id), "", exited(0)}));
    } else {
        EXPECT_EQ(run.outcome, (Outcome{"whats with the 0 arguments\n", "", exited(1)}));
    }
}

struct WrongCount {
    const char *name;
    // The reported count includes element 0, so two entries here give 3, and empty strings count
    // too. A single entry does not belong here: it starts the second phase.
    std::vector<std::string> arguments; // after element 0
    const char *line;
};

void PrintTo(const WrongCount &param, std::ostream *os) {
    *os << param.name;
}

class WrongArgumentCount : public testing::TestWithParam<WrongCount> {};

TEST_P(WrongArgumentCount, IsNamedAndRejected) {
    std::vector<std::string> argv = {program_path()};
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    EXPECT_EQ(spawn({.path = program_path(), .argv = argv}).outcome,
              (Outcome{GetParam().line, "", exited(1)}));
}

const WrongCount wrong_counts[] = {
    {"TwoIds", {"1", "2"}, "whats with the 3 arguments\n"},
    {"ThreeEmpty", {"", "", ""}, "whats with the 4 arguments\n"},
    {"Nine", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}, "whats with the 10 arguments\n"},
};

INSTANTIATE_TEST_SUITE_P(Counts, WrongArgumentCount, testing::ValuesIn(wrong_counts),
                         [](const auto &test_case) { return std::string(test_case.param.name); });

} // namespace
