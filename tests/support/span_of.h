// A frame span over bytes the test holds, made as the frame search makes one
// at the data end: the bytes from the frame's first one to the data end,
// zeros to the end of the data's last 32-bit word (counted from the data's
// first byte), one-bits after it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "stream/bit_reader.h"

class SpanOf {
public:
    explicit SpanOf(const std::vector<uint8_t>& data, size_t position = 0) : SpanOf(data, position, data.size()) {}
    SpanOf(const std::vector<uint8_t>& data, size_t position, size_t end)
        : bytes_(static_cast<size_t>(harlune::kFrameReach), 0xFF) {
        const size_t word_end = (end + 3) & ~size_t{3};
        for (size_t i = position; i < word_end && i - position < bytes_.size(); ++i)
            bytes_[i - position] = i < end ? data[i] : 0;
        span.position = static_cast<int64_t>(position);
        span.length = static_cast<int64_t>(end - position);
        span.bytes = bytes_.data();
        span.data_bits = 8 * static_cast<int64_t>(word_end - position);
    }
    SpanOf(const SpanOf&) = delete;
    SpanOf& operator=(const SpanOf&) = delete;

    harlune::FrameSpan span;

private:
    std::vector<uint8_t> bytes_;
};
