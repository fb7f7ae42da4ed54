#include "target_file.h"

#include "diagnostics.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ----- The temporary files a signal or exit must not leave behind -----

// One per target open at once: a collection run writes one per job and,
// with --skip-duplicates, holds some more complete (within this table).
constexpr int max_temporaries = 1024;
constexpr int caught_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int caught_count = sizeof caught_signals / sizeof caught_signals[0];

// Paths (heap copies) of the temporary files not yet renamed or removed;
// read by the signal handler, so lock-free atomics.
std::atomic<const char *> registered[max_temporaries];
static_assert(std::atomic<const char *>::is_always_lock_free);

// The table is read by the signal handler without a lock; the threads that
// fill and empty it take this one.
std::mutex registry_mutex;
int registered_count = 0;
struct sigaction previous_actions[caught_count];
bool exit_hook_installed = false;

void remove_registered() {
    for (auto &slot : registered) {
        const char *path = slot.load();
        if (path != nullptr)
            unlink(path);
    }
}

// Async-signal-safe: unlink, then the default action of the signal (the
// handler is installed with SA_RESETHAND, and the signal is blocked while
// it runs, so it is delivered again as soon as the handler returns).
extern "C" void remove_temporaries_on_signal(int sig) {
    int saved = errno;
    remove_registered();
    raise(sig);
    errno = saved;
}

extern "C" void remove_temporaries_at_exit() {
    remove_registered();
}

// Blocks the caught signals for its lifetime, so a temporary file is never
// created without being registered, nor renamed while still registered.
class signals_blocked {
  public:
    signals_blocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : caught_signals)
            sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~signals_blocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;

  private:
    sigset_t old_;
};

void install_handlers() {
    for (int i = 0; i < caught_count; ++i) {
        sigaction(caught_signals[i], nullptr, &previous_actions[i]);
        // A signal the caller chose to ignore (nohup) stays ignored.
        if (previous_actions[i].sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = remove_temporaries_on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = static_cast<int>(SA_RESETHAND);
        sigaction(caught_signals[i], &action, nullptr);
    }
}

void restore_handlers() {
    for (int i = 0; i < caught_count; ++i)
        if (previous_actions[i].sa_handler != SIG_IGN)
            sigaction(caught_signals[i], &previous_actions[i], nullptr);
}

// Call with the signals blocked and registry_mutex held. Returns the slot,
// or -1 when all are taken.
int register_temporary(const char *path) {
    int slot = -1;
    for (int i = 0; i < max_temporaries && slot < 0; ++i)
        if (registered[i].load() == nullptr)
            slot = i;
    if (slot < 0)
        return -1;
    if (!exit_hook_installed)
        exit_hook_installed = std::atexit(remove_temporaries_at_exit) == 0;
    if (registered_count++ == 0)
        install_handlers();
    registered[slot].store(path);
    return slot;
}

// Call with the signals blocked.
void unregister_temporary(int slot) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    registered[slot].store(nullptr);
    if (--registered_count == 0)
        restore_handlers();
}

// Set once a signal ends the run: no temporary file is made after it.
bool stopping = false;

// The signals of the run taken by one thread of its own (after
// take_signals_in_one_thread): it waits for them, and on the first removes
// every temporary file and ends the run by the signal. It takes
// registry_mutex to do so, and a temporary file is created and registered
// under the same lock, so none is left between the two. Woken once the run
// has released it (release_signal_thread), it returns.
// (A POSIX thread, not a std::thread: one still running when the program
// exits another way would end it by std::terminate.)
std::atomic<bool> signals_released{false};
bool signal_taker_running = false;
pthread_t signal_taker;
sigset_t taken_signals;

void *signal_thread(void *) {
    int sig = 0;
    while (sigwait(&taken_signals, &sig) != 0) {
    }
    if (signals_released.load())
        return nullptr;
    registry_mutex.lock();
    stopping = true;
    remove_registered();
    // The default action ends the process; this thread has the signal
    // blocked, so it is delivered on unblocking, or to another thread
    // where it is not blocked.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    raise(sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    // Not reached: the signal's default action ends the process.
    std::_Exit(128 + sig);
}

