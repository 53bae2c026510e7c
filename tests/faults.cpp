#include "faults.h"

#include <errno.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>

#include "spawn.h"

namespace {

void add_rule(scmp_filter_ctx filter, int error, const char *syscall_name,
              std::initializer_list<scmp_arg_cmp> args = {}) {
    const int number = seccomp_syscall_resolve_name(syscall_name);
    if (number == __NR_SCMP_ERROR)
        return; // not a system call of this architecture
    if (seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(static_cast<uint32_t>(error)), number,
                               static_cast<unsigned>(args.size()), args.begin()) != 0)
        hook_failed(syscall_name);
}

// The C library tries clone3 first and falls back to clone when the kernel
// lacks it. clone3 passes its flags in memory, out of a filter's sight;
// clone passes them in the first argument.
void force_clone(scmp_filter_ctx filter) {
    add_rule(filter, ENOSYS, "clone3");
}

void add_rules(scmp_filter_ctx filter, Refusal refusal) {
    switch (refusal) {
    case Refusal::thread_creation:
        force_clone(filter);
        add_rule(filter, EAGAIN, "clone",
                 {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});
        break;
    case Refusal::fork:
        force_clone(filter);
        add_rule(filter, EAGAIN, "clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)});
        add_rule(filter, EAGAIN, "fork");
        add_rule(filter, EAGAIN, "vfork");
        break;
    case Refusal::trace_me:
        add_rule(filter, EPERM, "ptrace", {SCMP_A0(SCMP_CMP_EQ, PTRACE_TRACEME)});
        break;
    case Refusal::wait:
        add_rule(filter, ECHILD, "wait4");
        add_rule(filter, ECHILD, "waitid");
        add_rule(filter, ECHILD, "waitpid");
        break;
    case Refusal::probe:
        // Architectures without PTRACE_PEEKUSER probe with PTRACE_GETREGSET.
        add_rule(filter, EPERM, "ptrace", {SCMP_A0(SCMP_CMP_EQ, PTRACE_PEEKUSER)});
        add_rule(filter, EPERM, "ptrace", {SCMP_A0(SCMP_CMP_EQ, PTRACE_GETREGSET)});
        break;
    case Refusal::id_text_memory:
        // A thread's first allocation reserves an arena of its own with
        // MAP_NORESERVE; when that fails, malloc maps a small block
        // directly: one page, anonymous and private, nothing else in the
        // flags. The loader maps its own memory in larger pieces, and thread
        // stacks with MAP_STACK.
        for (const char *mmap_call : {"mmap", "mmap2"}) {
            add_rule(filter, ENOMEM, mmap_call,
                     {SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_NORESERVE, MAP_NORESERVE)});
            add_rule(filter, ENOMEM, mmap_call,
                     {SCMP_A1(SCMP_CMP_LE, 4096), SCMP_A2(SCMP_CMP_EQ, PROT_READ | PROT_WRITE),
                      SCMP_A3(SCMP_CMP_EQ, MAP_PRIVATE | MAP_ANONYMOUS)});
        }
        break;
    }
}

} // namespace

void install_refusal(Refusal refusal) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr)
        hook_failed("seccomp_init");
    // The program may be a 32-bit x86 build running on a 64-bit kernel.
    const int added = seccomp_arch_add(filter, SCMP_ARCH_X86);
    if (added != 0 && added != -EEXIST && seccomp_arch_native() == SCMP_ARCH_X86_64)
        hook_failed("seccomp_arch_add");
    add_rules(filter, refusal);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1)
        hook_failed("PR_SET_NO_NEW_PRIVS");
    if (seccomp_load(filter) != 0)
        hook_failed("seccomp_load");
}

void hide_program(const char *path, const char *not_a_program) {
    if (unshare(CLONE_NEWNS) == -1)
        hook_failed("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
        hook_failed("making / private");
    if (mount(not_a_program, path, nullptr, MS_BIND, nullptr) == -1)
        hook_failed("bind mount");
}
