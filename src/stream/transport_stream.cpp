#include "stream/transport_stream.h"

#include <algorithm>
#include <cstring>

namespace harlune {

namespace {

constexpr size_t kPacket = 188;
constexpr uint8_t kSync = 0x47;
// Bytes read from the inner source at a time.
constexpr size_t kReadChunk = 65536;
// A section is at most 1024 bytes (4096 for private tables, which are not
// looked at): more gathered than this is damage.
constexpr size_t kMaxSection = 4096;
// PATs seen after a program appeared, beyond which its PMT is taken not to
// come (the tables are repeated several times a second).
constexpr int kPatsToWait = 3;

struct CrcTable {
    uint32_t entry[256];
};

constexpr CrcTable make_crc_table() {
    CrcTable t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t.entry[i] = c;
    }
    return t;
}

constexpr CrcTable kCrcTable = make_crc_table();

// Stream IDs whose PES packets have no header extension after the length.
bool pes_without_extension(uint8_t stream_id) {
    switch (stream_id) {
    case 0xBC:  // program stream map
    case 0xBE:  // padding
    case 0xBF:  // private stream 2
    case 0xF0:  // ECM
    case 0xF1:  // EMM
    case 0xF2:  // DSM-CC
    case 0xF8:  // H.222.1 type E
    case 0xFF:  // program stream directory
        return true;
    default:
        return false;
    }
}

}  // namespace

uint32_t psi_crc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ kCrcTable.entry[((crc >> 24) ^ p[i]) & 0xFF];
    return crc;
}

TransportStreamSource::TransportStreamSource(std::unique_ptr<ByteSource> inner, int stride, const StreamChoice& choice)
    : DemuxSource(std::move(inner), kReadChunk + 3 * 204), stride_(stride), choice_(choice) {
    if (choice_.pid >= 0) selected_ = choice_.pid;
}

bool TransportStreamSource::resync() {
    const size_t s = static_cast<size_t>(stride_);
    int64_t skipped = 0;
    for (;;) {
        const size_t avail = fill(2 * s + 1);
        if (avail < kPacket) {
            // No whole packet is left.
            skipped += static_cast<int64_t>(avail);
            in_pos_ = in_len_;
            if (started_ && skipped > 0 && selected_ >= 0)
                note_gap("byte skipped", "bytes skipped", skipped, " (sync lost)");
            return false;
        }
        const uint8_t* p = in_.data() + in_pos_;
        // The sync byte here and at the next two strides (as far as the data go).
        bool ok = p[0] == kSync;
        for (size_t k = 1; ok && k <= 2; ++k)
            if (k * s < avail) ok = p[k * s] == kSync;
        if (ok) {
            // Bytes before the first packet are not part of the stream.
            if (started_ && skipped > 0 && selected_ >= 0)
                note_gap("byte skipped", "bytes skipped", skipped, " (sync lost)");
            started_ = true;
            synced_ = true;
            return true;
        }
        const void* next = std::memchr(p + 1, kSync, avail - 1);
        const size_t step = next != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(next) - p) : avail;
        in_pos_ += step;
        skipped += static_cast<int64_t>(step);
    }
}

bool TransportStreamSource::produce() {
    // A batch of packets at a time; what they hold of the stream is emitted.
    for (int k = 0; k < 256; ++k) {
        if (!synced_ && !resync()) return false;
        const size_t s = static_cast<size_t>(stride_);
        const size_t avail = fill(s + 1);
        if (avail < kPacket) {
            // A packet cut off at the end of the data.
            in_pos_ = in_len_;
            return false;
        }
        const uint8_t* p = in_.data() + in_pos_;
        // A packet counts when the next one begins where it should: one cut
        // short (or with bytes put in) is passed over with the sync search.
        if (p[0] != kSync || (avail > s && p[s] != kSync)) {
            synced_ = false;
            continue;
        }
        pass_inner_events(inner_read() - static_cast<int64_t>(in_len_ - in_pos_));
        packet(p);
        in_pos_ += std::min(avail, static_cast<size_t>(stride_));
    }
    return true;
}

std::string TransportStreamSource::pid_text() const { return " (PID " + std::to_string(selected_) + ")"; }

