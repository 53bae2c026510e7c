// Many whole checks side by side, as a harness runs them, on an idle and
// on a loaded machine. Each run must have killed and reaped its child
// before it ends. The test is a child subreaper, so a child that outlived
// its run, killed or not, would come back to it to be counted, and so
// would anything else a run left behind.
#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <set>

#include "test_support.h"

namespace {

constexpr int runs = 1000;

int cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == -1)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

// One spinning process per core, ended with the object. Each also dies
// with the test, should the test die first.
class CpuHogs {
  public:
    explicit CpuHogs(int count) {
        const pid_t test = getpid();
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == -1)
                throw std::runtime_error("fork");
            if (pid == 0)
                spin(test);
            pids_.insert(pid);
        }
    }
    ~CpuHogs() {
        for (const pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (const pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }
    CpuHogs(const CpuHogs &) = delete;
    CpuHogs &operator=(const CpuHogs &) = delete;

    const std::set<pid_t> &pids() const { return pids_; }

  private:
    [[noreturn]] static void spin(pid_t test) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != test)
            _exit(0);
        volatile unsigned long turns = 0;
        for (;;)
            turns = turns + 1;
    }

    std::set<pid_t> pids_;
};

// The live children of this process (zombies are reaped elsewhere).
std::set<pid_t> children_of_this_process() {
    std::set<pid_t> children;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return children;
    while (const dirent *entry = readdir(proc)) {
        char *end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // "pid (comm) state ppid ...", where comm may hold blanks and
        // parentheses.
        const size_t end_of_comm = line.rfind(") ");
        if (end_of_comm == std::string::npos || line.size() < end_of_comm + 5)
            continue;
        const char state = line[end_of_comm + 2];
        const long parent = strtol(line.c_str() + end_of_comm + 4, nullptr, 10);
        if (parent == getpid() && state != 'Z')
            children.insert(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return children;
}

struct Figures {
    int wrong_verdicts = 0;
    int ids_in_use = 0; // a run's child id still named a process after the run
    int orphans = 0;    // ended processes reaped by this subreaper
    int leftovers = 0;  // still alive when every run had ended
    double seconds = 0;
    std::string first_wrong;
};

// A process's children pass to the subreaper while it exits, before its own
// wait returns, so once every run has been waited for, whatever a run left
// is here already: no time is given for more to come.
void reap_orphans(Figures &figures) {
    while (waitpid(-1, nullptr, __WALL | WNOHANG) > 0)
        ++figures.orphans;
}

// Runs the check `runs` times, `at_once` at a time, and counts what went
// wrong. Processes left alive are killed after being counted.
Figures run_checks(int at_once, const std::set<pid_t> &expected_children) {
    Figures figures;
    std::deque<Started> running;
    const auto begin = std::chrono::steady_clock::now();
    auto collect_oldest = [&] {
        const Spawned run = finish_spawn(running.front());
        running.pop_front();
        const long id = id_from_first_line(run.outcome.out, program_path());
        // A zombie still answers kill; process ids are handed out in turn,
        // so a freed one is not taken again this soon.
        if (id > 0 && kill(static_cast<pid_t>(id), 0) != -1)
            ++figures.ids_in_use;
        if (run.outcome == Outcome{normal_output(program_path(), id), "", exited(0)})
            return;
        if (figures.wrong_verdicts++ == 0)
            figures.first_wrong = testing::PrintToString(run.outcome);
    };
    for (int started = 0; started < runs; ++started) {
        if (static_cast<int>(running.size()) == at_once)
            collect_oldest();
        running.push_back(start_spawn({.path = program_path(), .argv = {program_path()}}));
    }
    while (!running.empty())
        collect_oldest();
    figures.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The live ones first, then the ended: one that ends in between is
    // still counted once.
    for (const pid_t pid : children_of_this_process()) {
        if (expected_children.contains(pid))
            continue;
        ++figures.leftovers;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, __WALL);
    }
    reap_orphans(figures);
    return figures;
}

void run_and_report(const char *load, const std::set<pid_t> &hogs) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    const int at_once = cores();
    const Figures figures = run_checks(at_once, hogs);
    printf("stress %s: %d runs, %d at once: %d wrong verdicts, %d child ids still in use, %d "
           "orphans reaped, %d leftovers, %.2f s\n",
           load, runs, at_once, figures.wrong_verdicts, figures.ids_in_use, figures.orphans,
           figures.leftovers, figures.seconds);
    EXPECT_EQ(figures.wrong_verdicts, 0) << "first: " << figures.first_wrong;
    EXPECT_EQ(figures.ids_in_use, 0);
    EXPECT_EQ(figures.orphans, 0);
    EXPECT_EQ(figures.leftovers, 0);
}

TEST(Stress, ChecksSideBySide) {
    run_and_report("without load", {});
}

TEST(Stress, ChecksSideBySideWithEveryCoreBusy) {
    const CpuHogs hogs(cores());
    run_and_report("with every core busy", hogs.pids());
}

} // namespace
