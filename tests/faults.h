// Real faults, set up in a spawned child between fork and exec: seccomp
// filters that refuse one kind of system call, and a private mount
// namespace. Each ends the child through hook_failed when it cannot be set up.
#pragma once

#include <string>

enum class Refusal {
    thread_creation, // clone with CLONE_THREAD: EAGAIN
    fork,            // clone without CLONE_THREAD, fork, vfork: EAGAIN
    trace_me,        // ptrace(PTRACE_TRACEME): EPERM
    wait,            // wait4, waitid, waitpid: ECHILD
    probe,           // ptrace(PTRACE_PEEKUSER or PTRACE_GETREGSET): EPERM
    id_text_memory,  // the heap a new thread would get: ENOMEM
};

// Installs a filter that refuses what `refusal` names, for the native
// architecture and the 32-bit x86 one alike.
void install_refusal(Refusal refusal);

// Makes `path` unusable as a program in a private mount namespace of the
// calling process: `not_a_program`, a plain file without execute
// permission, is bind-mounted over it.
void hide_program(const char *path, const char *not_a_program);
