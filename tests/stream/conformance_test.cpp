// The compliance streams walked frame by frame: every frame is found, every
// protected frame passes its CRC, and the side information and samples the
// readers take fit inside each frame.
#include <gtest/gtest.h>

#include <filesystem>

#include "decode/layer1.h"
#include "decode/layer2.h"
#include "stream/bit_reader.h"
#include "stream/byte_source.h"
#include "decode/frame_crc.h"
#include "stream/frame_search.h"
#include "stream/header.h"
#include "decode/frame.h"
#include "stream/input_window.h"

using namespace harlune;

namespace {

// The layer field is overwritten on every frame, so after a walk it holds the last frame's value,
// and it stays 0 when no frame is found.
struct Walk {
    int frames = 0;
    int protected_frames = 0;
    int crc_failures = 0;
    int overruns = 0;  // frames whose coded data reach past their end
    int layer = 0;
};

// Steps through the file until next() returns a negative value, and takes the side information of
// each frame in bitstream order, since every read starts where the previous one stopped.
Walk walk(const std::string& path) {
    Walk w;
    auto source = open_file_source(path);
    InputWindow window(*source);
    FrameSearch search(window);
    FrameInfo info;
    FrameState st;
    Layer1Decoder layer1(1.0, false);
    Layer2Decoder layer2(1.0, false);
    while (search.next() >= 0) {
        const FrameSpan span = search.span();
        parse_header(span.bytes, info);
        ++w.frames;
        w.layer = info.header.layer;
        // Starts at bit 32, just past the 4-byte header. Taking the 16 CRC bits only when present
        // leaves the reader at the allocation in either case.
        BitReader r(span, 32);
        uint16_t stored = info.header.crc_present ? static_cast<uint16_t>(r.get(16)) : 0;
        // Starts out equal to the stored word, so an unprotected frame compares equal below and
        // never counts as a failure.
        uint16_t computed = stored;
        int64_t end = 0;
        if (info.header.layer == 1) {
            layer1_read_allocation(r, st.allocation, info);
            layer1_read_scalefactors(r, st.allocation, st.scalefactor, info);
            if (info.header.crc_present) computed = layer1_crc(info, st.allocation);
            layer1.begin_frame(st.allocation, info);
            end = r.position() + 12 * layer1.granule_bits();
        } else {
            layer2_read_allocation(r, st.allocation, info);
            layer2_read_scalefactors(r, st.scfsi, st.allocation, st.scalefactor, info);
            if (info.header.crc_present) computed = layer2_frame_crc(info, st.allocation, st.scfsi);
            layer2.begin_frame(st.allocation, info);
            end = r.position() + 12 * layer2.granule_bits();
        }
        w.protected_frames += info.header.crc_present;
        w.crc_failures += computed != stored;
        // Coded data may end exactly at the frame's last bit; only going beyond it counts.
        if (end > 8 * span.length) ++w.overruns;
    }
    return w;
}

}  // namespace

TEST(Conformance, ComplianceStreamsWalkCleanly) {
    struct Case {
        const char* name;
        int layer, frames;
        // False means that no frame of the stream may carry a CRC, not that the check is left out.
        bool crc;
    } cases[] = {
        {"l1-fl1", 1, 49, true},   {"l1-fl2", 1, 49, true},   {"l1-fl3", 1, 49, true},   {"l1-fl4", 1, 49, false},
        {"l1-fl5", 1, 49, true},   {"l1-fl6", 1, 49, true},   {"l1-fl7", 1, 63, true},   {"l1-fl8", 1, 49, false},
        {"l2-fl10", 2, 49, true},  {"l2-fl11", 2, 49, true},  {"l2-fl12", 2, 49, true},  {"l2-fl13", 2, 49, false},
        {"l2-fl14", 2, 16, true},  {"l2-fl15", 2, 16, true},  {"l2-fl16", 2, 63, true},
    };
    std::string dir = std::string(HARLUNE_SHARED) + "/conformance/iso11172-4/";
    // Missing streams skip the test instead of failing it.
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no compliance streams at " << dir;
    for (const Case& c : cases) {
        Walk w = walk(dir + c.name + ".bit");
        EXPECT_EQ(w.layer, c.layer) << c.name;
        EXPECT_EQ(w.frames, c.frames) << c.name;
        EXPECT_EQ(w.protected_frames, c.crc ? c.frames : 0) << c.name;
        EXPECT_EQ(w.crc_failures, 0) << c.name;
        EXPECT_EQ(w.overruns, 0) << c.name;
    }
}
