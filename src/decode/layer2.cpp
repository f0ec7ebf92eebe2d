// Layer II: bit allocation, scale factor selection, scale factors and sample
// codes of a frame, and the dequantization of one granule (three rows).
#include "decode/frame.h"
#include "decode/layer2.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "decode/wide_peek.h"
#include "decode/frame_crc.h"

namespace harlune {


const AllocTable& layer2_table(const FrameInfo& info) {
    return alloc_tables[info.alloc_table >= 0 && info.alloc_table <= 4 ? info.alloc_table : 0];
}

namespace {

const AllocTable& frame_table(const FrameInfo& info) { return layer2_table(info); }

// Whether n bytes (a multiple of 8) at a and b are equal: word compares, no
// library call, for the check run at every frame.
inline bool same_bytes(const void* a, const void* b, int n) {
    uint64_t diff = 0;
    for (int i = 0; i < n; i += 8) {
        uint64_t x;
        uint64_t y;
        __builtin_memcpy(&x, static_cast<const char*>(a) + i, 8);
        __builtin_memcpy(&y, static_cast<const char*>(b) + i, 8);
        diff |= x ^ y;
    }
    return diff == 0;
}

int frame_sblimit(const FrameInfo& info) { return std::clamp(info.sblimit, 0, 32); }
int frame_jsbound(const FrameInfo& info) { return std::clamp(info.jsbound, 0, 32); }

}  // namespace

void layer2_read_allocation(BitReader& r, uint8_t allocation[2][32], const FrameInfo& info) {
    const AllocTable& table = frame_table(info);
    int sblimit = frame_sblimit(info);
    // A joint-stereo bound above the limit reaches rows of width 0: they read
    // nothing and store 0 in both channels.
    int jsbound = frame_jsbound(info);
    // Before the data end (every frame but one the end cuts; at most 64 codes
    // of at most 4 bits), each code is loaded from its own position, a
    // running sum of the widths before it, so that no code waits on the
    // reader's cache after the one before it; else they are taken in turn.
    const bool by_position = r.holds(2 * 32 * 4);
    const uint8_t* const bytes = r.bytes();
    const int64_t base = r.position();
    int at = 0;
    auto code = [&](int width) {
        if (!by_position) return static_cast<uint8_t>(r.get(width));
        // Width 0 reads nothing and gives 0 (no shift by 64).
        const uint64_t x = (load_bits(bytes, base + at) >> 1) >> (63 - width);
        at += width;
        return static_cast<uint8_t>(x);
    };
    if (info.channels == 1) {
        for (int sb = 0; sb < sblimit; ++sb) allocation[0][sb] = code(table.row[sb][0]);
    } else {
        for (int sb = 0; sb < jsbound; ++sb) {
            int nbal = table.row[sb][0];
            allocation[0][sb] = code(nbal);
            allocation[1][sb] = code(nbal);
        }
        for (int sb = jsbound; sb < sblimit; ++sb) {
            uint8_t a = code(table.row[sb][0]);
            allocation[0][sb] = a;
            allocation[1][sb] = a;
        }
    }
    if (by_position) r.skip(at);
}

void layer2_read_scalefactors(BitReader& r, uint8_t scfsi[2][32], const uint8_t allocation[2][32],
                              uint8_t scalefactor[2][3][32], const FrameInfo& info) {
    const int sblimit = frame_sblimit(info);
    const int channels = info.channels == 1 ? 1 : 2;
    // The coded slots in the order of the stream, listed without branches
    // (which slots are coded changes from frame to frame, so branches on it
    // would be mispredicted): each slot's place in the selections (ch * 32 +
    // sb) and in the scale factors (ch * 96 + sb, part 0).
    uint8_t sel_at[64];
    uint8_t scf_at[64];
    int n = 0;
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < channels; ++ch) {
            sel_at[n] = static_cast<uint8_t>(ch * 32 + sb);
            scf_at[n] = static_cast<uint8_t>(ch * 96 + sb);
            n += allocation[ch][sb] != 0;
        }
    // Written through plain byte pointers: the slots index the whole arrays.
    uint8_t* const selection = static_cast<uint8_t*>(static_cast<void*>(scfsi));
    uint8_t* const factors = static_cast<uint8_t*>(static_cast<void*>(scalefactor));
    // The selections of all coded slots come first, 2 bits each, read 28 at
    // a time; each is also kept in the order of the list for the factors.
    uint8_t sel[64];
    for (int i = 0; i < n; i += 28) {
        const int k = std::min(28, n - i);
        uint64_t fields = r.get_fields(k, 2) << (64 - 2 * k);
        for (int j = i; j < i + k; ++j) {
            const auto v = static_cast<uint8_t>(fields >> 62);
            selection[sel_at[j]] = v;
            sel[j] = v;
            fields <<= 2;
        }
    }
    // Then each slot's factors, 6 bits each. Selection 0: three factors; 1:
    // the first serves parts 0 and 1; 2: one for all; 3: the second serves
    // parts 1 and 2. Per selection, the fields read and the shifts that bring
    // each part's down: looked up, since the selection is random from
    // subband to subband and branches on it would be mispredicted.
    struct Selection {
        uint8_t fields;
        uint8_t shift[3];
    };
    static constexpr Selection kSelection[4] = {{3, {12, 6, 0}}, {2, {6, 6, 0}}, {1, {0, 0, 0}}, {2, {6, 0, 0}}};
    if (r.holds(18 * n)) {
        // All of them before the data end (every frame but one the end
        // cuts): each slot's factors are loaded from their own position, a
        // running sum of the widths before them, so no slot waits on the
        // reader's cache after the one before it.
        const uint8_t* const bytes = r.bytes();
        const int64_t base = r.position();
        int at = 0;
        for (int i = 0; i < n; ++i) {
            uint8_t* const f = factors + scf_at[i];
            const Selection s = kSelection[sel[i] & 3];
            const int width = 6 * s.fields;
            const uint64_t x = load_bits(bytes, base + at) >> (64 - width);
            at += width;
            f[0] = static_cast<uint8_t>((x >> s.shift[0]) & 63);
            f[32] = static_cast<uint8_t>((x >> s.shift[1]) & 63);
            f[64] = static_cast<uint8_t>((x >> s.shift[2]) & 63);
        }
        r.skip(at);
        return;
    }
    for (int i = 0; i < n; ++i) {
        uint8_t* const f = factors + scf_at[i];
        const Selection s = kSelection[sel[i] & 3];
        const uint64_t x = r.get_fields(s.fields, 6);
        f[0] = static_cast<uint8_t>((x >> s.shift[0]) & 63);
        f[32] = static_cast<uint8_t>((x >> s.shift[1]) & 63);
        f[64] = static_cast<uint8_t>((x >> s.shift[2]) & 63);
    }
}

