// The PCM of every fixture and compliance stream at full and half rate,
// pinned by its length and its FNV-1a hash (64 bits, over the samples as
// decode-speed -o writes them: left and right interleaved, 16-bit
// little-endian, a one-channel stream's sample twice). The values were made
// once from the decoder; the PCM they pin is the one that the comparisons
// with the compliance references (within 1 LSB) and with a peer decoder
// (within 2 LSB) in the player's stream tests hold. Those comparisons allow
// a rounding step either way; these do not, so that a change of any
// coefficient or table entry shows here.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "decode/decoder.h"
#include "stream/byte_source.h"

using namespace harlune;

namespace {

// One table row ties a file name to the PCM expected at both rates. The tests walk their tables
// and hand each row with its folder to expect_pinned, which has decode run the whole stream once
// per rate and compares length and hash. The rows are positional aggregates, so the order of these
// fields must match the order of the values in the tables below.
struct Pinned {
    const char* name;
    // Counts left/right pairs, not single samples, so a frame count of 1152 stands for 2304
    // samples and 4608 hashed bytes, for a one-channel stream too.
    size_t full_frames;  // sample frames of PCM at full rate
    uint64_t full_hash;
    // In every row this is exactly half of full_frames, for example 16128 and 8064.
    size_t half_frames;
    uint64_t half_hash;
};

// What one decoding run yields; both members grow together while the stream is read.
struct Pcm {
    size_t frames = 0;
    // The FNV-1a 64-bit offset basis, the value the hash must start from. A stream that yields no
    // PCM keeps it unchanged, which is why rows with 0 frames carry this same number.
    uint64_t hash = 0xcbf29ce484222325u;
};

// Decodes the stream to its end and hashes on the fly, keeping no samples. Each call builds its
// own decoder, so no state passes from one file or rate to the next and the order of the rows does
// not affect the hashes.
Pcm decode(const std::string& path, bool half_rate) {
    DecoderOptions options;
    options.half_rate = half_rate;
    Decoder decoder(open_file_source(path), options);
    Pcm pcm;
    // Feeds one sample to the hash as two bytes. FNV-1a is order-sensitive: the XOR must come
    // before the multiplication, and the low byte before the high one.
    const auto take = [&pcm](int16_t sample) {
        // Going through uint16_t keeps the bit pattern of negative samples and makes the shift
        // below a plain one: -2 becomes 0xFFFE and is hashed as FE, then FF.
        const auto u = static_cast<uint16_t>(sample);
        for (const uint8_t byte : {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)}) {
            pcm.hash ^= byte;
            // The product is meant to wrap modulo 2^64, which unsigned arithmetic guarantees.
            pcm.hash *= 0x100000001b3u;
        }
    };
    // Only end_of_data stops the loop. A result with any other status still adds whatever frames
    // it reports, and one with zero frames leaves count and hash as they were. The samples are
    // consumed before the next call to next().
    for (FrameResult r = decoder.next(); r.status != FrameStatus::end_of_data; r = decoder.next()) {
        for (int i = 0; i < r.frames; ++i) {
            take(r.left[i]);
            take(r.right[i]);
        }
        pcm.frames += static_cast<size_t>(r.frames);
    }
    return pcm;
}

// Uses EXPECT throughout, so one wrong value does not hide the other three, nor the rows that
// follow. The trace puts the stream's name on each failure.
void expect_pinned(const std::string& folder, const Pinned& p) {
    SCOPED_TRACE(p.name);
    const Pcm full = decode(folder + "/" + p.name, false);
    EXPECT_EQ(full.frames, p.full_frames);
    // The computed hash is also printed in hex, the notation of the tables; leading zeros are not
    // printed, so 0x016b... would show as 0x16b....
    EXPECT_EQ(full.hash, p.full_hash) << std::hex << "full rate: 0x" << full.hash;
    const Pcm half = decode(folder + "/" + p.name, true);
    EXPECT_EQ(half.frames, p.half_frames);
    EXPECT_EQ(half.hash, p.half_hash) << std::hex << "half rate: 0x" << half.hash;
}

}  // namespace

