// The grouping of dumps of one disk (docs/collection.md).
#include "same_disk.h"

#include <algorithm>
#include <map>
#include <utility>

namespace {

// A sector content shared by more images than this says nothing of which
// disk they are (a common boot sector): it does not make them candidates.
constexpr size_t most_sharing = 64;

size_t find_root(std::vector<size_t> &parent, size_t i) {
    while (parent[i] != i)
        i = parent[i] = parent[parent[i]];
    return i;
}

uint64_t key_and_print(const sector_print &p) {
    return uint64_t{p.key} << 32 | p.print;
}

// A sector content that makes two disks candidates when both hold it.
bool telling(const sector_print &p) {
    return print_state(p.print) == TD_COPY_GOOD && (p.print & print_uniform_bit) == 0;
}

} // namespace

bool may_be_grouped(const disk_print &print) {
    return print.has_geometry &&
           std::any_of(print.sectors_by_key.begin(), print.sectors_by_key.end(), telling);
}

uint32_t differing_sectors(const std::vector<disk_identity> &images, const std::vector<size_t> &members) {
    std::vector<size_t> reps; // one image per disk of the group
    for (size_t m : members) {
        bool seen = false;
        for (size_t r : reps)
            seen = seen || *images[r].hash == *images[m].hash;
        if (!seen)
            reps.push_back(m);
    }
    std::vector<uint64_t> all;
    for (size_t m : reps)
        for (const sector_print &p : images[m].print->sectors_by_key)
            all.push_back(key_and_print(p));
    std::sort(all.begin(), all.end());
    uint32_t n = 0;
    for (size_t i = 0; i < all.size();) {
        size_t j = i;
        while (j < all.size() && all[j] >> 32 == all[i] >> 32)
            ++j;
        // Every member holds the key once (one copy per key), all alike.
        n += j - i != reps.size() || all[j - 1] != all[i] ? 1u : 0u;
        i = j;
    }
    return n;
}

std::vector<std::vector<size_t>> same_disk_groups(const std::vector<disk_identity> &images) {
    // One representative per set of identical disks, and the set.
    std::map<content_hash, std::vector<size_t>> sets;
    std::vector<size_t> reps;
    for (size_t i = 0; i < images.size(); ++i) {
        if (images[i].hash == nullptr || images[i].print == nullptr)
            continue;
        auto &members = sets[*images[i].hash];
        if (members.empty())
            reps.push_back(i);
        members.push_back(i);
    }
    // Candidates: representatives that share a sector content (good, not of
    // one byte) that no more than a few other images share.
    std::vector<std::pair<uint64_t, size_t>> holders;
    for (size_t r = 0; r < reps.size(); ++r)
        for (const sector_print &p : images[reps[r]].print->sectors_by_key)
            if (telling(p))
                holders.emplace_back(key_and_print(p), r);
    std::sort(holders.begin(), holders.end());
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t i = 0; i < holders.size();) {
        size_t j = i;
        while (j < holders.size() && holders[j].first == holders[i].first)
            ++j;
        if (j - i > 1 && j - i <= most_sharing)
            for (size_t a = i; a < j; ++a)
                for (size_t b = a + 1; b < j; ++b)
                    pairs.emplace_back(holders[a].second, holders[b].second);
        i = j;
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    std::vector<size_t> parent(reps.size());
    for (size_t r = 0; r < reps.size(); ++r)
        parent[r] = r;
    for (const auto &[a, b] : pairs)
        if (compare_prints(*images[reps[a]].print, *images[reps[b]].print).same_disk)
            parent[find_root(parent, b)] = find_root(parent, a);
    // Each group: every image whose disk is one of its representatives',
    // in the images' order; the groups by their first image.
    std::vector<std::vector<size_t>> by_root(reps.size());
    for (size_t r = 0; r < reps.size(); ++r)
        by_root[find_root(parent, r)].push_back(r);
    std::vector<std::vector<size_t>> groups;
    for (const std::vector<size_t> &members : by_root) {
        if (members.size() < 2)
            continue;
        std::vector<size_t> group;
        for (size_t r : members) {
            const auto &set = sets[*images[reps[r]].hash];
            group.insert(group.end(), set.begin(), set.end());
        }
        std::sort(group.begin(), group.end());
        groups.push_back(std::move(group));
    }
    std::sort(groups.begin(), groups.end(), [](const std::vector<size_t> &a, const std::vector<size_t> &b) {
        return a.front() < b.front();
    });
    return groups;
}
