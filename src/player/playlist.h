// The inputs of a run: playlists (M3U, M3U8, PLS) and files of names
// (-@FILE) replaced by the names they list, URLs told from file names, and
// the order of play (as given or shuffled, once or repeated).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace harlune {

// Whether an input names a URL ("scheme://..."), not a file. The one place
// that decides it: a URL is never read as a file, nor joined to a
// playlist's folder.
bool input_is_url(const std::string& name);

enum class ListKind {
    none,   // not a list: an input to play
    m3u,    // M3U or M3U8: a name a line, "#" lines are comments
    pls,    // PLS: File1=..., File2=... under [playlist]
    names,  // -@FILE: a name a line, as given on the command line
};

// The kind of playlist an input is, by its name (.m3u, .m3u8, .pls in either
// case) or, for a regular file, by its first line (#EXTM3U, [playlist]).
// URLs and anything else are none.
ListKind playlist_kind(const std::string& name);

// The names a list holds, in order; blank lines and comments skipped.
// Relative names (not URLs) get `base` put before them (a folder and a
// slash, or empty); file:// URLs become the paths they name.
std::vector<std::string> read_list(std::istream& in, ListKind kind, const std::string& base);

struct ExpandedInputs {
    std::vector<std::string> names;     // what is to be played, in order
    std::vector<std::string> problems;  // lines for standard error: lists that could not be read
};

// Every input name, with playlists and the files of names (flagged in
// `lists`; "-" is standard input) replaced by what they list. A playlist in
// a playlist is read too, one level deeper no more.
ExpandedInputs expand_inputs(const std::vector<std::string>& names, const std::vector<bool>& lists);

// The order of play over `count` inputs: each round plays every input once,
// in the order given or shuffled anew (by a generator seeded with `seed`);
// `rounds` rounds, 0 for no end. Positions count from 0 across the rounds;
// the round before the current one is kept, so that a position may go back.
class PlayOrder {
public:
    PlayOrder(size_t count, bool shuffle, int rounds, uint64_t seed);
    // Whether there is an input at position p (adding a round if need be).
    bool has(size_t position);
    // The input at a position that has() confirmed.
    size_t at(size_t position) const { return order_[position - first_]; }

private:
    void add_round();
    size_t count_;
    bool shuffle_;
    int rounds_;
    int made_ = 0;        // rounds added so far
    uint64_t state_;      // the shuffle's generator
    size_t first_ = 0;    // position of order_[0]
    std::vector<size_t> order_;
};

}  // namespace harlune
