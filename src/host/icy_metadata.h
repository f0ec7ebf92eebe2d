// ICY metadata (Icecast, SHOUTcast): asked for with "Icy-MetaData: 1", a
// server that gives it says "icy-metaint: N" and then sends, after every N
// bytes of audio, one byte L and L x 16 bytes of text such as
// "StreamTitle='Artist - Title';StreamUrl='';" (padded with zero bytes; L 0
// when nothing changed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace harlune {

class IcyMetadataSplitter {
public:
    // `interval`: the audio bytes between blocks; 0 for a stream without them.
    explicit IcyMetadataSplitter(size_t interval = 0) : interval_(interval), audio_left_(interval) {}

    // Takes body bytes as they come: the audio is appended to `audio`, each
    // whole non-empty block goes to `block` (with the audio bytes before it
    // already appended).
    void feed(const uint8_t* p, size_t n, std::vector<uint8_t>& audio,
              const std::function<void(std::string_view)>& block);

private:
    size_t interval_;
    size_t audio_left_;      // audio bytes before the next block
    bool at_length_ = false; // the next byte is a block's length
    size_t text_left_ = 0;   // bytes of the block's text still to come
    std::string text_;
};

// The StreamTitle of a block, zero bytes at its end dropped; false when the
// block has none.
bool icy_stream_title(std::string_view block, std::string& title);

// Text from a server as UTF-8: as it is when it is valid UTF-8, else read
// as Latin-1 (the usual encoding of older servers).
std::string icy_text_to_utf8(std::string_view text);

}  // namespace harlune
