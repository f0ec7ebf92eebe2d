#!/bin/bash
# Builds and runs the test suite under the sanitizers:
# - build-asan: -DHARLUNE_SANITIZE=address,undefined, the whole ctest suite;
# - build-tsan: -DHARLUNE_SANITIZE=thread, the interrupt model (tests/pcm86,
#   with its stress run), the player's end-to-end tests (tests/player), the
#   terminal, the robustness tests (signals, bad inputs) and the library (whose
#   fed input is decoded on a thread of its own).
# Fails on a failing test or on any sanitizer report, also one from a child
# process that a test runs: address and thread reports go to files under
# <build>/sanitizer/, and every report ends its process with status 86, which
# no program here gives of its own (UBSan ignores log_path in GCC's runtime).
# scripts/sanitize.sh [asan|tsan]  (default: both)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
which=${1:-all}
status=0

configure_and_build() {  # dir sanitizers
    local dir=$1 san=$2
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARLUNE_SANITIZE="$san" >/dev/null || return 1
    fi
    cmake --build "$dir" -j"$jobs" || return 1
}

reports_in() {  # dir label
    local logs=$1/sanitizer label=$2
    if compgen -G "$logs/*" >/dev/null; then
        echo "$label: sanitizer reports:"
        for f in "$logs"/*; do
            echo "== $f"
            head -60 "$f"
        done
        return 1
    fi
    echo "$label: no sanitizer reports"
}

if [ "$which" = all ] || [ "$which" = asan ]; then
    dir=$root/build-asan
    if configure_and_build "$dir" address,undefined; then
        rm -rf "$dir/sanitizer"
        mkdir -p "$dir/sanitizer"
        # exitcode 86: a report never looks like the program's own status 1.
        export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1:log_path=$dir/sanitizer/asan"
        export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=86:log_path=$dir/sanitizer/ubsan"
        # A test that fails is run once more: the real-time sound tests can
        # miss their deadlines under the sanitizer's slowdown on a loaded
        # machine. A sanitizer report fails the run whatever the retry gives.
        ctest --test-dir "$dir" --output-on-failure -j"$jobs" --repeat until-pass:2 || status=1
        reports_in "$dir" asan || status=1
        unset ASAN_OPTIONS UBSAN_OPTIONS
    else
        echo "asan: build failed"
        status=1
    fi
fi

if [ "$which" = all ] || [ "$which" = tsan ]; then
    dir=$root/build-tsan
    if configure_and_build "$dir" thread; then
        rm -rf "$dir/sanitizer"
        mkdir -p "$dir/sanitizer"
        export TSAN_OPTIONS="halt_on_error=1:exitcode=86:second_deadlock_stack=1:log_path=$dir/sanitizer/tsan"
        # The interrupt model, the player end to end, the terminal, robustness,
        # the library; the test programs run side by side.
        pids=()
        names=()
        for t in "$dir"/tests/pcm86/pcm86_tests "$dir"/tests/pcm86/pcm86_stress_test "$dir"/tests/player/player_*_test \
                 "$dir"/tests/host/host_terminal_test "$dir"/tests/robust/robust_*_test \
                 "$dir"/tests/library/library_test; do
            [ -x "$t" ] || continue
            "$t" --gtest_brief=1 >"$dir/sanitizer-$(basename "$t").log" 2>&1 &
            pids+=($!)
            names+=("$t")
        done
        for i in "${!pids[@]}"; do
            if wait "${pids[$i]}"; then
                echo "tsan: $(basename "${names[$i]}") passed"
            else
                echo "tsan: $(basename "${names[$i]}") FAILED"
                tail -50 "$dir/sanitizer-$(basename "${names[$i]}").log"
                status=1
            fi
        done
        reports_in "$dir" tsan || status=1
        unset TSAN_OPTIONS
    else
        echo "tsan: build failed"
        status=1
    fi
fi

exit $status
