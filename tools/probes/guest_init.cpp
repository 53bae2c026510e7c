// The init of the guest that check-kernel boots. It loads the modules
// listed in /modules, runs the cases listed in /cases group by group, the
// cases of a group at the same time (a case whose set-up the kernel cannot
// take is skipped, with the reason), and reports each on a port of its own
// (named by tsc_results= on the kernel command line), so that nothing the
// kernel logs can be mistaken for a result. With several builds' programs
// in the initramfs, /cases gives each build's cases in turn. Then it powers
// the guest off.
//
// The same file serves as the guest's /bin/true (the traced child is
// stopped at its exec and killed, so that image only has to be a valid
// executable of the guest's architecture) and as /bin/poweroff, an init
// that powers off at once: the floor of a boot, for the benchmark.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int max_args = 16;

// One line of /cases: NAME SETUP ARGV..., split in place.
struct guest_case {
    char *name;
    char *setup;
    char *argv[max_args + 1];
};

void mount_or_say(const char *type, const char *target) {
    mkdir(target, 0755);
    if (mount(type, target, type, 0, nullptr) == -1 && errno != EBUSY)
        fprintf(stderr, "init: mounting %s on %s: %s\n", type, target, strerror(errno));
}

// Without /dev/console in the archive the kernel hands init no standard
// streams; fds 0 to 2 must be taken before anything else is opened.
void take_standard_streams() {
    int fd = open("/dev/console", O_RDWR);
    if (fd == -1)
        fd = open("/dev/null", O_RDWR);
    while (fd >= 0 && fd <= 2)
        fd = dup(fd);
    if (fd > 2)
        close(fd);
}

// Raw mode: the host reads exactly the bytes written, without CR added.
// Fully buffered: a group's report goes out in one write, not a line each.
FILE *open_results_port() {
    const char *path = getenv("tsc_results");
    if (path == nullptr)
        path = "/dev/console";
    const int fd = open(path, O_WRONLY | O_NOCTTY);
    if (fd == -1) {
        fprintf(stderr, "init: opening %s: %s\n", path, strerror(errno));
        return nullptr;
    }
    termios mode;
    if (tcgetattr(fd, &mode) == 0) {
        cfmakeraw(&mode);
        tcsetattr(fd, TCSANOW, &mode);
    }
    FILE *port = fdopen(fd, "w");
    if (port != nullptr)
        setvbuf(port, nullptr, _IOFBF, 1 << 16);
    return port;
}

// Reads a whole small file into a buffer that stays for the run.
char *read_file(const char *path) {
    FILE *in = fopen(path, "r");
    if (in == nullptr)
        return nullptr;
    char *text = nullptr;
    size_t size = 0;
    if (getdelim(&text, &size, '\0', in) == -1) {
        free(text);
        text = nullptr;
    }
    fclose(in);
    return text;
}

// A module and what it needs were put in /modules in loading order. The
// results go to the port once it is open: its driver may be one of them.
struct module_results {
    char text[4096];
    size_t used;
};

void note(module_results &results, const char *format, const char *path, const char *error) {
    const size_t room = sizeof results.text - results.used;
    const int n = snprintf(results.text + results.used, room, format, path, error);
    if (n > 0)
        results.used += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

void load_modules(module_results &results) {
    char *list = read_file("/modules");
    if (list == nullptr)
        return;
    char *rest = list;
    while (char *path = strsep(&rest, "\n")) {
        if (*path == '\0')
            continue;
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        const long loaded = fd == -1 ? -1 : syscall(SYS_finit_module, fd, "", 0);
        if (loaded == 0 || errno == EEXIST)
            note(results, "module %s\n", basename(path), "");
        else
            note(results, "module-error %s %s\n", basename(path), strerror(errno));
        if (fd != -1)
            close(fd);
    }
    free(list);
}

// In a case's process before its exec: where init's own failures go (a
// pipe that the exec closes), so that a case that never ran is reported as
// init's error, never as an end of the program. Its end is then 127.
int failure_fd = -1;

[[noreturn]] void case_not_run(const char *what, const char *detail) {
    dprintf(failure_fd, "%s%s%s: %s", what, *detail != '\0' ? " " : "", detail, strerror(errno));
    _exit(127);
}

void redirect(const char *path, int target) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1 || dup2(fd, target) == -1)
        case_not_run("redirecting to", path);
    close(fd);
}

constexpr char yama_scope[] = "/proc/sys/kernel/yama/ptrace_scope";

// Yama's ptrace_scope, for every case from here on: a scope of 3 cannot be
// lowered again, so cases that set it come last.
void set_ptrace_scope(const char *scope) {
    const int fd = open(yama_scope, O_WRONLY);
    if (fd == -1 || write(fd, scope, strlen(scope)) != static_cast<ssize_t>(strlen(scope)))
        case_not_run("setting ptrace_scope to", scope);
    close(fd);
}

