// The target writer: how every program opens, writes and finishes the file
// it makes, so that no run destroys its own source or another image, and a
// run that fails leaves no half-written replacement behind.
//
// Before anything is created or emptied, every target is checked, in this
// order, whatever path names it (a hard link, a symlink, /dev/shm/...,
// /proc/self/cwd/...):
// 1. A target that is the source file (same device and inode) is refused
//    (target_policy::replace_complete), or written through a temporary file
//    that replaces the source only when complete (target_policy::keep_direct:
//    the in-place conversion of sectorcat and sectorunpack, over a regular
//    file only). A source `-` is standard input: its descriptor is compared,
//    whatever name the target has (/dev/stdin, /proc/self/fd/0, the file's
//    own path).
// 2. A symlink to a missing file is refused: it is neither followed nor
//    replaced.
// 3. A regular file whose first bytes are a TeleDisk image header (signature
//    "TD" or "td" and a matching header CRC) is refused, unless the caller
//    passes `force`.
//
// Then the target goes one of two ways:
// - directly: fopen(path, "wb"), as plain as it gets; the file is emptied
//   when opened and keeps what was written when the run fails;
// - through a temporary file in the target's folder, created with the
//   permissions a plain fopen would give (0666 & ~umask for a new file, the
//   old file's mode bits, and its owner and group as far as the run may
//   give them, when one is replaced), flushed, closed and
//   renamed over the target only by commit(). Until then the target stays
//   as it was; on failure, on destruction without commit, at exit and on
//   SIGINT, SIGTERM and SIGHUP the temporary file is removed. The file is
//   not synced before the rename (as rsync does by default): the rename
//   guards against interrupted and failed runs, and a batch of thousands
//   of small targets does not wait for the disk at every file.
//
// Which way is the policy's:
// - keep_direct (sectorcat, sectorunpack): directly, unless the target is
//   the source; then through a temporary file.
// - replace_complete (every later program that writes a file): a regular
//   file, or a path that does not exist yet, through a temporary file,
//   wherever it lives; what is not a regular file (a device such as
//   /dev/null or /dev/full, a pipe, a terminal) and the names of open
//   descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N, also through a
//   symlink), directly; the name of a descriptor the program was started
//   without (or holds only for reading) fails with EBADF.
//
// A target named through a symlink is the file the symlink points to: the
// temporary file goes in that file's folder and is renamed over it, so the
// symlink stays. For a hard link the temporary file replaces the name given
// as the target; the other names keep the old file.
#ifndef SECTORTOOLS_TARGET_FILE_H
#define SECTORTOOLS_TARGET_FILE_H

#include "file_sink.h"
#include "teledisk.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct stat;

enum class target_policy {
    keep_direct,
    replace_complete,
};

enum class target_open {
    opened,        // stream() is ready
    failed,        // the target (or its temporary file) cannot be created; errno tells why
    names_source,  // replace_complete only: the target is the source; nothing was touched
    holds_image,   // the target holds a TeleDisk image and `force` was not given; nothing was touched
    dangling_link, // the target is a symlink to a missing file; nothing was touched
};

class target_file {
  public:
    explicit target_file(target_policy policy) : policy_(policy) {}
    // Abandons the target unless it was committed.
    ~target_file();
    target_file(const target_file &) = delete;
    target_file &operator=(const target_file &) = delete;

    // Opens `path` for writing in binary mode. `source` is the path of the
    // file the run reads (may be null: no source to protect); `force`
    // replaces a target that holds a TeleDisk image. Call once.
    target_open open(const char *path, const char *source, bool force = false);

    // Opens standard output as the target: written directly, never closed
    // here (commit() flushes it). Refused as names_source when standard
    // output is the source file, and as holds_image (unless `force`) when it
    // is a regular file that holds a TeleDisk image. Call once, instead of
    // open().
    target_open open_standard_output(const char *source, bool force = false);

    // The stream to write to, fully buffered as fopen leaves it (the caller
    // may setvbuf it before the first write, except standard output); null
    // unless opened.
    std::FILE *stream() const { return stream_; }

