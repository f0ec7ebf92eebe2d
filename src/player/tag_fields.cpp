#include "player/tag_fields.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "host/console_text.h"
#include "player/tag_module.h"

namespace harlune {

namespace {

// The folder a path names, with its last '/'; empty when it has none.
std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The places the tag reader module is looked for, for a program in the
// folder `dir`: the library folder of an installed player, beside the
// program, and the build tree's own module when the program lies in the
// build tree (the tests there). An installed player never reaches into the
// build tree that made it, so without its module it shows no tags.
std::vector<std::string> tag_module_places(const std::string& dir) {
    std::vector<std::string> places;
    if (dir.empty()) return places;
    places.push_back(dir + HARLUNE_TAG_MODULE_INSTALLED);
    places.push_back(dir + HARLUNE_TAG_MODULE_NAME);
    if (char* built = realpath(HARLUNE_BUILD_DIR, nullptr)) {
        const std::string tree = std::string(built) + "/";
        free(built);
        if (dir.compare(0, tree.size(), tree) == 0 && dir != tree) places.push_back(tree + HARLUNE_TAG_MODULE_NAME);
    }
    return places;
}

// The tag reader module, loaded at its first use; null when none loads.
harlune_read_tag_function tag_reader() {
    static harlune_read_tag_function reader = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        std::string exe(4096, '\0');
        const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
        exe.resize(n > 0 ? static_cast<size_t>(n) : 0);
        for (const std::string& place : tag_module_places(folder_of(exe))) {
            if (void* handle = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL)) {
                reader = reinterpret_cast<harlune_read_tag_function>(dlsym(handle, HARLUNE_READ_TAG));
                if (reader != nullptr) return;
                dlclose(handle);
            }
        }
    });
    return reader;
}

// Which field a kind of tag gives first: a lower rank wins.
int rank(TagKind kind) {
    switch (kind) {
    case TagKind::id3v2: return 0;
    case TagKind::apev2: return 1;
    case TagKind::id3v1: return 2;
    case TagKind::lyrics3: break;
    }
    return 3;
}

void fill_missing(TagFields& into, const TagFields& from) {
    if (into.title.empty()) into.title = from.title;
    if (into.artist.empty()) into.artist = from.artist;
    if (into.album.empty()) into.album = from.album;
    if (into.year == 0) into.year = from.year;
    if (into.track == 0) into.track = from.track;
}

}  // namespace

TagFields read_tag_fields(const TagBytes& tag) {
    TagFields fields;
    if (tag.kind == TagKind::lyrics3 || tag.bytes.empty()) return fields;
    const harlune_read_tag_function read = tag_reader();
    if (read == nullptr) return fields;
    const int kind = tag.kind == TagKind::id3v2 ? 0 : tag.kind == TagKind::apev2 ? 1 : 2;
    std::string text(256, '\0');
    for (;;) {
        const size_t need = read(kind, tag.bytes.data(), tag.bytes.size(), text.data(), text.size(), &fields.year,
                                 &fields.track);
        if (need == 0) return {};
        if (need <= text.size()) {
            text.resize(need);
            break;
        }
        text.assign(need, '\0');
    }
    // Title, artist and album, each ended by a 0 byte.
    std::string* const parts[] = {&fields.title, &fields.artist, &fields.album};
    size_t at = 0;
    for (std::string* part : parts) {
        const size_t end = text.find('\0', at);
        if (end == std::string::npos) break;
        part->assign(text, at, end - at);
        at = end + 1;
    }
    return fields;
}

TagFields merge_tag_fields(const std::vector<TagBytes>& tags) {
    TagFields merged;
    for (int r = 0; r < 3; ++r)
        for (const TagBytes& tag : tags)
            if (rank(tag.kind) == r) fill_missing(merged, read_tag_fields(tag));
    return merged;
}

std::vector<std::string> tag_lines(const TagFields& fields, const TagFields& shown) {
    std::vector<std::string> lines;
    const auto text = [&](const char* label, const std::string& value, const std::string& before) {
        if (!value.empty() && before.empty()) lines.push_back(std::string(label) + console_text_from_utf8(value));
    };
    const auto number = [&](const char* label, unsigned value, unsigned before) {
        if (value != 0 && before == 0) lines.push_back(std::string(label) + std::to_string(value));
    };
    text("  title      : ", fields.title, shown.title);
    text("  artist     : ", fields.artist, shown.artist);
    text("  album      : ", fields.album, shown.album);
    number("  year       : ", fields.year, shown.year);
    number("  track      : ", fields.track, shown.track);
    return lines;
}

}  // namespace harlune
