// The second phase started by hand, with one argument that does not name a
// child this process traces.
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

} // namespace