    // Whether the target is written through a temporary file.
    bool through_temporary() const { return !temp_path_.empty(); }
    // The temporary file and the path commit() renames it to; empty for a
    // direct target.
    const std::string &temporary_path() const { return temp_path_; }
    const std::string &final_path() const { return final_path_; }

    // Whether the target is standard output.
    bool standard_output() const { return standard_output_; }

    // Whether the temporary file will be renamed over an existing file.
    bool replaces_existing() const { return through_temporary() && replaces_; }

    // Finishes the target: flushes and closes the stream (standard output
    // is flushed only); through a temporary file also renames it over the
    // target. Returns true when the target is complete in place. Returns
    // false (errno set) when a flush, close or rename fails: a temporary
    // file is then removed and the target is as it was before the run; a
    // direct target keeps what reached it. Call at most once, after a
    // successful open.
    bool commit();

    // Finishes a target written through a temporary file but for its
    // rename: flushes and closes the stream, and leaves the complete
    // temporary file (still removed on a signal, at exit, by abandon() or
    // the destructor) for commit(), which then only renames it. A direct
    // target is committed at once. Returns false (errno set) as commit()
    // does.
    bool close_complete();

    // Gives the target up after a failure: closes the stream (its result
    // ignored; standard output stays open); a temporary file is removed, a
    // direct target keeps what was written. Does nothing when nothing is
    // open.
    void abandon();

  private:
    target_open open_direct(const char *path);
    target_open open_temporary(const std::string &final_path, const struct stat *old);
    void release_temporary();
    bool rename_temporary();

    target_policy policy_;
    std::FILE *stream_ = nullptr;
    bool standard_output_ = false;
    bool replaces_ = false;  // the temporary file is renamed over an existing file
    std::string final_path_; // where commit() renames the temporary file
    std::string temp_path_;  // empty for a direct target
    int slot_ = -1;          // the signal handler's record of temp_path_
    bool closed_ = false;    // close_complete(): the temporary file waits for its rename
};

// Makes one thread of its own take SIGINT, SIGTERM and SIGHUP for the rest
// of the run (those not ignored), for a program that writes targets from
// several threads: call before any other thread starts, which then all
// have the signals blocked. On the first signal the thread removes every
// temporary file, no new one is made, and the run ends by the signal.
void take_signals_in_one_thread();

// Ends the thread of take_signals_in_one_thread once every other thread
// has ended, and unblocks the signals again.
void release_signal_thread();

// A write past the file-size limit (ulimit -f) fails with EFBIG, as on a
// full disk, instead of ending the run by SIGXFSZ (unless the caller chose
// a handler of its own).
void file_size_limit_fails_writes();

// The temporary files in `folder` ("" for the current one) named as the
// target writer names them (".NAME.tmpXXXXXX"), of the target named `name`
// only, or of any target when `name` is null: what a run killed where it
// could not clean up (SIGKILL, a power cut) leaves. Sorted; with the
// folder as their path.
std::vector<std::string> leftover_temporaries(const std::string &folder, const char *name);

// A warning line for each of `paths` (leftover_temporaries): the file is
// named, not removed, since a run still going may be writing it.
void report_leftover_temporaries(std::FILE *out, const std::vector<std::string> &paths);

// Whether the file at `path` is a regular file whose first bytes are a
// TeleDisk image header (normal or advanced compression) with a matching
// CRC. Devices, pipes and files that cannot be read are not looked into.
bool holds_teledisk_image(const char *path);

// ----- One target, written whole -----