// ----- Paths -----

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// `-` names standard input, which is compared by its descriptor: the name
// `-` is no file of the run (or another file altogether).
bool is_source(const char *source, const struct stat &target) {
    struct stat src {};
    if (source == nullptr)
        return false;
    if (std::strcmp(source, "-") == 0)
        return fstat(STDIN_FILENO, &src) == 0 && same_file(src, target);
    return stat(source, &src) == 0 && same_file(src, target);
}

// The folder of `path`, with its trailing slash ("" for a bare name).
std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file an existing `path` stands for, through every symlink.
std::string resolved(const char *path) {
    char *real = realpath(path, nullptr);
    if (real == nullptr)
        return path;
    std::string result = real;
    std::free(real);
    return result;
}

// Not a name of a descriptor; a descriptor of another process.
constexpr int no_descriptor = -1;
constexpr int other_process = -2;

// Which descriptor `name` is a name of: /dev/stdin, /dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N or
// /proc/PID/fd/N (other_process when PID is not this one), else
// no_descriptor. Writing to it reaches the file behind the descriptor as
// it was opened (a redirection, a pipe), which a rename would bypass.
int descriptor_of_name(const std::string &name) {
    if (name == "/dev/stdin")
        return STDIN_FILENO;
    if (name == "/dev/stdout")
        return STDOUT_FILENO;
    if (name == "/dev/stderr")
        return STDERR_FILENO;
    std::string rest;
    bool own = true;
    if (name.rfind("/dev/fd/", 0) == 0) {
        rest = name.substr(8);
    } else if (name.rfind("/proc/", 0) == 0) {
        size_t fd = name.find("/fd/", 6);
        if (fd == std::string::npos || name.find('/', 6) != fd)
            return no_descriptor;
        std::string process = name.substr(6, fd - 6);
        own = process == "self" || process == "thread-self" || process == std::to_string(getpid());
        rest = name.substr(fd + 4);
    } else {
        return no_descriptor;
    }
    if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string::npos)
        return no_descriptor;
    return own ? std::stoi(rest) : other_process;
}

// Which descriptor `path`, or a symlink on the way from it, is a name of
// (as descriptor_of_name).
int named_descriptor(const char *path) {
    std::string name = path;
    for (int hop = 0; hop < 40; ++hop) {
        if (int fd = descriptor_of_name(name); fd != no_descriptor)
            return fd;
        struct stat st {};
        if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return no_descriptor;
        char link[PATH_MAX];
        ssize_t len = readlink(name.c_str(), link, sizeof link - 1);
        if (len < 0)
            return no_descriptor;
        std::string next(link, static_cast<size_t>(len));
        name = next.empty() || next[0] == '/' ? next : folder_of(name) + next;
    }
    return no_descriptor;
}

bool names_descriptor(const char *path) {
    return named_descriptor(path) != no_descriptor;
}

// Whether descriptor `fd` of this process can take a write: open, and not
// read-only (a standard stream the program was started without is
// /dev/null opened for reading, so that a write there fails).
bool writable_descriptor(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

// Whether the first bytes at `fd` form a TeleDisk image header: "TD" (a
// normal image) or "td" (advanced compression), and the CRC of the header
// bytes before it matches.
bool starts_with_image_header(int fd) {
    uint8_t header[TD_IMG_HDR_SIZE];
    size_t got = 0;
    while (got < sizeof header) {
        ssize_t n = pread(fd, header + got, sizeof header - got, static_cast<off_t>(got));
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof header)
        return false;
    const td_file start{header, TD_IMG_HDR_SIZE};
    return td_file_form(&start) != TD_FORM_NONE &&
           td_crc16(header, TD_IMG_HDR_CRC_COVERED, 0) == td_read_le16(header + TD_IMG_HDR_CRC_COVERED);
}

// Gives the new file `fd` the owner and group of `old` as far as this
// process may; what it may not stays its own.
void keep_owner(int fd, const struct stat &old) {
    struct stat now {};
    if (fstat(fd, &now) != 0 || (now.st_uid == old.st_uid && now.st_gid == old.st_gid))
        return;
    if (fchown(fd, old.st_uid, old.st_gid) != 0)
        (void)fchown(fd, static_cast<uid_t>(-1), old.st_gid);
}

// Six letters that differ from run to run and from try to try.
std::string unique_suffix(unsigned attempt) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    auto mix = static_cast<unsigned long long>(now.tv_nsec) ^
               (static_cast<unsigned long long>(getpid()) << 20) ^
               (static_cast<unsigned long long>(attempt) * 0x9E3779B97F4A7C15ull);
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        suffix += letters[mix % (sizeof letters - 1)];
        mix /= sizeof letters - 1;
    }
    return suffix;
}

