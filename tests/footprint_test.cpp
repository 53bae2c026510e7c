// At run time the program needs the C library alone, and a static build
// needs nothing at all.
#include <unistd.h>

#include <filesystem>
#include <set>

#include "test_support.h"

namespace {

Outcome run_tool(const std::vector<std::string> &argv) {
    return spawn({.path = argv[0], .argv = argv, .search_path = true}).outcome;
}

// Every text that stands between `marker` and the next ']' in `text`.
std::set<std::string> bracketed(const std::string &text, const std::string &marker) {
    std::set<std::string> found;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        at += marker.size();
        found.insert(text.substr(at, text.find(']', at) - at));
    }
    return found;
}

// What the program asks of the system before its first instruction runs,
// as readelf lists it: the dynamic loader and the NEEDED libraries. A
// static build asks for neither.
struct Linkage {
    std::set<std::string> interpreter;
    std::set<std::string> needed;
};

Linkage linkage(const std::string &file) {
    const Outcome run = run_tool({"readelf", "-l", "-d", "-W", file});
    EXPECT_EQ(run.status, exited(0)) << run.err;
    return {bracketed(run.out, "[Requesting program interpreter: "),
            bracketed(run.out, "Shared library: [")};
}

TEST(Footprint, NeedsOnlyTheCLibrary) {
    REQUIRE_OR_SKIP(command_found("readelf"), "readelf is not installed");
    for (const std::string &library : linkage(program_path()).needed)
        EXPECT_TRUE(library == "libc.so.6" || library == "libpthread.so.0") << library;
}

// The files in which the dynamic loader finds `libraries`, as ldd lists
// them.
std::set<std::string> library_files(const std::string &program,
                                    const std::set<std::string> &libraries) {
    if (libraries.empty())
        return {}; // ldd rejects a program that is not dynamically linked
    const Outcome run = run_tool({"ldd", program});
    EXPECT_EQ(run.status, exited(0)) << run.err;
    std::set<std::string> files;
    for (const std::string &library : libraries) {
        const std::string marker = "\t" + library + " => ";
        const size_t at = run.out.find(marker);
        EXPECT_NE(at, std::string::npos) << library << " is not in: " << run.out;
        if (at == std::string::npos)
            continue;
        const size_t start = at + marker.size();
        files.insert(run.out.substr(start, run.out.find(' ', start) - start));
    }
    return files;
}

void copy_into(const std::string &root, const std::string &file, const std::string &as) {
    const std::filesystem::path target = root + as;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(file, target);
}

// The root holds the program, the loader and libraries it names, and an
// executable at /bin/true: a copy of the program, which is stopped at its
// exec and never runs. Whatever else the program touched would be missing.
TEST(Footprint, RunsInARootThatHoldsOnlyWhatItNames) {
    REQUIRE_OR_SKIP(command_found("readelf"), "readelf is not installed");
    REQUIRE_OR_SKIP(geteuid() == 0, "chroot needs root");
    const Linkage linked = linkage(program_path());
    TempDir root;
    const std::string argv0 = (std::filesystem::path("/") / program_name()).string();
    copy_into(root.path(), program_path(), argv0);
    copy_into(root.path(), program_path(), "/bin/true");
    for (const std::string &file : linked.interpreter)
        copy_into(root.path(), file, file);
    for (const std::string &file : library_files(program_path(), linked.needed))
        copy_into(root.path(), file, file);
    const Spawned run = spawn({.path = argv0, .argv = {argv0}, .hook = [&] {
                                   if (chroot(root.path().c_str()) == -1)
                                       hook_failed("chroot");
                                   if (chdir("/") == -1)
                                       hook_failed("chdir");
                               }});
    const long id = id_from_first_line(run.outcome.out, argv0);
    EXPECT_EQ(run.outcome, (Outcome{normal_output(argv0, id), "", exited(0)}));
}

} // namespace
