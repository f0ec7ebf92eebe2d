/*
 * Separates metadata blocks from the audio of a stream and turns their text into UTF-8. The
 * splitter cycles through audio, a length byte and text, keeping its place in members, so a block
 * may be spread over several feed() calls. The free functions hold no state: one cuts the title
 * out of a block, the other converts text of unknown encoding.
 */
#include "host/icy_metadata.h"

#include <algorithm>

#include "host/console_text.h"

namespace harlune {

void IcyMetadataSplitter::feed(const uint8_t* p, size_t n, std::vector<uint8_t>& audio,
                               const std::function<void(std::string_view)>& block) {
    if (interval_ == 0) {
        audio.insert(audio.end(), p, p + n);
        return;
    }
    while (n > 0) {
        if (text_left_ > 0) {
            const size_t take = std::min(n, text_left_);
            text_.append(reinterpret_cast<const char*>(p), take);
            p += take;
            n -= take;
            text_left_ -= take;
            if (text_left_ == 0) {
                block(text_);
                text_.clear();
            }
        } else if (at_length_) {
            // A length byte of 3 announces 48 bytes of text; 0 leaves text_left_ at 0, so audio
            // follows at once and block() is not called.
            text_left_ = size_t{*p} * 16;
            ++p;
            --n;
            at_length_ = false;
            audio_left_ = interval_;
        } else {
            const size_t take = std::min(n, audio_left_);
            audio.insert(audio.end(), p, p + take);
            p += take;
            n -= take;
            audio_left_ -= take;
            if (audio_left_ == 0) at_length_ = true;
        }
    }
}

bool icy_stream_title(std::string_view block, std::string& title) {
    const size_t end = block.find('\0');
    if (end != std::string_view::npos) block = block.substr(0, end);
    static constexpr std::string_view kKey = "StreamTitle='";
    const size_t at = block.find(kKey);
    if (at == std::string_view::npos) return false;
    const size_t from = at + kKey.size();
    // The value ends at "';" (an apostrophe alone may be part of it), or
    // at the last apostrophe of a block cut short.
    size_t to = block.find("';", from);
    if (to == std::string_view::npos) to = block.rfind('\'');
    // In "StreamTitle='Abc" the last apostrophe is the opening one, at 12, before from at 13; the
    // title then runs to the block's end, 16.
    if (to == std::string_view::npos || to < from) to = block.size();
    title = std::string(block.substr(from, to - from));
    return true;
}

std::string icy_text_to_utf8(std::string_view text) {
    if (valid_utf8(text)) return std::string(text);
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // Latin-1 codes equal Unicode's, so two bytes suffice: 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace harlune