// Whether `name` is a temporary file's name as open_temporary makes them:
// "." NAME ".tmp" and six letters or digits, of the target NAME when one
// is given.
bool temporary_name(const std::string &name, const std::string *of) {
    const size_t tail = 4 + 6; // ".tmp" and the suffix
    if (name.size() < 1 + 1 + tail || name[0] != '.' || name.compare(name.size() - tail, 4, ".tmp") != 0)
        return false;
    for (size_t i = name.size() - 6; i < name.size(); ++i) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return of == nullptr || name.compare(1, name.size() - 1 - tail, *of) == 0;
}

} // namespace

void take_signals_in_one_thread() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : caught_signals) {
        struct sigaction now {};
        // A signal the caller chose to ignore (nohup) stays ignored.
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
            sigaddset(&set, sig);
    }
    bool any = false;
    for (int sig : caught_signals)
        any = any || sigismember(&set, sig) == 1;
    if (!any)
        return;
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    taken_signals = set;
    signals_released = false;
    signal_taker_running = pthread_create(&signal_taker, nullptr, signal_thread, nullptr) == 0;
    if (!signal_taker_running)
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void release_signal_thread() {
    if (!signal_taker_running)
        return;
    signals_released = true;
    for (int sig : caught_signals)
        if (sigismember(&taken_signals, sig) == 1) {
            pthread_kill(signal_taker, sig);
            break;
        }
    pthread_join(signal_taker, nullptr);
    signal_taker_running = false;
    pthread_sigmask(SIG_UNBLOCK, &taken_signals, nullptr);
}

void file_size_limit_fails_writes() {
    struct sigaction now {};
    if (sigaction(SIGXFSZ, nullptr, &now) == 0 && now.sa_handler == SIG_DFL)
        signal(SIGXFSZ, SIG_IGN);
}

std::vector<std::string> leftover_temporaries(const std::string &folder, const char *name) {
    std::vector<std::string> found;
    DIR *dir = opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr)
        return found;
    const std::string of = name != nullptr ? std::string(name) : std::string();
    while (const dirent *e = readdir(dir)) {
        std::string entry = e->d_name;
        if (temporary_name(entry, name != nullptr ? &of : nullptr))
            found.push_back(folder.empty()         ? entry
                            : folder.back() == '/' ? folder + entry
                                                   : folder + "/" + entry);
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}

void report_leftover_temporaries(std::FILE *out, const std::vector<std::string> &paths) {
    for (const std::string &path : paths)
        std::fprintf(out,
                     "warning: `%s' is the temporary file of an interrupted run (or of one still "
                     "going); not removed\n",
                     path.c_str());
}

target_file::~target_file() {
    abandon();
}

target_open target_file::open(const char *path, const char *source, bool force) {
    // The same-file check comes first, for every path.
    struct stat old {};
    bool exists = stat(path, &old) == 0;
    if (exists && is_source(source, old)) {
        // In place only over a regular file, which the run has read whole.
        if (policy_ == target_policy::replace_complete || !S_ISREG(old.st_mode))
            return target_open::names_source;
        return open_temporary(resolved(path), &old);
    }
    // A symlink to nothing: creating the file it names would put the
    // target where the link says, replacing the link would lose it.
    struct stat link {};
    if (!exists && lstat(path, &link) == 0 && S_ISLNK(link.st_mode))
        return target_open::dangling_link;
    if (exists && !force && S_ISREG(old.st_mode) && holds_teledisk_image(path))
        return target_open::holds_image;
    if (policy_ == target_policy::keep_direct || (exists && !S_ISREG(old.st_mode)) || names_descriptor(path))
        return open_direct(path);
    if (exists)
        return open_temporary(resolved(path), &old);
    return open_temporary(path, nullptr);
}

target_open target_file::open_standard_output(const char *source, bool force) {
    struct stat out {};
    if (fstat(STDOUT_FILENO, &out) == 0) {
        if (is_source(source, out))
            return target_open::names_source;
        // A descriptor opened for writing only cannot be read back: the file
        // behind it is looked into through a descriptor of its own.
        if (!force && S_ISREG(out.st_mode) && holds_teledisk_image("/dev/fd/1"))
            return target_open::holds_image;
    }
    stream_ = stdout;
    standard_output_ = true;
    return target_open::opened;
}

