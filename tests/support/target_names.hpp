// The names under which a test gives a program its own source as the
// target: the same path, a hard link, a symlink, a path under /dev/shm and
// one through /proc/self/cwd.
#ifndef TELEDISK_TEST_TARGET_NAMES_HPP
#define TELEDISK_TEST_TARGET_NAMES_HPP

#include "run.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include <unistd.h>

namespace td_test {

enum class naming { same_path, hard_link, symlink, dev_shm, proc_self_cwd };

inline constexpr naming every_naming[] = {naming::same_path, naming::hard_link, naming::symlink,
                                          naming::dev_shm, naming::proc_self_cwd};

inline const char *naming_name(naming n) {
    switch (n) {
    case naming::same_path: return "same_path";
    case naming::hard_link: return "hard_link";
    case naming::symlink: return "symlink";
    case naming::dev_shm: return "dev_shm";
    case naming::proc_self_cwd: return "proc_self_cwd";
    }
    return "";
}

inline void PrintTo(naming n, std::ostream *os) {
    *os << naming_name(n);
}

// A fresh folder, under /dev/shm for naming::dev_shm and under the system's
// temporary folder otherwise; removed with the object. `usable()` is false
// when /dev/shm takes no folder here.
class scratch_dir {
  public:
    explicit scratch_dir(naming n) {
        if (n != naming::dev_shm) {
            path_ = tmp_.path();
            return;
        }
        char name[] = "/dev/shm/td_test_dir_XXXXXX";
        if (mkdtemp(name) != nullptr)
            shm_ = path_ = name;
    }
    ~scratch_dir() {
        std::error_code ec;
        if (shm_)
            std::filesystem::remove_all(*shm_, ec);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    bool usable() const { return !path_.empty(); }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }
    const std::filesystem::path &path() const { return path_; }

  private:
    temp_dir tmp_;
    std::filesystem::path path_;
    std::optional<std::filesystem::path> shm_;
};

// The target that names `source` (a file `dir/NAME`) as `n` says, making
// the link it needs; for naming::proc_self_cwd the program must run in
// `dir` (see in_folder).
inline std::filesystem::path target_naming(naming n, const scratch_dir &dir,
                                           const std::filesystem::path &source) {
    switch (n) {
    case naming::same_path:
    case naming::dev_shm: return source;
    case naming::hard_link:
        std::filesystem::create_hard_link(source, dir / "link.td0");
        return dir / "link.td0";
    case naming::symlink:
        std::filesystem::create_symlink(source.filename(), dir / "link.td0");
        return dir / "link.td0";
    case naming::proc_self_cwd: return std::filesystem::path("/proc/self/cwd") / source.filename();
    }
    return source;
}

// Run options that start the program in `dir`.
inline void run_in(run_options &options, const std::filesystem::path &dir) {
    auto previous = options.in_child;
    options.in_child = [previous, dir] {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        if (previous)
            previous();
    };
}

} // namespace td_test

#endif
