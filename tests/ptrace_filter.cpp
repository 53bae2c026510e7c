// A runtime made of one real fault, for check-runtime's tests: a seccomp
// filter on ptrace, then COMMAND. Usage:
//   ptrace-filter ACTION REQUESTS COMMAND...
// ACTION is an errno name the filtered requests fail with (ENOSYS, EPERM,
// ESRCH) or "kill" (the process is killed, SIGSYS); REQUESTS is "traceme"
// (PTRACE_TRACEME alone), "probe" (every request but PTRACE_TRACEME) or
// "all".
#include <errno.h>
#include <seccomp.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char *what) {
    (void)fprintf(stderr, "ptrace-filter: %s\n", what);
    _exit(125);
}

uint32_t action_named(const char *name) {
    if (strcmp(name, "kill") == 0)
        return SCMP_ACT_KILL_PROCESS;
    const struct {
        const char *name;
        int error;
    } errors[] = {{"ENOSYS", ENOSYS}, {"EPERM", EPERM}, {"ESRCH", ESRCH}};
    for (const auto &error : errors)
        if (strcmp(name, error.name) == 0)
            return SCMP_ACT_ERRNO(static_cast<uint32_t>(error.error));
    fail("ACTION is ENOSYS, EPERM, ESRCH or kill");
}

void add_rule(scmp_filter_ctx filter, uint32_t action, const char *requests) {
    const int ptrace_call = seccomp_syscall_resolve_name("ptrace");
    int added = -1;
    if (strcmp(requests, "all") == 0)
        added = seccomp_rule_add(filter, action, ptrace_call, 0);
    else if (strcmp(requests, "traceme") == 0)
        added =
            seccomp_rule_add(filter, action, ptrace_call, 1, SCMP_A0(SCMP_CMP_EQ, PTRACE_TRACEME));
    else if (strcmp(requests, "probe") == 0)
        added =
            seccomp_rule_add(filter, action, ptrace_call, 1, SCMP_A0(SCMP_CMP_NE, PTRACE_TRACEME));
    else
        fail("REQUESTS is traceme, probe or all");
    if (added != 0)
        fail("seccomp_rule_add");
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4)
        fail("usage: ptrace-filter ACTION REQUESTS COMMAND...");
    const uint32_t action = action_named(argv[1]);
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr)
        fail("seccomp_init");
    // A 32-bit x86 build may run under it on a 64-bit kernel.
    const int arch_added = seccomp_arch_add(filter, SCMP_ARCH_X86);
    if (arch_added != 0 && arch_added != -EEXIST && seccomp_arch_native() == SCMP_ARCH_X86_64)
        fail("seccomp_arch_add");
    add_rule(filter, action, argv[2]);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1 || seccomp_load(filter) != 0)
        fail("seccomp_load");
    seccomp_release(filter);
    execvp(argv[3], argv + 3);
    perror("ptrace-filter: exec");
    return 126;
}