target_open target_file::open_direct(const char *path) {
    // A name of a descriptor this program was started without (or holds
    // for reading only) would reach /dev/null, or nothing.
    int fd = named_descriptor(path);
    if (fd >= 0 && !writable_descriptor(fd)) {
        errno = EBADF;
        return target_open::failed;
    }
    stream_ = std::fopen(path, "wb");
    return stream_ != nullptr ? target_open::opened : target_open::failed;
}

target_open target_file::open_temporary(const std::string &final_path, const struct stat *old) {
    // Where a plain fopen would be refused, so is the replacement.
    if (old != nullptr && access(final_path.c_str(), W_OK) != 0)
        return target_open::failed;

    std::string stem = folder_of(final_path) + "." + name_of(final_path) + ".tmp";
    signals_blocked blocked;
    int fd = -1;
    {
        // Created and registered at once, as the signal thread sees it.
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (stopping) {
            errno = EINTR;
            return target_open::failed;
        }
        for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            temp_path_ = stem + unique_suffix(attempt);
            // 0666 less the umask, as fopen creates files.
            fd = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd < 0) {
            temp_path_.clear();
            return target_open::failed;
        }
        slot_ = register_temporary(temp_path_.c_str());
    }
    int saved = 0;
    if (slot_ < 0)
        saved = EMFILE;
    // A replaced file keeps its owner where the run may give it (root, or
    // the group for a member of it), then its permission bits, as it would
    // when emptied.
    else if (old != nullptr && (keep_owner(fd, *old), fchmod(fd, old->st_mode & 07777) != 0))
        saved = errno;
    else if ((stream_ = fdopen(fd, "wb")) == nullptr)
        saved = errno;
    if (saved != 0) {
        close(fd);
        release_temporary();
        errno = saved;
        return target_open::failed;
    }
    final_path_ = final_path;
    replaces_ = old != nullptr;
    return target_open::opened;
}

// Removes the temporary file and forgets it.
void target_file::release_temporary() {
    int saved = errno;
    signals_blocked blocked;
    unlink(temp_path_.c_str());
    if (slot_ >= 0)
        unregister_temporary(slot_);
    slot_ = -1;
    temp_path_.clear();
    errno = saved;
}

bool target_file::close_complete() {
    std::FILE *stream = stream_;
    stream_ = nullptr;
    if (stream == nullptr || standard_output_ || !through_temporary()) {
        stream_ = stream;
        return commit();
    }
    bool written = std::fflush(stream) == 0;
    int saved = errno;
    bool closed = std::fclose(stream) == 0;
    if (written && !closed)
        saved = errno;
    if (written && closed) {
        closed_ = true;
        return true;
    }
    release_temporary();
    errno = saved;
    return false;
}

bool target_file::commit() {
    if (closed_) {
        closed_ = false;
        return rename_temporary();
    }
    std::FILE *stream = stream_;
    stream_ = nullptr;
    if (stream == nullptr)
        return false;
    if (standard_output_)
        return std::fflush(stream) == 0 && std::ferror(stream) == 0;
    if (!through_temporary())
        return std::fclose(stream) == 0;

    bool written = std::fflush(stream) == 0;
    int saved = errno;
    bool closed = std::fclose(stream) == 0;
    if (written && !closed)
        saved = errno;
    if (written && closed)
        return rename_temporary();
    release_temporary();
    errno = saved;
    return false;
}

bool target_file::rename_temporary() {
    signals_blocked blocked;
    if (rename(temp_path_.c_str(), final_path_.c_str()) == 0) {
        unregister_temporary(slot_);
        slot_ = -1;
        temp_path_.clear();
        return true;
    }
    int saved = errno;
    release_temporary();
    errno = saved;
    return false;
}

void target_file::abandon() {
    if (stream_ != nullptr && !standard_output_)
        std::fclose(stream_);
    stream_ = nullptr;
    closed_ = false;
    if (through_temporary())
        release_temporary();
}

bool holds_teledisk_image(const char *path) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool image = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && starts_with_image_header(fd);
    close(fd);
    return image;
}

