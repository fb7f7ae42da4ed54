// The run helper with standard input fed through a pipe: a program that
// ends before reading all of it leaves this process running (no SIGPIPE
// here), with its own outcome to judge and the input marked as left
// unread, whoever finishes first.
#include "messages.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

// Far more than a pipe holds, so that the write is still going on when
// the program ends.
const std::string megabytes(8u << 20, 'x');

struct stdin_case {
    const char *name;
    std::vector<std::string> args;
    bool ours; // run inside the wrapper, as every program under test
    int status;
    bool left_unread;
    std::string out;
};

void PrintTo(const stdin_case &c, std::ostream *os) {
    *os << c.name;
}

class StdinFeed : public testing::TestWithParam<stdin_case> {};

TEST_P(StdinFeed, OutcomeOfTheProgramWhoeverFinishesFirst) {
    const stdin_case &c = GetParam();
    // The test process has SIGPIPE at its default, as it is started.
    struct sigaction action {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
    ASSERT_EQ(action.sa_handler, SIG_DFL);
    td_test::run_options options;
    options.stdin_data = megabytes;
    options.wrap = c.ours;
    for (int round = 0; round < 5; ++round) {
        auto r = td_test::run(c.args, options);
        SCOPED_TRACE(round);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.stdin_left_unread, c.left_unread);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // Still running, with SIGPIPE as it was.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(
    Helper, StdinFeed,
    testing::Values(
        // Exits at once without reading.
        stdin_case{"exits_at_once", {"sh", "-c", "exit 3"}, false, 3, true, ""},
        // Reads a little, then exits.
        stdin_case{"reads_a_little", {"head", "-c", "1000"}, false, 0, true, std::string(1000, 'x')},
        // Refuses a pipe as its source without reading it.
        stdin_case{"sectorlist_refuses_the_pipe",
                   {SECTORLIST_PATH, "/dev/stdin"},
                   true,
                   1,
                   true,
                   td_test::cannot_open("/dev/stdin")},
        // Reads it all: nothing left.
        stdin_case{"reads_it_all", {"sh", "-c", "cat >/dev/null"}, false, 0, false, ""}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(StdinFeed, ProgramStartsWithSigpipeAtItsDefault) {
    // Even when this process ignores SIGPIPE, a program under test starts
    // with it at its default, as from a shell: the signal ends it.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
    td_test::run_options options;
    options.wrap = false;
    auto r = td_test::run({"sh", "-c", "kill -s PIPE $$; exit 7"}, options);
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(r.signal, SIGPIPE);
}

} // namespace
