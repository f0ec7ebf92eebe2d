// Small helpers for tests that compare 16-bit PCM: WAV parsing, sample
// vectors, difference figures.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using Samples = std::vector<int16_t>;

// Copies the bytes unchanged, so samples take the host's byte order. The division drops an odd
// last byte: 5 bytes give 2 samples.
inline Samples to_samples(const std::string& bytes) {
    Samples s(bytes.size() / 2);
    if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 2);  // no null pointer to memcpy
    return s;
}

// Channel c of interleaved stereo.
inline Samples channel_of(const Samples& lr, int c) {
    Samples out;
    out.reserve(lr.size() / 2);
    for (size_t i = static_cast<size_t>(c); i < lr.size(); i += 2) out.push_back(lr[i]);
    return out;
}

struct Difference {
    int max = 0;
    double rms = 0.0;
    size_t compared = 0;
};

// Stops at the end of the shorter input, so compared can be less than count. With nothing
// compared, max and rms are both 0 just as for a perfect match, so callers need to look at
// compared too. Differences of 3 and 4 give max 4 and rms sqrt(25 / 2), about 3.54.
inline Difference difference(const Samples& a, size_t a_from, const Samples& b, size_t b_from, size_t count) {
    Difference d;
    double sum = 0.0;
    for (size_t i = 0; i < count && a_from + i < a.size() && b_from + i < b.size(); ++i) {
        // The subtraction is done in int, so even 32767 - (-32768) = 65535 does not overflow.
        const int x = std::abs(a[a_from + i] - b[b_from + i]);
        if (x > d.max) d.max = x;
        sum += static_cast<double>(x) * x;
        ++d.compared;
    }
    d.rms = d.compared ? std::sqrt(sum / static_cast<double>(d.compared)) : 0.0;
    return d;
}

// When valid is false, the other fields may still hold whatever was parsed before the failure.
struct WavFile {
    bool valid = false;
    int format = 0;
    int channels = 0;
    int rate = 0;
    int bits = 0;
    uint32_t riff_size = 0;
    uint32_t data_size = 0;
    Samples data;
};

inline uint32_t le32(const std::string& s, size_t at) {
    // Going through uint8_t keeps bytes of 0x80 and above from being sign-extended over the higher
    // bits. The caller must ensure that four bytes exist at this offset.
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
inline uint16_t le16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// Parses a canonical PCM WAV file; valid only when every size adds up.
inline WavFile parse_wav(const std::string& f) {
    WavFile w;
    if (f.size() < 12 || f.compare(0, 4, "RIFF") != 0 || f.compare(8, 4, "WAVE") != 0) return w;
    w.riff_size = le32(f, 4);
    if (w.riff_size + 8 != f.size()) return w;
    size_t at = 12;
    bool have_fmt = false;
    while (at + 8 <= f.size()) {
        const std::string id = f.substr(at, 4);
        const uint32_t size = le32(f, at + 4);
        if (at + 8 + size > f.size()) return w;
        if (id == "fmt " && size >= 16) {
            w.format = le16(f, at + 8);
            w.channels = le16(f, at + 10);
            w.rate = static_cast<int>(le32(f, at + 12));
            w.bits = le16(f, at + 22);
            have_fmt = true;
        } else if (id == "data") {
            w.data_size = size;
            w.data = to_samples(f.substr(at + 8, size));
            // The format chunk has to come before the data; parsing ends here, so later chunks are
            // not looked at.
            w.valid = have_fmt;
            return w;
        }
        // Chunks start at even offsets: a 5-byte body advances by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return w;
}