uint16_t layer2_frame_crc(const FrameInfo& info, const uint8_t allocation[2][32], const uint8_t scfsi[2][32]) {
    const AllocTable& table = frame_table(info);
    uint8_t nbal[32];
    for (int sb = 0; sb < 32; ++sb) nbal[sb] = table.row[sb][0];
    return layer2_crc(info, nbal, allocation, scfsi);
}

Layer2Decoder::Layer2Decoder(double level, bool half_rate, InstructionSet set)
    : half_(half_rate), set_(set), groups_(&grouping_tables()) {
    for (int t = 0; t < 5; ++t)
        for (int sb = 0; sb < 32; ++sb)
            for (int a = 0; a < 16; ++a) class_of_[t][sb][a] = a == 0 ? 0 : alloc_tables[t].row[sb][a];
    for (int cls = 0; cls < 18; ++cls) {
        ClassEntry& c = class_entry_[cls];
        const bool grouped = cls == 1 || cls == 2 || cls == 4;
        const int kind = cls == 0 ? FusedPlan::none : grouped ? FusedPlan::grouped : FusedPlan::plain;
        const int shared_kind = cls == 0   ? FusedPlan::none
                                : grouped ? FusedPlan::grouped_shared
                                          : FusedPlan::plain_shared;
        c.consumed = static_cast<uint16_t>(grouped ? class_bits[cls] : 3 * class_bits[cls]);
        c.shift = static_cast<uint8_t>(12 * kind);
        c.shared_shift = static_cast<uint8_t>(12 * shared_kind);
        c.list = static_cast<uint16_t>(64 * kind);
        c.shared_list = static_cast<uint16_t>(64 * shared_kind);
        c.writes = cls == 0 ? 0 : 1;
        c.entry = {0, 0, 0, static_cast<uint16_t>(64 * cls), static_cast<uint16_t>(class_bits[cls]),
                   static_cast<uint16_t>(cls == 1 ? kGroup3Base : cls == 2 ? kGroup5Base : kGroup9Base),
                   layer2_offset[cls]};
    }
    for (int i = 0; i < 64; ++i) class_factors_[i] = 0.0f;
    build_layer2_factors(class_factors_ + 64, level);
}