// What a program asks of write_target.
struct target_request {
    const char *path;          // the target; null for standard output
    const char *source;        // the file the run reads; null: none to protect
    target_policy policy;      //
    bool force = false;        // replace a target that holds a TeleDisk image
    bool offers_force = false; // the program has --force (named in the refusal line)
    std::FILE *messages =
        stdout;           // where the refusal lines go; null: not printed (see target_result::refusal)
    uint64_t reserve = 0; // bytes to reserve in a temporary file before writing; 0: none
    bool binary = false;  // no text: standard output that is a terminal is refused
    // The failure lines are printed here, on standard error, with the
    // system's reason (the programs with options); else the caller reports
    // the result's status.
    bool reports_failures = false;
    // What the writer writes is known beforehand to be incomplete (what a
    // damaged stream decoded): under keep_direct a target that is the
    // source is left as it was and nothing is written; any other target
    // takes it as a complete one.
    bool incomplete = false;
    // The target file to write through, in place of one of write_target's
    // own; a complete target written through a temporary file is then left
    // there (close_complete) for the caller's commit() or abandon().
    target_file *hold = nullptr;
    // A large output, written behind the writer (file_sink::write_behind)
    // once write_behind_after bytes have gone out, where the run has two
    // processors or more: the writes, their failures and the target stay
    // what they are without.
    bool write_behind = false;
};

// How much a target written behind takes before its thread starts: a disk
// image of a few MiB never pays for one.
constexpr uint64_t write_behind_after = uint64_t{8} << 20;

// How write_target went.
struct target_result {
    // TD_OK: the target is complete in place (or, with `kept_source`, left
    // as it was). TD_ERR_IO: the target could not be opened, written,
    // flushed or closed (report it with the target path). Any other status:
    // the writer's own failure (report it with the source path).
    td_status status = TD_OK;
    bool refused = false;     // the target was refused and its line printed; nothing was touched
    bool kept_source = false; // `incomplete`, and the target is the source: nothing was touched
    // Why a file target was refused (names_source or holds_image).
    target_open refusal = target_open::opened;
};

// What a refused target (names_source or holds_image) is refused for:
//   `TARGET' is the source image
//   `TARGET' holds a TeleDisk image; not replaced (--force replaces it)
// (the part in brackets only when `offers_force`).
std::string refused_target_text(target_open why, const char *target, bool offers_force);

// Prints the line for a refused target to `out`: "error: " and
// refused_target_text.
void report_refused_target(std::FILE *out, target_open why, const char *target, bool offers_force);

namespace target_detail {
// The parts of write_target that are not the writer's. open_for opens the
// target of `request` and readies its stream (unbuffered: the sink is the
// buffer; the reservation made); the stream is null when there is nothing
// to write, the result then being write_target's.
target_result open_for(target_file &file, const target_request &request);
target_result finish(target_file &file, file_sink &sink, const target_request &request, td_status written);
} // namespace target_detail

// Writes one target whole, the one way every program does: opens the
// target of `request` (standard output is refused on a terminal when
// `binary`; a refused target gets its line on `request.messages`), hands
// `write` a sink into it through `buffer` (`capacity` bytes, at least 1),
// then commits the target when `write(const td_sink &)` returns TD_OK and
// the buffer is flushed, or abandons it. On a writer's failure other than
// TD_ERR_IO, a direct target of keep_direct gets what was written before
// the failure (the programs whose distinct target keeps what was
// converted); every other target is left as it was.
// With `reports_failures`, the lines of a failure, on standard error:
//   error: couldn't open file `TARGET': REASON     (cannot be created)
//   error: couldn't write file `TARGET': REASON    (cannot be written, flushed
//                                                   or closed; any failure of
//                                                   the writer but these two:)
//   error: out of memory                           (TD_ERR_NOMEM)
// and none for TD_ERR_TOO_LARGE, whose limit line is the writer's. TARGET
// is `-' for standard output. errno is left as the failure's reason.
template <typename Write>
target_result write_target(const target_request &request, uint8_t *buffer, size_t capacity, Write write) {
    target_file own(request.policy);
    target_file &file = request.hold != nullptr ? *request.hold : own;
    target_result opened = target_detail::open_for(file, request);
    if (file.stream() == nullptr)
        return opened;
    file_sink sink(file.stream(), buffer, capacity);
    if (request.write_behind && several_processors())
        sink.write_behind(write_behind_after);
    const td_sink out = sink.as_sink();
    td_status written = write(out);
    return target_detail::finish(file, sink, request, written);
}

#endif