// Every stream in fixtures/ is pinned.
TEST(PcmChecksums, EveryFixtureAtFullAndHalfRate) {
    // The .mp3 row pins that the decoder gives no PCM at all for that file: 0 frames and the
    // untouched starting hash at both rates.
    const Pinned pinned[] = {
        {"l1_32k_mono_192.mp1", 15360, 0x6b8cb61383036b19u, 7680, 0xf6e869455d672b0du},
        {"l1_44k_stereo_384_crc.mp1", 23040, 0xdf5c113b0068ac3fu, 11520, 0xabccb9b02cee4bc2u},
        {"l1_48k_joint_384_crc.mp1", 23040, 0x3ddcc9567a80f3beu, 11520, 0x28f5aa59586b261bu},
        {"l2_16k_mono_32.mp2", 16128, 0x46ce00cfa386a3c5u, 8064, 0xf07edb7a4a8ad1a5u},
        {"l2_22k_stereo_64.mp2", 23040, 0x214c54bda579a099u, 11520, 0x27220a6a5a69e16du},
        {"l2_24k_joint_96_crc.mp2", 24192, 0xbd1e3c645772a997u, 12096, 0x9f688afe3b0d690eu},
        {"l2_32k_joint_96.mp2", 32256, 0xb03dfd321290478bu, 16128, 0xc3a9ddf60979ddd1u},
        {"l2_44k_joint_128_crc.mp2", 52992, 0x99a6026f45c3abdau, 26496, 0x45a7251e647a3659u},
        {"l2_44k_loud_384.mp2", 23040, 0xbc091c91bd3d8918u, 11520, 0xee74fc888f309586u},
        {"l2_44k_stereo_192_crc.mp2", 52992, 0xcb89e97e6f88b098u, 26496, 0xd2555ce27824a838u},
        {"l2_44k_stereo_lr_128.mp2", 26496, 0x3f7b414a6154eab1u, 13248, 0x86e29101ed75ac80u},
        {"l2_48k_mono_48_crc.mp2", 48384, 0xe246f811331ae669u, 24192, 0x898abf1f9ef6e1e9u},
        {"l2_48k_mono_64.mp2", 48384, 0xe57435b3b69e6f1du, 24192, 0x2264a4beff4909cdu},
        {"sample.mp2", 132480, 0x6b0f7c5752711c43u, 66240, 0x78dfdbe939f16b86u},
        {"l3_44k_128.mp3", 0, 0xcbf29ce484222325u, 0, 0xcbf29ce484222325u},
    };
    // Collects the names of the rows so that the directory scan below can find streams without
    // one. Adding a stream to the folder therefore fails the test until its row is added.
    std::set<std::string> names;
    for (const Pinned& p : pinned) {
        expect_pinned(HARLUNE_FIXTURES, p);
        names.insert(p.name);
    }
    // The scan does not descend into subfolders, and the extensions are compared case-sensitively.
    // It checks one direction only, from file to row.
    for (const auto& entry : std::filesystem::directory_iterator(HARLUNE_FIXTURES)) {
        const std::string ext = entry.path().extension().string();
        if (ext == ".mp1" || ext == ".mp2" || ext == ".mp3") {
            EXPECT_TRUE(names.count(entry.path().filename().string())) << entry.path() << " has no pinned PCM";
        }
    }
}

