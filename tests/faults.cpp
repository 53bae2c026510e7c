#include "faults.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

namespace {

[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error(what + ": " + strerror(errno));
}

std::string read_file(const std::string &path) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Writes `text` in one write, as the kernel's control files want it.
bool write_file(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    const ssize_t written = write(fd, text.data(), text.size());
    const int saved = errno;
    close(fd);
    errno = saved;
    return written == static_cast<ssize_t>(text.size());
}

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::istringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        parts.push_back(part);
    return parts;
}

bool has_word(const std::string &text, const std::string &word) {
    std::istringstream words(text);
    for (std::string each; words >> each;)
        if (each == word)
            return true;
    return false;
}

bool has_item(const std::string &list, const std::string &item) {
    return std::ranges::any_of(split(list, ','),
                               [&](const std::string &each) { return each == item; });
}

// Where the cgroups of the pids controller are made, or why they cannot be.
struct PidsParent {
    std::string directory;
    std::string why_not;
};

// The directory of the cgroup `path` (as /proc/self/cgroup names it) in a
// mount of its hierarchy whose root is `mount_root`, or "" when that mount
// does not show it.
std::string cgroup_directory(const std::string &mount_point, const std::string &mount_root,
                             const std::string &path) {
    if (mount_root == "/")
        return path == "/" ? mount_point : mount_point + path;
    if (path == mount_root)
        return mount_point;
    if (path.compare(0, mount_root.size() + 1, mount_root + "/") == 0)
        return mount_point + path.substr(mount_root.size());
    return "";
}

// The test's own cgroup, as /proc/self/cgroup names it, on the unified
// hierarchy or on the one the pids controller is bound to.
std::string own_cgroup(bool unified) {
    std::istringstream lines(read_file("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
        const size_t first = line.find(':');
        const size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (unified ? line.compare(0, 3, "0::") == 0 : has_item(controllers, "pids"))
            return line.substr(second + 1);
    }
    return "";
}

// On the unified hierarchy, the nearest cgroup from `start` up to the
// mount's root whose children have the pids controller.
PidsParent unified_parent(const std::string &mount_point, const std::string &start) {
    for (std::string directory = start; directory.size() >= mount_point.size();
         directory.resize(directory.rfind('/'))) {
        if (has_word(read_file(directory + "/cgroup.subtree_control"), "pids"))
            return {directory, ""};
        if (directory == mount_point)
            break;
    }
    return {"", "the pids controller is on the unified hierarchy (" + mount_point +
                    "), but no cgroup from the test's own up to the root enables it for its "
                    "children (cgroup.subtree_control)"};
}

PidsParent find_pids_parent() {
    std::istringstream lines(read_file("/proc/self/mountinfo"));
    PidsParent found{"", "no cgroup hierarchy with the pids controller is mounted "
                         "(/proc/self/mountinfo)"};
    for (std::string line; std::getline(lines, line);) {
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        const std::vector<std::string> mount = split(line.substr(0, dash), ' ');
        const std::vector<std::string> super = split(line.substr(dash + 3), ' ');
        if (mount.size() < 5 || super.size() < 3)
            continue;
        const std::string &root = mount[3];
        const std::string &mount_point = mount[4];
        if (super[0] == "cgroup2" &&
            has_word(read_file(mount_point + "/cgroup.controllers"), "pids")) {
            const std::string own = cgroup_directory(mount_point, root, own_cgroup(true));
            if (!own.empty())
                return unified_parent(mount_point, own);
        } else if (super[0] == "cgroup" && has_item(super[2], "pids")) {
            const std::string own = cgroup_directory(mount_point, root, own_cgroup(false));
            if (!own.empty())
                found = {own, ""};
        }
    }
    return found;
}

constexpr char cgroup_prefix[] = "trace-survival-check.";

// Kills what is left in the cgroup `directory` and removes it. A process
// killed here leaves the cgroup as it exits, so the removal is tried again
// for a short while. False when the cgroup is still there.
bool remove_cgroup(const std::string &directory) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::istringstream procs(read_file(directory + "/cgroup.procs"));
        for (pid_t pid = 0; procs >> pid;)
            kill(pid, SIGKILL);
        if (rmdir(directory.c_str()) == 0 || errno == ENOENT)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Removes the cgroups that tests which are no longer running made under
// `parent` (a test killed before its clean-up).
void remove_stale_cgroups(const std::string &parent) {
    DIR *directory = opendir(parent.c_str());
    if (directory == nullptr)
        return;
    std::vector<std::string> stale;
    while (const dirent *entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.compare(0, sizeof cgroup_prefix - 1, cgroup_prefix) != 0)
            continue;
        const long pid = strtol(name.c_str() + sizeof cgroup_prefix - 1, nullptr, 10);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH)
            stale.emplace_back(parent).append("/").append(name);
    }
    closedir(directory);
    for (const std::string &path : stale)
        (void)remove_cgroup(path);
}

} // namespace

