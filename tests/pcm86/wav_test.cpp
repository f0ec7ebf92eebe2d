// Recording the board's output with -XW: the whole path from the player's
// output device through the driver's ring, the FIFO interrupt and the DAC
// into a WAV file.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pcm86_fixture.h"
#include "app/pc98_output.h"

namespace {

struct Wav {
    int channels = 0, rate = 0, bits = 0, format = 0;
    uint32_t riff_size = 0, data_size = 0;
    std::vector<int16_t> samples;
    bool valid = false;
};

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

Wav read_wav(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Wav w;
    if (b.size() < 44 || std::string(b.begin(), b.begin() + 4) != "RIFF" ||
        std::string(b.begin() + 8, b.begin() + 16) != "WAVEfmt " ||
        std::string(b.begin() + 36, b.begin() + 40) != "data")
        return w;
    w.riff_size = le32(b, 4);
    w.format = le16(b, 20);
    w.channels = le16(b, 22);
    w.rate = static_cast<int>(le32(b, 24));
    w.bits = le16(b, 34);
    w.data_size = le32(b, 40);
    w.valid = w.riff_size == b.size() - 8 && w.data_size == b.size() - 44 &&
              le32(b, 28) == static_cast<uint32_t>(w.rate) * 4 && le16(b, 32) == 4;
    for (size_t i = 44; i + 1 < b.size(); i += 2)
        w.samples.push_back(static_cast<int16_t>(le16(b, i)));
    return w;
}

// The player's output (machine, driver and the sink it chooses), as the
// player holds it.
class Pcm86Wav : public Pcm86Test {
protected:
    std::string path = std::string(HARLUNE_BINARY_DIR) + "/pcm86_wav_test_" +
                       std::to_string(getpid()) + ".wav";
    std::unique_ptr<Pc98Output> output = std::make_unique<Pc98Output>();
    void TearDown() override {
        output.reset();
        std::remove(path.c_str());
    }
};

// A stereo ramp of `frames` frames; left and right differ and no sample is 0.
void make_ramp(int frames, std::vector<int16_t>& l, std::vector<int16_t>& r) {
    for (int i = 0; i < frames; ++i) {
        l.push_back(static_cast<int16_t>((i * 7) % 30000 + 1));
        r.push_back(static_cast<int16_t>(-((i * 13) % 30000) - 1));
    }
}

struct WavCase {
    int open_rate;
    int played_rate;
    int frames;
    int chunk;  // frames per pcm_write
};

class Pcm86WavRecording : public Pcm86Wav, public ::testing::WithParamInterface<WavCase> {};

TEST_P(Pcm86WavRecording, HoldsLeadInSilenceThenExactlyThePcmThenZeros) {
    const WavCase c = GetParam();
    output->init({"W" + path});
    output->open(c.open_rate, 2);
    output->volume(100);
    std::vector<int16_t> l, r;
    make_ramp(c.frames, l, r);
    for (int at = 0; at < c.frames; at += c.chunk) {
        const int n = std::min(c.chunk, c.frames - at);
        output->write(n, l.data() + at, r.data() + at);
    }
    output->close();
    // Only the shutdown's silence met a full FIFO; no audio byte was lost.
    EXPECT_EQ(output->machine().fifo_overflow(), 32768u);
    output.reset();  // closes the file

    const Wav w = read_wav(path);
    ASSERT_TRUE(w.valid);
    EXPECT_EQ(w.format, 1);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.bits, 16);
    EXPECT_EQ(w.rate, c.played_rate);
    ASSERT_GE(w.samples.size(), static_cast<size_t>(2 * (8192 + c.frames)));
    for (size_t i = 0; i < 2 * 8192; ++i) ASSERT_EQ(w.samples[i], 0) << "lead-in sample " << i;
    for (int i = 0; i < c.frames; ++i) {
        ASSERT_EQ(w.samples[2 * (8192 + i)], l[i]) << "left " << i;
        ASSERT_EQ(w.samples[2 * (8192 + i) + 1], r[i]) << "right " << i;
    }
    for (size_t i = 2 * (8192 + c.frames); i < w.samples.size(); ++i)
        ASSERT_EQ(w.samples[i], 0) << "tail sample " << i;
}

INSTANTIATE_TEST_SUITE_P(Rates, Pcm86WavRecording,
                         ::testing::Values(WavCase{44100, 44100, 50000, 1152},
                                           WavCase{32000, 33080, 4096 * 3, 4096},
                                           WavCase{22050, 22050, 100, 100},
                                           WavCase{8000, 16540, 4096 * 20 + 1, 777}),
                         [](const auto& p) {
                             return "Rate" + std::to_string(p.param.open_rate) + "Frames" +
                                    std::to_string(p.param.frames) + "Chunk" + std::to_string(p.param.chunk);
                         });

TEST_F(Pcm86Wav, PathThatCannotBeCreatedIsFatalAndNamesIt) {
    const std::string bad = "/nonexistent-dir/out.wav";
    // The file is created when the board is first opened, not before.
    output->init({"W" + bad});
    try {
        output->open(44100, 2);
        FAIL() << "no fatal exit";
    } catch (const FatalError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create WAV file " + bad + ": No such file or directory");
    }
}

