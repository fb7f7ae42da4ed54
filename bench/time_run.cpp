// Runs a program RUNS times and prints the median wall-clock time of a run
// in seconds and the largest peak resident set of the runs in KiB, as
// "SECONDS KIB". Standard output of the program goes to OUT when given,
// opened (and emptied) in the child, so that opening it is part of the run.
// A run that does not exit with status 0 (or STATUS, given with -x, for
// runs that are meant to fail) ends the timing with status 1. With -r, the
// file REMOVE is removed before each run, outside the timing, so that each
// run writes onto a new name rather than over an existing target. With -c,
// a third figure: the median processor time of a run (user and system, of
// all its threads) in seconds.
//
//   time_run [-n RUNS] [-o OUT] [-x STATUS] [-r REMOVE] [-c] PROGRAM [ARGS...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

struct run_figures {
    double seconds;
    long max_rss_kib;
    double cpu_seconds;
};

double seconds_of(const timeval &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

bool run_once(char **argv, const char *out_path, int expected_status, run_figures &figures) {
    // posix_spawn starts the child without a copy of this process, so the
    // peak resident set is the program's own.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_path != nullptr)
        posix_spawn_file_actions_addopen(&actions, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "time_run: cannot run %s: %s\n", argv[0], std::strerror(spawned));
        return false;
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return false;
    auto stop = std::chrono::steady_clock::now();
    figures.seconds = std::chrono::duration<double>(stop - start).count();
    figures.max_rss_kib = usage.ru_maxrss;
    figures.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != expected_status) {
        std::fprintf(stderr, "time_run: %s did not exit with status %d\n", argv[0], expected_status);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    long runs = 1;
    const char *out_path = nullptr;
    const char *remove_path = nullptr;
    int expected_status = 0;
    bool cpu = false;
    int opt;
    while ((opt = getopt(argc, argv, "+n:o:x:r:c")) != -1) {
        if (opt == 'n')
            runs = std::strtol(optarg, nullptr, 10);
        else if (opt == 'o')
            out_path = optarg;
        else if (opt == 'x')
            expected_status = static_cast<int>(std::strtol(optarg, nullptr, 10));
        else if (opt == 'r')
            remove_path = optarg;
        else if (opt == 'c')
            cpu = true;
        else
            return 2;
    }
    if (optind >= argc || runs < 1) {
        std::fputs("usage: time_run [-n RUNS] [-o OUT] [-x STATUS] [-r REMOVE] [-c] PROGRAM [ARGS...]\n",
                   stderr);
        return 2;
    }

    std::vector<double> seconds, cpu_seconds;
    long max_rss_kib = 0;
    for (long i = 0; i < runs; ++i) {
        run_figures figures{};
        if (remove_path != nullptr)
            unlink(remove_path);
        if (!run_once(argv + optind, out_path, expected_status, figures))
            return 1;
        seconds.push_back(figures.seconds);
        cpu_seconds.push_back(figures.cpu_seconds);
        max_rss_kib = std::max(max_rss_kib, figures.max_rss_kib);
    }
    std::sort(seconds.begin(), seconds.end());
    std::sort(cpu_seconds.begin(), cpu_seconds.end());
    if (cpu)
        std::printf("%.6f %ld %.6f\n", seconds[seconds.size() / 2], max_rss_kib,
                    cpu_seconds[cpu_seconds.size() / 2]);
    else
        std::printf("%.6f %ld\n", seconds[seconds.size() / 2], max_rss_kib);
    return 0;
}