std::string PidsCgroup::unavailable() {
    if (geteuid() != 0)
        return "making a cgroup and moving a process into it needs root";
    const PidsParent parent = find_pids_parent();
    if (!parent.why_not.empty())
        return parent.why_not;
    if (access(parent.directory.c_str(), W_OK) == -1)
        return "no cgroup can be made in " + parent.directory + ": " + strerror(errno);
    return "";
}

PidsCgroup::PidsCgroup(const std::string &max_tasks) {
    const PidsParent parent = find_pids_parent();
    if (!parent.why_not.empty())
        throw std::runtime_error(parent.why_not);
    remove_stale_cgroups(parent.directory);
    static int made = 0;
    path_ = parent.directory + "/" + cgroup_prefix + std::to_string(getpid()) + "." +
            std::to_string(made++);
    procs_ = path_ + "/cgroup.procs";
    if (mkdir(path_.c_str(), 0755) == -1)
        fail("mkdir " + path_);
    if (!write_file(path_ + "/pids.max", max_tasks)) {
        const int saved = errno;
        (void)remove_cgroup(path_);
        errno = saved;
        fail("writing " + max_tasks + " to " + path_ + "/pids.max");
    }
}

PidsCgroup::~PidsCgroup() {
    if (!remove_cgroup(path_))
        ADD_FAILURE() << "cgroup " << path_ << " not removed: " << strerror(errno);
}

void PidsCgroup::enter() const {
    // 0 names the writing process.
    if (!write_file(procs_, "0"))
        hook_failed(("entering " + path_).c_str());
}

namespace {

constexpr uid_t first_test_user = 2'100'000'000;
constexpr uid_t test_users = 4096;

// Whether a process holds `id` as one of its user or group ids.
bool used_by_a_process(uid_t id) {
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        fail("opendir /proc");
    bool used = false;
    while (const dirent *entry = readdir(proc)) {
        if (used || entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::istringstream lines(read_file(std::string("/proc/") + entry->d_name + "/status"));
        for (std::string line; std::getline(lines, line);) {
            if (line.compare(0, 4, "Uid:") != 0 && line.compare(0, 4, "Gid:") != 0)
                continue;
            std::istringstream ids(line.substr(4));
            for (unsigned long each = 0; ids >> each;)
                used = used || each == id;
        }
    }
    closedir(proc);
    return used;
}

// Binds an abstract unix socket named after `id`; -1 when another test
// holds it.
int claim(uid_t id) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        fail("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "trace-survival-check.user." + std::to_string(id);
    // The first byte stays 0: an abstract name, no file.
    memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0)
        return fd;
    const int saved = errno;
    close(fd);
    errno = saved;
    if (errno != EADDRINUSE)
        fail("bind " + name);
    return -1;
}

} // namespace

UnusedUser::UnusedUser() {
    for (uid_t candidate = first_test_user; candidate < first_test_user + test_users; ++candidate) {
        const int fd = claim(candidate);
        if (fd == -1)
            continue;
        if (getpwuid(candidate) == nullptr && getgrgid(candidate) == nullptr &&
            !used_by_a_process(candidate)) {
            id_ = candidate;
            claim_ = fd;
            return;
        }
        close(fd);
    }
    throw std::runtime_error("no unused user id from " + std::to_string(first_test_user));
}

UnusedUser::~UnusedUser() {
    close(claim_);
}

void become_user(uid_t id, rlim_t max_tasks) {
    if (setgroups(0, nullptr) == -1)
        hook_failed("setgroups");
    if (setgid(id) == -1)
        hook_failed("setgid");
    const rlimit limit{max_tasks, max_tasks};
    if (max_tasks != RLIM_INFINITY && setrlimit(RLIMIT_NPROC, &limit) == -1)
        hook_failed("setrlimit(RLIMIT_NPROC)");
    if (setuid(id) == -1)
        hook_failed("setuid");
}

namespace {

constexpr char ptrace_scope_setting[] = "/proc/sys/kernel/yama/ptrace_scope";

void set_ptrace_scope(const std::string &value) {
    if (!write_file(ptrace_scope_setting, value + "\n"))
        fail(std::string("writing ") + value + " to " + ptrace_scope_setting);
}

} // namespace

bool PtraceScope::active() {
    return access(ptrace_scope_setting, F_OK) == 0;
}

PtraceScope::PtraceScope(int scope) {
    if (scope < 0 || scope > 2)
        throw std::invalid_argument("ptrace_scope " + std::to_string(scope) +
                                    " is not set by a test: 3 cannot be lowered until reboot");
    const std::string read = read_file(ptrace_scope_setting);
    original_ = read.substr(0, read.find('\n'));
    if (original_ != "0" && original_ != "1" && original_ != "2")
        throw std::runtime_error(std::string(ptrace_scope_setting) + " is \"" + original_ +
                                 "\", which the kernel does not let anyone lower");
    set_ptrace_scope(std::to_string(scope));
}

PtraceScope::~PtraceScope() {
    try {
        set_ptrace_scope(original_);
    } catch (const std::exception &error) {
        ADD_FAILURE() << "ptrace_scope not put back: " << error.what();
    }
}
