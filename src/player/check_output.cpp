/*
 * Turns a finished CheckReport into what the user reads: a block of text lines, a JSON object on a
 * line of its own, or the message that goes to standard error. The functions only read the report
 * and build strings, so they share no state and can be called in whatever order. The text block
 * lists the faults in the order the report holds them, while the JSON walks the list once per kind
 * and gives each kind its own key. In both, a negative frame number marks what was found after the
 * last frame.
 */
#include "player/check_output.h"

#include <cinttypes>
#include <cstdio>

#include "host/console_text.h"

namespace harlune {

namespace {

using Kind = CheckFault::Kind;

// The text of a number for printf-style formats.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
    // Whatever does not fit in 255 characters is cut off by snprintf. Text of unknown length, such
    // as a name or the text of a gap, therefore has to be appended with + by the caller and not
    // passed as an argument.
    char text[256];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

// A line of the block: the key padded to 11 characters, as the player's.
std::string line(const char* key, const std::string& value) { return format("  %-11s: ", key) + value + "\n"; }

// Indexed by layer - 1; the fourth entry stands for a layer outside 1 to 3.
const char* const kLayerName[4] = {"I", "II", "III", "?"};

const char* tag_name(TagKind kind) {
    switch (kind) {
    case TagKind::id3v2: return "ID3v2";
    case TagKind::apev2: return "APEv2";
    case TagKind::id3v1: return "ID3v1";
    case TagKind::lyrics3: return "Lyrics3";
    }
    return "?";
}

// These names go into the JSON, so changing one changes what its readers see; the wording for
// people is in reason_text.
const char* reason_name(Rejection r) {
    switch (r) {
    case Rejection::overlapped: return "overlapped";
    case Rejection::header_copy: return "header_copy";
    case Rejection::unconfirmed: return "unconfirmed";
    case Rejection::deeper_inside: return "deeper_inside";
    case Rejection::past_end: return "past_end";
    case Rejection::no_length: return "no_length";
    }
    return "?";
}

const char* reason_text(Rejection r) {
    switch (r) {
    case Rejection::overlapped: return "junk follows it, and a confirmed header begins inside it";
    case Rejection::header_copy: return "a stray copy of the header of the frame after it";
    case Rejection::unconfirmed: return "too few frames confirm it";
    case Rejection::deeper_inside: return "a better confirmed header begins inside it";
    case Rejection::past_end: return "its frame runs past the end of the data";
    case Rejection::no_length: return "free format, and no frame of its kind follows";
    }
    return "?";
}

// Layer, channels, bit rate and rate, in the order of the music specs line.
std::string format_text(const CheckFormat& f) {
    // The order of the tests matters. A rate of 0 means free format here, so the zero maximum is
    // tested before equality, which would otherwise print "0kbps". A minimum of 0 with a maximum
    // of 192 gives "VBR free-192kbps".
    std::string kbps;
    if (f.max_kbps == 0) kbps = "free format";
    else if (f.min_kbps == f.max_kbps) kbps = format("%dkbps", f.max_kbps);
    else if (f.min_kbps == 0) kbps = format("VBR free-%dkbps", f.max_kbps);
    else kbps = format("VBR %d-%dkbps", f.min_kbps, f.max_kbps);
    const int layer = f.layer >= 1 && f.layer <= 3 ? f.layer : 4;
    return format("layer%s%s, %dch, %s, %dHz", kLayerName[layer - 1], f.id == 0 ? " (MPEG-2)" : "", f.channels,
                  kbps.c_str(), f.rate);
}

// Both ends are inclusive: a format that starts at frame 10 and has 5 frames gives "frames 10-14".
// The scan counts a frame into a format as soon as it opens it, so the count is at least 1.
std::string frames_of(const CheckFormat& f) {
    if (f.frames == 1) return format("frame %" PRId64, f.first_frame);
    return format("frames %" PRId64 "-%" PRId64, f.first_frame, f.first_frame + f.frames - 1);
}

// "frame N (M:SS.mmm)".
std::string at_frame(const CheckFault& f) {
    // Wants a real frame number; fault_lines handles the negative ones before calling this, for
    // the kinds that can have them.
    return format("frame %" PRId64 " (%s)", f.frame, check_time(f.time).c_str());
}

std::string bytes_at(int64_t bytes, int64_t offset) {
    return format("%" PRId64 " byte%s at byte %" PRId64, bytes, bytes == 1 ? "" : "s", offset);
}

// The rejected candidates of a run shown one a line, so many at most.
constexpr size_t kRejectedLines = 10;

// Keeps a long run of junk from flooding the block: with 13 candidates, 10 get a line each and an
// eleventh line says "3 more headers in these bytes". The JSON lists them all.
void rejected_lines(const CheckFault& f, std::string& out) {
    const size_t shown = std::min(f.rejected.size(), kRejectedLines);
    for (size_t i = 0; i < shown; ++i)
        out += line("rejected", format("a header at byte %" PRId64 ": ", f.rejected[i].position) +
                                    reason_text(f.rejected[i].reason));
    if (f.rejected.size() > shown)
        out += line("rejected", format("%zu more headers in these bytes", f.rejected.size() - shown));
}

void fault_lines(const CheckReport& r, const CheckFault& f, std::string& out) {
    switch (f.kind) {
    case Kind::junk:
        // Junk at the end has frame -1 whether or not there were frames. With none at all there is
        // no last frame to refer to, so this case has to be tested first.
        if (f.frame < 0 && r.frames == 0)
            out += line("junk", bytes_at(f.bytes, f.offset) + ", no frame found");
        else if (f.frame < 0)
            out += line("junk", bytes_at(f.bytes, f.offset) + ", after the last frame (" + check_time(f.time) + ")");
        else
            out += line("junk", bytes_at(f.bytes, f.offset) + ", before " + at_frame(f));
        rejected_lines(f, out);
        break;
    case Kind::crc_error:
        out += line("crc error", at_frame(f) + ", " + bytes_at(f.bytes, f.offset) + ", muted");
        break;
    case Kind::lost:
        out += line("damaged", at_frame(f) + ", " + bytes_at(f.bytes, f.offset) + " that hold no frame, muted");
        rejected_lines(f, out);
        break;
    case Kind::format_change:
        // The index was taken when the scan appended the new format, so it holds only while
        // r.formats keeps its order.
        out += line("new format", at_frame(f) + ": " + format_text(r.formats[f.format]));
        break;
    case Kind::gap:
        if (f.frame < 0)
            out += line("gap", "after the last frame (" + check_time(f.time) + "): " + console_text(f.text));
        else
            out += line("gap", at_frame(f) + ": " + console_text(f.text));
        break;
    case Kind::cut:
        // The first number is what the data still holds, the second what the header calls for. A
        // frame of 768 bytes at byte 7680 in data that ends at 8000 gives "320 of 768 bytes at
        // byte 7680".
        out += line("cut frame", at_frame(f) + format(", %" PRId64 " of %" PRId64 " bytes at byte %" PRId64, f.bytes,
                                                      f.length, f.offset));
        break;
    case Kind::clipped:
        out += line("clipped", at_frame(f) + format(", %d sample%s", f.samples, f.samples == 1 ? "" : "s"));
        break;
    }
}

std::string result_text(const CheckReport& r) {
    // A failure takes precedence over the count, so an input that broke off while being read says
    // "read error" even if faults were found before that.
    switch (r.failure) {
    case CheckReport::Failure::not_opened: return "not opened";
    case CheckReport::Failure::read_error: return "read error";
    case CheckReport::Failure::no_audio: return "no Layer I or II audio";
    case CheckReport::Failure::none: break;
    }
    const int n = r.problems();
    if (n == 0) return "clean";
    return n == 1 ? "1 problem" : format("%d problems", n);
}

// ------------------------------------------------------------------- JSON

std::string json_number(int64_t v) { return format("%" PRId64, v); }
std::string json_time(double seconds) { return format("%.6f", seconds); }

// A JSON object made field by field.
class JsonObject {
public:
    // The value must already be valid JSON and the key must need no escaping, since both are
    // copied as they are. Text from outside goes through string() instead.
    JsonObject& raw(const char* key, const std::string& value) {
        text_ += first_ ? "{" : ",";
        first_ = false;
        text_ += "\"";
        text_ += key;
        text_ += "\":";
        text_ += value;
        return *this;
    }
    JsonObject& number(const char* key, int64_t v) { return raw(key, json_number(v)); }
    JsonObject& string(const char* key, const std::string& v) { return raw(key, json_string(v)); }
    // The frame a fault comes before or belongs to (null after the last
    // frame), and its time.
    JsonObject& at(const CheckFault& f) {
        raw("frame", f.frame < 0 ? "null" : json_number(f.frame));
        return raw("time", json_time(f.time));
    }
    // Closes a copy, so the object itself stays open; one without fields becomes "{}".
    std::string done() const { return first_ ? "{}" : text_ + "}"; }

private:
    std::string text_;
    bool first_ = true;
};

// The faults of a kind as a JSON array, each made by `object`.
template <class Object>
std::string json_faults(const CheckReport& r, Kind kind, Object&& object) {
    std::string out = "[";
    for (const CheckFault& f : r.faults) {
        if (f.kind != kind) continue;
        // More than the opening bracket means an element is already there, so a comma is due.
        // Faults of other kinds are skipped before this and leave no stray commas.
        if (out.size() > 1) out += ",";
        JsonObject o;
        o.at(f);
        object(f, o);
        out += o.done();
    }
    return out + "]";
}

std::string json_rejected(const std::vector<RejectedCandidate>& rejected) {
    std::string out = "[";
    for (const RejectedCandidate& c : rejected) {
        if (out.size() > 1) out += ",";
        out += JsonObject().number("offset", c.position).string("reason", reason_name(c.reason)).done();
    }
    return out + "]";
}

// Unlike result_text, this gives fixed words without a count; the number of problems has a field
// of its own.
std::string json_result(const CheckReport& r) {
    switch (r.failure) {
    case CheckReport::Failure::not_opened: return "not opened";
    case CheckReport::Failure::read_error: return "read error";
    case CheckReport::Failure::no_audio: return "no audio";
    case CheckReport::Failure::none: break;
    }
    return r.problems() == 0 ? "clean" : "problems";
}

}  // namespace

std::string check_time(double seconds) {
    // The milliseconds are cut, not rounded, and the small addition makes up for binary fractions:
    // 1.001 * 1000.0 comes out just below 1001 and would otherwise show as 1.000.
    const auto ms = static_cast<int64_t>(seconds * 1000.0 + 1e-6);
    const int64_t s = ms / 1000;
    // 3725.5 seconds become "1:02:05.500" and 75.25 seconds "1:15.250"; the hours appear only from
    // 3600 seconds on.
    if (s >= 3600)
        return format("%" PRId64 ":%02d:%02d.%03d", s / 3600, static_cast<int>(s / 60 % 60), static_cast<int>(s % 60),
                      static_cast<int>(ms % 1000));
    return format("%" PRId64 ":%02d.%03d", s / 60, static_cast<int>(s % 60), static_cast<int>(ms % 1000));
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        // Where plain char is signed, bytes from 0x80 up would be negative and pass for control
        // characters in the tests below.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c < 0x20) {
                out += format("\\u%04x", c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A character of 2 to 4 bytes, when they make one.
        const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        // A continuation byte in first place has n = 0 and must not get in here, as i would not
        // advance. The length test rejects a character that the end of the text cuts off.
        if (n > 0 && i + n <= text.size() && valid_utf8(std::string_view(text).substr(i, n))) {
            out.append(text, i, n);
            i += n;
        } else {
            out += "\\ufffd";
            // Only one byte is skipped, so a good character right after the bad byte is still
            // found.
            ++i;
        }
    }
    return out + "\"";
}

std::string check_text(const CheckReport& r) {
    std::string out = line("input file", console_text(r.name));
    // Nothing was scanned in this case. The other failures go on, and show what was found up to
    // then.
    if (r.failure == CheckReport::Failure::not_opened) return out + line("result", result_text(r));
    if (!r.stream.empty()) out += line("stream", console_text(r.stream));
    for (const CheckFormat& f : r.formats) out += line("format", format_text(f) + ": " + frames_of(f));
    out += line("frames", json_number(r.frames));
    out += line("length", check_time(r.seconds));
    int64_t crc = 0;
    for (const CheckFormat& f : r.formats) crc += f.crc_frames;
    // Damaged frames have no header of their own.
    int64_t headers = r.frames;
    // The comparison counts as 1 or 0. With 100 frames of which 2 are lost, 98 headers remain: 98
    // CRC frames then read "every frame", and 40 read "40 of 98 frames".
    for (const CheckFault& f : r.faults) headers -= f.kind == Kind::lost;
    if (headers > 0) {
        out += line("crc", crc == 0         ? std::string("none")
                           : crc == headers ? std::string("every frame")
                                            : format("%" PRId64 " of %" PRId64 " frames", crc, headers));
    }
    for (const CheckTag& t : r.tags) out += line("tag", std::string(tag_name(t.kind)) + ", " + bytes_at(t.size, t.offset));
    for (const CheckFault& f : r.faults) fault_lines(r, f, out);
    return out + line("result", result_text(r));
}

// The keys are the same for each input, with null or an empty array where there is nothing to
// tell. Line breaks inside strings are escaped, so the only one is at the end and several inputs
// give one object a line.
std::string check_json(const CheckReport& r) {
    JsonObject o;
    o.string("file", r.name);
    o.string("result", json_result(r));
    o.raw("clean", r.clean() ? "true" : "false");
    o.number("problems", r.problems());
    o.raw("error", r.failure == CheckReport::Failure::none ? "null" : json_string(r.reason));
    o.string("check", r.full ? "full" : "crc");
    o.raw("stream", r.stream.empty() ? "null" : json_string(r.stream));
    o.number("frames", r.frames);
    o.raw("seconds", json_time(r.seconds));
    std::string formats = "[";
    for (const CheckFormat& f : r.formats) {
        if (formats.size() > 1) formats += ",";
        formats += JsonObject()
                       .number("first_frame", f.first_frame)
                       .number("frames", f.frames)
                       .raw("time", json_time(f.time))
                       .number("mpeg", f.id == 0 ? 2 : 1)
                       .number("layer", f.layer)
                       .number("sample_rate", f.rate)
                       .number("channels", f.channels)
                       .number("min_kbps", f.min_kbps)
                       .number("max_kbps", f.max_kbps)
                       .number("crc_frames", f.crc_frames)
                       .done();
    }
    o.raw("formats", formats + "]");
    // Shared by the kinds that cover a run of bytes; json_faults has already written the frame and
    // time when it is called.
    const auto place = [](const CheckFault& f, JsonObject& j) { j.number("offset", f.offset).number("bytes", f.bytes); };
    o.raw("crc_errors", json_faults(r, Kind::crc_error, place));
    o.raw("junk", json_faults(r, Kind::junk, [&](const CheckFault& f, JsonObject& j) {
              place(f, j);
              j.raw("rejected", json_rejected(f.rejected));
          }));
    o.raw("lost", json_faults(r, Kind::lost, [&](const CheckFault& f, JsonObject& j) {
              place(f, j);
              j.raw("rejected", json_rejected(f.rejected));
          }));
    o.raw("format_changes", json_faults(r, Kind::format_change, [](const CheckFault& f, JsonObject& j) {
              // An index into the "formats" array of this same object, counted from 0.
              j.number("format", static_cast<int64_t>(f.format));
          }));
    o.raw("gaps", json_faults(r, Kind::gap, [](const CheckFault& f, JsonObject& j) {
              j.number("offset", f.offset).string("text", f.text);
          }));
    std::string tags = "[";
    for (const CheckTag& t : r.tags) {
        if (tags.size() > 1) tags += ",";
        tags += JsonObject().string("kind", tag_name(t.kind)).number("offset", t.offset).number("bytes", t.size).done();
    }
    o.raw("tags", tags + "]");
    // The scan adds at most one cut, for the last frame, so this is a single object or null and
    // not an array.
    std::string truncated = "null";
    for (const CheckFault& f : r.faults) {
        if (f.kind != Kind::cut) continue;
        JsonObject j;
        j.at(f);
        place(f, j);
        truncated = j.number("length", f.length).done();
    }
    o.raw("truncated", truncated);
    // Only a full check decodes and so can count clipped samples. Null says it was not looked for,
    // an empty array that none was found.
    o.raw("clipped", !r.full ? "null"
                             : json_faults(r, Kind::clipped, [](const CheckFault& f, JsonObject& j) {
                                   j.number("offset", f.offset).number("samples", f.samples);
                               }));
    return o.done() + "\n";
}

// Faults alone give no message, as they stand in the report; only a failure does. The name is left
// as it is, because check_main passes the line through console_text when it prints it.
std::vector<std::string> check_messages(const CheckReport& r) {
    switch (r.failure) {
    case CheckReport::Failure::not_opened: return {r.name + ": " + r.reason};
    case CheckReport::Failure::read_error: return {"Read error in " + r.name + ": " + r.reason};
    case CheckReport::Failure::no_audio: {
        std::string why = r.name + ": " + r.reason;
        if (r.frames > 0) why += " (" + std::to_string(r.frames) + " Layer III frames, not played)";
        return {why};
    }
    case CheckReport::Failure::none: break;
    }
    return {};
}

}  // namespace harlune
