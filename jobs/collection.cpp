#include "collection.h"

#include "image_export.h"
#include "merge_run.h"
#include "same_disk.h"
#include "shown_name.h"
#include "size_limit.h"
#include "source_file.h"
#include "target_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The last name of FlashFloppy's indexed mode is DSKA0999.
constexpr size_t gotek_slots = 1000;

bool has_image_extension(const fs::path &p) {
    return strcasecmp(p.extension().string().c_str(), ".td0") == 0;
}

struct image_entry {
    std::string source; // as the run names it
    std::string target;
};

// A line of the search, printed in the order of the paths it names.
struct search_line {
    fs::path path;
    std::string text; // with its line feed
    bool failure;     // a folder or entry that could not be searched
};

std::string cannot_search(const fs::path &path, const std::error_code &ec) {
    return "error: cannot search `" + shown_name(path.string()) + "' (" + ec.message() + ")\n";
}

const char *kind_of(fs::file_type type) {
    switch (type) {
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::block: return "a block device";
    case fs::file_type::character: return "a character device";
    case fs::file_type::directory: return "a folder";
    default: return "not a regular file";
    }
}

// Searches `folder` and the folders below it, as find does: every entry
// whose name ends in .td0 (any case) that is a regular file, or a symlink
// to one, goes to `found`; a symlink that leads nowhere (dangling, a loop)
// too, so that its verdict says why it cannot be read. Symlinks to
// folders are not followed, so no loop of them is entered. A folder or
// entry that cannot be read gets its own line, and the search goes on
// beside it; so does an image name of a FIFO, socket or device, which is
// skipped (opening it could block the run).
void search_folder(const fs::path &folder, std::vector<fs::path> &found, std::vector<search_line> &lines) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        lines.push_back({folder, cannot_search(folder, ec), true});
        return;
    }
    std::vector<fs::path> folders;
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path &p = it->path();
        std::error_code type_ec;
        const fs::file_status link = it->symlink_status(type_ec);
        if (type_ec) {
            lines.push_back({p, cannot_search(p, type_ec), true});
            continue;
        }
        if (fs::is_directory(link)) {
            folders.push_back(p);
            continue;
        }
        if (!has_image_extension(p))
            continue;
        if (fs::is_regular_file(link)) {
            found.push_back(p);
            continue;
        }
        fs::file_type type = link.type();
        if (fs::is_symlink(link)) {
            const fs::file_status to = fs::status(p, type_ec);
            if (type_ec || fs::is_regular_file(to)) {
                found.push_back(p);
                continue;
            }
            type = to.type();
        }
        lines.push_back({p,
                         "warning: `" + shown_name(p.string()) + "' skipped: " +
                             (fs::is_symlink(link) ? std::string("a symbolic link to ") : std::string()) +
                             kind_of(type) + ", not a regular file\n",
                         false});
    }
    if (ec)
        lines.push_back({folder, cannot_search(folder, ec), true});
    for (const fs::path &f : folders)
        search_folder(f, found, lines);
}

// The first folder of a source's targets when several sources are named:
// its own last component ("disks" for disks/ or /mnt/disks; the folder's
// name for . or ..).
std::string source_name(const std::string &source) {
    fs::path p = fs::path(source).lexically_normal();
    if (!p.has_filename())
        p = p.parent_path();
    std::string name = p.filename().string();
    if (name.empty() || name == "." || name == "..") {
        std::error_code ec;
        name = fs::weakly_canonical(fs::path(source), ec).filename().string();
    }
    return name.empty() ? std::string("root") : name;
}

