// The second phase started by hand with single arguments that name no
// child of its own: ids of no process, text, numbers that wrap in the
// 32-bit id, signs, blanks, bytes outside ASCII, and the ids of live
// processes. Whatever the argument, the probe finds no child of
// its own to trace, so the program must report that and end with status 1,
// and no process may receive a signal from it.
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include "test_support.h"

namespace {

// The conversion saturates at the range of the program's long, which is
// 32 bits wide in a 32-bit build; the id keeps the low 32 bits of it.
bool program_long_is_32_bits() {
    char ident[5] = {};
    std::ifstream(program_path(), std::ios::binary).read(ident, sizeof ident);
    return ident[4] == 1; // ELFCLASS32
}

int32_t converted(const std::string &argument) {
    long long value = strtoll(argument.c_str(), nullptr, 10);
    if (program_long_is_32_bits())
        value = std::clamp<long long>(value, INT32_MIN, INT32_MAX);
    return static_cast<int32_t>(value);
}

std::string escaped(const std::string &argument) {
    std::string text = "\"";
    for (const char c : argument) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
            text += c;
        } else {
            text += "\\x";
            text += "0123456789abcdef"[byte >> 4];
            text += "0123456789abcdef"[byte & 0xf];
        }
    }
    return text + "\"";
}

// A child that blocks every signal it can and writes what arrives to a
// pipe; SIGKILL and SIGSTOP, which cannot be blocked, show in its wait
// status.
class Bystander {
  public:
    Bystander() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == -1)
            throw std::runtime_error("pipe2");
        pid_ = fork();
        if (pid_ == -1)
            throw std::runtime_error("fork");
        if (pid_ == 0)
            report_signals(fds[1]);
        close(fds[1]);
        report_ = fds[0];
        char ready = 0;
        if (read(report_, &ready, 1) != 1)
            throw std::runtime_error("the bystander did not start");
        fcntl(report_, F_SETFL, O_NONBLOCK);
    }
    ~Bystander() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(report_);
    }
    Bystander(const Bystander &) = delete;
    Bystander &operator=(const Bystander &) = delete;

    pid_t pid() const { return pid_; }

    // What the bystander saw: "" while it runs unsignalled.
    std::string trouble() const {
        std::string seen;
        siginfo_t info{};
        while (read(report_, &info, sizeof info) == sizeof info)
            seen += "signal " + std::to_string(info.si_signo) + " from " +
                    std::to_string(info.si_pid) + "; ";
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG | WUNTRACED) != 0)
            seen += "ended or stopped, wait status " + std::to_string(status);
        return seen;
    }

  private:
    [[noreturn]] static void report_signals(int report) {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, nullptr);
        if (write(report, "r", 1) != 1)
            _exit(1);
        for (;;) {
            siginfo_t info{};
            if (sigwaitinfo(&all, &info) > 0 && write(report, &info, sizeof info) < 0)
                _exit(1);
        }
    }

    pid_t pid_ = -1;
    int report_ = -1;
};

// Every signal the test itself receives is held back while the program
// runs and looked at afterwards: only the kernel's SIGCHLD for the
// program's end may be among them.
class HostileArgument : public testing::Test {
  protected:
    void SetUp() override {
        sigset_t all;
        sigfillset(&all);
        ASSERT_EQ(sigprocmask(SIG_BLOCK, &all, &original_mask_), 0);
    }

    void TearDown() override {
        EXPECT_EQ(bystander_.trouble(), "");
        EXPECT_EQ(signals_to_the_test(), "");
        sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
    }

    void expect_refused(const std::string &argument) {
        SCOPED_TRACE("argument " + escaped(argument));
        const sigset_t mask = original_mask_;
        const Spawned run =
            spawn({.path = program_path(), .argv = {program_path(), argument}, .hook = [mask] {
                       sigprocmask(SIG_SETMASK, &mask, nullptr);
                   }});
        EXPECT_EQ(run.outcome,
                  (Outcome{"after exec, pid is " + std::to_string(converted(argument)) + "\n",
                           "Ptrace after exec: No such process\n", exited(1)}));
    }

    Bystander bystander_;

  private:
    static std::string signals_to_the_test() {
        std::string seen;
        sigset_t all;
        sigfillset(&all);
        const timespec now = {0, 0};
        siginfo_t info{};
        while (sigtimedwait(&all, &info, &now) > 0) {
            const bool child_ended = info.si_signo == SIGCHLD &&
                                     (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED ||
                                      info.si_code == CLD_DUMPED);
            if (!child_ended)
                seen += "signal " + std::to_string(info.si_signo) + " code " +
                        std::to_string(info.si_code) + " from " + std::to_string(info.si_pid) +
                        "; ";
        }
        return seen;
    }

    sigset_t original_mask_{};
};

struct HostileCase {
    const char *name;
    const char *argument;
    const char *converted; // the value the first line shows, 64-bit long
};

void PrintTo(const HostileCase &param, std::ostream *os) {
    *os << param.name;
}

