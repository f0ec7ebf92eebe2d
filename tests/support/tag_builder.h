// Tags built byte by byte for the tests, as the formats lay them out (not
// through the library the player reads them with): ID3v2 2.2 to 2.4 with
// their text encodings, unsynchronisation, extended header and footer;
// ID3v1.1; APEv2.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tags {

// ---------------------------------------------------------------- ID3v2

// The text encodings of an ID3v2 text frame.
enum class Encoding { latin1 = 0, utf16_bom = 1, utf16be = 2, utf8 = 3 };

// UTF-8 as code points (the tests' texts are valid UTF-8).
inline std::vector<char32_t> code_points(const std::string& utf8) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
        for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        out.push_back(c);
        i += static_cast<size_t>(n);
    }
    return out;
}

inline void put_utf16(std::string& out, char32_t c, bool little) {
    const auto unit = [&](unsigned u) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += little ? lo : hi;
        out += little ? hi : lo;
    };
    if (c >= 0x10000) {
        c -= 0x10000;
        unit(0xD800 + static_cast<unsigned>(c >> 10));
        unit(0xDC00 + static_cast<unsigned>(c & 0x3FF));
    } else {
        unit(static_cast<unsigned>(c));
    }
}

// The body of a text frame: the encoding byte and the text (UTF-8 here) in
// that encoding; UTF-16 with a byte-order mark is little-endian unless
// `big_endian_bom`.
inline std::string text_body(Encoding e, const std::string& utf8, bool big_endian_bom = false) {
    std::string out(1, static_cast<char>(e));
    switch (e) {
    case Encoding::latin1:
        for (char32_t c : code_points(utf8)) out += static_cast<char>(c);
        break;
    case Encoding::utf8:
        out += utf8;
        break;
    case Encoding::utf16_bom:
        out += big_endian_bom ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
        for (char32_t c : code_points(utf8)) put_utf16(out, c, !big_endian_bom);
        break;
    case Encoding::utf16be:
        for (char32_t c : code_points(utf8)) put_utf16(out, c, false);
        break;
    }
    return out;
}

inline std::string syncsafe(size_t n) {
    std::string s;
    for (int shift : {21, 14, 7, 0}) s += static_cast<char>((n >> shift) & 0x7F);
    return s;
}

inline std::string be32(size_t n) {
    std::string s;
    for (int shift : {24, 16, 8, 0}) s += static_cast<char>((n >> shift) & 0xFF);
    return s;
}

// Unsynchronisation: a zero byte after every 0xFF that a byte of 0xE0 or
// more, or a zero, follows (and after a last 0xFF).
inline std::string unsynchronised(const std::string& data) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        out += data[i];
        if (static_cast<unsigned char>(data[i]) != 0xFF) continue;
        if (i + 1 == data.size() || static_cast<unsigned char>(data[i + 1]) >= 0xE0 || data[i + 1] == 0) out += '\0';
    }
    return out;
}

struct Id3v2Frame {
    std::string id;    // 3 letters for 2.2, 4 for 2.3 and 2.4
    std::string body;
};

struct Id3v2Options {
    int version = 3;              // 2, 3 or 4
    bool unsynchronise = false;   // 2.3: the whole tag; 2.4: each frame (flag in the header and the frames)
    bool extended_header = false; // 2.3 and 2.4
    bool footer = false;          // 2.4
    size_t padding = 0;
};

inline std::string id3v2_tag(const std::vector<Id3v2Frame>& frames, const Id3v2Options& o = {}) {
    std::string body;
    if (o.extended_header) {
        if (o.version == 3)
            body += be32(6) + std::string("\0\0", 2) + be32(o.padding);  // size, flags, padding size
        else
            body += syncsafe(6) + std::string("\x01\x00", 2);  // size, one flag byte, no flags
    }
    for (const Id3v2Frame& f : frames) {
        if (o.version == 2) {
            const size_t n = f.body.size();
            body += f.id + std::string{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)} +
                    f.body;
        } else if (o.version == 3) {
            body += f.id + be32(f.body.size()) + std::string("\0\0", 2) + f.body;
        } else {
            const std::string data = o.unsynchronise ? unsynchronised(f.body) : f.body;
            // Format flag 0x02: the frame is unsynchronised.
            body += f.id + syncsafe(data.size()) + std::string(1, '\0') +
                    std::string(1, o.unsynchronise ? '\x02' : '\0') + data;
        }
    }
    body += std::string(o.padding, '\0');
    if (o.version == 3 && o.unsynchronise) body = unsynchronised(body);
    const char flags = static_cast<char>((o.unsynchronise ? 0x80 : 0) | (o.extended_header ? 0x40 : 0) |
                                         (o.footer ? 0x10 : 0));
    const std::string head = std::string("ID3") + static_cast<char>(o.version) + '\0' + flags + syncsafe(body.size());
    std::string tag = head + body;
    if (o.footer) tag += std::string("3DI") + head.substr(3);
    return tag;
}

// ---------------------------------------------------------------- ID3v1.1

inline std::string id3v1_tag(const std::string& title, const std::string& artist, const std::string& album,
                             const std::string& year, int track) {
    std::string t = "TAG";
    const auto field = [&t](const std::string& s, size_t n) {
        std::string f = s.substr(0, n);
        f.resize(n, '\0');
        t += f;
    };
    field(title, 30);
    field(artist, 30);
    field(album, 30);
    field(year, 4);
    field("a comment", 28);
    t += '\0';
    t += static_cast<char>(track);
    t += '\xFF';  // no genre
    return t;
}

// ---------------------------------------------------------------- APEv2

inline std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// Items as key and UTF-8 value, with a header and a footer.
inline std::string ape_tag(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string body;
    for (const auto& [key, value] : items) body += le32(static_cast<uint32_t>(value.size())) + le32(0) + key + '\0' + value;
    const auto block = [&](bool header) {
        const uint32_t flags = 0x80000000u | (header ? 0x20000000u : 0);  // has a header; this is it
        return std::string("APETAGEX") + le32(2000) + le32(static_cast<uint32_t>(body.size() + 32)) +
               le32(static_cast<uint32_t>(items.size())) + le32(flags) + std::string(8, '\0');
    };
    return block(true) + body + block(false);
}

}  // namespace tags