// ASCII letters in lower case: two paths that differ only so are one file
// on a file system that ignores case (FAT, exFAT, NTFS, APFS by default).
std::string folded(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// `path` with "~N" before its extension.
std::string numbered(const fs::path &path, unsigned n) {
    fs::path p = path;
    const std::string ext = p.extension().string();
    p.replace_extension();
    return p.string() + "~" + std::to_string(n) + ext;
}

// The images of the sources in a stable order: each SOURCE in the order
// given, a folder's files sorted by path whatever the order the folder
// lists them in. Each image's target keeps its path below its SOURCE
// folder (a file SOURCE: its name); with several SOURCEs, below a folder
// named after the SOURCE. A target that differs from an earlier one only
// in case, or not at all, gets ~2 (~3, ...) before its extension, and so
// does a SOURCE name taken by an earlier SOURCE. The search's lines go to
// `lines`, sorted; returns false when a folder or entry could not be
// searched.
bool find_images(const collection_options &o, std::vector<image_entry> &images,
                 std::vector<search_line> &lines) {
    bool whole = true;
    const target_format as = o.settings.run.format;
    const bool several = o.sources.size() > 1;
    std::set<std::string> names;                          // the SOURCE folders' names taken, folded
    std::vector<std::pair<std::string, fs::path>> wanted; // source, target below OUTDIR
    for (const std::string &source : o.sources) {
        std::error_code ec;
        if (fs::is_directory(source, ec)) {
            fs::path base;
            if (several) {
                std::string name = source_name(source);
                std::string taken = name;
                for (unsigned n = 2; !names.insert(folded(taken)).second; ++n)
                    taken = name + "~" + std::to_string(n);
                base = taken;
            }
            std::vector<fs::path> found;
            std::vector<search_line> mine;
            search_folder(source, found, mine);
            std::sort(found.begin(), found.end());
            std::stable_sort(mine.begin(), mine.end(),
                             [](const search_line &a, const search_line &b) { return a.path < b.path; });
            for (const search_line &l : mine)
                whole = whole && !l.failure;
            lines.insert(lines.end(), mine.begin(), mine.end());
            for (const fs::path &p : found)
                wanted.emplace_back(p.string(), base / p.lexically_relative(source));
        } else {
            wanted.emplace_back(source, fs::path(source).filename());
        }
    }
    std::set<std::string> taken; // the targets, folded
    for (auto &[source, relative] : wanted) {
        // A Gotek stick's names are numbered, each unlike the others, up to
        // the last one of the indexed mode.
        if (as == target_format::gotek) {
            if (images.size() == gotek_slots) {
                std::fprintf(
                    stderr,
                    "error: `%s' not exported: DSKA%04zu is the last name of FlashFloppy's indexed mode\n",
                    source.c_str(), gotek_slots - 1);
                whole = false;
                continue;
            }
            images.push_back({source, gotek_target(o.output_dir, images.size())});
            continue;
        }
        std::string target = collection_target(o.output_dir, relative.string(), as);
        const std::string first = target;
        for (unsigned n = 2; !taken.insert(folded(fs::path(target).lexically_normal().string())).second; ++n)
            target = numbered(first, n);
        images.push_back({source, target});
    }
    return whole;
}

// --skip-duplicates: which copy of each disk is written, the same for
// every number of jobs: the first copy in the sources' order whose target
// is written. A worker never waits here. An image whose earlier copies are
// all known to have failed (or that has none, all images before it having
// been loaded) is written and its target committed; one with an earlier
// copy written is a duplicate of it at once. Otherwise the decision waits,
// without the worker: an image with no earlier copy known yet is written
// into its temporary file and held there, not renamed, until every image
// before it has been loaded (then it is committed, or dropped as the
// duplicate of an earlier copy that was written); an image with an earlier
// copy still undecided is set aside without writing, and becomes that
// copy's duplicate, or, when the copy fails, is exported again by the next
// free worker. Whoever makes a decision possible (a load, a write, a
// commit) makes it, under the board's lock.
//
// A byte-identical copy of an earlier image (the same size and XXH3-128 of
// the file's bytes) holds the same disk, so it is not loaded: once that
// image is loaded, the copy takes its facts (outcome_of_copy) and is
// decided as if it had loaded them itself, set aside when it is not a
// duplicate at once; when the image holds no disk to export, or when the
// copy has to be written after all, a worker loads it in full, so that
// its verdict is its own. Copies whose bytes differ are loaded.
//
// The facts of a load are kept only while a copy may still come: for an
// image that a later image of the same size follows (by the sizes the
// files had before the run), and only until every image of that size has
// been read. The rest of a run's images hold nothing once they are
// decided, so memory stays with the copies, not with the collection.
class duplicate_board {
  public:
    // What the worker does with an image it has loaded.
    enum class next_step { write, hold, set_aside, duplicate, no_disk };
    // How a worker takes an image: fresh (read, then loaded unless it is a
    // byte-identical copy), to export again after its earlier copies
    // failed, or to load in full (a byte-identical copy of an image that
    // holds no disk).
    enum class pass { fresh, again, load };
    // What the worker does with an image it has read: load it (`own`), or
    // deliver the duplicate the board made of it, or nothing (the board
    // keeps it).
    enum class after_read { own, duplicate, taken };

    using deliver_fn = std::function<void(size_t, image_outcome &&)>;

    duplicate_board(const std::vector<image_entry> &images, size_t most_held, deliver_fn deliver)
        : images_(images), state_(images.size(), state::unknown), hash_(images.size()), held_(images.size()),
          most_held_(most_held), twin_facts_(images.size()), deliver_(std::move(deliver)) {}

    // The next image for a worker (`*how` says how to take it): one to
    // export again, one to load in full, or the next in the sources' order
    // from `next`; none when all are taken.
    // Meanwhile renames the held targets decided to be written and removes
    // those of duplicates, each by the first free worker; waits while too
    // many targets are held and nothing else is to be done, and returns
    // none only when no held target is left.
    std::optional<size_t> take(std::atomic<size_t> &next, pass *how) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!dropped_.empty()) {
                drop(lock);
                continue;
            }
            if (!commits_.empty()) {
                size_t i = commits_.front();
                commits_.pop_front();
                commit(lock, i);
                continue;
            }
            if (!again_.empty()) {
                size_t i = again_.front();
                again_.pop_front();
                *how = pass::again;
                return i;
            }
            if (!load_.empty()) {
                size_t i = load_.front();
                load_.pop_front();
                *how = pass::load;
                return i;
            }
            *how = pass::fresh;
            if (next.load() >= images_.size() && held_count_ == 0)
                return std::nullopt;
            if (next.load() < images_.size() && held_count_ < most_held_)
                break;
            room_.wait(lock);
        }
        size_t i = next.fetch_add(1);
        if (i >= images_.size())
            return std::nullopt;
        return i;
    }

    // Image `i`, taken fresh, is read: `size` bytes of XXH3-128 `hash`.
    // With after_read::own, `*keep` says whether the worker hands the
    // outcome of its load to arrive(), for its byte-identical copies; with
    // after_read::duplicate, `*copy` is the image's outcome to deliver.
    after_read read(size_t i, uint64_t size, const content_hash &hash, image_outcome *copy, bool *keep) {
        std::lock_guard<std::mutex> lock(mutex_);
        *keep = false;
        auto [it, fresh] = first_by_bytes_.try_emplace({size, hash}, i);
        if (fresh || it->second > i) {
            // A later image of these bytes, read first, is a copy to come.
            *keep = !fresh || i >= may_have_copy_.size() || may_have_copy_[i];
            it->second = i;
            done_reading(i);
            return after_read::own;
        }
        const size_t twin = it->second;
        if (state_[twin] == state::unknown) {
            pending_[twin].push_back(i);
            done_reading(i);
            return after_read::taken;
        }
        if (twin_facts_[twin] == nullptr) {
            done_reading(i);
            return after_read::own; // no disk: its own load says why
        }
        const after_read after =
            arrive_copy(i, outcome_of_copy(*twin_facts_[twin], images_[i].source, images_[i].target), copy);
        done_reading(i);
        return after;
    }

    // Image `i` is loaded, with its disk's hash (none: no disk) and, when
    // read() said to keep it, the outcome of the load (`facts`). With
    // next_step::duplicate, `*first` is the copy it duplicates.
    next_step arrive(size_t i, const std::optional<content_hash> &hash, size_t *first,
                     std::shared_ptr<const image_outcome> facts = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        next_step step = arrive_image(i, hash, first);
        // Its byte-identical copies that were read meanwhile.
        auto waiting = pending_.find(i);
        if (waiting != pending_.end()) {
            std::vector<size_t> copies = std::move(waiting->second);
            pending_.erase(waiting);
            for (size_t c : copies) {
                if (hash && facts != nullptr) {
                    arrive_copy(c, outcome_of_copy(*facts, images_[c].source, images_[c].target), nullptr);
                } else {
                    load_.push_back(c);
                    room_.notify_all();
                }
            }
        }
        if (hash && facts != nullptr && copy_may_come(i)) {
            twin_facts_[i] = std::move(facts);
            kept_by_size_[sizes_[i]].push_back(i);
        }
        return step;
    }

    // The size of each image's file before the run (no_size where it could
    // not be told): which loads are worth keeping for a copy, and for how
    // long. Without it every load is kept to the end of the run.
    static constexpr uint64_t no_size = UINT64_MAX;
    void expect_sizes(std::vector<uint64_t> sizes) {
        std::lock_guard<std::mutex> lock(mutex_);
        sizes_ = std::move(sizes);
        may_have_copy_.assign(sizes_.size(), true);
        std::map<uint64_t, size_t> later;
        for (size_t i = sizes_.size(); i-- > 0;) {
            if (sizes_[i] == no_size)
                continue;
            size_t &count = later[sizes_[i]];
            may_have_copy_[i] = count != 0;
            ++count;
        }
        unread_ = std::move(later);
    }

    // The copies decided from the load of a byte-identical image.
    size_t copies_by_bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return copies_by_bytes_;
    }

  private:
    next_step arrive_image(size_t i, const std::optional<content_hash> &hash, size_t *first) {
        published(i);
        if (!hash) {
            state_[i] = state::decided_other;
            resolve();
            return next_step::no_disk;
        }
        hash_[i] = *hash;
        std::vector<size_t> &copies = copies_[*hash];
        copies.insert(std::upper_bound(copies.begin(), copies.end(), i), i);
        bool undecided = false;
        for (size_t c : copies) {
            if (c >= i)
                break;
            if (state_[c] == state::written) {
                state_[i] = state::decided_other;
                *first = c;
                resolve();
                return next_step::duplicate;
            }
            undecided = undecided || !decided(c);
        }
        next_step step = undecided ? next_step::set_aside : prefix_ > i ? next_step::write : next_step::hold;
        state_[i] = step == next_step::set_aside ? state::set_aside : state::writing;
        resolve();
        return step;
    }

    // Byte-identical copy `i` with the facts of its twin's load, `loaded`:
    // a duplicate at once (delivered, or handed back in `*copy` when not
    // null), or set aside until its earlier copies are decided, as any
    // image with undecided earlier copies; one to be written after all is
    // then exported again, in full.
    after_read arrive_copy(size_t i, image_outcome &&loaded, image_outcome *copy) {
        ++copies_by_bytes_;
        published(i);
        const content_hash &hash = *loaded.hash;
        hash_[i] = hash;
        std::vector<size_t> &copies = copies_[hash];
        copies.insert(std::upper_bound(copies.begin(), copies.end(), i), i);
        for (size_t c : copies) {
            if (c >= i)
                break;
            if (state_[c] == state::written) {
                state_[i] = state::decided_other;
                loaded.result = verdict::duplicate;
                loaded.reason = images_[c].source;
                resolve();
                if (copy != nullptr) {
                    *copy = std::move(loaded);
                    return after_read::duplicate;
                }
                deliver_(i, std::move(loaded));
                return after_read::taken;
            }
        }
        state_[i] = state::set_aside;
        held_[i] = std::make_unique<held_image>();
        held_[i]->loaded = std::move(loaded);
        waiting_.insert(i);
        resolve();
        return after_read::taken;
    }

  public:
    // A set-aside image, with what its load found.
    void set_aside(size_t i, image_outcome &&loaded) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_[i] = std::make_unique<held_image>();
        held_[i]->loaded = std::move(loaded);
        waiting_.insert(i);
        resolve();
    }

    // Image `i` is written as next_step::write said (or exported again):
    // `done` is its outcome, final.
    void written(size_t i, image_outcome &&done) {
        std::lock_guard<std::mutex> lock(mutex_);
        state_[i] = done.exported ? state::written : state::decided_other;
        deliver_(i, std::move(done));
        resolve();
    }

    // Image `i` is written as next_step::hold said: `done` is its outcome,
    // `target` its target (complete in its temporary file, to commit once
    // it is decided; or failed), `loaded` its outcome before the export,
    // which becomes a duplicate's. Both wait for the decision: an earlier
    // copy written makes it a duplicate, failed or not, as it would have
    // been named at its load.
    void held(size_t i, image_outcome &&done, std::unique_ptr<target_file> target, image_outcome &&loaded) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_[i] = std::make_unique<held_image>();
        held_[i]->done = std::move(done);
        held_[i]->loaded = std::move(loaded);
        held_[i]->target = std::move(target);
        state_[i] = state::held;
        ++held_count_;
        waiting_.insert(i);
        resolve();
    }

  private:
    enum class state {
        unknown,       // not loaded yet
        writing,       // a worker exports it
        held,          // written, its temporary file not yet renamed
        committing,    // decided to be renamed; a worker renames it
        set_aside,     // loaded, waiting for an earlier copy
        written,       // its target is in place
        decided_other, // failed, a duplicate, or no disk
    };

    struct held_image {
        image_outcome loaded, done;
        std::unique_ptr<target_file> target;
    };

    bool decided(size_t i) const { return state_[i] == state::written || state_[i] == state::decided_other; }

    // Image `i` is read: one fewer of its size to come. Once none is left,
    // no image can be a copy of those of that size any more, and their
    // facts go.
    void done_reading(size_t i) {
        if (i >= sizes_.size() || sizes_[i] == no_size)
            return;
        auto left = unread_.find(sizes_[i]);
        if (left == unread_.end() || left->second == 0 || --left->second != 0)
            return;
        auto kept = kept_by_size_.find(sizes_[i]);
        if (kept == kept_by_size_.end())
            return;
        for (size_t k : kept->second)
            twin_facts_[k].reset();
        kept_by_size_.erase(kept);
    }

    // Whether an image read after `i` may still be a copy of it: always
    // when the sizes are not known.
    bool copy_may_come(size_t i) const {
        if (i >= sizes_.size() || sizes_[i] == no_size)
            return sizes_.empty();
        auto left = unread_.find(sizes_[i]);
        return left != unread_.end() && left->second != 0;
    }

    void published(size_t i) {
        loaded_.insert(i);
        while (loaded_.count(prefix_) != 0)
            loaded_.erase(prefix_++);
    }

    // Decides every held and set-aside image that can be: every image
    // before it loaded, every earlier copy decided, or one written.
    // Repeats until nothing changes, since one decision may allow the next.
    void resolve() {
        for (bool changed = true; changed;) {
            changed = false;
            for (auto it = waiting_.begin(); it != waiting_.end() && *it < prefix_;) {
                size_t i = *it;
                std::optional<size_t> first;
                bool undecided = false;
                for (size_t c : copies_[hash_[i]]) {
                    if (c >= i)
                        break;
                    if (state_[c] == state::written && !first)
                        first = c;
                    undecided = undecided || !decided(c);
                }
                if (undecided && !first) {
                    ++it;
                    continue;
                }
                it = waiting_.erase(it);
                decide(i, first);
                changed = true;
            }
        }
    }

    void decide(size_t i, std::optional<size_t> first) {
        const bool was_held = state_[i] == state::held;
        if (first) {
            // A duplicate: as it would be named at its load. A held target
            // is dropped by a worker, outside the lock.
            std::unique_ptr<held_image> h = std::move(held_[i]);
            state_[i] = state::decided_other;
            image_outcome o = std::move(h->loaded);
            o.result = verdict::duplicate;
            o.reason = images_[*first].source;
            deliver_(i, std::move(o));
            if (was_held) {
                dropped_.push_back(std::move(h));
                room_.notify_all();
            }
            return;
        }
        if (!was_held) {
            // No earlier copy was written: exported again, by a worker.
            held_[i].reset();
            state_[i] = state::writing;
            again_.push_back(i);
            room_.notify_all();
            return;
        }
        if (!held_[i]->target->through_temporary()) {
            // Failed, or a target written directly (not a regular file).
            std::unique_ptr<held_image> h = std::move(held_[i]);
            --held_count_;
            room_.notify_all();
            state_[i] = h->done.exported ? state::written : state::decided_other;
            deliver_(i, std::move(h->done));
            return;
        }
        // Renamed by a worker, outside the lock; undecided until then.
        state_[i] = state::committing;
        commits_.push_back(i);
        room_.notify_all();
    }

    // Renames held target `i` (taken from commits_), with the lock
    // released meanwhile, and makes what follows of it.
    void commit(std::unique_lock<std::mutex> &lock, size_t i) {
        target_file &target = *held_[i]->target;
        lock.unlock();
        errno = 0;
        const bool renamed = target.commit();
        const int why = errno;
        lock.lock();
        std::unique_ptr<held_image> h = std::move(held_[i]);
        --held_count_;
        room_.notify_all();
        image_outcome o = std::move(h->done);
        if (renamed) {
            state_[i] = state::written;
        } else {
            state_[i] = state::decided_other;
            o.result = verdict::failed;
            o.reason = "cannot write `" + o.target + "' (" + std::strerror(why != 0 ? why : EIO) + ")";
            o.exported = false;
            o.target_size = 0;
        }
        deliver_(i, std::move(o));
        resolve();
    }

    // Removes the temporary files of the held targets that turned out
    // duplicates, with the lock released meanwhile.
    void drop(std::unique_lock<std::mutex> &lock) {
        std::vector<std::unique_ptr<held_image>> gone = std::move(dropped_);
        dropped_.clear();
        const size_t count = gone.size();
        lock.unlock();
        gone.clear();
        lock.lock();
        held_count_ -= count;
        room_.notify_all();
    }

    const std::vector<image_entry> &images_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::vector<state> state_;
    std::vector<content_hash> hash_;
    std::map<content_hash, std::vector<size_t>> copies_; // each disk's images, in order
    std::vector<std::unique_ptr<held_image>> held_;
    std::set<size_t> waiting_;
    std::set<size_t> loaded_; // loaded, past the prefix
    size_t prefix_ = 0;       // every image before it is loaded
    size_t held_count_ = 0, most_held_;
    std::deque<size_t> again_; // to export again
    std::deque<size_t> load_;  // byte-identical copies to load in full
    // The first image (so far) of each size and hash of the file's bytes;
    // the images read before it was loaded, by it; the outcome of its load.
    std::map<std::pair<uint64_t, content_hash>, size_t> first_by_bytes_;
    std::map<size_t, std::vector<size_t>> pending_;
    std::vector<std::shared_ptr<const image_outcome>> twin_facts_;
    std::vector<uint64_t> sizes_;                          // each file's size before the run
    std::vector<bool> may_have_copy_;                      // a later image has its size
    std::map<uint64_t, size_t> unread_;                    // by size, the images not read yet
    std::map<uint64_t, std::vector<size_t>> kept_by_size_; // the images whose facts are kept
    size_t copies_by_bytes_ = 0;
    std::deque<size_t> commits_;                       // held targets to rename
    std::vector<std::unique_ptr<held_image>> dropped_; // held targets of duplicates, to remove
    deliver_fn deliver_;
};