inline bool Layer2Decoder::AllocationKey::update(const AllocTable& t, const uint8_t a[2][32], int sb_limit,
                                                int js_bound, int ch) {
    if (valid && table == &t && sblimit == sb_limit && jsbound == js_bound && channels == ch &&
        same_bytes(allocation, a, sizeof allocation))
        return false;
    valid = true;
    table = &t;
    sblimit = sb_limit;
    jsbound = js_bound;
    channels = ch;
    std::memcpy(allocation, a, sizeof allocation);
    return true;
}

void Layer2Decoder::begin_frame(const uint8_t allocation[2][32], const FrameInfo& info) {
    const AllocTable& table = frame_table(info);
    const int sblimit = frame_sblimit(info);
    const int channels = info.channels == 1 ? 1 : 2;
    // Channel 1 shares channel 0's codes from the bound on; one channel owns
    // all its subbands.
    const int jsbound = channels == 1 ? sblimit : std::clamp(info.jsbound, 0, sblimit);
    FusedPlan& p = fused_;
    if (!p.key.update(table, allocation, sblimit, jsbound, channels)) return;
    // Without branches on the codes: each slot's entry goes to the end of
    // its kind's list, which it joins by the count moving on; a slot that
    // reads nothing into samples goes to the list of none. The counts are
    // kept 12 bits each in one register (in memory, each count would wait
    // for the store of the one before). The subbands are taken in three
    // runs: each channel's own, the shared ones, and (at half rate) those
    // above 16, whose codewords are only passed over.
    static_assert(FusedPlan::kinds + 1 <= 5);
    uint64_t counts = 0;
    const int kept = half_ ? std::min(sblimit, 16) : sblimit;
    const uint8_t (*const cls_of)[16] = class_of_[&table - alloc_tables];
    int bit = 0;
    // The columns some entry writes (bit 32 * ch + sb): a channel's own, or
    // both of a shared slot.
    uint64_t written = 0;
    auto add = [&](int sb, int ch, bool shared) {
        const ClassEntry& c = class_entry_[cls_of[sb][allocation[ch][sb] & 15]];
        const int shift = shared ? c.shared_shift : c.shift;
        FusedPlan::Entry& e = p.entries[(shared ? c.shared_list : c.list) + ((counts >> shift) & 0xFFF)];
        counts += uint64_t{1} << shift;
        e = c.entry;
        e.bit = static_cast<uint16_t>(bit);
        e.slot = static_cast<uint16_t>(ch * 96 + sb);
        e.col = static_cast<uint16_t>(sb * kColumnStride + ch * kFrameRows);
        const uint64_t cols = (shared ? 0x100000001ull : 1ull) << (ch * 32 + sb);
        written |= cols * c.writes;
        bit += c.consumed;
    };
    const int own = std::min(jsbound, kept);
    if (channels == 2) {
        for (int sb = 0; sb < own; ++sb) {
            add(sb, 0, false);
            add(sb, 1, false);
        }
    } else {
        for (int sb = 0; sb < own; ++sb) add(sb, 0, false);
    }
    for (int sb = own; sb < kept; ++sb) add(sb, 0, true);
    for (int sb = kept; sb < sblimit; ++sb) {
        const int coded = sb >= jsbound ? 1 : channels;
        for (int ch = 0; ch < coded; ++ch) bit += class_entry_[cls_of[sb][allocation[ch][sb] & 15]].consumed;
    }
    p.max_bits = bit;
    for (int k = 0; k <= FusedPlan::kinds; ++k) p.count[k] = static_cast<int>((counts >> (12 * k)) & 0xFFF);
    // The columns of the kept subbands (16 at half rate) of the frame's
    // channels that nothing writes.
    const uint64_t kept_cols = half_ ? 0xFFFFull : 0xFFFFFFFFull;
    uint64_t zero = ~written & (channels == 2 ? kept_cols | kept_cols << 32 : kept_cols);
    p.zero_count = 0;
    while (zero != 0) {
        const int col = __builtin_ctzll(zero);
        p.zero[p.zero_count++] = static_cast<uint16_t>((col & 31) * kColumnStride + (col >> 5) * kFrameRows);
        zero &= zero - 1;
    }
}

