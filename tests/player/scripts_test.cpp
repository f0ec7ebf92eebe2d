// The player in shell scripts: standard input is never read for keys, so a
// `while read` loop over a list converts every file, and a stream piped in as
// '-' is recorded whole, whatever bytes it holds.
#include <gtest/gtest.h>

#include "player_run.h"

namespace {

// Single quotes keep the shell from splitting or expanding a path. The text itself must not
// contain a single quote, which would end the quoting early.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The loop's standard input is the list itself. A player that read from it would swallow the
// remaining names, and the later WAV files would be missing.
TEST(Scripts, WhileReadLoopConvertsEveryFile) {
    TempDir dir;
    const std::vector<std::string> files = {"sample.mp2", "l2_48k_mono_64.mp2", "l2_32k_joint_96.mp2"};
    std::string list;
    for (const auto& f : files) list += kFixtures + "/" + f + "\n";
    write_file(dir.file("list"), list);
    // `n` is raised before each run, so the outputs are 1.wav, 2.wav and 3.wav. The shell joins
    // -XW, the quoted folder and /$n.wav into one argument. A failing run ends the script with
    // status 9.
    const std::string script = "n=0; while read f; do n=$((n+1)); " + quoted(kPlayer) + " \"$f\" -XW" +
                               quoted(dir.path()) + "/$n.wav > /dev/null 2>&1 || exit 9; done < " +
                               quoted(dir.file("list"));
    const ProcessResult r = run_process({"sh", "-c", script});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const WavFile w = parse_wav(read_file(dir.file(std::to_string(i + 1) + ".wav")));
        expect_recording_holds(w, decoded(kFixtures + "/" + files[i]));
    }
}

TEST(Scripts, PipedStreamIsRecordedWhole) {
    TempDir dir;
    const std::string stream = kFixtures + "/sample.mp2";
    const std::string script =
        "cat " + quoted(stream) + " | " + quoted(kPlayer) + " - -XW" + quoted(dir.file("out.wav"));
    const ProcessResult r = run_process({"sh", "-c", script});
    // This has to come before the status check, or a build that rejects '-' would fail instead of
    // being skipped.
    if (r.out.find("unknown switch -\n") != std::string::npos || r.err.find("unknown switch -\n") != std::string::npos)
        GTEST_SKIP() << "'-' as standard input is not in this build";
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_recording_holds(parse_wav(read_file(dir.file("out.wav"))), decoded(stream));
}

// The stream and the keys cannot share one standard input, so the player must refuse with status
// 1.
TEST(Scripts, KeysFromStandardInputNeedAnotherInput) {
    const ProcessResult r = run_process({kPlayer, "-", "-XK-"});
    EXPECT_EQ(r.exit_code, 1);
    if (r.err.find("unknown switch -\n") != std::string::npos) GTEST_SKIP() << "'-' as standard input is not in this build";
    EXPECT_NE(r.err.find("harlune: -XK- reads keys from standard input, which the input file - reads\n"),
              std::string::npos)
        << r.err;
}

TEST(Scripts, KeysFromStandardInputWithXKDash) {
    // -XK-: the pipe on standard input is the key file (ESC at pass 29).
    TempDir dir;
    // The 29 'x' bytes are keys without an action. One key is taken per pass, so they use up
    // passes 0 to 28 and ESC arrives in pass 29. That frame is still counted, which makes the
    // total 30 of the file's 115, and stopping by key still gives status 0.
    std::string keys(29, 'x');
    keys += '\033';
    ProcessOptions o;
    o.stdin_data = keys;
    const ProcessResult r =
        run_process({kPlayer, kFixtures + "/sample.mp2", "-XK-", "-XW" + dir.file("out.wav")}, o);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("  total frame:     30      \n"), std::string::npos) << r.out;
}

}  // namespace