// The target folders, each made once by the first worker that needs it
// (the others wait for it), instead of once per image: every mkdir or stat
// of a shared folder takes its lock in the kernel.
class folder_maker {
  public:
    // The folder of each image's target, as an index into the distinct ones.
    explicit folder_maker(const std::vector<image_entry> &images) : of_(images.size()) {
        std::map<std::string, size_t> index;
        for (size_t i = 0; i < images.size(); ++i) {
            auto [it, fresh] =
                index.emplace(fs::path(images[i].target).parent_path().string(), folders_.size());
            if (fresh)
                folders_.push_back(it->first);
            of_[i] = it->second;
        }
        made_ = std::make_unique<std::once_flag[]>(folders_.size());
    }

    // The distinct folders.
    const std::vector<std::string> &all() const { return folders_; }

    void make_for(size_t image) {
        size_t f = of_[image];
        std::call_once(made_[f], [&] {
            std::error_code ec; // a folder that cannot be made fails its targets
            fs::create_directories(folders_[f], ec);
        });
    }

  private:
    std::vector<std::string> folders_;
    std::vector<size_t> of_;
    std::unique_ptr<std::once_flag[]> made_;
};

// What the summary keeps of an image once its lines are out.
struct summary_entry {
    verdict result;
    bool exported;
    std::optional<content_hash> hash;
    uint64_t in, out;
    std::shared_ptr<const disk_print> print;
};

