#include "player/playlist.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <utility>

namespace harlune {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string trimmed(const std::string& s) {
    const char* blanks = " \t\r\n";
    const size_t from = s.find_first_not_of(blanks);
    if (from == std::string::npos) return {};
    return s.substr(from, s.find_last_not_of(blanks) + 1 - from);
}

// The text of a first line without a UTF-8 byte order mark.
std::string without_bom(const std::string& line) {
    return line.rfind("\xEF\xBB\xBF", 0) == 0 ? line.substr(3) : line;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A file:// URL of this machine (no host, or localhost) as the path it
// names, its %XX escapes decoded; anything else unchanged.
std::string local_path_of(const std::string& entry) {
    if (lower(entry.substr(0, 7)) != "file://") return entry;
    std::string rest = entry.substr(7);
    if (lower(rest.substr(0, 9)) == "localhost") rest = rest.substr(9);
    if (rest.empty() || rest[0] != '/') return entry;
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
            path += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
            i += 2;
        } else {
            path += rest[i];
        }
    }
    return path;
}

// An entry of a list as the name to play: `base` is put before a relative
// file name.
std::string entry_name(const std::string& entry, const std::string& base) {
    const std::string name = local_path_of(entry);
    if (name[0] == '/' || input_is_url(name)) return name;
    return base + name;
}

// What is put before the relative names of a playlist: its folder with a
// slash ("" for one named without a folder).
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the entries of one list into `out`; at `depth` 2 a playlist it
// names is not read but reported.
void expand(const std::string& name, ListKind kind, int depth, ExpandedInputs& out) {
    std::vector<std::string> entries;
    if (name == "-" && kind == ListKind::names) {
        entries = read_list(std::cin, kind, "");
    } else {
        std::ifstream in(name, std::ios::binary);
        struct stat st {};
        if (!in || (::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
            const int err = !in ? errno : EISDIR;
            out.problems.push_back(name + ": " + std::strerror(err != 0 ? err : ENOENT));
            return;
        }
        // The names of a file of names are as on the command line; a
        // playlist's relative names are from its own folder.
        entries = read_list(in, kind, kind == ListKind::names ? "" : folder_of(name));
        if (in.bad()) {
            out.problems.push_back(name + ": " + std::strerror(errno != 0 ? errno : EIO));
            return;
        }
    }
    if (entries.empty()) out.problems.push_back(name + ": no names in the list");
    for (const std::string& entry : entries) {
        const ListKind inner = playlist_kind(entry);
        if (inner == ListKind::none) {
            out.names.push_back(entry);
        } else if (depth >= 2) {
            out.problems.push_back(entry + ": a playlist in a playlist in a playlist, not read");
        } else {
            expand(entry, inner, depth + 1, out);
        }
    }
}

}  // namespace

bool input_is_url(const std::string& name) {
    const size_t colon = name.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    if (std::isalpha(static_cast<unsigned char>(name[0])) == 0) return false;
    for (size_t i = 1; i < colon; ++i) {
        const char c = name[i];
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

ListKind playlist_kind(const std::string& name) {
    if (name.empty() || name == "-" || input_is_url(name)) return ListKind::none;
    const std::string n = lower(name);
    if (ends_with(n, ".m3u") || ends_with(n, ".m3u8")) return ListKind::m3u;
    if (ends_with(n, ".pls")) return ListKind::pls;
    // By content only for a regular file: a FIFO or a device would lose
    // what is read from it.
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ListKind::none;
    std::ifstream in(name, std::ios::binary);
    char head[64] = {};
    in.read(head, sizeof head - 1);
    std::string first(head, static_cast<size_t>(in.gcount()));
    first = trimmed(without_bom(first.substr(0, first.find('\n'))));
    if (first == "#EXTM3U") return ListKind::m3u;
    if (lower(first) == "[playlist]") return ListKind::pls;
    return ListKind::none;
}

std::vector<std::string> read_list(std::istream& in, ListKind kind, const std::string& base) {
    std::vector<std::string> names;
    std::vector<std::pair<long, std::string>> numbered;  // PLS: FileN, by N
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (first) line = without_bom(line);
        first = false;
        const std::string text = trimmed(line);
        if (text.empty()) continue;
        if (kind != ListKind::pls) {
            if (text[0] != '#') names.push_back(entry_name(text, base));
            continue;
        }
        // PLS: only the FileN entries name anything (Title, Length,
        // NumberOfEntries and Version do not).
        const size_t eq = text.find('=');
        if (eq == std::string::npos || lower(text.substr(0, 4)) != "file") continue;
        const std::string number = text.substr(4, eq - 4);
        const std::string value = trimmed(text.substr(eq + 1));
        if (number.empty() || value.empty() || !std::all_of(number.begin(), number.end(), is_digit)) continue;
        numbered.emplace_back(std::strtol(number.c_str(), nullptr, 10), entry_name(value, base));
    }
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : numbered) names.push_back(std::move(entry.second));
    return names;
}

ExpandedInputs expand_inputs(const std::vector<std::string>& names, const std::vector<bool>& lists) {
    ExpandedInputs out;
    for (size_t i = 0; i < names.size(); ++i) {
        const bool list = i < lists.size() && lists[i];
        const ListKind kind = list ? ListKind::names : playlist_kind(names[i]);
        if (kind == ListKind::none) out.names.push_back(names[i]);
        else expand(names[i], kind, list ? 0 : 1, out);
    }
    return out;
}

namespace {

// splitmix64: a small generator whose sequence is the same everywhere.
uint64_t next_random(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A number below n, each as likely.
size_t below(uint64_t& state, size_t n) {
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    uint64_t r = 0;
    do r = next_random(state);
    while (r >= limit);
    return static_cast<size_t>(r % n);
}

}  // namespace

PlayOrder::PlayOrder(size_t count, bool shuffle, int rounds, uint64_t seed)
    : count_(count), shuffle_(shuffle), rounds_(rounds), state_(seed) {}

void PlayOrder::add_round() {
    // Two rounds are kept: the one before the current one, for going back.
    if (order_.size() >= 2 * count_) {
        order_.erase(order_.begin(), order_.begin() + static_cast<long>(count_));
        first_ += count_;
    }
    const size_t from = order_.size();
    for (size_t i = 0; i < count_; ++i) order_.push_back(i);
    if (shuffle_)
        for (size_t i = count_; i > 1; --i) std::swap(order_[from + i - 1], order_[from + below(state_, i)]);
    ++made_;
}

bool PlayOrder::has(size_t position) {
    if (count_ == 0 || position < first_) return false;
    while (position >= first_ + order_.size()) {
        if (rounds_ != 0 && made_ >= rounds_) return false;
        add_round();
    }
    return true;
}

}  // namespace harlune
