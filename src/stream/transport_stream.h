// MPEG transport streams: packets of 188 bytes (also with a 4-byte timestamp
// before each, 192 bytes, or 16 bytes of parity after, 204 bytes). The
// program tables (PAT, then each program's PMT) name the elementary streams:
// MPEG audio has stream type 0x03 or 0x04 (or 0x06, private data, whose PES
// packets carry an MPEG audio stream ID, as some writers of 192-byte-packet
// streams mark it); the chosen audio stream's PES packets are joined into the bytes this
// source gives, their headers left out. A packet lost (a continuity-counter
// gap), damaged (its error flag set) or cut off (the sync byte not where it
// belongs) is left out and noted as a gap: what follows it is joined on as
// it is.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "stream/demux_source.h"

namespace harlune {

// Which stream of a capture plays: a PID (of a program stream: a stream ID),
// or the first MPEG audio stream of a program; -1 for the first there is.
struct StreamChoice {
    int pid = -1;
    int program = -1;
};

class TransportStreamSource : public DemuxSource {
public:
    // `stride`: 188, 192 or 204 bytes from one sync byte to the next.
    TransportStreamSource(std::unique_ptr<ByteSource> inner, int stride, const StreamChoice& choice);

    // The PID playing and its program (-1 while none is chosen or known).
    int pid() const { return selected_; }
    int program() const;

private:
    // The program tables.
    struct Program {
        int number = 0;
        int pmt_pid = 0;
        int pats_since = 0;       // PATs seen since this program appeared
        bool pmt_seen = false;
        int pats_since_pmt = 0;   // PATs seen since its PMT
        std::vector<int> audio;   // PIDs of MPEG audio, in the PMT's order
        std::vector<int> private_pids;  // PIDs of PES private data (type 0x06)
        std::vector<int> pids;    // every elementary PID it lists
    };

    bool produce() override;
    bool stream_line(SourceLine& line) const override;

    // Finds the next place where sync bytes follow each other at the stride;
    // false when the data end first. Bytes passed over are noted.
    bool resync();
    void packet(const uint8_t* p);
    void payload(const uint8_t* p, size_t n, bool unit_start);
    struct Table {
        std::vector<uint8_t> bytes;  // of the sections begun, not yet whole
        bool started = false;
    };
    void table_packet(int pid, const uint8_t* p, size_t n, bool unit_start);
    // Takes the whole sections gathered out of the table's bytes.
    void sections(int pid, Table& t);
    void section(int pid, const uint8_t* s, size_t n);
    void choose();
    // The program's MPEG audio stream: the first of type 0x03 or 0x04, else
    // the first private stream whose PES packets carry an MPEG audio stream
    // ID; -1 for none, or (`undecided`) while such a stream's first PES
    // packet has not come yet.
    int audio_of(const Program& prog, bool& undecided) const;
    std::string pid_text() const;

    int stride_;
    StreamChoice choice_;
    bool synced_ = false;
    bool started_ = false;  // the first sync was found

    std::vector<Program> programs_;  // in the PAT's order
    int pats_ = 0;                   // PATs seen
    std::map<int, Table> tables_;    // by PID: the PAT's and the PMTs'
    // Private streams by PID: 0 not known yet, 1 MPEG audio, -1 another kind.
    std::map<int, int> private_kind_;

    // The stream taken out.
    int selected_ = -1;
    bool choice_failed_ = false;  // the program asked for has no MPEG audio
    int last_cc_ = -1;            // -1: the next counter is not checked
    bool in_pes_ = false;         // a PES packet's start has been seen
    std::vector<uint8_t> pes_header_;
    bool header_done_ = true;
};

// The MPEG-2 CRC of the program tables (polynomial 0x04C11DB7, from all ones,
// most significant bit first): 0 over a section and its own CRC.
uint32_t psi_crc32(const uint8_t* p, size_t n);

}  // namespace harlune