// What the printing takes of a finished image: its text, formatted by the
// worker that exported it (the printing is the one step the workers do not
// share), and what the summary keeps.
struct finished_image {
    std::string lines;      // the verdict line and, with --verbose, the warning lines
    std::string report;     // the JSON Lines object and its line feed, with --report
    std::string gotek_line; // --format=gotek, exported: the stick's list's line
    std::string gotek_tag;  // and the IMG.CFG section of a raw image that needs one
    std::string gotek_section;
    summary_entry summary;
    bool exported_or_duplicate;
};

// The finished images, handed from the workers to the printing, which
// takes them in the sources' order. A worker takes the lock only when the
// printing waits for its very image, so that the workers do not queue for
// it, nor for a printing thread that was descheduled holding it.
class result_queue {
  public:
    explicit result_queue(size_t n) : slots_(n), ready_(n) {}

    void put(size_t i, std::unique_ptr<finished_image> result) {
        slots_[i] = std::move(result);
        ready_[i].store(true);
        finished_.fetch_add(1);
        // Either this sees the printing wait for `i`, or the printing sees
        // `i` ready (both sequentially consistent).
        if (awaited_.load() == i) {
            std::lock_guard<std::mutex> lock(mutex_);
            changed_.notify_one();
        }
    }

    // Image `i`'s result, once it is in; while it waits, calls
    // `waiting(count of finished images)` about five times a second.
    template <class Waiting> std::unique_ptr<finished_image> take(size_t i, Waiting &&waiting) {
        if (!ready_[i].load()) {
            std::unique_lock<std::mutex> lock(mutex_);
            awaited_.store(i);
            while (!ready_[i].load()) {
                changed_.wait_for(lock, std::chrono::milliseconds(200));
                lock.unlock();
                waiting(finished_.load());
                lock.lock();
            }
        }
        return std::move(slots_[i]);
    }

