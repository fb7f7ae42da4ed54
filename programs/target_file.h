// The target writer: how every program opens, writes and finishes the file
// it makes, so that no run destroys its own source and a run that fails
// leaves no half-written replacement behind.
//
// A target goes one of two ways:
// - directly: fopen(path, "wb"), as plain as it gets; the file is emptied
//   when opened and keeps what was written when the run fails;
// - through a temporary file in the target's folder, created with the
//   permissions a plain fopen would give (0666 & ~umask for a new file, the
//   old file's permission bits when one is replaced), flushed, synced and
//   renamed over the target only by commit(). Until then the target stays
//   as it was; on failure, on destruction without commit, at exit and on
//   SIGINT, SIGTERM and SIGHUP the temporary file is removed.
//
// Which way a target goes is the policy's:
// - target_policy::keep_direct (sectorcat, sectorunpack): directly, unless
//   the target names the source file (same device and inode, so also
//   through a hard link or a symlink); then through a temporary file.
// - target_policy::replace_complete (every later program that writes a
//   file): a regular file, or a path that does not exist yet, through a
//   temporary file; anything else (a device such as /dev/full or
//   /dev/stdout, a pipe, any path under /dev/ or /proc/, whose names stand
//   for open files) directly. A target that names the source is refused
//   before anything is created or written.
//
// A target named through a symlink is the file the symlink points to: the
// temporary file goes in that file's folder and is renamed over it, so the
// symlink stays. For a hard link the temporary file replaces the name given
// as the target; the other names keep the old file.
#ifndef SECTORTOOLS_TARGET_FILE_H
#define SECTORTOOLS_TARGET_FILE_H

#include <cstdio>
#include <string>

struct stat;

enum class target_policy {
    keep_direct,
    replace_complete,
};

enum class target_open {
    opened,       // stream() is ready
    failed,       // the target (or its temporary file) cannot be created; errno tells why
    names_source, // replace_complete only: the target is the source; nothing was touched
};

class target_file {
  public:
    explicit target_file(target_policy policy) : policy_(policy) {}
    // Abandons the target unless it was committed.
    ~target_file();
    target_file(const target_file &) = delete;
    target_file &operator=(const target_file &) = delete;

    // Opens `path` for writing in binary mode. `source` is the path of the
    // file the run reads (may be null: no source to protect). Call once.
    target_open open(const char *path, const char *source);

    // The stream to write to, fully buffered as fopen leaves it (the caller
    // may setvbuf it before the first write); null unless opened.
    std::FILE *stream() const { return stream_; }

    // Whether the target is written through a temporary file.
    bool through_temporary() const { return !temp_path_.empty(); }

    // Finishes the target: flushes and closes the stream; through a
    // temporary file also syncs it and renames it over the target. Returns
    // true when the target is complete in place. Returns false (errno set)
    // when a flush, sync, close or rename fails: a temporary file is then
    // removed and the target is as it was before the run; a direct target
    // keeps what reached it. Call at most once, after a successful open.
    bool commit();

    // Gives the target up after a failure: closes the stream (its result
    // ignored); a temporary file is removed, a direct target keeps what was
    // written. Does nothing when nothing is open.
    void abandon();

  private:
    target_open open_direct(const char *path);
    target_open open_temporary(const std::string &final_path, const struct stat *old);
    void release_temporary();

    target_policy policy_;
    std::FILE *stream_ = nullptr;
    std::string final_path_; // where commit() renames the temporary file
    std::string temp_path_;  // empty for a direct target
    int slot_ = -1;          // the signal handler's record of temp_path_
};

#endif