namespace {

// Three samples of a granule (a fourth value rides along): an SSE vector
// where there is one.
#if defined(__SSE2__)
using Triple = __m128;
inline Triple triple_splat(float f) { return _mm_set1_ps(f); }
inline Triple triple_load(const float* v) { return _mm_load_ps(v); }
// Codes plus offset, converted exactly (every sum is below 2^24).
inline Triple triple_of_codes(int32_t c0, int32_t c1, int32_t c2, int32_t offset) {
    const __m128i codes = _mm_unpacklo_epi64(_mm_unpacklo_epi32(_mm_cvtsi32_si128(c0), _mm_cvtsi32_si128(c1)),
                                             _mm_cvtsi32_si128(c2));
    return _mm_cvtepi32_ps(_mm_add_epi32(codes, _mm_set1_epi32(offset)));
}
inline Triple triple_mul(Triple f, Triple v) { return _mm_mul_ps(f, v); }
// Stored as four values, the fourth on the place after the three (the next
// granule's first row, which is written after it), except where `last`:
// that place is not the caller's.
inline void triple_store(float* o, Triple y, bool last) {
    if (!last) {
        _mm_storeu_ps(o, y);
        return;
    }
    _mm_storel_pi(reinterpret_cast<__m64*>(o), y);
    _mm_store_ss(o + 2, _mm_movehl_ps(y, y));
}
#else
struct Triple {
    float v[3];
};
inline Triple triple_splat(float f) { return {{f, f, f}}; }
inline Triple triple_load(const float* v) { return {{v[0], v[1], v[2]}}; }
inline Triple triple_of_codes(int32_t c0, int32_t c1, int32_t c2, int32_t offset) {
    return {{static_cast<float>(c0 + offset), static_cast<float>(c1 + offset), static_cast<float>(c2 + offset)}};
}
inline Triple triple_mul(Triple f, Triple v) { return {{f.v[0] * v.v[0], f.v[1] * v.v[1], f.v[2] * v.v[2]}}; }
inline void triple_store(float* o, Triple y, bool) {
    o[0] = y.v[0];
    o[1] = y.v[1];
    o[2] = y.v[2];
}
#endif

}  // namespace