std::string refused_target_text(target_open why, const char *target, bool offers_force) {
    if (why == target_open::names_source)
        return std::string("`") + target + "' is the source image";
    if (why == target_open::holds_image)
        return std::string("`") + target + "' holds a TeleDisk image; not replaced" +
               (offers_force ? " (--force replaces it)" : "");
    if (why == target_open::dangling_link)
        return std::string("`") + target + "' is a symbolic link to a missing file; not followed";
    return {};
}

void report_refused_target(std::FILE *out, target_open why, const char *target, bool offers_force) {
    std::string text = refused_target_text(why, target, offers_force);
    if (!text.empty())
        std::fprintf(out, "error: %s\n", text.c_str());
}

namespace target_detail {

namespace {

// The name of the target in its lines.
const char *shown_name(const target_request &request) {
    return request.path != nullptr ? request.path : "-";
}

// Reserves `bytes` blocks of a temporary file that will replace an old
// target before it is written: a file system that allocates blocks late
// (ext4) then has none to allocate when the file is renamed over the old
// target, which would otherwise start writing it out there and then. A
// file that takes a new name is not written out at its rename, so there
// the reservation would only cost its own call. Where the file system
// cannot, or the target is written directly, nothing changes.
void reserve(target_file &file, uint64_t bytes) {
    if (file.replaces_existing() && bytes <= static_cast<uint64_t>(INT64_MAX))
        (void)fallocate(fileno(file.stream()), 0, 0, static_cast<off_t>(bytes));
}

} // namespace

target_result open_for(target_file &file, const target_request &request) {
    if (request.path == nullptr && request.binary && isatty(STDOUT_FILENO) == 1) {
        if (request.messages != nullptr)
            std::fprintf(request.messages,
                         "error: standard output is a terminal; a disk image is not written there\n");
        return {TD_OK, true};
    }
    target_open opened = request.path == nullptr ? file.open_standard_output(request.source, request.force)
                                                 : file.open(request.path, request.source, request.force);
    if (opened == target_open::failed) {
        if (request.reports_failures)
            report_target_failure(shown_name(request), false, errno);
        return {TD_ERR_IO};
    }
    if (opened != target_open::opened) {
        if (request.messages != nullptr)
            report_refused_target(request.messages, opened, shown_name(request), request.offers_force);
        target_result refused{TD_OK, true};
        refused.refusal = opened;
        return refused;
    }
    if (request.incomplete && request.policy == target_policy::keep_direct && file.through_temporary()) {
        // The target is the source, which the incomplete output would
        // replace: keep the source.
        file.abandon();
        return {TD_OK, false, true};
    }
    // What an earlier run of the same target left, named where the lines
    // go.
    if (request.messages != nullptr && file.through_temporary()) {
        const std::string name = name_of(file.final_path());
        std::vector<std::string> left = leftover_temporaries(folder_of(file.final_path()), name.c_str());
        left.erase(std::remove(left.begin(), left.end(), file.temporary_path()), left.end());
        report_leftover_temporaries(request.messages, left);
    }
    // The sink is the buffer.
    std::setvbuf(file.stream(), nullptr, _IONBF, 0);
    if (request.reserve != 0)
        reserve(file, request.reserve);
    return {};
}

target_result finish(target_file &file, file_sink &sink, const target_request &request, td_status written) {
    target_result result{written};
    int reason = 0;
    if (written == TD_OK) {
        if (sink.flush()) {
            errno = 0;
            // Held: complete in its temporary file, renamed by the caller.
            if (request.hold == &file ? file.close_complete() : file.commit())
                return result;
        }
        reason = errno;
        result.status = TD_ERR_IO;
    } else {
        reason = errno;
        // Nothing is written behind the writer's back once it failed. A
        // write that fell short before the writer's own failure is the
        // run's failure, as it would have been written in its turn.
        if (!sink.settle() && written != TD_ERR_IO) {
            reason = errno;
            result.status = TD_ERR_IO;
        }
        // What was written before the failure stays in a distinct target of
        // the programs that keep it.
        else if (written != TD_ERR_IO && request.policy == target_policy::keep_direct &&
                 !file.through_temporary())
            sink.flush();
    }
    file.abandon();
    if (request.reports_failures) {
        if (result.status == TD_ERR_NOMEM)
            report_source_failure(request.source, result.status, 0);
        else if (result.status != TD_ERR_TOO_LARGE)
            report_target_failure(shown_name(request), true, reason);
    }
    errno = reason;
    return result;
}

} // namespace target_detail
