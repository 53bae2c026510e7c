/*
 * Finds the program under test, builds the outcomes its runs are compared with, and prepares files
 * and copies for them. A test takes the id from a run's first line and passes it to normal_output
 * or failed_probe, so that the whole output can be compared exactly although the id differs from
 * run to run.
 */
#include "test_support.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

const std::string &program_path() {
    // Set on the first call; later changes to the environment have no effect.
    static const std::string path = [] {
        const char *from_environment = getenv("TRACE_SURVIVAL_CHECK");
        return std::string(from_environment != nullptr ? from_environment
                                                       : TRACE_SURVIVAL_CHECK_BUILT);
    }();
    return path;
}

std::string program_dir() {
    return std::filesystem::path(program_path()).parent_path().string();
}

std::string program_name() {
    return std::filesystem::path(program_path()).filename().string();
}

// With argv0 "x", "execing x 42\n" gives 42, while "execing x 42 \n" gives -1. Expected text built
// from -1 then shows up as a mismatch.
long id_from_first_line(const std::string &out, const std::string &argv0) {
    const std::string prefix = "execing " + argv0 + " ";
    if (out.compare(0, prefix.size(), prefix) != 0)
        return -1;
    const char *digits = out.c_str() + prefix.size();
    char *end = nullptr;
    const long id = strtol(digits, &end, 10);
    if (end == digits || *end != '\n' || id <= 0)
        return -1;
    return id;
}

// The same id stands in both lines, so a pid that changed across the exec fails the comparison.
std::string normal_output(const std::string &argv0, long id) {
    const std::string text = std::to_string(id);
    return "execing " + argv0 + " " + text + "\nafter exec, pid is " + text + "\n";
}

// Standard output is still that of a normal run; only standard error and the status differ.
Outcome failed_probe(const std::string &argv0, long id, const std::string &first_errors,
                     const std::string &probe_error) {
    return {normal_output(argv0, id), first_errors + "Ptrace after exec: " + probe_error + "\n",
            exited(1)};
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tsc-test.XXXXXX").string();
    // mkdtemp replaces the X's in place and creates the directory with mode 0700.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing, as a destructor should.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write_file(const std::string &name, const std::string &content,
                                int mode) const {
    std::string file = path_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its mode is set.
    std::ofstream(file) << content;
    // Unlike a mode given at creation, chmod is not cut down by the umask.
    chmod(file.c_str(), static_cast<mode_t>(mode));
    return file;
}

namespace {

// Whether users other than the owner may reach and run `path`.
bool open_to_others(const std::filesystem::path &path) {
    // Both bits are needed: 0755 passes, 0711 does not, as others could run the file but not read
    // it.
    struct stat status {};
    if (stat(path.c_str(), &status) == -1 ||
        (status.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH))
        return false;
    // Directories need only the search bit. The root is its own parent, so the loop tests it and
    // then stops there.
    for (std::filesystem::path directory = path.parent_path();;
         directory = directory.parent_path()) {
        if (stat(directory.c_str(), &status) == -1 || (status.st_mode & S_IXOTH) == 0)
            return false;
        if (directory == directory.root_path())
            return true;
    }
}

} // namespace

ProgramForAnyUser::ProgramForAnyUser() {
    // Resolves symbolic links, so that the walk upwards checks the directories really passed
    // through.
    const std::filesystem::path program = std::filesystem::canonical(program_path());
    if (open_to_others(program)) {
        path_ = program.string();
        return;
    }
    copy_.emplace();
    // Opens up the 0700 that mkdtemp gave, which would shut other users out.
    std::filesystem::permissions(copy_->path(), std::filesystem::perms(0755));
    path_ = copy_->path() + "/" + program.filename().string();
    std::filesystem::copy_file(program, path_);
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
    // The directories above the temporary one may still be closed to others. On a throw, copy_ is
    // destroyed and takes its directory along.
    if (!open_to_others(path_))
        throw std::runtime_error("no path to " + path_ + " that other users may take");
}

bool command_found(const std::string &name) {
    const char *search = getenv("PATH");
    std::istringstream directories(search != nullptr ? search : "/usr/bin:/bin");
    // An empty entry means the current directory: "/a::/b" tries /a, then ".", then /b.
    for (std::string directory; std::getline(directories, directory, ':');)
        if (access(((directory.empty() ? "." : directory) + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

bool in_ci() {
    const char *ci = getenv("CI");
    // Only the exact text "true" counts; "1" or "TRUE" leaves a skip a skip.
    return ci != nullptr && strcmp(ci, "true") == 0;
}