  private:
    std::vector<std::unique_ptr<finished_image>> slots_;
    std::vector<std::atomic<bool>> ready_;
    std::atomic<size_t> finished_{0};
    std::atomic<size_t> awaited_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
};

// The progress line on a terminal: count, rate and time left.
class progress_line {
  public:
    explicit progress_line(size_t total)
        : total_(total), enabled_(isatty(STDERR_FILENO) != 0), start_(std::chrono::steady_clock::now()) {}

    void set_total(size_t total) { total_ = total; }

    void update(size_t done) {
        if (!enabled_)
            return;
        double elapsed = seconds();
        if (elapsed < 1.0)
            return;
        double rate = static_cast<double>(done) / elapsed;
        double left = rate > 0 ? static_cast<double>(total_ - done) / rate : 0;
        std::fprintf(stderr, "\r\033[K%zu of %zu images, %.0f/s, %.0f s left", done, total_, rate, left);
        std::fflush(stderr);
        shown_ = true;
    }

    void clear() {
        if (shown_) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
        }
        shown_ = false;
    }

    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

  private:
    size_t total_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
};

constexpr size_t output_buffer_size = size_t{256} << 10;

// The paths of a set of identical disks the summary lists, without
// --verbose; the report names every image's hash.
constexpr size_t listed_copies = 3;

// The collection's images as the same-disk grouping sees them.
std::vector<disk_identity> identities(const std::vector<summary_entry> &done) {
    std::vector<disk_identity> images(done.size());
    for (size_t i = 0; i < done.size(); ++i)
        if (done[i].hash && done[i].print)
            images[i] = {&*done[i].hash, done[i].print.get()};
    return images;
}

std::vector<std::vector<size_t>> same_disk_groups(const std::vector<summary_entry> &done) {
    return ::same_disk_groups(identities(done));
}

// The groups of dumps of one disk as the summary and the report give them:
// every member's source and the sectors in which their disks differ.
std::vector<same_disk_group> described_groups(const std::vector<image_entry> &images,
                                              const std::vector<summary_entry> &done,
                                              const std::vector<std::vector<size_t>> &groups) {
    const std::vector<disk_identity> images_seen = identities(done);
    std::vector<same_disk_group> described;
    for (const std::vector<size_t> &members : groups) {
        same_disk_group g;
        for (size_t m : members)
            g.sources.push_back(images[m].source);
        g.differing = differing_sectors(images_seen, members);
        described.push_back(std::move(g));
    }
    return described;
}

void print_summary(std::FILE *out, const std::vector<image_entry> &images,
                   const std::vector<summary_entry> &done, const std::vector<same_disk_group> &groups,
                   bool every_copy, double seconds) {
    size_t counts[5] = {};
    uint64_t in = 0, out_bytes = 0;
    for (const summary_entry &e : done) {
        ++counts[static_cast<int>(e.result)];
        in += e.in;
        out_bytes += e.out;
    }
    std::fprintf(out, "%zu %s: %zu exact, %zu lossy, %zu damaged, %zu failed, %zu duplicates skipped\n",
                 images.size(), images.size() == 1 ? "image" : "images", counts[0], counts[1], counts[2],
                 counts[3], counts[4]);
    // The sets of identical disks, each in the sources' order, the sets in
    // the order of their first image; the first few paths of each and how
    // many more, so that a set of thousands stays one short line.
    std::map<content_hash, std::vector<size_t>> sets;
    std::vector<content_hash> order;
    for (size_t i = 0; i < done.size(); ++i) {
        if (!done[i].hash)
            continue;
        auto &members = sets[*done[i].hash];
        if (members.empty())
            order.push_back(*done[i].hash);
        members.push_back(i);
    }
    for (const content_hash &h : order) {
        const auto &members = sets[h];
        if (members.size() < 2)
            continue;
        size_t shown = every_copy ? members.size() : std::min(members.size(), listed_copies);
        std::fputs("identical:", out);
        for (size_t k = 0; k < shown; ++k)
            std::fprintf(out, " %s", shown_name(images[members[k]].source).c_str());
        if (shown < members.size())
            std::fprintf(out, " and %zu more", members.size() - shown);
        std::fputc('\n', out);
    }
    // Dumps of one disk that differ in a few sectors, bad or missing in one
    // of them, and the number of sectors in which they differ.
    for (const same_disk_group &g : groups) {
        size_t shown = every_copy ? g.sources.size() : std::min(g.sources.size(), listed_copies);
        std::fputs("same disk:", out);
        for (size_t k = 0; k < shown; ++k)
            std::fprintf(out, " %s", shown_name(g.sources[k]).c_str());
        if (shown < g.sources.size())
            std::fprintf(out, " and %zu more", g.sources.size() - shown);
        std::fprintf(out, " (%u differing sector%s)\n", g.differing, g.differing == 1 ? "" : "s");
    }
    std::fprintf(out, "%llu bytes read, %llu bytes written\n", static_cast<unsigned long long>(in),
                 static_cast<unsigned long long>(out_bytes));
    std::fprintf(out, "time: %.2f s\n", seconds);
}