// Sets the first `count` places of every column the frame's plan does not
// write to 0; false when the plan reads nothing at all.
inline bool Layer2Decoder::zero_unwritten(float* cols, int count) const {
    const FusedPlan& p = fused_;
    for (int i = 0; i < p.zero_count; ++i) {
        float* z = cols + p.zero[i];
        for (int t = 0; t < count; ++t) z[t] = 0.0f;
    }
    return p.max_bits != 0;
}

// The samples of N granules in a row, from bit `start` of the span on: each
// entry is taken for every granule in turn (granule k starts k granule
// widths on, and its rows lie 3 k places on in the entry's column), so that
// what the entry knows, and its factor from the part's scale factors
// (`scf`, the part's row of channel 0, channel 1's 96 on), is had once for
// all of them. Every column no entry writes is +0.0, as its dequantization
// (a factor of 0 and an offset of 0) gives it.
template <int N>
inline void Layer2Decoder::read_columns(const uint8_t* buffer, int64_t start, const uint8_t* scf, float* cols) const {
    const FusedPlan& p = fused_;
    if (!zero_unwritten(cols, 3 * N)) return;
    const int64_t width = p.max_bits;
    const auto& values = groups_->value;
    // Channel 1's column of a shared slot.
    constexpr int other = kFrameRows;
    // The vector stores below may alias anything, so what they would make
    // the compiler load again is held in locals: the buffer, and each entry.
    auto peek = [buffer](int64_t at) { return load_bits(buffer, at); };
    // The three values of a plain entry at bit position `at` (code +
    // offset, exact as floats), and those of a grouped codeword.
    auto plain_values = [&](const FusedPlan::Entry& e, int64_t at) {
        const uint64_t x = peek(at);
        const int w = e.width;
        const uint64_t keep = 0xFFFFu & ~(0xFFFFu >> w);
        const auto c0 = static_cast<int32_t>((x >> 48) & keep);
        const auto c1 = static_cast<int32_t>(((x << w) >> 48) & keep);
        const auto c2 = static_cast<int32_t>(((x << (2 * w)) >> 48) & keep);
        return triple_of_codes(c0, c1, c2, e.offset);
    };
    auto grouped_values = [&](const FusedPlan::Entry& e, int64_t at) {
        return triple_load(values[e.base + static_cast<unsigned>(peek(at) >> (64 - e.width))]);
    };
    // Each sample is factor * value, a granule's three side by side, the
    // last granule's without the store of a fourth value (see
    // triple_store); a shared slot's go to both channels' columns.
    auto own = [&](FusedPlan::Kind kind, auto values_at) __attribute__((always_inline)) {
        for (int i = 0; i < p.count[kind]; ++i) {
            const FusedPlan::Entry e = p.entry(kind)[i];
            const Triple f = triple_splat(class_factors_[e.row + (scf[e.slot] & 63)]);
            float* c = cols + e.col;
            for (int k = 0; k < N; ++k)
                triple_store(c + 3 * k, triple_mul(f, values_at(e, start + k * width + e.bit)), k == N - 1);
        }
    };
    auto shared = [&](FusedPlan::Kind kind, auto values_at) __attribute__((always_inline)) {
        for (int i = 0; i < p.count[kind]; ++i) {
            const FusedPlan::Entry e = p.entry(kind)[i];
            const Triple f = triple_splat(class_factors_[e.row + (scf[e.slot] & 63)]);
            const Triple f1 = triple_splat(class_factors_[e.row + (scf[96 + e.slot] & 63)]);
            float* c = cols + e.col;
            for (int k = 0; k < N; ++k) {
                const Triple v = values_at(e, start + k * width + e.bit);
                triple_store(c + 3 * k, triple_mul(f, v), k == N - 1);
                triple_store(c + other + 3 * k, triple_mul(f1, v), k == N - 1);
            }
        }
    };
    own(FusedPlan::plain, plain_values);
    own(FusedPlan::grouped, grouped_values);
    shared(FusedPlan::plain_shared, plain_values);
    shared(FusedPlan::grouped_shared, grouped_values);
}

