// At run time the program needs the C library alone.
#include <set>

#include "test_support.h"

namespace {

// The NEEDED entries of the dynamic section, as readelf lists them.
std::set<std::string> needed_libraries(const std::string &file) {
    const Spawned run =
        spawn({.path = "readelf", .argv = {"readelf", "-d", "-W", file}, .search_path = true});
    EXPECT_EQ(run.outcome.status, exited(0)) << run.outcome.err;
    std::set<std::string> needed;
    const std::string marker = "Shared library: [";
    for (size_t at = run.outcome.out.find(marker); at != std::string::npos;
         at = run.outcome.out.find(marker, at)) {
        at += marker.size();
        needed.insert(run.outcome.out.substr(at, run.outcome.out.find(']', at) - at));
    }
    return needed;
}

TEST(Footprint, NeedsOnlyTheCLibrary) {
    REQUIRE_OR_SKIP(command_found("readelf"), "readelf is not installed");
    for (const std::string &library : needed_libraries(program_path()))
        EXPECT_TRUE(library == "libc.so.6" || library == "libpthread.so.0") << library;
}

} // namespace
