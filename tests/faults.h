// Real faults, set up in a spawned child between fork and exec: seccomp
// filters that refuse one kind of system call, a private mount namespace,
// a cgroup with a task limit, an unprivileged user with a process limit.
// Each ends the child through hook_failed when it cannot be set up. What
// the test itself must hold for the run (a cgroup, a claimed user id, a
// changed Yama setting) is an object here that undoes it when it ends.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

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

// A fresh cgroup of the pids controller, made by the test and removed when
// the object ends (its leftover processes killed first). Where the pids
// controller is on the unified hierarchy (cgroup v2), the cgroup is made
// under the nearest ancestor of the test's own cgroup whose children have
// the controller enabled (so the test's cgroup, which holds processes, is
// never asked to enable it: the "no internal processes" rule); where it is
// bound to a hierarchy of its own (cgroup v1), under the test's own cgroup.
// A cgroup that an earlier test run left (its test killed) is removed too.
class PidsCgroup {
  public:
    // Why no such cgroup can be made here, or "" when one can.
    static std::string unavailable();

    // Makes the cgroup with `max_tasks` as its pids.max ("max": no limit).
    explicit PidsCgroup(const std::string &max_tasks);
    ~PidsCgroup();
    PidsCgroup(const PidsCgroup &) = delete;
    PidsCgroup &operator=(const PidsCgroup &) = delete;

    const std::string &path() const { return path_; }

    // For a hook: moves the calling process into the cgroup.
    void enter() const;

  private:
    std::string path_;
    std::string procs_; // its cgroup.procs
};

// A user id (and the group id of the same number) that no account names and
// no process uses, claimed for the life of the object, so that tests that
// run side by side never share one: RLIMIT_NPROC counts every task of a
// real user id, system-wide. The claim is an abstract unix socket bound to
// a name of the id's own, which the kernel releases with the process.
class UnusedUser {
  public:
    UnusedUser();
    ~UnusedUser();
    UnusedUser(const UnusedUser &) = delete;
    UnusedUser &operator=(const UnusedUser &) = delete;

    uid_t id() const { return id_; }

  private:
    uid_t id_ = 0;
    int claim_ = -1;
};

// For a hook, as root: drops every supplementary group, sets the group id
// and then the user id to `id`, with RLIMIT_NPROC (soft and hard) set to
// `max_tasks` first. RLIM_INFINITY keeps the limit the process inherited:
// raising a hard limit needs CAP_SYS_RESOURCE, which root may lack (in a
// container).
void become_user(uid_t id, rlim_t max_tasks);

// Yama's kernel.yama.ptrace_scope, set for the life of the object and put
// back to the value it had when the object ends. Setting 3 is refused: the
// kernel lets no one lower it again until the next boot.
class PtraceScope {
  public:
    // Whether this kernel runs Yama (its setting exists).
    static bool active();

    explicit PtraceScope(int scope);
    ~PtraceScope();
    PtraceScope(const PtraceScope &) = delete;
    PtraceScope &operator=(const PtraceScope &) = delete;

  private:
    std::string original_;
};
