// frame-search-bench: the frame search alone over a file, timed: the frames
// it finds (and damaged ones), when it found the first frame at or after a
// byte offset, and the time for the whole file.
//
// Usage: frame-search-bench [-f OFFSET] [-r RUNS] <in.file>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/errors.h"
#include "stream/byte_source.h"
#include "stream/frame_search.h"
#include "stream/input_window.h"

using namespace harlune;

namespace {

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: frame-search-bench [-f OFFSET] [-r RUNS] <in.file>\n");
    std::exit(2);
}

struct Run {
    long frames = 0;
    long damaged = 0;
    double first_at = -1.0;  // seconds until the first frame at or after the offset
    double total = 0.0;
    int64_t first_position = -1;
};

Run run_once(const char* path, int64_t offset) {
    Run r;
    const auto start = std::chrono::steady_clock::now();
    auto source = open_file_source(path);
    InputWindow window(*source);
    FrameSearch search(window);
    for (int64_t p; (p = search.next()) >= 0;) {
        ++r.frames;
        if (search.found().damaged) ++r.damaged;
        if (r.first_at < 0 && p >= offset) {
            r.first_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            r.first_position = p;
        }
    }
    r.total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const char* input = nullptr;
    int64_t offset = 0;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-f") == 0 && i + 1 < argc) offset = std::atoll(argv[++i]);
        else if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (argv[i][0] != '-' && input == nullptr) input = argv[i];
        else usage();
    }
    if (input == nullptr) usage();
    std::vector<Run> all;
    try {
        for (int k = 0; k < runs; ++k) all.push_back(run_once(input, offset));
    } catch (const FatalError& e) {
        std::printf("%s\n", e.what());
        return 1;
    }
    // The fastest run: on a shared machine other load only slows a run.
    const Run best = *std::min_element(all.begin(), all.end(), [](const Run& a, const Run& b) { return a.total < b.total; });
    std::printf("frames       : %ld (%ld damaged)\n", best.frames, best.damaged);
    if (best.first_at >= 0)
        std::printf("first frame  : at byte %lld, found after %.3f s\n", static_cast<long long>(best.first_position),
                    best.first_at);
    else
        std::printf("first frame  : none at or after byte %lld\n", static_cast<long long>(offset));
    std::printf("search time  : %.3f s (fastest of %d)\n", best.total, runs);
    return 0;
}
