// Runs a built program in a child process and captures what it printed.
#ifndef TELEDISK_TEST_RUN_HPP
#define TELEDISK_TEST_RUN_HPP

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace td_test {

struct run_result {
    int status = -1; // exit status, or -1 when the child did not exit normally
    int signal = 0;  // the signal that ended the child, 0 when it exited
    // Whether the program closed its standard input (or ended) before all of
    // `stdin_data` went into the pipe. False means it all went in, which is
    // not to say the program read it all.
    bool stdin_left_unread = false;
    std::string out;
    std::string err;
};

struct run_options {
    std::optional<std::string> stdin_data; // fed through a pipe when set
    uint64_t address_space_limit = 0;      // RLIMIT_AS of the child, 0 for none
    // RLIMIT_FSIZE of the child, 0 for none: a write past it fails as on a
    // full disk (SIGXFSZ is ignored, so the write reports the failure).
    uint64_t file_size_limit = 0;
    std::vector<std::pair<std::string, std::string>> env; // set in the child
    bool wrap = true; // inside TD_TEST_WRAPPER, if set; off for tools that are not ours
    // Runs in the child just before the program starts, after the standard
    // streams are set up (to replace standard output, to ignore a signal).
    std::function<void()> in_child;
};

// Whether this is a CI run (CI=true, as .ci/run sets it), where what a test
// needs must be there: a missing sample image or tool fails the test
// instead of skipping it.
inline bool in_ci() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// Whether the programs are built with AddressSanitizer, whose runtime needs
// more address space than a child under `address_space_limit` gets.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool under_address_sanitizer = true;
#else
inline constexpr bool under_address_sanitizer = false;
#endif
#else
inline constexpr bool under_address_sanitizer = false;
#endif

inline std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes of an image as a string, for comparisons with read_file's.
inline std::string as_string(const std::vector<uint8_t> &data) {
    return std::string(data.begin(), data.end());
}

inline void write_file(const std::filesystem::path &path, const std::vector<uint8_t> &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// TD_TEST_WRAPPER, when set, names a command (with its options, split at
// blanks) that every program under test runs inside, such as valgrind.
inline std::vector<std::string> wrapper() {
    std::vector<std::string> words;
    const char *text = std::getenv("TD_TEST_WRAPPER");
    std::string word;
    for (const char *p = text != nullptr ? text : "";; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
            if (*p == '\0')
                break;
        } else {
            word += *p;
        }
    }
    return words;
}

inline bool wrapped() {
    return !wrapper().empty();
}

// Why a program cannot be run under `address_space_limit` here, or null
// when it can: the sanitizer runtime and the wrapper need more address
// space than the limit leaves.
inline const char *address_space_limit_unusable() {
    if (under_address_sanitizer)
        return "the sanitizer runtime needs more address space than the limit allows";
    if (wrapped())
        return "the wrapper needs more address space than the limit allows";
    return nullptr;
}

// Writes all of `data` into the pipe `fd` unless its reader goes first:
// then the write fails with EPIPE, and the result is false. SIGPIPE is
// blocked in this thread meanwhile (the write raises it in the writing
// thread), and one it raised is taken before the mask is restored, so a
// program that exits before reading its input leaves the caller running
// and judging the outcome, whoever finishes first.
inline bool feed(int fd, const std::string &data) {
    sigset_t pipe_signal;
    sigset_t old_mask;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    size_t done = 0;
    bool whole = true;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            whole = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!whole) {
        const timespec now{};
        while (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return whole;
}

inline run_result run(const std::vector<std::string> &program_argv, const run_options &options = {}) {
    std::vector<std::string> argv = options.wrap ? wrapper() : std::vector<std::string>{};
    argv.insert(argv.end(), program_argv.begin(), program_argv.end());
    char out_name[] = "/tmp/td_test_out_XXXXXX";
    char err_name[] = "/tmp/td_test_err_XXXXXX";
    int out_fd = mkstemp(out_name);
    int err_fd = mkstemp(err_name);
    int in_pipe[2] = {-1, -1};
    if (options.stdin_data && pipe(in_pipe) != 0)
        std::abort();

    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (options.stdin_data) {
            dup2(in_pipe[0], 0);
            close(in_pipe[1]);
        }
        if (options.address_space_limit != 0) {
            rlimit limit{options.address_space_limit, options.address_space_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (options.file_size_limit != 0) {
            rlimit limit{options.file_size_limit, options.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_IGN);
        }
        // The program starts with SIGPIPE at its default, as from a shell,
        // whatever this process does with it; `in_child` may change that.
        signal(SIGPIPE, SIG_DFL);
        for (const auto &[name, value] : options.env)
            setenv(name.c_str(), value.c_str(), 1);
        if (options.in_child)
            options.in_child();
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    bool left_unread = false;
    if (options.stdin_data) {
        close(in_pipe[0]);
        left_unread = !feed(in_pipe[1], *options.stdin_data);
        close(in_pipe[1]);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(out_fd);
    close(err_fd);

    run_result result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    result.stdin_left_unread = left_unread;
    result.out = read_file(out_name);
    result.err = read_file(err_name);
    std::remove(out_name);
    std::remove(err_name);
    return result;
}

// A fresh directory under the system's temporary folder, removed with the object.
class temp_dir {
  public:
    temp_dir() {
        char name[] = "/tmp/td_test_dir_XXXXXX";
        if (mkdtemp(name) == nullptr)
            std::abort();
        path_ = name;
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }
    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace td_test

#endif
