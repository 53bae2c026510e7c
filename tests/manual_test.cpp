// The manual page as man shows it: rendered without a single warning from
// groff, at the default set and with every warning on.
#include <stdlib.h>

#include "test_support.h"

namespace {

class Manual : public testing::TestWithParam<const char *> {};

TEST_P(Manual, RendersWithoutWarnings) {
    REQUIRE_OR_SKIP(command_found("man") && command_found("groff"),
                    "man or groff is not installed");
    const Spawned run = spawn({.path = "man",
                               .argv = {"man", GetParam(), "-l", TRACE_SURVIVAL_CHECK_MANUAL},
                               .search_path = true,
                               .hook = [] {
                                   if (setenv("MANWIDTH", "80", 1) == -1)
                                       hook_failed("setenv");
                               }});
    EXPECT_EQ(run.outcome.err, "");
    EXPECT_EQ(run.outcome.status, exited(0));
    EXPECT_NE(run.outcome.out.find("EXIT STATUS"), std::string::npos) << run.outcome.out;
}

INSTANTIATE_TEST_SUITE_P(Warnings, Manual, testing::Values("--warnings", "--warnings=w"),
                         [](const auto &test_case) {
                             return std::string(test_case.index == 0 ? "Default" : "All");
                         });

} // namespace
