// Captures taken apart: transport streams, program streams and Video CD
// sectors made here byte by byte, so that each case shows one rule: which
// stream is chosen, what of its PES packets is joined, and which damage
// becomes which gap. (The streams ffmpeg writes are played end to end in the
// player's tests.)
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "param_names.h"
#include "stream/capture.h"
#include "stream/program_stream.h"
#include "stream/transport_stream.h"

namespace {

using namespace harlune;

using Bytes = std::string;

// Deterministic bytes that are no container's: every value but 0x47 and 0,
// so neither a sync byte nor a start code can be found in them by chance.
Bytes es_bytes(size_t n, unsigned seed) {
    Bytes b;
    uint32_t x = seed * 2654435761u + 1;
    while (b.size() < n) {
        x = x * 1103515245u + 12345u;
        const auto c = static_cast<uint8_t>(x >> 16);
        if (c != 0x47 && c != 0) b += static_cast<char>(c);
    }
    return b;
}

// ------------------------------------------------- a transport stream writer

struct TsWriter {
    Bytes out;
    std::map<int, int> cc;

    // One packet: the payload (at most 184 bytes) after an adaptation field
    // that fills the rest with stuffing.
    Bytes packet(int pid, bool unit_start, const Bytes& payload, bool error = false) {
        Bytes p(4, '\0');
        p[0] = 0x47;
        p[1] = static_cast<char>((error ? 0x80 : 0) | (unit_start ? 0x40 : 0) | (pid >> 8));
        p[2] = static_cast<char>(pid & 0xFF);
        const int c = cc[pid];
        cc[pid] = (c + 1) & 15;
        const size_t room = 184 - payload.size();
        if (room == 0) {
            p[3] = static_cast<char>(0x10 | c);
        } else {
            p[3] = static_cast<char>(0x30 | c);
            p += static_cast<char>(room - 1);
            if (room > 1) p += '\0' + Bytes(room - 2, '\xFF');
        }
        return p + payload;
    }
    void add(const Bytes& p) { out += p; }

