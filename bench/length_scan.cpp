// length-scan: what the player's length before play costs. Counts the
// frames of a file with the frame search alone (as the player does before
// the first frame plays), then decodes the whole file as the player does,
// and prints both times and their ratio.
#include <chrono>
#include <cstdio>
#include <memory>

#include "common/errors.h"
#include "decode/decoder.h"
#include "stream/byte_source.h"
#include "stream/frame_count.h"
#include "stream/header.h"

using namespace harlune;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: length-scan <in.file>\n");
        return 2;
    }
    try {
        using clock = std::chrono::steady_clock;
        const auto t0 = clock::now();
        const std::unique_ptr<ByteSource> source = open_file_source(argv[1]);
        const int64_t counted = count_frames(*source);
        const auto t1 = clock::now();
        Decoder decoder(open_file_source(argv[1]));
        long decoded = 0;
        double play_s = 0.0;
        while (decoder.read_header()) {
            const FrameHeader& h = decoder.info().header;
            if (header_rate(h) > 0) play_s += (h.layer == 1 ? 384.0 : 1152.0) / header_rate(h);
            decoder.decode();
            ++decoded;
        }
        const auto t2 = clock::now();
        const double scan_s = std::chrono::duration<double>(t1 - t0).count();
        const double decode_s = std::chrono::duration<double>(t2 - t1).count();
        std::printf("frames       : %lld counted, %ld decoded\n", static_cast<long long>(counted), decoded);
        std::printf("playing time : %.3f s\n", play_s);
        std::printf("scan time    : %.4f s (%.0fx real time)\n", scan_s, scan_s > 0 ? play_s / scan_s : 0.0);
        std::printf("decode time  : %.4f s\n", decode_s);
        std::printf("scan/decode  : %.2f %%\n", decode_s > 0 ? 100.0 * scan_s / decode_s : 0.0);
        return counted == decoded ? 0 : 1;
    } catch (const FatalError& e) {
        std::printf("%s\n", e.what());
        return 1;
    }
}