// The target of a group's merge: its first image's with ".merged" before
// the extension.
std::string merged_target(const std::string &target) {
    fs::path p(target);
    return (p.parent_path() / (p.stem().string() + ".merged" + p.extension().string())).string();
}

// --merge-same-disks: each group of dumps of one disk merged into one more
// target, a line each ("merged: TARGET from N dumps: ..." or the failure),
// its outcome in `described[k].merge`, then `finished(k)`. False when any
// group could not be merged or written.
bool merge_same_disks(std::FILE *out, const std::vector<image_entry> &images,
                      const std::vector<std::vector<size_t>> &groups, std::vector<same_disk_group> &described,
                      const collection_options &o, const std::function<void(size_t)> &finished) {
    bool all = true;
    static uint8_t buffer[size_t{256} << 10];
    for (size_t k = 0; k < groups.size(); ++k) {
        const std::vector<size_t> &members = groups[k];
        const std::string target = merged_target(images[members.front()].target);
        std::vector<std::unique_ptr<loaded_dump>> dumps;
        std::vector<const td_disk *> disks;
        std::vector<const char *> paths;
        std::string failure;
        for (size_t m : members) {
            td_file file{};
            bool too_large = false;
            auto dump = std::make_unique<loaded_dump>();
            if (load_source(images[m].source.c_str(), o.settings.run.limit, &file, &too_large) != TD_OK ||
                (dump->load(file, o.settings.run.limit) != TD_OK && dump->disk().damaged == 0)) {
                failure = "cannot read `" + shown_name(images[m].source) + "'";
                break;
            }
            disks.push_back(&dump->disk());
            paths.push_back(images[m].source.c_str());
            dumps.push_back(std::move(dump));
        }
        td_merge merge{};
        if (failure.empty()) {
            td_merge_options options{0, o.settings.run.limit};
            td_status merged =
                td_merge_dumps(disks.data(), static_cast<uint32_t>(disks.size()), &options, &merge);
            if (merged == TD_ERR_INVALID && merge.refusal != TD_MERGE_SAME_DISK)
                failure = merge_refusal_line(merge, paths).substr(7); // without "error: "
            else if (merged != TD_OK)
                failure = td_error_string(merged);
        }
        if (failure.empty()) {
            export_run run(merge.disk, target.c_str(), o.settings.run, 0);
            if (run.check() != export_check::ok) {
                failure = run.error();
            } else {
                // A refused target's line is the reason, given once on
                // the merge's own line: standard output may be the report.
                target_request request{target.c_str(),
                                       images[members.front()].source.c_str(),
                                       target_policy::replace_complete,
                                       o.settings.force,
                                       true,
                                       nullptr};
                target_result result = write_target(request, buffer, sizeof buffer,
                                                    [&](const td_sink &sink) { return run.write(&sink); });
                const int why = errno;
                if (result.refused)
                    failure = refused_target_text(result.refusal, shown_name(target).c_str(), true);
                else if (result.status == TD_ERR_IO)
                    failure = "cannot write `" + shown_name(target) + "' (" +
                              std::strerror(why != 0 ? why : EIO) + ")";
                else if (result.status != TD_OK)
                    failure = td_error_string(result.status);
            }
        }
        same_disk_group::merge_outcome outcome;
        outcome.target = target;
        if (failure.empty()) {
            std::fprintf(out, "merged: %s from %zu dumps: %u confirmed, %u still bad, %u still missing\n",
                         shown_name(target).c_str(), members.size(), merge.confirmed,
                         merge.choices[TD_MERGE_BAD], merge.choices[TD_MERGE_MISSING]);
            outcome.merged = true;
            outcome.confirmed = merge.confirmed;
            outcome.still_bad = merge.choices[TD_MERGE_BAD];
            outcome.still_missing = merge.choices[TD_MERGE_MISSING];
        } else {
            std::fprintf(out, "not merged: %s: %s\n", shown_name(target).c_str(), failure.c_str());
            outcome.reason = failure;
            all = false;
        }
        td_merge_free(&merge);
        described[k].merge = std::move(outcome);
        finished(k);
    }
    return all;
}

// The processors this run may use (its affinity, as nproc counts them).
// Writes `text` to `path` through a temporary file; false (errno set) when
// it cannot be written.
bool write_text_file(const std::string &path, const std::string &text) {
    target_file file(target_policy::replace_complete);
    if (file.open(path.c_str(), nullptr, false) != target_open::opened)
        return false;
    if (std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size())
        return false;
    return file.commit();
}

// The stick's IMG.CFG (in FF/ when the stick has that folder, where
// FlashFloppy then looks) with one section per layout, in the order of the
// first image of each, and the list of its images (INDEX.TXT) mapping each
// number back to its source. Prints a line and returns false for a file
// that cannot be written.
bool write_stick_files(const std::string &stick, const std::vector<std::string> &sections,
                       const std::string &list) {
    std::error_code ec;
    fs::create_directories(stick, ec);
    const fs::path ff = fs::path(stick) / "FF";
    const fs::path cfg = (fs::is_directory(ff, ec) ? ff : fs::path(stick)) / "IMG.CFG";
    std::string text =
        "# The layouts of the raw images of this stick: an image NAME.TAG.img takes\n"
        "# section [TAG] (FlashFloppy v3.20 and later; INDEX.TXT says where each image comes from).\n";
    for (const std::string &s : sections)
        text += "\n" + s;
    bool whole = true;
    for (const auto &[path, content] :
         {std::pair<std::string, const std::string &>{cfg.string(), text},
          std::pair<std::string, const std::string &>{(fs::path(stick) / "INDEX.TXT").string(), list}}) {
        if (!write_text_file(path, content)) {
            std::fprintf(stderr, "error: cannot write `%s' (%s)\n", path.c_str(), std::strerror(errno));
            whole = false;
        }
    }
    return whole;
}

unsigned processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The sources of the command line with each `-` replaced by the paths
// standard input lists, one per line or, with `null_separated`, ended by
// NUL bytes (find -print0); empty entries are none.
std::vector<std::string> listed_sources(const collection_options &o) {
    std::vector<std::string> sources;
    bool read = false;
    for (const std::string &source : o.sources) {
        if (source != "-") {
            sources.push_back(source);
            continue;
        }
        if (read)
            continue;
        read = true;
        const int end = o.null_separated ? '\0' : '\n';
        std::string entry;
        for (int c; (c = std::getchar()) != EOF;) {
            if (c != end) {
                entry += static_cast<char>(c);
                continue;
            }
            if (!entry.empty())
                sources.push_back(entry);
            entry.clear();
        }
        if (!entry.empty())
            sources.push_back(entry);
    }
    return sources;
}