TEST_F(Pcm86Wav, EmptyPathIsAUsageError) { EXPECT_THROW(output->init({"W"}), UsageError); }

TEST_F(Pcm86Wav, WriteErrorIsReportedFromTheMainFlow) {
    output->init({"W/dev/full"});
    output->open(44100, 2);
    std::vector<int16_t> l(4096, 5), r(4096, 6);
    try {
        for (int i = 0; i < 200; ++i) output->write(4096, l.data(), r.data());
        output->close();
        FAIL() << "write error not reported";
    } catch (const FatalError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to write WAV file /dev/full: No space left on device");
    }
    // The board was stopped and the handler removed on the way out.
    EXPECT_EQ(output->machine().callbacks_outstanding(), 0);
    EXPECT_EQ(output->machine().wrappers_outstanding(), 0);
}

// An output that cannot work ends pcm_open before the machine is touched.
class FailingSink : public MemorySink {
public:
    const char* failure() const override { return "no output here"; }
};

TEST_F(Pcm86Test, FailingOutputEndsOpenBeforeAnythingIsInstalled) {
    FailingSink failing;
    machine->set_sink(&failing);
    init();
    machine->take_dpmi_log();
    machine->trace(true);
    try {
        driver->open(44100, 2);
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "no output here");
    }
    EXPECT_TRUE(machine->take_dpmi_log().empty());
    EXPECT_TRUE(machine->take_trace().empty());
    machine->set_sink(nullptr);
}

}  // namespace

namespace {

// The recording stays a valid WAV file whichever way the process ends: each
// case runs in a child process that records and then ends that way.
// SIGKILL runs no handler: the header written after each write of the
// buffer is what describes the file.
enum class Ending { sigint, sigterm, sighup, sigquit, sigkill, fatal_error };

// The test runner may have left these signals ignored (a shell's background
// job ignores SIGINT), and the clean-up handlers keep an ignore they inherit,
// installing once per process: so this program starts with the default
// actions, as it would from a terminal, before any handler is installed.
const bool default_signal_actions = [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) signal(sig, SIG_DFL);
    }
    return true;
}();

class Pcm86WavEnding : public Pcm86Wav, public ::testing::WithParamInterface<Ending> {};

TEST_P(Pcm86WavEnding, FileIsFinalized) {
    const Ending ending = GetParam();
    std::vector<int16_t> l, r;
    make_ramp(20 * 4096, l, r);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGQUIT's default action dumps core: not here.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        try {
            output->init({"W" + path});
            output->open(44100, 2);
            output->volume(100);
            output->write(static_cast<int>(l.size()), l.data(), r.data());
        } catch (...) {
            _exit(3);
        }
        switch (ending) {
        case Ending::sigint: raise(SIGINT); break;
        case Ending::sigterm: raise(SIGTERM); break;
        case Ending::sighup: raise(SIGHUP); break;
        case Ending::sigquit: raise(SIGQUIT); break;
        case Ending::sigkill: raise(SIGKILL); break;
        case Ending::fatal_error:
            // As the player's fatal path: the error unwinds past the output,
            // which goes, and the program ends with status 1.
            try {
                const std::unique_ptr<Pc98Output> going = std::move(output);
                throw FatalError("ended");
            } catch (const FatalError&) {
                std::exit(1);
            }
        }
        // A signal raised here may be delivered a little later (under the
        // thread sanitizer, at its next intercepted call): wait for it.
        for (int i = 0; i < 1000; ++i) usleep(10000);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (ending == Ending::fatal_error) {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
    } else {
        ASSERT_TRUE(WIFSIGNALED(status));
    }
    const Wav w = read_wav(path);
    ASSERT_TRUE(w.valid) << "header sizes match the file";
    EXPECT_EQ(w.rate, 44100);
    // What is there is the lead-in silence, then the start of the stream.
    ASSERT_GT(w.samples.size(), 2u * 8192);
    for (size_t i = 0; i < 2u * 8192; ++i) ASSERT_EQ(w.samples[i], 0);
    for (size_t i = 2 * 8192; i < w.samples.size(); ++i) {
        const size_t frame = i / 2 - 8192;
        ASSERT_LT(frame, l.size());
        ASSERT_EQ(w.samples[i], i % 2 ? r[frame] : l[frame]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, Pcm86WavEnding,
                         ::testing::Values(Ending::sigint, Ending::sigterm, Ending::sighup, Ending::sigquit,
                                           Ending::sigkill, Ending::fatal_error),
                         [](const auto& p) {
                             return std::string(p.param == Ending::sigint    ? "Sigint"
                                                : p.param == Ending::sigterm ? "Sigterm"
                                                : p.param == Ending::sighup  ? "Sighup"
                                                : p.param == Ending::sigquit ? "Sigquit"
                                                : p.param == Ending::sigkill ? "Sigkill"
                                                                             : "FatalError");
                         });

}  // namespace
