// A bare-name start re-executes the running file by the path its link in
// /proc names: a runtime that loads the program itself (valgrind) answers
// that link with the program's path, while the link's own target is the
// runtime's binary. A link that names no file is executed as it is. The
// loader is valgrind's core, the same for every tool; the tool that runs
// no checks keeps memcheck's reports on the static C library's start-up
// out of the i386 build's run.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace {

std::string search_path() {
    return program_dir() + ":/usr/bin:/bin";
}

TEST(BareNameUnderValgrind, ReExecutesTheProgramNotValgrindsTool) {
    REQUIRE_OR_SKIP(command_found("valgrind"), "valgrind is not installed");
    TempDir empty;
    const std::string name = program_name();
    const Spawned run =
        spawn({.path = "valgrind",
               .argv = {"valgrind", "-q", "--tool=none", "--trace-children=yes", name},
               .search_path = true,
               .hook =
                   [&] {
                       if (chdir(empty.path().c_str()) == -1)
                           hook_failed("chdir");
                       if (setenv("PATH", search_path().c_str(), 1) == -1)
                           hook_failed("setenv");
                   },
               .end_leftovers = true});
    const long id = id_from_first_line(run.outcome.out, name);
    EXPECT_EQ(run.outcome, (Outcome{normal_output(name, id), "", exited(0)}));
}

// The program runs from a memory file, whose link in /proc names a path
// that is not there ("/memfd:... (deleted)").
void exec_from_memory_file(const std::string &name) {
    const int program = open(program_path().c_str(), O_RDONLY | O_CLOEXEC);
    const int memory = memfd_create(name.c_str(), MFD_CLOEXEC);
    struct stat size {};
    if (program == -1 || memory == -1 || fstat(program, &size) == -1)
        hook_failed("memfd_create");
    for (off_t offset = 0; offset < size.st_size;)
        if (sendfile(memory, program, &offset, static_cast<size_t>(size.st_size - offset)) <= 0)
            hook_failed("sendfile");
    char *const argv[] = {const_cast<char *>(name.c_str()), nullptr};
    fexecve(memory, argv, environ);
    hook_failed("fexecve");
}

TEST(BareNameOfAFileWithNoPath, ReExecutesTheRunningFileItself) {
    TempDir empty;
    const std::string name = program_name();
    const Spawned run = spawn({.path = "/nonexistent", .argv = {}, .hook = [&] {
                                   if (chdir(empty.path().c_str()) == -1)
                                       hook_failed("chdir");
                                   exec_from_memory_file(name);
                               }});
    const long id = id_from_first_line(run.outcome.out, name);
    EXPECT_EQ(run.outcome, (Outcome{normal_output(name, id), "", exited(0)}));
}

} // namespace