bool same_file(const struct stat &a, const std::string &path) {
    struct stat b {};
    return stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// `path` with its folder resolved through every symlink, as far as it
// exists.
fs::path resolved_path(const std::string &path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    fs::path folder = fs::weakly_canonical(p.parent_path(), ec);
    return ec ? p.lexically_normal() : folder / p.filename();
}

// Why the report cannot be written to `report`, or empty: the report is a
// target like the images' own, so it is never a source of the run nor
// one of its targets, and it never replaces a TeleDisk image (with
// --force neither: a report value that names an image is a file name
// forgotten).
std::string report_refusal(const std::string &report, const std::vector<std::string> &sources,
                           const std::vector<image_entry> &images) {
    std::string shown(1, '`');
    shown += shown_name(report);
    shown += '\'';
    struct stat st {};
    const bool exists = stat(report.c_str(), &st) == 0;
    if (exists) {
        for (const std::string &source : sources)
            if (same_file(st, source))
                return shown + " is a source of the run; the report is not written there";
        for (const image_entry &e : images)
            if (same_file(st, e.source))
                return shown + " is a source of the run; the report is not written there";
    }
    const std::string name = fs::path(report).filename().string();
    fs::path where;
    for (const image_entry &e : images) {
        if (fs::path(e.target).filename().string() != name && !(exists && same_file(st, e.target)))
            continue;
        if (where.empty())
            where = resolved_path(report);
        if ((exists && same_file(st, e.target)) || resolved_path(e.target) == where)
            return shown + " is the target of `" + shown_name(e.source) +
                   "'; the report is not written there";
    }
    if (exists && S_ISREG(st.st_mode) && holds_teledisk_image(report.c_str()))
        return shown + " holds a TeleDisk image; a report never replaces one";
    return {};
}

} // namespace