#if HARLUNE_DECODE_WIDE
namespace {

// Granule k's three values (and a fourth) of two granule pairs: `even` holds
// granules 0 and 2, `odd` granules 1 and 3, in their 128-bit halves. Stored
// as triple_store would, one granule after the other.
__attribute__((target("avx2"))) inline void store4(float* o, __m256 even, __m256 odd) {
    _mm_storeu_ps(o, _mm256_castps256_ps128(even));
    _mm_storeu_ps(o + 3, _mm256_castps256_ps128(odd));
    _mm_storeu_ps(o + 6, _mm256_extractf128_ps(even, 1));
    const __m128 last = _mm256_extractf128_ps(odd, 1);
    _mm_storel_pi(reinterpret_cast<__m64*>(o + 9), last);
    _mm_store_ss(o + 11, _mm_movehl_ps(last, last));
}

// The bits of a left-justified 16-bit code of width w (1..16) kept, by w
// (and 16 bits for the widths the codes never have).
constexpr auto kCodeBits = [] {
    std::array<long long, 32> keep{};
    for (int w = 0; w < 32; ++w) keep[w] = w <= 16 ? 0xFFFFu & ~(0xFFFFu >> w) : 0xFFFFu;
    return keep;
}();

// The values of a plain entry in the 4 granules (code + offset, exact as
// floats): `even` granules 0 and 2, `odd` 1 and 3, as store4 takes them.
__attribute__((target("avx2"))) inline void plain4(__m256i x, int w, int32_t offset, __m256& even, __m256& odd) {
    const __m256i keep = _mm256_set1_epi64x(kCodeBits[w & 31]);
    const __m256i c0 = _mm256_and_si256(_mm256_srli_epi64(x, 48), keep);
    const __m256i c1 = _mm256_and_si256(_mm256_srli_epi64(_mm256_sll_epi64(x, _mm_cvtsi32_si128(w)), 48), keep);
    const __m256i c2 = _mm256_and_si256(_mm256_srli_epi64(_mm256_sll_epi64(x, _mm_cvtsi32_si128(2 * w)), 48), keep);
    // Per granule the codes c0, c1 in one 64-bit lane, then c2 in the next.
    const __m256i c01 = _mm256_or_si256(c0, _mm256_slli_epi64(c1, 32));
    const __m256i off = _mm256_set1_epi32(offset);
    even = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_unpacklo_epi64(c01, c2), off));
    odd = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_unpackhi_epi64(c01, c2), off));
}

// The values of a grouped entry in the 4 granules, from the value table
// (`values` at the entry's class).
__attribute__((target("avx2"))) inline void grouped4(__m256i x, int w, const float (*values)[4], __m256& even,
                                                     __m256& odd) {
    // Each codeword times the 16 bytes of a table entry.
    const __m256i at = _mm256_slli_epi64(_mm256_srl_epi64(x, _mm_cvtsi32_si128(64 - w)), 4);
    const __m128i lo = _mm256_castsi256_si128(at);
    const __m128i hi = _mm256_extracti128_si256(at, 1);
    const char* const table = reinterpret_cast<const char*>(values);
    auto entry = [table](long long offset) { return _mm_load_ps(reinterpret_cast<const float*>(table + offset)); };
    even = _mm256_setr_m128(entry(_mm_cvtsi128_si64(lo)), entry(_mm_cvtsi128_si64(hi)));
    odd = _mm256_setr_m128(entry(_mm_extract_epi64(lo, 1)), entry(_mm_extract_epi64(hi, 1)));
}

}  // namespace

