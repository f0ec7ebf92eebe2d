// The report of a checked input as the console shows it (a block of lines)
// and as JSON (one object on one line, the schema in doc/check.schema.json),
// and the messages it gives on standard error.
#pragma once

#include <string>
#include <vector>

#include "player/check_report.h"

namespace harlune {

// The block of lines, each ending in a newline, the last one the result;
// outside text made safe for the console.
std::string check_text(const CheckReport& report);

// One JSON object and a newline.
std::string check_json(const CheckReport& report);

// The lines for standard error (without the program's name): why the input
// could not be opened or read, or that it holds no audio.
std::vector<std::string> check_messages(const CheckReport& report);

// A stream time as M:SS.mmm (H:MM:SS.mmm from an hour on), cut to the
// millisecond.
std::string check_time(double seconds);

// Text as a JSON string, quoted: valid UTF-8 as it is, every byte that is
// not part of a character as U+FFFD.
std::string json_string(const std::string& text);

}  // namespace harlune
