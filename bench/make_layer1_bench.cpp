// Writes a long Layer I benchmark stream: 44.1 kHz joint stereo at 384 kbit/s
// (bound 16), built with the tests' bitstream writer, with every subband
// allocated so the frames carry about as many sample bits as the rate allows.
// The content is fixed by the arguments: tones that drift across the
// subbands with a little deterministic noise, scale factors changing slowly.
// Usage: make-layer1-bench SECONDS OUT.mp1
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bitwriter.h"

using namespace bitwriter;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make-layer1-bench SECONDS OUT.mp1\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    if (!(seconds > 0.0 && seconds < 100000.0)) {
        std::fprintf(stderr, "make-layer1-bench: bad length %s\n", argv[1]);
        return 2;
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    const long frames = std::lround(seconds * 44100.0 / 384.0);
    // Allocation codes (sample width code + 1) by subband: 216 sample bits a
    // granule, of the 226 a 416-byte frame has room for after the header, the
    // allocation (bound 16) and 64 scale factors.
    auto code_of = [](int sb) { return sb < 4 ? 5 : sb < 8 ? 4 : 3; };
    uint32_t noise = 0x12345678u;
    auto next_noise = [&noise]() {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        return noise;
    };
    for (long n = 0; n < frames; ++n) {
        Layer1Frame f;
        f.header = make_header(1, 12, 0, 1, 3, false);
        for (int ch = 0; ch < 2; ++ch)
            for (int sb = 0; sb < 32; ++sb) {
                f.allocation[ch][sb] = static_cast<uint8_t>(code_of(sb));
                const double drift = std::sin(0.01 * static_cast<double>(n) + 0.3 * sb + ch);
                f.scalefactor[ch][sb] = static_cast<uint8_t>(18 + sb + static_cast<int>(std::lround(4.0 * drift)));
            }
        for (int g = 0; g < 12; ++g)
            for (int ch = 0; ch < 2; ++ch)
                for (int sb = 0; sb < 32; ++sb) {
                    const int a = f.allocation[ch][sb];
                    const int steps = (1 << (a + 1)) - 1;
                    const int mid = steps / 2;
                    const double t = static_cast<double>(n * 12 + g) * (0.07 + 0.011 * sb) + ch;
                    const int dither = static_cast<int>(next_noise() % 3) - 1;
                    int code = mid + static_cast<int>(std::lround((mid - 1) * 0.8 * std::sin(t))) + dither;
                    if (code < 0) code = 0;
                    if (code > steps - 1) code = steps - 1;
                    f.sample[g][ch][sb] = static_cast<uint16_t>(code);
                }
        const std::vector<uint8_t> bytes = build_layer1_frame(f).bytes;
        if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
            std::perror(argv[2]);
            std::fclose(out);
            return 1;
        }
    }
    if (std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