__attribute__((target("avx2"))) void Layer2Decoder::read_columns_avx2(const uint8_t* buffer, int64_t start,
                                                                       const uint8_t* scf, float* cols) const {
    const FusedPlan& p = fused_;
    if (!zero_unwritten(cols, 12)) return;
    const int64_t width = p.max_bits;
    const auto* values = groups_->value;
    // As read_columns: factor times value, granule after granule; a shared
    // slot's go to both channels' columns. One loop per kind, so that none
    // of them branches on what its entries are.
    auto run = [&](auto kind_constant) __attribute__((always_inline, target("avx2"))) {
        constexpr int kind = decltype(kind_constant)::value;
        constexpr bool grouped = kind == FusedPlan::grouped || kind == FusedPlan::grouped_shared;
        constexpr bool shared = kind == FusedPlan::plain_shared || kind == FusedPlan::grouped_shared;
        const FusedPlan::Entry* entry = p.entry(kind);
        const int count = p.count[kind];
        for (int i = 0; i < count; ++i) {
            const FusedPlan::Entry e = entry[i];
            const __m256i x = peek4(buffer, start + e.bit, width);
            __m256 even;
            __m256 odd;
            if constexpr (grouped)
                grouped4(x, e.width, values + e.base, even, odd);
            else
                plain4(x, e.width, e.offset, even, odd);
            float* c = cols + e.col;
            const __m256 f = _mm256_set1_ps(class_factors_[e.row + (scf[e.slot] & 63)]);
            store4(c, _mm256_mul_ps(f, even), _mm256_mul_ps(f, odd));
            if constexpr (shared) {
                const __m256 f1 = _mm256_set1_ps(class_factors_[e.row + (scf[96 + e.slot] & 63)]);
                store4(c + kFrameRows, _mm256_mul_ps(f1, even), _mm256_mul_ps(f1, odd));
            }
        }
    };
    run(std::integral_constant<int, FusedPlan::plain>{});
    run(std::integral_constant<int, FusedPlan::grouped>{});
    run(std::integral_constant<int, FusedPlan::plain_shared>{});
    run(std::integral_constant<int, FusedPlan::grouped_shared>{});
}