int collection_main(const collection_options &options) {
    // SIGINT, SIGTERM and SIGHUP go to one thread, which removes the
    // temporary files of every worker; it ends with the run.
    take_signals_in_one_thread();
    struct signals_released_at_end {
        ~signals_released_at_end() { release_signal_thread(); }
    } signals;
    progress_line shown(0); // and the run's clock, from the search on
    collection_options o = options;
    o.sources = listed_sources(options);
    std::vector<image_entry> images;
    std::vector<search_line> searching;
    bool searched = find_images(o, images, searching);
    for (const search_line &l : searching)
        std::fputs(l.text.c_str(), stderr);
    shown.set_total(images.size());
    folder_maker folders(images);

    bool report_to_stdout = o.report == "-";
    if (!o.report.empty() && !report_to_stdout) {
        std::string refusal = report_refusal(o.report, o.sources, images);
        if (!refusal.empty()) {
            std::fprintf(stderr, "error: %s\n", refusal.c_str());
            return 1;
        }
    }
    // What interrupted runs left in the target folders, and the report's.
    std::vector<std::string> left;
    for (const std::string &folder : folders.all()) {
        std::vector<std::string> here = leftover_temporaries(folder, nullptr);
        left.insert(left.end(), here.begin(), here.end());
    }
    if (!o.report.empty() && !report_to_stdout) {
        std::vector<std::string> here = leftover_temporaries(fs::path(o.report).parent_path().string(),
                                                             fs::path(o.report).filename().c_str());
        left.insert(left.end(), here.begin(), here.end());
    }
    std::sort(left.begin(), left.end());
    left.erase(std::unique(left.begin(), left.end()), left.end());
    for (std::string &path : left)
        path = shown_name(path);
    report_leftover_temporaries(stderr, left);

    // The report file is a target like the others: written through a
    // temporary file, and no TeleDisk image replaced.
    std::FILE *report = nullptr;
    target_file report_file(target_policy::replace_complete);
    if (report_to_stdout) {
        report = stdout;
    } else if (!o.report.empty()) {
        target_open opened = report_file.open(o.report.c_str(), nullptr, false);
        if (opened == target_open::failed) {
            std::fprintf(stderr, "error: cannot write `%s' (%s)\n", shown_name(o.report).c_str(),
                         std::strerror(errno));
            return 1;
        }
        if (opened != target_open::opened) {
            report_refused_target(stderr, opened, shown_name(o.report).c_str(), false);
            return 1;
        }
        report = report_file.stream();
    }
    std::FILE *lines = report_to_stdout ? nullptr : stdout;
    std::FILE *summary = report_to_stdout ? stderr : stdout;

    unsigned jobs = o.jobs != 0 ? o.jobs : processors();
    if (jobs > images.size())
        jobs = static_cast<unsigned>(std::max<size_t>(1, images.size()));
    result_queue results(images.size());
    std::atomic<size_t> next{0};

    // The lines and the report of a finished image, to the printing.
    auto deliver = [&](size_t i, image_outcome &&r) {
        auto ready = std::make_unique<finished_image>();
        if (lines != nullptr && !o.quiet) {
            ready->lines = shown_name(r.source) + ": " + shown_text(verdict_text(r));
            if (r.gotek && r.exported)
                ready->lines +=
                    "; " + r.gotek->file + ": " + gotek_kind_text(r.gotek->kind) + ", " + r.gotek->why;
            ready->lines += "\n";
            if (o.verbose && !r.note.empty())
                ready->lines += "  " + shown_text(r.note) + "\n"; // the bytes behind the image's end
            if (o.verbose)
                for (const std::string &w : r.warnings)
                    ready->lines += "  " + shown_text(w) + "\n";
        }
        if (report != nullptr)
            ready->report = image_report_line(r) + "\n";
        ready->summary = {r.result, r.exported, r.hash, r.source_size, r.target_size, r.print};
        if (r.gotek && r.exported) {
            ready->gotek_line = r.gotek->file + ": " + r.source + " (" + gotek_kind_text(r.gotek->kind) +
                                ": " + r.gotek->why + ")\n";
            ready->gotek_tag = r.gotek->tag;
            ready->gotek_section = r.gotek->section;
        }
        ready->exported_or_duplicate = r.exported || r.result == verdict::duplicate;
        results.put(i, std::move(ready));
    };
    // Held targets: enough that the workers seldom wait for room, few
    // enough that they, the workers' open targets and the report's keep a
    // slot each in the target writer's table of 1024 (so with
    // --skip-duplicates at most 960 workers).
    if (o.skip_duplicates)
        jobs = std::min(jobs, 960u);
    const size_t most_held = std::min<size_t>(std::max<size_t>(64, size_t{16} * jobs), 1016 - jobs);
    duplicate_board board(images, most_held, deliver);
    // For the tests: SECTORTOOLS_TEST_COPIES=load loads every copy in full,
    // =count prints how many were decided by their bytes.
    const char *test_copies = std::getenv("SECTORTOOLS_TEST_COPIES");
    const bool by_bytes = test_copies == nullptr || std::strcmp(test_copies, "load") != 0;
    if (o.skip_duplicates && by_bytes) {
        std::vector<uint64_t> sizes(images.size(), duplicate_board::no_size);
        for (size_t i = 0; i < images.size(); ++i) {
            std::error_code ec;
            const uintmax_t size = fs::file_size(images[i].source, ec);
            if (!ec)
                sizes[i] = static_cast<uint64_t>(size);
        }
        board.expect_sizes(std::move(sizes));
    }

    auto worker = [&] {
        std::vector<uint8_t> buffer(output_buffer_size);
        if (!o.skip_duplicates) {
            for (size_t i; (i = next.fetch_add(1)) < images.size();) {
                folders.make_for(i);
                file_export job(o.settings, images[i].source, images[i].target);
                if (job.load())
                    job.write(buffer.data(), buffer.size());
                deliver(i, std::move(job.outcome()));
            }
            return;
        }
        auto how = duplicate_board::pass::fresh;
        for (std::optional<size_t> taken; (taken = board.take(next, &how));) {
            const size_t i = *taken;
            folders.make_for(i);
            file_export job(o.settings, images[i].source, images[i].target);
            if (how == duplicate_board::pass::again) {
                // Its earlier copies all failed: written as any image.
                job.load();
                job.write(buffer.data(), buffer.size());
                board.written(i, std::move(job.outcome()));
                continue;
            }
            bool keep = false;
            if (how == duplicate_board::pass::fresh && by_bytes && job.read()) {
                const td_file &bytes = job.bytes();
                image_outcome copy;
                auto after = board.read(i, bytes.size, bytes_hash(bytes.data, bytes.size), &copy, &keep);
                if (after == duplicate_board::after_read::duplicate)
                    deliver(i, std::move(copy));
                if (after != duplicate_board::after_read::own)
                    continue;
            }
            bool loaded = job.load();
            std::shared_ptr<const image_outcome> facts;
            if (keep && loaded)
                facts = std::make_shared<const image_outcome>(job.outcome());
            size_t first = 0;
            switch (board.arrive(i, loaded ? job.outcome().hash : std::nullopt, &first, std::move(facts))) {
            case duplicate_board::next_step::no_disk: deliver(i, std::move(job.outcome())); break;
            case duplicate_board::next_step::duplicate:
                job.duplicate_of(images[first].source);
                deliver(i, std::move(job.outcome()));
                break;
            case duplicate_board::next_step::set_aside:
                board.set_aside(i, image_outcome(job.outcome()));
                break;
            case duplicate_board::next_step::write:
                job.write(buffer.data(), buffer.size());
                board.written(i, std::move(job.outcome()));
                break;
            case duplicate_board::next_step::hold: {
                image_outcome before = job.outcome();
                auto target = std::make_unique<target_file>(target_policy::replace_complete);
                job.write(buffer.data(), buffer.size(), target.get());
                board.held(i, std::move(job.outcome()), std::move(target), std::move(before));
                break;
            }
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs && !images.empty(); ++t)
        threads.emplace_back(worker);

    std::vector<summary_entry> done;
    done.reserve(images.size());
    bool all_exported = searched;
    std::vector<std::string> sections;
    std::set<std::string> tags;
    std::string stick_list;
    for (size_t i = 0; i < images.size(); ++i) {
        std::unique_ptr<finished_image> r = results.take(i, [&](size_t count) { shown.update(count); });
        all_exported = all_exported && r->exported_or_duplicate;
        // The progress line makes way for what goes to standard output.
        if (!r->lines.empty() || report == stdout)
            shown.clear();
        // Out as each image finishes, so that a run killed keeps them.
        if (!r->lines.empty()) {
            std::fputs(r->lines.c_str(), lines);
            std::fflush(lines);
        }
        if (report != nullptr)
            std::fputs(r->report.c_str(), report);
        if (report == stdout)
            std::fflush(stdout);
        done.push_back(r->summary);
        stick_list += r->gotek_line;
        if (!r->gotek_tag.empty() && tags.insert(r->gotek_tag).second)
            sections.push_back(r->gotek_section);
    }
    for (std::thread &t : threads)
        t.join();
    shown.clear();
    if (o.skip_duplicates && test_copies != nullptr && std::strcmp(test_copies, "count") == 0)
        std::fprintf(stderr, "copies decided by their bytes: %zu\n", board.copies_by_bytes());
    if (o.settings.run.format == target_format::gotek &&
        !write_stick_files(o.output_dir, sections, stick_list))
        all_exported = false;
    const std::vector<std::vector<size_t>> groups = same_disk_groups(done);
    std::vector<same_disk_group> described = described_groups(images, done, groups);
    print_summary(summary, images, done, described, o.verbose, shown.seconds());
    // The report's object of each group follows the images', once the
    // group is done (merged, with --merge-same-disks).
    auto group_done = [&](size_t k) {
        if (report == nullptr)
            return;
        const std::string line = same_disk_report_line(described[k]);
        if (!line.empty())
            std::fputs((line + "\n").c_str(), report);
        if (report == stdout)
            std::fflush(stdout);
    };
    if (o.merge_same_disks) {
        if (!merge_same_disks(summary, images, groups, described, o, group_done))
            all_exported = false;
    } else {
        for (size_t k = 0; k < described.size(); ++k)
            group_done(k);
    }
    if (report != nullptr && report != stdout && !report_file.commit()) {
        std::fprintf(stderr, "error: cannot write `%s' (%s)\n", shown_name(o.report).c_str(),
                     std::strerror(errno));
        all_exported = false;
    }
    if (std::fflush(stdout) != 0)
        return 1;
    return all_exported ? 0 : 1;
}