    static Bytes section(int table_id, int id, const Bytes& body) {
        Bytes s;
        const size_t length = 5 + body.size() + 4;
        s += static_cast<char>(table_id);
        s += static_cast<char>(0xB0 | (length >> 8));
        s += static_cast<char>(length & 0xFF);
        s += static_cast<char>(id >> 8);
        s += static_cast<char>(id & 0xFF);
        s += '\xC1';  // version 0, current
        s += '\0';
        s += '\0';
        s += body;
        const uint32_t crc = psi_crc32(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        for (int shift : {24, 16, 8, 0}) s += static_cast<char>((crc >> shift) & 0xFF);
        return s;
    }
    static Bytes u16(int v) { return Bytes{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
    static Bytes pid13(int v) { return Bytes{static_cast<char>(0xE0 | (v >> 8)), static_cast<char>(v & 0xFF)}; }

    // PAT: program number and PMT PID pairs.
    void pat(const std::vector<std::pair<int, int>>& programs) {
        Bytes body;
        for (const auto& [number, pmt] : programs) body += u16(number) + pid13(pmt);
        add(packet(0, true, Bytes(1, '\0') + section(0x00, 1, body)));
    }
    // PMT: stream type and PID pairs.
    void pmt(int pid, int program, const std::vector<std::pair<int, int>>& streams) {
        Bytes body = pid13(0x1FFF) + Bytes{'\xF0', '\0'};
        for (const auto& [type, es] : streams) body += Bytes(1, static_cast<char>(type)) + pid13(es) + Bytes{'\xF0', '\0'};
        add(packet(pid, true, Bytes(1, '\0') + section(0x02, program, body)));
    }
    // The packets of one PES packet (MPEG-2 header with a PTS) carrying `es`.
    static std::vector<Bytes> pes_packets(TsWriter& w, int pid, int stream_id, const Bytes& es) {
        Bytes pes = Bytes{'\0', '\0', '\x01', static_cast<char>(stream_id)} + u16(static_cast<int>(es.size() + 8)) +
                    Bytes{'\x80', '\x80', '\x05', '\x21', '\0', '\x01', '\0', '\x01'} + es;
        std::vector<Bytes> packets;
        for (size_t at = 0; at < pes.size(); at += 184) packets.push_back(w.packet(pid, at == 0, pes.substr(at, 184)));
        return packets;
    }
    void pes(int pid, int stream_id, const Bytes& es) {
        for (const Bytes& p : pes_packets(*this, pid, stream_id, es)) add(p);
    }
};

// Everything a source gives.
Bytes read_all(ByteSource& s) {
    Bytes all;
    char buf[1000];  // not a multiple of any packet size
    for (;;) {
        const size_t n = s.read(reinterpret_cast<uint8_t*>(buf), sizeof buf);
        all.append(buf, n);
        if (n < sizeof buf) return all;
    }
}

std::unique_ptr<ByteSource> capture_of(const Bytes& bytes, const StreamChoice& choice = {}) {
    return open_capture(std::make_unique<MemorySource>(std::vector<uint8_t>(bytes.begin(), bytes.end())), choice);
}

struct Gap {
    int64_t position;
    std::string text;
};
std::vector<Gap> gaps_of(ByteSource& s) {
    std::vector<Gap> gaps;
    SourceEvent e;
    while (s.description()->next_event(INT64_MAX, e))
        if (e.kind == SourceEvent::Kind::gap) gaps.push_back({e.position, e.text});
    return gaps;
}

std::string stream_line(ByteSource& s) {
    const std::vector<SourceLine> lines = s.description()->lines_before();
    return lines.empty() ? "" : lines.front().label + ": " + lines.front().text;
}

TEST(PsiCrc, IsTheMpeg2Crc) {
    // The check value of CRC-32/MPEG-2, and 0 over data followed by their CRC.
    const Bytes text = "123456789";
    EXPECT_EQ(psi_crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0x0376E6E7u);
    const Bytes s = TsWriter::section(0, 1, "abc");
    EXPECT_EQ(psi_crc32(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0u);
}

// ------------------------------------------------------------- recognition

struct ProbeCase {
    const char* name;
    Bytes bytes;
    CaptureKind kind;
    int stride;
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

// A transport stream of `stride`-byte packets (188-byte packets with 4 bytes
// before or 16 after), cut to begin `cut` bytes in.
Bytes ts_of_stride(int stride, size_t cut, int packets = 12) {
    TsWriter w;
    w.pat({{1, 0x100}});
    w.pmt(0x100, 1, {{0x03, 0x101}});
    while (static_cast<int>(w.out.size() / 188) < packets) w.pes(0x101, 0xC0, es_bytes(150, 1));
    Bytes out;
    for (size_t at = 0; at + 188 <= w.out.size(); at += 188) {
        const Bytes p = w.out.substr(at, 188);
        out += stride == 192 ? Bytes("\x12\x34\x56\x78", 4) + p : stride == 204 ? p + Bytes(16, '\x5A') : p;
    }
    return out.substr(cut);
}

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, TellsTheKindFromTheBytes) {
    const ProbeCase& c = GetParam();
    const CaptureProbe p = probe_capture(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.stride, c.stride);
}

INSTANTIATE_TEST_SUITE_P(
    Captures, Probe,
    ::testing::Values(ProbeCase{"ts 188", ts_of_stride(188, 0), CaptureKind::transport, 188},
                      ProbeCase{"ts 188 from inside a packet", ts_of_stride(188, 77), CaptureKind::transport, 188},
                      ProbeCase{"ts 192", ts_of_stride(192, 0), CaptureKind::transport, 192},
                      ProbeCase{"ts 204 from inside a packet", ts_of_stride(204, 190), CaptureKind::transport, 204},
                      ProbeCase{"ts of 3 packets", ts_of_stride(188, 0, 3), CaptureKind::transport, 188},
                      ProbeCase{"2 sync bytes are too few", ts_of_stride(188, 0, 2), CaptureKind::none, 0},
                      ProbeCase{"ps", Bytes("\0\0\x01\xBA\x21\0\x01\0\x01\x80\x01\x01", 12), CaptureKind::program, 0},
                      ProbeCase{"ps after zero bytes", Bytes(5, '\0') + Bytes("\0\0\x01\xBA\x44", 5),
                                CaptureKind::program, 0},
                      ProbeCase{"cdxa", Bytes("RIFF\x10\0\0\0CDXAfmt ", 16), CaptureKind::cdxa, 0},
                      ProbeCase{"riff wave", Bytes("RIFF\x10\0\0\0WAVEfmt ", 16), CaptureKind::none, 0},
                      ProbeCase{"mpeg audio", Bytes("\xFF\xFD\x90\x04", 4) + es_bytes(2000, 2), CaptureKind::none, 0},
                      ProbeCase{"id3v2 tag", Bytes("ID3\x03\0\0\0\0\0\x10", 10) + es_bytes(2000, 3),
                                CaptureKind::none, 0},
                      ProbeCase{"empty", Bytes(), CaptureKind::none, 0}),
    PrintedName());

TEST(Captures, PlainDataPassUnchanged) {
    // Plain data read through a stream (no seek back) lose no byte to the
    // look at their start.
    const Bytes data = Bytes("\xFF\xFD\x90\x04", 4) + es_bytes(20000, 4);
    struct Stream : MemorySource {
        using MemorySource::MemorySource;
        bool seekable() const override { return false; }
        bool seek(int64_t) override { return false; }
    };
    auto source = open_capture(std::make_unique<Stream>(std::vector<uint8_t>(data.begin(), data.end())), {});
    EXPECT_EQ(read_all(*source), data);
    EXPECT_EQ(source->description(), nullptr);
}

// -------------------------------------------------------- transport streams

TEST(TransportStream, JoinsThePesPayloadsOfTheAudioStream) {
    // Video and audio packets interleaved; each stride, and a capture that
    // begins inside a packet.
    for (const int stride : {188, 192, 204}) {
        TsWriter w;
        w.pat({{1, 0x100}});
        w.pmt(0x100, 1, {{0x02, 0x1E0}, {0x03, 0x101}});
        Bytes es;
        for (unsigned k = 0; k < 6; ++k) {
            const Bytes a = es_bytes(200 + 150 * k, k);
            es += a;
            w.pes(0x1E0, 0xE0, es_bytes(500, 100 + k));
            w.pes(0x101, 0xC0, a);
        }
        Bytes ts;
        for (size_t at = 0; at < w.out.size(); at += 188) {
            const Bytes p = w.out.substr(at, 188);
            ts += stride == 192 ? Bytes(4, '\x01') + p : stride == 204 ? p + Bytes(16, '\x47') : p;
        }
        auto s = capture_of(Bytes(50, '\x33') + ts);
        EXPECT_EQ(read_all(*s), es) << stride;
        EXPECT_EQ(stream_line(*s), "stream: MPEG-TS, PID 257 (program 1)") << stride;
        EXPECT_TRUE(gaps_of(*s).empty()) << stride;
    }
}

struct ChoiceCase {
    const char* name;
    StreamChoice choice;
    unsigned expected;  // which stream's bytes: 0 none, else its seed
    const char* line;
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class TransportChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(TransportChoice, PlaysTheStreamAskedFor) {
    // Program 1 has video only; program 2 two audio streams (0x201 of type
    // 0x04 first, then 0x202); program 3 one (0x301). Program 3's PMT comes
    // first, so the PAT's order, not the tables', decides.
    TsWriter w;
    w.pat({{1, 0x100}, {2, 0x200}, {3, 0x300}});
    w.pmt(0x300, 3, {{0x03, 0x301}});
    w.pmt(0x100, 1, {{0x02, 0x1E0}});
    w.pmt(0x200, 2, {{0x1B, 0x2E0}, {0x04, 0x201}, {0x03, 0x202}});
    for (int round = 0; round < 3; ++round) {
        w.pes(0x1E0, 0xE0, es_bytes(400, 9));
        w.pes(0x201, 0xC0, es_bytes(300, 201 + round));
        w.pes(0x202, 0xC1, es_bytes(300, 202 + round));
        w.pes(0x301, 0xC0, es_bytes(300, 301 + round));
    }
    const ChoiceCase& c = GetParam();
    Bytes expected;
    if (c.expected != 0)
        for (unsigned round = 0; round < 3; ++round) expected += es_bytes(300, c.expected + round);
    auto s = capture_of(w.out, c.choice);
    EXPECT_EQ(read_all(*s), expected);
    EXPECT_EQ(stream_line(*s), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Captures, TransportChoice,
    ::testing::Values(ChoiceCase{"first audio in the PAT's order", {}, 201, "stream: MPEG-TS, PID 513 (program 2)"},
                      ChoiceCase{"program 3", {-1, 3}, 301, "stream: MPEG-TS, PID 769 (program 3)"},
                      ChoiceCase{"pid 0x202", {0x202, -1}, 202, "stream: MPEG-TS, PID 514 (program 2)"},
                      ChoiceCase{"program without audio", {-1, 1}, 0, ""},
                      ChoiceCase{"program not there", {-1, 7}, 0, ""},
                      ChoiceCase{"pid in no table", {0x555, -1}, 0, "stream: MPEG-TS, PID 1365"}),
    PrintedName());

TEST(TransportStream, PrivateStreamsPlayWhenTheyCarryMpegAudio) {
    // Two streams of PES private data: one of private stream 1 (AC-3,
    // subtitles), one whose PES packets are MPEG audio's (0xC0).
    TsWriter w;
    w.pat({{1, 0x100}});
    w.pmt(0x100, 1, {{0x06, 0x110}, {0x06, 0x111}});
    Bytes expected;
    for (unsigned k = 0; k < 3; ++k) {
        w.pes(0x110, 0xBD, es_bytes(300, 60 + k));
        w.pes(0x111, 0xC0, es_bytes(300, 70 + k));
        expected += es_bytes(300, 70 + k);
    }
    auto s = capture_of(w.out);
    EXPECT_EQ(read_all(*s), expected);
    EXPECT_EQ(stream_line(*s), "stream: MPEG-TS, PID 273 (program 1)");
}

TEST(TransportStream, AProgramWhosePmtNeverComesIsPassedOver) {
    // Program 1's PMT is missing; after three PATs program 2's audio plays
    // (what came of it before is lost, as it came before the choice).
    TsWriter w;
    Bytes expected;
    for (unsigned round = 0; round < 5; ++round) {
        w.pat({{1, 0x100}, {2, 0x200}});
        w.pmt(0x200, 2, {{0x03, 0x201}});
        w.pes(0x201, 0xC0, es_bytes(300, round));
        if (round >= 2) expected += es_bytes(300, round);
    }
    auto s = capture_of(w.out);
    EXPECT_EQ(read_all(*s), expected);
}

// A stream of 12 audio PES packets of 400 bytes (3 TS packets each: 184,
// 184 and 46 + stuffing) after the tables, and its packets one by one, to be
// damaged; the audio bytes are those of packet k.
struct Damage {
    std::vector<Bytes> packets;
    std::vector<Bytes> audio;  // the ES bytes each packet carries ("" for the tables)
};
Damage damage_stream() {
    TsWriter w;
    Damage d;
    w.pat({{1, 0x100}});
    w.pmt(0x100, 1, {{0x03, 0x101}});
    for (size_t at = 0; at < w.out.size(); at += 188) {
        d.packets.push_back(w.out.substr(at, 188));
        d.audio.emplace_back();
    }
    for (unsigned k = 0; k < 12; ++k) {
        const Bytes es = es_bytes(400, 50 + k);
        const std::vector<Bytes> p = TsWriter::pes_packets(w, 0x101, 0xC0, es);
        // The PES header (14 bytes) is in the first packet.
        const size_t first = 184 - 14;
        for (size_t i = 0; i < p.size(); ++i) {
            d.packets.push_back(p[i]);
            d.audio.push_back(i == 0 ? es.substr(0, first) : es.substr(first + (i - 1) * 184, 184));
        }
    }
    return d;
}

struct DamageCase {
    const char* name;
    // Changes the packets; the packets whose audio is lost.
    std::function<std::vector<size_t>(std::vector<Bytes>&)> damage;
    std::vector<std::string> gaps;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class TransportDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(TransportDamage, LeavesOutWhatIsLostAndNotesTheGap) {
    Damage d = damage_stream();
    const DamageCase& c = GetParam();
    const std::vector<size_t> lost = c.damage(d.packets);
    Bytes ts;
    for (const Bytes& p : d.packets) ts += p;
    // What is left of the stream: every packet's audio but the lost ones',
    // and the places where the lost ones were.
    Bytes expected;
    std::vector<int64_t> places;
    for (size_t k = 0; k < d.audio.size(); ++k) {
        if (std::find(lost.begin(), lost.end(), k) != lost.end()) {
            if (places.empty() || places.back() != static_cast<int64_t>(expected.size()))
                places.push_back(static_cast<int64_t>(expected.size()));
            continue;
        }
        expected += d.audio[k];
    }
    auto s = capture_of(ts);
    EXPECT_EQ(read_all(*s), expected);
    const std::vector<Gap> gaps = gaps_of(*s);
    ASSERT_EQ(gaps.size(), c.gaps.size());
    for (size_t i = 0; i < gaps.size(); ++i) {
        EXPECT_EQ(gaps[i].text, c.gaps[i]);
        // Where audio was lost, the gap is where it is missing.
        if (!places.empty()) {
            EXPECT_NE(std::find(places.begin(), places.end(), gaps[i].position), places.end()) << c.gaps[i];
        }
    }
}

// Packet numbers in the damage stream: 0 PAT, 1 PMT, then 3 per PES packet.
INSTANTIATE_TEST_SUITE_P(
    Captures, TransportDamage,
    ::testing::Values(
        DamageCase{"packet dropped",
                   [](std::vector<Bytes>& p) {
                       p.erase(p.begin() + 6);
                       return std::vector<size_t>{6};
                   },
                   {"1 packet lost (PID 257)"}},
        DamageCase{"pes start dropped",
                   [](std::vector<Bytes>& p) {
                       // Its PES packet's rest is joined on as it is.
                       p.erase(p.begin() + 8);
                       return std::vector<size_t>{8};
                   },
                   {"1 packet lost (PID 257)"}},
        DamageCase{"three packets dropped",
                   [](std::vector<Bytes>& p) {
                       p.erase(p.begin() + 10, p.begin() + 13);
                       return std::vector<size_t>{10, 11, 12};
                   },
                   {"3 packets lost (PID 257)"}},
        DamageCase{"two damaged packets",
                   [](std::vector<Bytes>& p) {
                       for (size_t k : {5u, 6u}) p[k][1] = static_cast<char>(p[k][1] | 0x80);
                       p[6][4] = '\x55';  // what a damaged packet holds is not looked at
                       return std::vector<size_t>{5, 6};
                   },
                   {"2 damaged packets (PID 257)"}},
        DamageCase{"packet sent twice",
                   [](std::vector<Bytes>& p) {
                       p.insert(p.begin() + 7, p[7]);
                       return std::vector<size_t>{};
                   },
                   {}},
        DamageCase{"junk between packets",
                   [](std::vector<Bytes>& p) {
                       p[9] = Bytes(61, '\x47') + p[9];
                       return std::vector<size_t>{};
                   },
                   {"61 bytes skipped (sync lost)"}},
        DamageCase{"packet cut short",
                   [](std::vector<Bytes>& p) {
                       p[9] = p[9].substr(0, 100);
                       return std::vector<size_t>{9};
                   },
                   {"100 bytes skipped (sync lost)", "1 packet lost (PID 257)"}},
        DamageCase{"damaged tables are passed over",
                   [](std::vector<Bytes>& p) {
                       // The first PAT's CRC fails (its section ends the
                       // packet); the tables come again.
                       const Bytes pat = p[0];
                       const Bytes pmt = p[1];
                       p[0][180] = static_cast<char>(p[0][180] ^ 1);
                       p.insert(p.begin() + 2, {pat, pmt});
                       return std::vector<size_t>{};
                   },
                   {}}),
    PrintedName());

TEST(TransportStream, PesHeaderAcrossPackets) {
    // A PES packet whose header ends in the next TS packet: its first packet
    // carries 5 bytes of it after a long adaptation field.
    TsWriter w;
    w.pat({{1, 0x100}});
    w.pmt(0x100, 1, {{0x03, 0x101}});
    const Bytes es = es_bytes(500, 7);
    const Bytes pes = Bytes{'\0', '\0', '\x01', '\xC0'} + TsWriter::u16(static_cast<int>(es.size() + 8)) +
                      Bytes{'\x80', '\x80', '\x05', '\x21', '\0', '\x01', '\0', '\x01'} + es;
    w.add(w.packet(0x101, true, pes.substr(0, 5)));
    for (size_t at = 5; at < pes.size(); at += 184) w.add(w.packet(0x101, false, pes.substr(at, 184)));
    auto s = capture_of(w.out);
    EXPECT_EQ(read_all(*s), es);
}

// ---------------------------------------------------------- program streams

// A PES packet of a program stream: MPEG-1 headers (stuffing, buffer size,
// time stamps as `stamps` says) or MPEG-2 ones.
Bytes ps_pes(int stream_id, const Bytes& payload, bool mpeg2, int stamps = 1) {
    Bytes h;
    if (mpeg2) {
        h = Bytes{'\x81', '\x80', '\x05', '\x21', '\0', '\x01', '\0', '\x01'};
    } else {
        h = Bytes(2, '\xFF') + Bytes{'\x60', '\x20'};  // stuffing, buffer size
        if (stamps == 0) h += '\x0F';
        if (stamps == 1) h += Bytes{'\x21', '\0', '\x01', '\0', '\x01'};
        if (stamps == 2) h += Bytes{'\x31', '\0', '\x01', '\0', '\x01', '\x11', '\0', '\x01', '\0', '\x01'};
    }
    return Bytes{'\0', '\0', '\x01', static_cast<char>(stream_id)} +
           TsWriter::u16(static_cast<int>(h.size() + payload.size())) + h + payload;
}

Bytes pack_header(bool mpeg2) {
    return mpeg2 ? Bytes("\0\0\x01\xBA\x44\0\x04\0\x04\x01\x01\x89\xC3\xFA\xFF\xFF", 16)  // 2 bytes of stuffing
                 : Bytes("\0\0\x01\xBA\x21\0\x01\0\x01\x80\x01\x01", 12);
}

// A program stream with video, padding, two audio streams (0xC0 with the
// seeds from 10, 0xC1 from 20) and a system header; the bytes of 0xC0 and
// 0xC1.
struct Program {
    Bytes ps;
    Bytes c0;
    Bytes c1;
};
Program program_stream(bool mpeg2) {
    Program p;
    p.ps = pack_header(mpeg2) + Bytes("\0\0\x01\xBB\0\x06\x80\x01\x01\x04\xE1\xFF", 12);
    for (unsigned k = 0; k < 5; ++k) {
        const Bytes a = es_bytes(700 + 100 * k, 10 + k);
        const Bytes b = es_bytes(300, 20 + k);
        p.c0 += a;
        p.c1 += b;
        p.ps += pack_header(mpeg2) + ps_pes(0xE0, es_bytes(900, 30 + k), mpeg2) +
                ps_pes(0xC0, a, mpeg2, static_cast<int>(k % 3)) + ps_pes(0xBE, Bytes(40, '\xFF'), false, 0) +
                ps_pes(0xC1, b, mpeg2);
    }
    p.ps += Bytes("\0\0\x01\xB9", 4);
    return p;
}

TEST(ProgramStream, JoinsTheFirstAudioStreamOrTheOneAskedFor) {
    for (const bool mpeg2 : {false, true}) {
        const Program p = program_stream(mpeg2);
        auto first = capture_of(p.ps);
        EXPECT_EQ(read_all(*first), p.c0) << mpeg2;
        EXPECT_EQ(stream_line(*first), "stream: MPEG-PS, audio stream 0xC0");
        auto second = capture_of(p.ps, {0xC1, -1});
        EXPECT_EQ(read_all(*second), p.c1) << mpeg2;
        EXPECT_EQ(stream_line(*second), "stream: MPEG-PS, audio stream 0xC1");
        EXPECT_TRUE(gaps_of(*second).empty());
    }
}

TEST(ProgramStream, JunkBetweenPacketsIsAGap) {
    const Program p = program_stream(false);
    // After the third pack header: 33 bytes that begin no packet (one of
    // them a start code of no system packet).
    size_t at = 0;
    for (int k = 0; k < 3; ++k) at = p.ps.find(pack_header(false), at + 1);
    const Bytes junk = Bytes("\x11\x22\0\0\x01\x05", 6) + es_bytes(27, 5);
    auto s = capture_of(p.ps.substr(0, at) + junk + p.ps.substr(at));
    EXPECT_EQ(read_all(*s), p.c0);
    const std::vector<Gap> gaps = gaps_of(*s);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].text, "33 bytes of junk skipped");
    EXPECT_EQ(gaps[0].position, static_cast<int64_t>(700 + 800));
}

TEST(ProgramStream, VideoCdSectors) {
    // The stream in the 2324 data bytes of raw sectors after a RIFF CDXA
    // header with a format chunk; the last sector is filled with zeros.
    const Program p = program_stream(false);
    Bytes dat = Bytes("RIFF\0\0\0\0CDXAfmt \x10\0\0\0", 20) + Bytes(16, '\x01') + Bytes("data\0\0\0\0", 8);
    for (size_t at = 0; at < p.ps.size(); at += CdxaSource::kData) {
        Bytes data = p.ps.substr(at, CdxaSource::kData);
        data.resize(CdxaSource::kData, '\0');
        dat += Bytes("\0\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\0", 12) + Bytes("\0\x02\x16\x02", 4) +
               Bytes("\x01\x01\x64\x0F\x01\x01\x64\x0F", 8) + data + Bytes(4, '\x7E');
    }
    auto s = capture_of(dat);
    EXPECT_EQ(read_all(*s), p.c0);
    EXPECT_EQ(stream_line(*s), "stream: MPEG-PS, audio stream 0xC0");
}

// ------------------------------------------------------- the inner source

TEST(Captures, EventsOfTheSourceBelowComeWhereTheStreamHasGot) {
    // A title the source below marks at a byte of the transport stream comes
    // out at the place the audio has reached when that byte is read.
    TsWriter w;
    w.pat({{1, 0x100}});
    w.pmt(0x100, 1, {{0x03, 0x101}});
    for (unsigned k = 0; k < 400; ++k) w.pes(0x101, 0xC0, es_bytes(300, k));
    struct Titled : MemorySource, SourceDescription {
        using MemorySource::MemorySource;
        bool seekable() const override { return false; }
        bool seek(int64_t) override { return false; }
        SourceDescription* description() override { return this; }
        std::vector<SourceLine> lines_after() override { return {{"station", "Below"}}; }
        bool next_event(int64_t position, SourceEvent& e) override {
            if (taken || position < 100000) return false;
            taken = true;
            e = SourceEvent{SourceEvent::Kind::title, 100000, "A title"};
            return true;
        }
        bool next_notice(SourceLine&) override { return false; }
        bool taken = false;
    };
    auto s = open_capture(std::make_unique<Titled>(std::vector<uint8_t>(w.out.begin(), w.out.end())), {});
    const Bytes es = read_all(*s);
    EXPECT_EQ(es.size(), 400u * 300);
    SourceEvent e;
    ASSERT_TRUE(s->description()->next_event(INT64_MAX, e));
    EXPECT_EQ(e.text, "A title");
    // Where the audio of the packets before that byte ends.
    const size_t packets_before = (100000 + 187) / 188;
    EXPECT_EQ(e.position, static_cast<int64_t>(read_all(*capture_of(w.out.substr(0, packets_before * 188))).size()));
    ASSERT_EQ(s->description()->lines_after().size(), 1u);
    EXPECT_EQ(s->description()->lines_after()[0].text, "Below");
}

}  // namespace
