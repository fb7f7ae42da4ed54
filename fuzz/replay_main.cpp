// Runs saved inputs through a fuzz target without libFuzzer: every file
// named on the command line, and every file inside every folder named.
#include "fuzz_target.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool replay(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An exactly sized block of its own, so that a read past the input shows.
    auto *copy = new uint8_t[data.empty() ? 1 : data.size()];
    std::copy(data.begin(), data.end(), copy);
    LLVMFuzzerTestOneInput(copy, data.size());
    delete[] copy;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    unsigned inputs = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        fs::path arg = argv[i];
        if (fs::is_directory(arg)) {
            for (const auto &entry : fs::recursive_directory_iterator(arg))
                if (entry.is_regular_file())
                    ok = replay(entry.path()) && ok, ++inputs;
        } else {
            ok = replay(arg) && ok;
            ++inputs;
        }
    }
    std::printf("replayed %u inputs\n", inputs);
    return ok && inputs > 0 ? 0 : 1;
}
