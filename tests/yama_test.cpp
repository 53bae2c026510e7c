// The normal check under each Yama setting (kernel.yama.ptrace_scope) that
// can be undone, as root and as an unprivileged user. These tests change a
// setting of the whole machine, so they run alone (RUN_SERIAL); each puts
// the original value back, also when it fails.
//
// Yama (security/yama/yama_lsm.c) judges two things:
// - PTRACE_TRACEME, in yama_ptrace_traceme: refused at scope 2 unless the
//   parent has CAP_SYS_PTRACE, and at scope 3 always. The child's parent is
//   the worker thread, root's or the unprivileged user's.
// - Attaching, in yama_ptrace_access_check: only for PTRACE_MODE_ATTACH,
//   reached through ptrace_may_access. The probe is a request on a child
//   that is already traced: ptrace(2) checks it with ptrace_check_attach,
//   which asks whether the caller is the tracer, and never ptrace_may_access.
//   So the attach rules of scopes 1 and 2 do not touch the check.
// Hence: scopes 0 and 1 pass for both users, and so does 2 for root; at
// scope 2 the unprivileged user's child is refused, ends, and phase two
// finds no such process. Scope 3 (refused for root too) is never set here:
// the kernel lets no one lower it again until the next boot.
//
// On a kernel without Yama (built without it or not in its list of security
// modules), there is no setting to change: the check runs as it is, for both
// users, and must pass.
#include <unistd.h>

#include <optional>
#include <vector>

#include "faults.h"
#include "test_support.h"

namespace {

enum class User { root, unprivileged };

struct ScopeCase {
    const char *name;
    int scope; // -1: the kernel has no Yama
    User user;
    bool trace_me_refused;
};

void PrintTo(const ScopeCase &param, std::ostream *os) {
    *os << param.name;
}

const ScopeCase with_yama[] = {
    {"Scope0Root", 0, User::root, false}, {"Scope0Unprivileged", 0, User::unprivileged, false},
    {"Scope1Root", 1, User::root, false}, {"Scope1Unprivileged", 1, User::unprivileged, false},
    {"Scope2Root", 2, User::root, false}, {"Scope2Unprivileged", 2, User::unprivileged, true},
};

const ScopeCase without_yama[] = {
    {"NoYamaRoot", -1, User::root, false},
    {"NoYamaUnprivileged", -1, User::unprivileged, false},
};

// The cases that this kernel has.
std::vector<ScopeCase> cases_of_this_kernel() {
    if (PtraceScope::active())
        return {std::begin(with_yama), std::end(with_yama)};
    return {std::begin(without_yama), std::end(without_yama)};
}

class Yama : public testing::TestWithParam<ScopeCase> {};

TEST_P(Yama, NormalCheck) {
    REQUIRE_OR_SKIP(geteuid() == 0, "changing ptrace_scope and running as another user need root");
    const ScopeCase &param = GetParam();
    std::optional<PtraceScope> setting;
    if (param.scope >= 0)
        setting.emplace(param.scope);
    std::optional<ProgramForAnyUser> program;
    std::optional<UnusedUser> user;
    std::string argv0 = program_path();
    if (param.user == User::unprivileged) {
        argv0 = program.emplace().path();
        user.emplace();
    }
    const Spawned run = spawn({.path = argv0, .argv = {argv0}, .hook = [&] {
                                   if (user)
                                       become_user(user->id(), RLIM_INFINITY);
                               }});
    const long id = id_from_first_line(run.outcome.out, argv0);
    if (param.trace_me_refused)
        EXPECT_EQ(run.outcome, failed_probe(argv0, id, trace_me_refused, "No such process"));
    else
        EXPECT_EQ(run.outcome, (Outcome{normal_output(argv0, id), "", exited(0)}));
}

INSTANTIATE_TEST_SUITE_P(PtraceScope, Yama, testing::ValuesIn(cases_of_this_kernel()),
                         [](const auto &test_case) { return std::string(test_case.param.name); });

} // namespace
