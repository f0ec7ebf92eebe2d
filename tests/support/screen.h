// What a terminal of a given width shows after some bytes were written to
// it: printable characters (UTF-8 taken as one column each) at the cursor,
// carriage return, newline (to the start of the next row, as a terminal that
// turns it into CR LF shows it), ESC [ K (clear to the end of the row),
// ESC [ J (clear to the end of the screen) and the cursor's show and hide
// sequences. A character written past the last column wraps to the next row
// and is noted; any other control byte or sequence is noted as unknown.
#pragma once

#include <string>
#include <vector>

class Screen {
public:
    explicit Screen(size_t columns) : columns_(columns), rows_(1) {}

    void write(const std::string& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            if (b == '\r') {
                col_ = 0;
            } else if (b == '\n') {
                next_row();
            } else if (b == 0x1b) {
                i = sequence(bytes, i);
            } else if (b < 0x20 || b == 0x7F) {
                unknown_ += "control byte " + std::to_string(b) + "; ";
            } else if ((b & 0xC0) == 0x80) {
                // A continuation byte goes with the character before it.
                if (col_ > 0) cell(row_, col_ - 1) += static_cast<char>(b);
            } else {
                if (col_ == columns_) {
                    wrapped_ = true;
                    next_row();
                }
                cell(row_, col_) = std::string(1, static_cast<char>(b));
                ++col_;
            }
        }
    }

    // Each row's text, blanks at its end left out; rows after the last one
    // written to are left out.
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (const auto& r : rows_) {
            std::string text;
            for (const auto& c : r) text += c.empty() ? " " : c;
            while (!text.empty() && text.back() == ' ') text.pop_back();
            out.push_back(text);
        }
        while (!out.empty() && out.back().empty()) out.pop_back();
        return out;
    }
    bool wrapped() const { return wrapped_; }
    // What the model does not know, or empty.
    const std::string& unknown() const { return unknown_; }

private:
    std::string& cell(size_t row, size_t col) {
        if (rows_[row].size() <= col) rows_[row].resize(col + 1);
        return rows_[row][col];
    }
    void next_row() {
        ++row_;
        col_ = 0;
        if (rows_.size() <= row_) rows_.resize(row_ + 1);
    }
    // The escape sequence at i; returns the index of its last byte.
    size_t sequence(const std::string& bytes, size_t i) {
        if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
            size_t j = i + 2;
            while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) >= 0x20 &&
                   static_cast<unsigned char>(bytes[j]) < 0x40)
                ++j;
            if (j < bytes.size()) {
                const std::string params = bytes.substr(i + 2, j - i - 2);
                const char final_byte = bytes[j];
                if (params.empty() && final_byte == 'K') {
                    if (rows_[row_].size() > col_) rows_[row_].resize(col_);
                    return j;
                }
                if (params.empty() && final_byte == 'J') {
                    if (rows_[row_].size() > col_) rows_[row_].resize(col_);
                    rows_.resize(row_ + 1);
                    return j;
                }
                if (params == "?25" && (final_byte == 'l' || final_byte == 'h')) return j;
                unknown_ += "sequence ESC [" + params + final_byte + "; ";
                return j;
            }
        }
        unknown_ += "lone ESC; ";
        return i;
    }

    size_t columns_;
    std::vector<std::vector<std::string>> rows_;
    size_t row_ = 0;
    size_t col_ = 0;
    bool wrapped_ = false;
    std::string unknown_;
};
