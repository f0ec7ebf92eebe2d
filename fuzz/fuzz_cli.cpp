// Fuzz target: the command line. The input is split at zero bytes into the
// arguments after the program's name. Whatever parse_command_line accepts for
// playing (the 86PCM driver checking its own options) must hold values the
// player can use; the device options it collects then go to the driver's
// init on the emulated board (recording options are left out, so that no
// file is ever created), which must take them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "machine/machine.h"
#include "pcm86/pcm86_driver.h"
#include "player/options.h"

namespace {
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"harlune"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(current);
    if (args.size() > 300) return -1;
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    // The driver checks its own options as the player has it do.
    harlune::Machine machine;
    harlune::Pcm86Driver driver(machine);
    harlune::PlayerOptions o;
    const harlune::CommandLine cl =
        harlune::parse_command_line(static_cast<int>(args.size()), argv.data(), o, nullptr, &driver);

    for (const auto& line : cl.diagnostics)
        if (line.empty()) fail("empty diagnostic");
    if (cl.action != harlune::CommandLineAction::play) return 0;

    if (o.input_names.empty()) fail("accepted without a file name");
    if (o.name_lists.size() != o.input_names.size()) fail("a list flag for each name");
    // "-" alone is standard input; any other name starting with '-' is a
    // switch, unless "--" came before it or it names a file of names (-@).
    bool dashes = false;
    for (const auto& a : args) dashes = dashes || a == "--";
    for (size_t i = 0; i < o.input_names.size(); ++i) {
        const std::string& n = o.input_names[i];
        if (n.empty() || (n[0] == '-' && n != "-" && !dashes && !o.name_lists[i])) fail("file name empty or a switch");
    }
    if (o.repeat < 0) fail("negative repeat count");
    if (o.volume < 0 || o.volume > 100) fail("volume out of range");
    if (!(o.level > 0.0 && o.level < 10.0)) fail("level out of range");
    if (o.start_frame < -1) fail("negative start frame");
    if (o.start_frame == -1 && !(o.start_seconds >= 0.0)) fail("negative or NaN start second");
    for (const auto& t : o.device_options)
        if (t.empty()) fail("empty device option kept");
    // A check plays nothing: it keeps no device option, and its jobs are in range.
    if (o.check && !o.device_options.empty()) fail("device options kept for a check");
    if (o.jobs < 1 || o.jobs > 256 || (o.jobs != 1 && !o.check)) fail("jobs out of range or without a check");

    std::vector<std::string> texts;
    for (const auto& t : o.device_options)
        if (t[0] != 'W' && t[0] != 'w') texts.push_back(t);
    bool taken = true;
    try {
        driver.init(texts);
    } catch (const harlune::FatalError&) {
        taken = false;
    } catch (const harlune::UsageError&) {
        taken = false;
    }
    // What the check let through, the driver takes.
    if (!taken) fail("a device option the check accepted was refused by the driver");
    {
        const harlune::Pcm86Board& board = driver.board();
        if (board.block_count < 3 || board.block_count > 64) fail("ring size out of range");
        if (board.ring == nullptr) fail("no ring");
        if (!driver.record_path().empty()) fail("recording asked for without an option");
        char expected[64];
        std::snprintf(expected, sizeof expected, "86PCM driver ver1.0 (Buffer:%dKB)", board.block_count * 16);
        if (std::strcmp(driver.name(), expected) != 0) fail("device name");
    }
    return 0;
}