// The case runs as this user and group id, with no supplementary groups.
void set_ids(const char *id) {
    char *end = nullptr;
    const unsigned long n = strtoul(id, &end, 10);
    if (*id == '\0' || *end != '\0') {
        errno = EINVAL;
        case_not_run("setting the user and group ids to", id);
    }
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(n)) != 0 ||
        setuid(static_cast<uid_t>(n)) != 0)
        case_not_run("setting the user and group ids to", id);
}

// The steps a case takes in its own process before the exec, in order,
// comma-separated: "-" is none, else ptrace_scope=N or uid=N. A new kind
// of case adds its step here.
void set_up(char *setup) {
    if (strcmp(setup, "-") == 0)
        return;
    while (char *step = strsep(&setup, ",")) {
        char *value = strchr(step, '=');
        if (value != nullptr)
            *value++ = '\0';
        if (value != nullptr && strcmp(step, "ptrace_scope") == 0) {
            set_ptrace_scope(value);
        } else if (value != nullptr && strcmp(step, "uid") == 0) {
            set_ids(value);
        } else {
            errno = EINVAL;
            case_not_run("the set-up step", step);
        }
    }
}

// Whether the comma-separated steps name `step` (as "step=VALUE").
bool names_step(const char *setup, const char *step) {
    const size_t length = strlen(step);
    for (const char *at = setup; at != nullptr; at = strchr(at, ',')) {
        at += *at == ',';
        if (strncmp(at, step, length) == 0 && at[length] == '=')
            return true;
    }
    return false;
}

// Why the kernel cannot take the case's steps, or nullptr when it can: a
// kernel without Yama (not built in, or not among its active security
// modules) has no ptrace_scope. The case is then skipped, not run.
const char *missing_for(const char *setup) {
    if (names_step(setup, "ptrace_scope") && access(yama_scope, F_OK) == -1 && errno == ENOENT)
        return "no Yama in this kernel";
    return nullptr;
}

[[noreturn]] void exec_case(const guest_case &c, const char *out, const char *err, int failures) {
    failure_fd = failures;
    redirect(out, 1);
    redirect(err, 2);
    set_up(c.setup);
    execv(c.argv[0], c.argv);
    case_not_run("exec", c.argv[0]);
}

// Every line is framed with its stream's tag, so the host never has to
// guess where one case ends or which stream a line came from.
void send_lines(FILE *port, const char *tag, const char *path) {
    FILE *in = fopen(path, "r");
    if (in == nullptr)
        return;
    char *line = nullptr;
    size_t size = 0;
    ssize_t length;
    while ((length = getline(&line, &size, in)) != -1) {
        if (length > 0 && line[length - 1] == '\n')
            line[length - 1] = '\0';
        fprintf(port, "%s %s\n", tag, line);
    }
    free(line);
    fclose(in);
}

