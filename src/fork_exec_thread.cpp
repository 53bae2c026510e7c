#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "trace_survival_check.h"

pid_t child_pid = 0;

// Under trace, the exec stops the child with SIGTRAP before /bin/true runs.
[[noreturn]] static void become_traced_true() {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == -1) {
        perror("Error: could not start trace");
        exit(1);
    }
    char true_path[] = "/bin/true";
    char *const true_argv[] = {true_path, nullptr};
    execv(true_path, true_argv);
    perror("Exec returned. Whoops!");
    exit(1);
}

// A name without a slash came from a search of PATH, which execv does not
// repeat: it would look in the working directory. The running file itself
// is what the new image must be: the path its link in /proc names, since
// the link itself is what the kernel started, which under a runtime that
// loads programs itself (valgrind) is the runtime's own binary, while the
// runtime answers readlink with the program's path. A link that cannot be
// read or names no file (a deleted file, another mount namespace) is
// executed as it is.
static const char *re_exec_path(const char *program) {
    static char running_file[PATH_MAX];
    if (strchr(program, '/') != nullptr)
        return program;
    const ssize_t length = readlink("/proc/self/exe", running_file, sizeof running_file);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof running_file)
        return "/proc/self/exe";
    running_file[length] = '\0';
    if (access(running_file, F_OK) == -1)
        return "/proc/self/exe";
    return running_file;
}

[[noreturn]] static void re_exec_with_child(char *program) {
    char *id_text = nullptr;
    if (asprintf(&id_text, "%d", child_pid) == -1) {
        perror("Error: could not format child process id");
        exit(1);
    }
    char *const new_argv[] = {program, id_text, nullptr};
    printf("execing %s %s\n", program, id_text);
    // The new image starts with empty buffers: what is still buffered here
    // would be lost on a pipe or a file. A line that cannot be written does
    // not stop the check.
    (void)fflush(stdout);
    execv(re_exec_path(program), new_argv);
    perror("execing with ptraced child\n");
    exit(1);
}

void *fork_exec_thread(void *argv) {
    char *const program = static_cast<char **>(argv)[0];
    child_pid = fork();
    if (child_pid == -1) {
        perror("Error: could not fork child process");
        exit(1);
    }
    if (child_pid == 0)
        become_traced_true();
    if (waitpid(child_pid, nullptr, __WALL) != child_pid) {
        perror("waitpid didn't return the child pid");
        exit(1);
    }
    re_exec_with_child(program);
}