// The compliance streams with their references, and the damaged and extended
// ones, when they are beside the project.
TEST(PcmChecksums, ComplianceStreamsAtFullAndHalfRate) {
    const std::string shared = std::string(HARLUNE_SHARED) + "/conformance";
    // This one file stands for the whole set: when it exists, all the rows of both tables are
    // decoded. GTEST_SKIP returns from the test body, so nothing below runs without it.
    if (!std::filesystem::exists(shared + "/iso11172-4/l1-fl1.bit"))
        GTEST_SKIP() << "no compliance streams in " << shared;
    const Pinned references[] = {
        {"l1-fl1.bit", 18816, 0x4236e26c1ec0b4ebu, 9408, 0xd5b63612b931e2c1u},
        {"l1-fl2.bit", 18816, 0x016b3d58d6221560u, 9408, 0x69786a7bd9d6e643u},
        {"l1-fl3.bit", 18816, 0xa1d374847126eb66u, 9408, 0xa22c0e7e3ad3d294u},
        {"l1-fl4.bit", 18816, 0x3e48c4ed883d9401u, 9408, 0x3f8e22721f65e43du},
        {"l1-fl5.bit", 18816, 0x197cd7bfbed75fabu, 9408, 0x8b12b034d6a99265u},
        {"l1-fl6.bit", 18816, 0xfb32180189691bf1u, 9408, 0xfcde50aa025ba193u},
        {"l1-fl7.bit", 24192, 0xbd1ca9182d9a6c3du, 12096, 0x2a310930c72eec95u},
        {"l1-fl8.bit", 18816, 0x9f5bcc737fcedbf4u, 9408, 0x1d29c8149d6f67aeu},
        {"l2-fl10.bit", 56448, 0xc9500dc9b1bebc1eu, 28224, 0x5bfa6219e2054b0du},
        {"l2-fl11.bit", 56448, 0x3a17cdcafd507470u, 28224, 0x96786d8cd3dfda40u},
        {"l2-fl12.bit", 56448, 0x9df6a2d195334a34u, 28224, 0x2d56df7ae7f799e0u},
        {"l2-fl13.bit", 56448, 0x61031d796beffc89u, 28224, 0x8df87e1016067551u},
        {"l2-fl14.bit", 18432, 0x9e9d8030a7bcfe78u, 9216, 0xa4ea8292f7105fdbu},
        {"l2-fl15.bit", 18432, 0xdc3537654d2b0f21u, 9216, 0xb8a088614fb69b59u},
        {"l2-fl16.bit", 72576, 0x30de9dbaad905a85u, 36288, 0xaa409b1bdd49d7a9u},
    };
    // Several rows share one pair of hashes, such as ILL2_dual.bit, ILL2_scf63.bit and
    // ILL2_wrongcrc.bit: these different files are expected to decode to the same PCM. Rows with 0
    // frames pin that nothing is decoded.
    const Pinned extra[] = {
        {"ILL2_center2.bit", 1152, 0x7b7d071bf67f8b35u, 576, 0xe6c019c03a4c2d35u},
        {"ILL2_dual.bit", 1152, 0x7b7d071bf67f8b35u, 576, 0xe6c019c03a4c2d35u},
        {"ILL2_dynx22.bit", 1152, 0xfab28c397b77ea80u, 576, 0x927c2c5db2fce1deu},
        {"ILL2_dynx31.bit", 1152, 0xed2f6331a5afae81u, 576, 0xf639338dc8d04486u},
        {"ILL2_dynx32.bit", 1152, 0x9a2b160cc867df08u, 576, 0x0299345d1a0a1a8au},
        {"ILL2_ext_switching.bit", 10368, 0x45254bfe8d63b4b7u, 5184, 0xccdc22514a229525u},
        {"ILL2_layer1.bit", 1152, 0x5161bbcf9405dd66u, 576, 0x3738051d06f0a36fu},
        {"ILL2_layer3.bit", 0, 0xcbf29ce484222325u, 0, 0xcbf29ce484222325u},
        {"ILL2_mono.bit", 1152, 0x5d438ee941001e81u, 576, 0xdd414efbbeda8531u},
        {"ILL2_multilingual.bit", 1152, 0xe3bb80ac15683d2cu, 576, 0x26071e4c2f013e0au},
        {"ILL2_overalloc1.bit", 1152, 0x4ca1cd6144262433u, 576, 0x004a844e4a5cd32cu},
        {"ILL2_overalloc2.bit", 0, 0xcbf29ce484222325u, 0, 0xcbf29ce484222325u},
        {"ILL2_prediction.bit", 1152, 0xa3c2d91e540cb701u, 576, 0xfe84339839b4fc95u},
        {"ILL2_samples.bit", 1152, 0x7b7d071bf67f8b35u, 576, 0xe6c019c03a4c2d35u},
        {"ILL2_scf63.bit", 1152, 0x7b7d071bf67f8b35u, 576, 0xe6c019c03a4c2d35u},
        {"ILL2_tca21.bit", 1152, 0xd57f0aab0c17332bu, 576, 0x93ae325e34d7d53fu},
        {"ILL2_tca30.bit", 1152, 0xd57f0aab0c17332bu, 576, 0x93ae325e34d7d53fu},
        {"ILL2_tca30_PC.bit", 1152, 0xd5388b92645406b1u, 576, 0xb3f6f748f6bcf763u},
        {"ILL2_tca31_PC.bit", 1152, 0x95d4cfbe4b61f536u, 576, 0xe9afe03f42aa7cf2u},
        {"ILL2_tca31_mtx0.bit", 1152, 0xbbca2f37669fd52fu, 576, 0x814befde9c576bafu},
        {"ILL2_tca31_mtx2.bit", 1152, 0xd989cfbdd4473d52u, 576, 0x3cd0ee9752fe63c5u},
        {"ILL2_tca32_PC.bit", 1152, 0xf629c0a162db315eu, 576, 0x09b4e8a2d5831431u},
        {"ILL2_wrongcrc.bit", 1152, 0x7b7d071bf67f8b35u, 576, 0xe6c019c03a4c2d35u},
        {"ILL4_ext_id1.bit", 1152, 0x7b7d071bf67f8b35u, 576, 0xe6c019c03a4c2d35u},
        {"ILL4_sync.bit", 1152, 0x648e5ec00e3009f1u, 576, 0x63f8e37dbbaa2996u},
        {"ILL4_wrong_length1.bit", 1152, 0x82663e808538d559u, 576, 0x5acdd94a71e64b98u},
        {"ILL4_wrong_length2.bit", 1152, 0xb0ec49c716c176dfu, 576, 0x4f983e1508dc6d8cu},
        {"ILL4_wrongcrc.bit", 1152, 0x648e5ec00e3009f1u, 576, 0x63f8e37dbbaa2996u},
        {"l2-nonstandard-fl1_fl2_ff.bit", 3072, 0x6e431751526de325u, 1536, 0x6df0de0551480325u},
        {"l2-nonstandard-free_format.bit", 56448, 0xb88dcca95e720b25u, 28224, 0x71003f0ac0a21725u},
        {"l2-nonstandard-test32-size.bit", 72576, 0x0d5cf41e2c4f2b74u, 36288, 0xcea586a6fef097c9u},
        {"l2-test32.bit", 72576, 0x9790c9e139c5f723u, 36288, 0xead079b7eab59d49u},
    };
    // The tables are kept apart because their streams lie in different folders; a row moved to the
    // other table would be looked for in the wrong place.
    for (const Pinned& p : references) expect_pinned(shared + "/iso11172-4", p);
    for (const Pinned& p : extra) expect_pinned(shared + "/extra", p);
}
