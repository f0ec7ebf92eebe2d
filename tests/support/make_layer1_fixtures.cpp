// Writes the project's Layer I fixture streams (no Debian encoder makes
// Layer I): slowly changing tones in the lower subbands, built with the
// tests' bitstream writer. Usage: make-layer1-fixtures OUTDIR
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bitwriter.h"

using namespace bitwriter;

namespace {

struct FixtureStream {
    const char* name;
    int bitrate_index;
    int sampling_index;
    int mode;
    bool crc;
    int frames;
};

// Builds the whole stream in memory before opening the file. Frames are independent except for n,
// which picks the joint stereo bound, steps the scale factors and carries the tone phase forward.
void write_stream(const std::string& dir, const FixtureStream& s) {
    std::vector<uint8_t> out;
    for (int n = 0; n < s.frames; ++n) {
        Layer1Frame f;
        // Joint stereo streams walk through every bound.
        f.header = make_header(1, s.bitrate_index, s.sampling_index, s.mode, s.mode == 1 ? n % 4 : 0, s.crc);
        const int channels = header_channels(f.header);
        for (int ch = 0; ch < channels; ++ch)
            for (int sb = 0; sb < 32; ++sb) {
                // Allocation code a gives samples of a + 1 bits: 8, 6, 4, then 2 bits, and nothing
                // from subband 20 up. The sum must fit the frame, or pad_to throws: two full
                // channels with CRC take 2944 bits, 368 bytes, against 384 bytes at 48 kHz.
                const int a = sb < 4 ? 7 : sb < 10 ? 5 : sb < 16 ? 3 : sb < 20 ? 1 : 0;
                f.allocation[ch][sb] = static_cast<uint8_t>(a);
                // At most 8 + 31 + 2 + 7 = 48, within the 6-bit field.
                f.scalefactor[ch][sb] = static_cast<uint8_t>(8 + sb + 2 * ch + (n % 8));
            }
        for (int g = 0; g < 12; ++g)
            for (int ch = 0; ch < channels; ++ch)
                for (int sb = 0; sb < 32; ++sb) {
                    const int a = f.allocation[ch][sb];
                    if (a == 0) continue;
                    // For a = 7 there are 255 steps, mid is 127 and the swing is 113, so codes run
                    // from 14 to 240. For a = 1, mid - 1 is 0 and the code stays at 1.
                    const int steps = (1 << (a + 1)) - 1;
                    // Counts granules across frames, so the phase does not restart at a frame
                    // boundary.
                    const double t = (n * 12 + g) * (0.05 + 0.013 * sb) + ch;
                    const int mid = steps / 2;
                    const int code = mid + static_cast<int>(std::lround((mid - 1) * 0.9 * std::sin(t)));
                    f.sample[g][ch][sb] = static_cast<uint16_t>(code);
                }
        append(out, build_layer1_frame(f).bytes);
    }
    const std::string path = dir + "/" + s.name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(out.data(), 1, out.size(), file) != out.size()) {
        std::perror(path.c_str());
        return;
    }
    std::fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-layer1-fixtures OUTDIR\n");
        return 2;
    }
    const FixtureStream streams[] = {
        {"l1_44k_stereo_384_crc.mp1", 12, 0, 0, true, 60},
        {"l1_48k_joint_384_crc.mp1", 12, 1, 1, true, 60},
        {"l1_32k_mono_192.mp1", 6, 2, 3, false, 40},
    };
    for (const FixtureStream& s : streams) write_stream(argv[1], s);
    return 0;
}