void send_status(FILE *port, int status) {
    if (WIFEXITED(status))
        fprintf(port, "status %d\n", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        fprintf(port, "signal %d\n", WTERMSIG(status));
    else
        fprintf(port, "wait-status %d\n", status);
}

// The cases of one group, which run at the same time: consecutive lines
// of /cases with the same GROUP. A longer group runs in parts.
constexpr int max_group = 16;

struct running_case {
    guest_case c;
    const char *missing; // why it is skipped, or nullptr
    pid_t pid;
    int status;
    int error;         // errno of a fork or wait that failed, else 0
    int failures;      // the read end of the case's failure pipe, or -1
    char failure[256]; // why the case's process did not run the program
    char out[32];
    char err[32];
};

// What the case's process said before the exec closed its failure pipe:
// nothing when the program ran.
void read_failure(running_case &r) {
    if (r.failures == -1)
        return;
    ssize_t length;
    do
        length = read(r.failures, r.failure, sizeof r.failure - 1);
    while (length == -1 && errno == EINTR);
    r.failure[length > 0 ? length : 0] = '\0';
    close(r.failures);
    r.failures = -1;
}

// Starts every case of the group, each with its own capture files, waits
// for all of them, then reports them in table order, each case's lines
// together. The report is flushed before the next group starts, so a
// guest that dies later loses none of it.
void run_group(FILE *port, running_case *group, int count) {
    for (int i = 0; i < count; ++i) {
        running_case &r = group[i];
        r.missing = missing_for(r.c.setup);
        if (r.missing != nullptr)
            continue;
        snprintf(r.out, sizeof r.out, "/case.%d.out", i);
        snprintf(r.err, sizeof r.err, "/case.%d.err", i);
        int failure_pipe[2];
        if (pipe2(failure_pipe, O_CLOEXEC) == -1) {
            r.error = errno;
            continue;
        }
        r.pid = fork();
        if (r.pid == 0)
            exec_case(r.c, r.out, r.err, failure_pipe[1]);
        r.error = r.pid == -1 ? errno : 0;
        close(failure_pipe[1]);
        r.failures = failure_pipe[0];
    }
    for (int i = 0; i < count; ++i) {
        running_case &r = group[i];
        if (r.missing == nullptr && r.error == 0 && waitpid(r.pid, &r.status, 0) != r.pid)
            r.error = errno;
        read_failure(r);
    }
    for (int i = 0; i < count; ++i) {
        const running_case &r = group[i];
        fprintf(port, "case %s", r.c.name);
        for (char *const *arg = r.c.argv; *arg != nullptr; ++arg)
            fprintf(port, " %s", *arg);
        fputc('\n', port);
        if (r.missing != nullptr) {
            fprintf(port, "skip %s\n", r.missing);
        } else if (r.error != 0) {
            fprintf(port, "init-error %s\n", strerror(r.error));
        } else if (r.failure[0] != '\0') {
            fprintf(port, "init-error %s\n", r.failure);
        } else {
            send_lines(port, "out", r.out);
            send_lines(port, "err", r.err);
            send_status(port, r.status);
        }
    }
    fflush(port);
}

// Splits one line of /cases (NAME GROUP SETUP ARGV...); false when it
// has no program to run.
bool parse_case(char *line, char *&group, guest_case &c) {
    int n = 0;
    c.name = strsep(&line, " ");
    group = strsep(&line, " ");
    c.setup = strsep(&line, " ");
    while (n < max_args && line != nullptr)
        c.argv[n++] = strsep(&line, " ");
    c.argv[n] = nullptr;
    return c.setup != nullptr && n > 0 && line == nullptr;
}

// A line "build NAME" of /cases: the cases after it run NAME's program,
// moved from /programs to where every case runs it (and the build's that
// was there moved back, as a build's cases come in parts: each group of
// the table for every build in turn, so that a scope of 3 comes last for
// all). When it cannot be moved, none is left there, so that no case
// runs another build's.
void take_build(FILE *port, const char *name) {
    static char current[64];
    char path[96];
    fprintf(port, "build %s\n", name);
    if (strcmp(current, name) == 0)
        return;
    if (current[0] != '\0') {
        snprintf(path, sizeof path, "/programs/%s", current);
        rename("/bin/trace-survival-check", path);
    }
    snprintf(current, sizeof current, "%s", name);
    snprintf(path, sizeof path, "/programs/%s", name);
    if (rename(path, "/bin/trace-survival-check") == -1) {
        fprintf(stderr, "init: %s: %s\n", path, strerror(errno));
        unlink("/bin/trace-survival-check");
        current[0] = '\0';
    }
}

void run_cases(FILE *port) {
    char *table = read_file("/cases");
    if (table == nullptr) {
        fprintf(port, "init-error reading /cases: %s\n", strerror(errno));
        return;
    }
    static running_case group[max_group];
    int count = 0;
    const char *group_name = "";
    char *rest = table;
    while (char *line = strsep(&rest, "\n")) {
        if (*line == '\0')
            continue;
        if (strncmp(line, "build ", 6) == 0) {
            run_group(port, group, count);
            count = 0;
            group_name = "";
            take_build(port, line + 6);
            continue;
        }
        char *name = nullptr;
        guest_case c{};
        if (!parse_case(line, name, c)) {
            run_group(port, group, count);
            count = 0;
            fprintf(port, "case %s\ninit-error cannot read this case\n", c.name);
            continue;
        }
        if (count == max_group || strcmp(name, group_name) != 0) {
            run_group(port, group, count);
            count = 0;
        }
        group_name = name;
        group[count++] = running_case{c, nullptr, -1, 0, 0, -1, {}, {}, {}};
    }
    run_group(port, group, count);
    free(table);
}

// Names the kernel that booted, so a result is never credited to another.
void send_kernel(FILE *port) {
    utsname names;
    if (uname(&names) == 0)
        fprintf(port, "kernel %s %s\n", names.release, names.machine);
}

// The kernel panics when init ends, so init powers off instead. The guest
// has no disk: there is nothing to sync.
[[noreturn]] void power_off() {
    reboot(RB_POWER_OFF);
    fprintf(stderr, "init: power off: %s\n", strerror(errno));
    for (;;)
        pause();
}

} // namespace

int main(int, char **argv) {
    const char *name = basename(argv[0]);
    if (strcmp(name, "true") == 0)
        return 0;
    if (strcmp(name, "poweroff") == 0)
        power_off();
    mount_or_say("devtmpfs", "/dev");
    take_standard_streams();
    mount_or_say("proc", "/proc");
    static module_results modules;
    load_modules(modules);
    FILE *port = open_results_port();
    if (port != nullptr) {
        send_kernel(port);
        fwrite(modules.text, 1, modules.used, port);
        run_cases(port);
        fputs("done\n", port);
        fflush(port);
        tcdrain(fileno(port));
    }
    power_off();
}
