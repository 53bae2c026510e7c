// The init of the guest that check-kernel boots. It runs the program's
// cases one after another and reports each on a port of its own (named by
// tsc_results= on the kernel command line), so that nothing the kernel logs
// can be mistaken for a result. Then it powers the guest off.
//
// The same file serves as the guest's /bin/true: the traced child is
// stopped at its exec and killed, so that image only has to be a valid
// executable of the guest's architecture.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char program[] = "/bin/trace-survival-check";

struct guest_case {
    const char *name;
    const char *argv[4];
};

// A process id the program does not trace: this init's own.
const guest_case cases[] = {
    {"normal", {program, nullptr}},
    {"wrong-count", {program, "a", "b", nullptr}},
    {"untraced-id", {program, "1", nullptr}},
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
    return fdopen(fd, "w");
}

void redirect(const char *path, int target) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1 || dup2(fd, target) == -1) {
        fprintf(stderr, "init: redirecting to %s: %s\n", path, strerror(errno));
        _exit(127);
    }
    close(fd);
}

[[noreturn]] void exec_case(const guest_case &c) {
    redirect("/case.out", 1);
    redirect("/case.err", 2);
    execv(c.argv[0], const_cast<char *const *>(c.argv));
    fprintf(stderr, "init: exec %s: %s\n", c.argv[0], strerror(errno));
    _exit(127);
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

void run_case(FILE *port, const guest_case &c) {
    fprintf(port, "case %s", c.name);
    for (const char *const *arg = c.argv; *arg != nullptr; ++arg)
        fprintf(port, " %s", *arg);
    fputc('\n', port);
    fflush(port);
    const pid_t pid = fork();
    if (pid == 0)
        exec_case(c);
    int status = 0;
    if (pid == -1 || waitpid(pid, &status, 0) != pid) {
        fprintf(port, "init-error %s\n", strerror(errno));
        return;
    }
    send_lines(port, "out", "/case.out");
    send_lines(port, "err", "/case.err");
    send_status(port, status);
}

// Names the kernel that booted, so a result is never credited to another.
void send_kernel(FILE *port) {
    utsname names;
    if (uname(&names) == 0)
        fprintf(port, "kernel %s %s\n", names.release, names.machine);
}

// The kernel panics when init ends, so init powers off instead.
[[noreturn]] void power_off() {
    sync();
    reboot(RB_POWER_OFF);
    fprintf(stderr, "init: power off: %s\n", strerror(errno));
    for (;;)
        pause();
}

} // namespace

int main(int, char **argv) {
    if (strcmp(basename(argv[0]), "true") == 0)
        return 0;
    mount_or_say("devtmpfs", "/dev");
    take_standard_streams();
    mount_or_say("proc", "/proc");
    FILE *port = open_results_port();
    if (port != nullptr) {
        send_kernel(port);
        for (const guest_case &c : cases)
            run_case(port, c);
        fputs("done\n", port);
        fflush(port);
        tcdrain(fileno(port));
    }
    power_off();
}