void TransportStreamSource::packet(const uint8_t* p) {
    const bool error = (p[1] & 0x80) != 0;
    const bool unit_start = (p[1] & 0x40) != 0;
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    const int scrambling = p[3] >> 6;
    const int adaptation = (p[3] >> 4) & 3;
    const int cc = p[3] & 15;
    bool ours = pid == selected_;
    if (error) {
        // Damaged in transmission: nothing in it can be trusted.
        if (ours) {
            note_gap("damaged packet", "damaged packets", 1, pid_text());
            last_cc_ = -1;
        }
        return;
    }
    size_t offset = 4;
    bool discontinuity = false;
    if ((adaptation & 2) != 0) {
        const size_t length = p[4];
        if (length > kPacket - 5) {
            if (ours) {
                note_gap("damaged packet", "damaged packets", 1, pid_text());
                last_cc_ = -1;
            }
            return;
        }
        if (length > 0) discontinuity = (p[5] & 0x80) != 0;
        offset = 5 + length;
    }
    // Only packets with a payload count.
    if ((adaptation & 1) == 0) return;
    const uint8_t* data = p + offset;
    const size_t n = kPacket - offset;
    if (selected_ < 0 && unit_start) {
        // A private stream tells by its first PES header whether it is MPEG
        // audio.
        auto it = private_kind_.find(pid);
        if (it != private_kind_.end() && it->second == 0 && n >= 4) {
            it->second = data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] >= 0xC0 && data[3] <= 0xDF ? 1 : -1;
            choose();
            ours = pid == selected_;
        }
    }
    if (ours) {
        if (scrambling != 0) {
            note_gap("scrambled packet", "scrambled packets", 1, pid_text());
            last_cc_ = -1;
            return;
        }
        if (last_cc_ >= 0 && !discontinuity) {
            if (cc == last_cc_) return;  // a packet sent twice
            const int lost = (cc - last_cc_ - 1) & 15;
            if (lost > 0) note_gap("packet lost", "packets lost", lost, pid_text());
        }
        last_cc_ = cc;
        payload(data, n, unit_start);
        return;
    }
    if (pid == 0) {
        table_packet(pid, data, n, unit_start);
        return;
    }
    for (const Program& prog : programs_) {
        if (prog.pmt_pid == pid) {
            table_packet(pid, data, n, unit_start);
            return;
        }
    }
}

void TransportStreamSource::payload(const uint8_t* p, size_t n, bool unit_start) {
    if (unit_start) {
        in_pes_ = true;
        header_done_ = false;
        pes_header_.clear();
    }
    // Bytes before the first PES start belong to a packet begun earlier.
    if (!in_pes_) return;
    while (!header_done_ && n > 0) {
        // The header's length as far as its bytes so far tell: the start code,
        // the stream ID and the length (6), the flags and the header data
        // length (9), then the header data.
        const std::vector<uint8_t>& h = pes_header_;
        size_t need = 6;
        if (h.size() >= 6 && !pes_without_extension(h[3])) need = h.size() >= 9 ? 9 + size_t{h[8]} : 9;
        const size_t take = std::min(n, need - h.size());
        pes_header_.insert(pes_header_.end(), p, p + take);
        p += take;
        n -= take;
        const bool bad = (h.size() == 6 && !(h[0] == 0 && h[1] == 0 && h[2] == 1)) ||
                         (h.size() == 9 && !pes_without_extension(h[3]) && (h[6] & 0xC0) != 0x80);
        if (bad) {
            note_gap("damaged PES header", "damaged PES headers", 1, pid_text());
            in_pes_ = false;
            return;
        }
        if (h.size() == 6 && pes_without_extension(h[3])) header_done_ = true;
        else if (h.size() >= 9 && h.size() == 9 + size_t{h[8]}) header_done_ = true;
    }
    emit(p, n);
}

void TransportStreamSource::table_packet(int pid, const uint8_t* p, size_t n, bool unit_start) {
    Table& t = tables_[pid];
    if (unit_start) {
        // The pointer field: the bytes before it end the section begun
        // before; the next section begins after them.
        if (n == 0) return;
        const size_t pointer = p[0];
        if (1 + pointer > n) {
            t = Table{};
            return;
        }
        if (t.started) {
            t.bytes.insert(t.bytes.end(), p + 1, p + 1 + pointer);
            sections(pid, t);
        }
        t.bytes.assign(p + 1 + pointer, p + n);
        t.started = true;
    } else {
        if (!t.started) return;
        t.bytes.insert(t.bytes.end(), p, p + n);
    }
    sections(pid, t);
}

void TransportStreamSource::sections(int pid, Table& t) {
    while (t.started && t.bytes.size() >= 3) {
        // Stuffing (or damage beyond a section's size): nothing more until
        // the next packet that starts a section.
        const size_t length = 3 + (size_t{t.bytes[1] & 0x0Fu} << 8 | t.bytes[2]);
        if (t.bytes[0] == 0xFF || length > kMaxSection) {
            t = Table{};
            return;
        }
        if (t.bytes.size() < length) return;
        const std::vector<uint8_t> whole(t.bytes.begin(), t.bytes.begin() + static_cast<std::ptrdiff_t>(length));
        t.bytes.erase(t.bytes.begin(), t.bytes.begin() + static_cast<std::ptrdiff_t>(length));
        section(pid, whole.data(), whole.size());
    }
}