// The same on AVX-512: the 4 granules' values of an entry in two 8-lane
// vectors, two granules each, multiplied, and their twelve samples put in
// order by two-source permutations into one 8-value and one 4-value store
// (which need no fourth value to ride along). With Parts 3 each entry's codes
// are taken in all 12 granules of the frame at once, so that what the entry
// knows is had once for the frame (AVX2 reads a part at a time: its 16
// registers cannot hold what all 12 granules of an entry need).
template <int Parts>
__attribute__((target("avx2,avx512f,avx512vl"))) void Layer2Decoder::read_columns_avx512(
    const uint8_t* buffer, int64_t start, const uint8_t* scf, float* cols) const {
    const FusedPlan& p = fused_;
    if (!zero_unwritten(cols, 12 * Parts)) return;
    const int64_t width = p.max_bits;
    // Lanes 0..2 of each granule of the pair of vectors plain4 and grouped4
    // give (lanes 0..7: granules 0 and 2, lanes 8..15: granules 1 and 3),
    // granules in order: the first 8 samples, then the last 4.
    const __m256i first_lanes = _mm256_setr_epi32(0, 1, 2, 8, 9, 10, 4, 5);
    const __m256i last_lanes = _mm256_setr_epi32(6, 12, 13, 14, 0, 0, 0, 0);
    auto run = [&](auto kind_constant) __attribute__((always_inline, target("avx2,avx512f,avx512vl"))) {
        constexpr int kind = decltype(kind_constant)::value;
        constexpr bool grouped = kind == FusedPlan::grouped || kind == FusedPlan::grouped_shared;
        constexpr bool shared = kind == FusedPlan::plain_shared || kind == FusedPlan::grouped_shared;
        const FusedPlan::Entry* entry = p.entry(kind);
        const int count = p.count[kind];
        for (int i = 0; i < count; ++i) {
            const FusedPlan::Entry e = entry[i];
            const float* const factors = class_factors_ + e.row;
            const auto* const table = groups_->value + e.base;
#pragma GCC unroll 3
            for (int part = 0; part < Parts; ++part) {
                const __m256i x = peek4(buffer, start + 4 * width * part + e.bit, width);
                __m256 a;
                __m256 b;
                if constexpr (grouped)
                    grouped4(x, e.width, table, a, b);
                else
                    plain4(x, e.width, e.offset, a, b);
                float* c = cols + e.col + 12 * part;
                auto put = [&](float* o, float factor)
                               __attribute__((always_inline, target("avx2,avx512f,avx512vl"))) {
                                   const __m256 f = _mm256_set1_ps(factor);
                                   const __m256 fa = _mm256_mul_ps(f, a);
                                   const __m256 fb = _mm256_mul_ps(f, b);
                                   _mm256_storeu_ps(o, _mm256_permutex2var_ps(fa, first_lanes, fb));
                                   _mm_storeu_ps(o + 8,
                                                 _mm256_castps256_ps128(_mm256_permutex2var_ps(fa, last_lanes, fb)));
                               };
                const uint8_t* const s = scf + 32 * part + e.slot;
                put(c, factors[s[0] & 63]);
                if constexpr (shared) put(c + kFrameRows, factors[s[96] & 63]);
            }
        }
    };
    run(std::integral_constant<int, FusedPlan::plain>{});
    run(std::integral_constant<int, FusedPlan::grouped>{});
    run(std::integral_constant<int, FusedPlan::plain_shared>{});
    run(std::integral_constant<int, FusedPlan::grouped_shared>{});
}
#else
void Layer2Decoder::read_columns_avx2(const uint8_t* buffer, int64_t start, const uint8_t* scf, float* cols) const {
    read_columns<4>(buffer, start, scf, cols);
}
template <int Parts>
void Layer2Decoder::read_columns_avx512(const uint8_t* buffer, int64_t start, const uint8_t* scf, float* cols) const {
    for (int part = 0; part < Parts; ++part)
        read_columns<4>(buffer, start + 4 * part * fused_.max_bits, scf + 32 * part, cols + 12 * part);
}
#endif

void Layer2Decoder::read_frame(const FrameSpan& span, int64_t start, const uint8_t scalefactor[2][3][32],
                               float* cols) const {
    const uint8_t* scf = &scalefactor[0][0][0];
    // The AVX-512 reader takes each entry's codes in all 12 granules at
    // once; the others a part of 4 granules at a time.
    if (set_ == InstructionSet::avx512) {
        read_columns_avx512<3>(span.bytes, start, scf, cols);
        return;
    }
    for (int part = 0; part < 3; ++part) {
        const int64_t at = start + 4 * part * fused_.max_bits;
        if (set_ == InstructionSet::avx2)
            read_columns_avx2(span.bytes, at, scf + 32 * part, cols + 12 * part);
        else
            read_columns<4>(span.bytes, at, scf + 32 * part, cols + 12 * part);
    }
}

int64_t Layer2Decoder::field_cut_at(int64_t start, int64_t data_bits) const {
    const FusedPlan& p = fused_;
    int64_t granule = 0;
    int64_t o = 0;
    if (!bit_in_granules(start, data_bits, p.max_bits, granule, o)) return -1;
    for (int kind = 0; kind < FusedPlan::kinds; ++kind) {
        const bool grouped = kind == FusedPlan::grouped || kind == FusedPlan::grouped_shared;
        for (int i = 0; i < p.count[kind]; ++i) {
            const FusedPlan::Entry& e = p.entry(kind)[i];
            // A plain entry is three codes of its width, a grouped one one
            // codeword.
            const int64_t field = e.width;
            const int64_t fields = grouped ? 1 : 3;
            if (o <= e.bit || o >= e.bit + fields * field) continue;
            const int64_t at = e.bit + (o - e.bit) / field * field;
            return at == o ? -1 : granule + at;
        }
    }
    return -1;
}

}  // namespace harlune