// 99999999 is above the kernel's highest possible process id (4194304).
const HostileCase hostile_cases[] = {
    {"NoSuchProcess", "99999999", "99999999"},
    {"NotNumeric", "abc", "0"},
    {"LeadingBlanksAndPlus", " \t +99999999", "99999999"},
    {"Negative", "-42", "-42"},
    {"TrailingText", "99999999xyz", "99999999"},
    {"Empty", "", "0"},
    {"WrapsToInit", "4294967297", "1"},
    {"WrapsToZero", "4294967296", "0"},
    {"WrapsToMinusOne", "4294967295", "-1"},
    {"AboveIntMax", "2147483648", "-2147483648"},
    {"BelowIntMin", "-2147483649", "2147483647"},
    {"LongMax", "9223372036854775807", "-1"},
    {"AboveLongMax", "99999999999999999999", "-1"},
    {"BelowLongMin", "-99999999999999999999", "0"},
    {"LeadingZeros", "0000000000000000000000000000042", "42"},
    {"PlusMinus", "+-1", "0"},
    {"MinusPlus", "-+1", "0"},
    {"DoubleMinus", "--1", "0"},
    {"SignAlone", "-", "0"},
    {"SignThenBlank", "- 1", "0"},
    {"MinusZero", "-0", "0"},
    {"EveryBlank", " \t\n\v\f\r7", "7"},
    {"BlanksAlone", " \t ", "0"},
    {"BlankInside", "7 8", "7"},
    {"Hexadecimal", "0x1F", "0"},
    {"Exponent", "1e9", "1"},
    {"ThousandsSeparator", "1,000", "1"},
    {"NoBreakSpaceBeforeDigit",
     "\xc2\xa0"
     "7",
     "0"},
    {"ArabicIndicDigits", "\xd9\xa1\xd9\xa2", "0"},
    {"FullwidthDigit", "\xef\xbc\x91", "0"},
    {"DigitThenInvalidByte", "7\xff", "7"},
    {"InvalidBytes", "\xff\xfe\x80", "0"},
    {"ControlBytes", "\x01\x1b[31m", "0"},
};

class HostileTable : public HostileArgument, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostileTable, IsRefusedWithTheConvertedId) {
    const HostileCase &hostile = GetParam();
    if (!program_long_is_32_bits()) {
        ASSERT_EQ(std::to_string(converted(hostile.argument)), hostile.converted);
    }
    expect_refused(hostile.argument);
}

INSTANTIATE_TEST_SUITE_P(Arguments, HostileTable, testing::ValuesIn(hostile_cases),
                         [](const auto &test_case) { return std::string(test_case.param.name); });

// Live processes that this process does not trace, named directly, with
// signs and blanks, and by numbers that wrap to their ids.
TEST_F(HostileArgument, IdsOfLiveProcessesAreLeftAlone) {
    for (const long id : {static_cast<long>(getpid()), static_cast<long>(getppid()),
                          static_cast<long>(bystander_.pid()), 1L}) {
        const std::string text = std::to_string(id);
        for (const std::string &argument :
             {text, " +" + text, "-" + text, text + "\n", std::to_string(id + (1LL << 32)),
              std::to_string(id - (3LL << 32))})
            expect_refused(argument);
    }
}

// Numbers near the ids above and the 32-bit boundaries, and plain random
// bytes, from a fixed seed that the output names.
std::string random_argument(std::mt19937 &random, long near_id) {
    auto pick = [&random](size_t count) {
        return std::uniform_int_distribution<size_t>(0, count - 1)(random);
    };
    std::string argument;
    switch (pick(3)) {
    case 0: { // blanks, signs, digits, trailing bytes
        const std::string blanks = " \t\n\v\f\r";
        for (size_t n = pick(3); n > 0; --n)
            argument += blanks[pick(blanks.size())];
        for (size_t n = pick(3); n > 0; --n)
            argument += "+-"[pick(2)];
        for (size_t n = 1 + pick(25); n > 0; --n)
            argument += static_cast<char>('0' + pick(10));
        break;
    }
    case 1: { // an id plus a multiple of 2^32, maybe with junk after it
        const long long multiple = static_cast<long long>(pick(9)) - 4;
        argument = std::to_string(near_id + multiple * (1LL << 32));
        break;
    }
    default: // any bytes but the terminating zero
        for (size_t n = pick(17); n > 0; --n)
            argument += static_cast<char>(1 + pick(255));
        break;
    }
    if (pick(4) == 0)
        argument += static_cast<char>(1 + pick(255));
    return argument;
}

TEST_F(HostileArgument, RandomArgumentsAreRefused) {
    constexpr unsigned seed = 20261222;
    std::printf("random arguments from seed %u\n", seed);
    // A fixed seed is the point: a failure must come again with the same
    // arguments.
    std::mt19937 random(seed); // NOLINT(cert-msc32-c,cert-msc51-cpp)
    const long ids[] = {getpid(), getppid(), bystander_.pid(), 1, 0, INT32_MAX, INT32_MIN};
    for (int i = 0; i < 300; ++i)
        expect_refused(random_argument(random, ids[static_cast<size_t>(i) % std::size(ids)]));
}

} // namespace