void TransportStreamSource::section(int pid, const uint8_t* s, size_t n) {
    // Table ID, length, ID, version, section numbers, ..., CRC: a damaged
    // section (its CRC does not hold) is passed over; so is one that is not
    // in force yet.
    if (n < 12 || psi_crc32(s, n) != 0 || (s[5] & 1) == 0) return;
    const size_t end = n - 4;
    if (pid == 0 && s[0] == 0x00) {
        for (size_t i = 8; i + 4 <= end; i += 4) {
            const int number = s[i] << 8 | s[i + 1];
            const int pmt = (s[i + 2] & 0x1F) << 8 | s[i + 3];
            if (number == 0) continue;  // the network table
            auto it = std::find_if(programs_.begin(), programs_.end(),
                                   [number](const Program& p) { return p.number == number; });
            if (it == programs_.end()) {
                Program prog;
                prog.number = number;
                prog.pmt_pid = pmt;
                programs_.push_back(prog);
            } else if (it->pmt_pid != pmt) {
                it->pmt_pid = pmt;
                it->pmt_seen = false;
                it->pats_since = 0;
            }
        }
        for (Program& prog : programs_) {
            ++prog.pats_since;
            ++prog.pats_since_pmt;
        }
        ++pats_;
        choose();
        return;
    }
    if (s[0] != 0x02 || n < 16) return;
    const int number = s[3] << 8 | s[4];
    auto it = std::find_if(programs_.begin(), programs_.end(),
                           [number, pid](const Program& p) { return p.number == number && p.pmt_pid == pid; });
    if (it == programs_.end()) return;
    Program& prog = *it;
    prog.audio.clear();
    prog.private_pids.clear();
    prog.pids.clear();
    prog.pats_since_pmt = 0;
    const size_t info = size_t{s[10] & 0x0Fu} << 8 | s[11];
    for (size_t i = 12 + info; i + 5 <= end;) {
        const int type = s[i];
        const int es_pid = (s[i + 1] & 0x1F) << 8 | s[i + 2];
        const size_t es_info = size_t{s[i + 3] & 0x0Fu} << 8 | s[i + 4];
        // MPEG-1 and MPEG-2 audio.
        if (type == 0x03 || type == 0x04) prog.audio.push_back(es_pid);
        // PES private data: MPEG audio where its PES packets say so (as
        // some writers mark MPEG audio in 192-byte-packet streams).
        if (type == 0x06) {
            prog.private_pids.push_back(es_pid);
            private_kind_.emplace(es_pid, 0);
        }
        prog.pids.push_back(es_pid);
        i += 5 + es_info;
    }
    prog.pmt_seen = true;
    choose();
}

int TransportStreamSource::audio_of(const Program& prog, bool& undecided) const {
    undecided = false;
    if (!prog.audio.empty()) return prog.audio.front();
    for (const int pid : prog.private_pids) {
        const auto it = private_kind_.find(pid);
        const int kind = it == private_kind_.end() ? -1 : it->second;
        if (kind == 1) return pid;
        // One whose first PES has not come is waited for a little.
        if (kind == 0 && prog.pats_since_pmt < kPatsToWait) {
            undecided = true;
            return -1;
        }
    }
    return -1;
}

void TransportStreamSource::choose() {
    if (selected_ >= 0 || choice_failed_) return;
    int chosen = -1;
    bool undecided = false;
    if (choice_.program >= 0) {
        auto it = std::find_if(programs_.begin(), programs_.end(),
                               [this](const Program& p) { return p.number == choice_.program; });
        if (it == programs_.end()) {
            // Not in the tables after they have come round a few times: not there.
            choice_failed_ = pats_ >= kPatsToWait;
            return;
        }
        if (!it->pmt_seen) {
            choice_failed_ = it->pats_since >= kPatsToWait;
            return;
        }
        chosen = audio_of(*it, undecided);
        if (chosen < 0) {
            choice_failed_ = !undecided;
            return;
        }
    } else {
        // The first MPEG audio stream in the PAT's order of programs; a
        // program whose PMT is not there yet is waited for a little.
        for (const Program& prog : programs_) {
            if (!prog.pmt_seen) {
                if (prog.pats_since >= kPatsToWait) continue;
                return;
            }
            chosen = audio_of(prog, undecided);
            if (chosen >= 0) break;
            if (undecided) return;
        }
        if (chosen < 0) return;
    }
    selected_ = chosen;
    last_cc_ = -1;
    in_pes_ = false;
}

int TransportStreamSource::program() const {
    if (selected_ < 0) return -1;
    for (const Program& prog : programs_)
        if (std::find(prog.pids.begin(), prog.pids.end(), selected_) != prog.pids.end()) return prog.number;
    return -1;
}

bool TransportStreamSource::stream_line(SourceLine& line) const {
    if (selected_ < 0) return false;
    line.label = "stream";
    line.text = "MPEG-TS, PID " + std::to_string(selected_);
    const int number = program();
    if (number >= 0) line.text += " (program " + std::to_string(number) + ")";
    return true;
}

}  // namespace harlune
