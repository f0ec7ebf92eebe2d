#!/bin/sh
# cmake --install into a temporary prefix: the library, its header, its CMake
# package and its pkg-config file are there, and the C example built against
# them (through pkg-config, shared and static, and through find_package)
# decodes each fixture to the PCM that decode-speed -o gives.
# A build with sanitizers installs a library that needs their runtimes: the
# example is then built with the same sanitizers.
# Usage: install_test.sh CMAKE BUILD_DIR FIXTURES_DIR EXAMPLE_C [SANITIZERS]
set -u
cmake=$1
build=$2
fixtures=$3
example=$4
sanitize=${5:-}
cflags=""
[ -n "$sanitize" ] && cflags="-fsanitize=$sanitize -fno-omit-frame-pointer"
fail=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

check() { if [ "$1" = "$2" ]; then echo "ok: $3"; else echo "FAIL: $3 (got '$1', want '$2')"; fail=1; fi; }

# The README and the manual page show the example as it is built here.
src=$(dirname "$(dirname "$example")")
check "$(awk '/^```c$/ {on = 1; next} on && /^```$/ {exit} on' "$src/README.md")" "$(cat "$example")" \
  "the README's example is doc/harlune_example.c"
check "$(awk '/^\.SH LIBRARY/ {lib = 1} lib && /^\.nf$/ {on = 1; next} on && /^\.fi$/ {exit} on' "$src/doc/harlune.1" |
         sed 's/\\-/-/g; s/\\e/\\/g')" "$(cat "$example")" "the manual page's example is doc/harlune_example.c"

for tool in cc pkg-config; do
  command -v $tool >/dev/null || { echo "FAIL: $tool is needed (apt-get install gcc pkg-config)"; exit 1; }
done

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1
check "$?" 0 "cmake --install"
pc=$(find "$prefix" -name harlune.pc)
libdir=$(dirname "$(dirname "$pc")")
for f in "$prefix/include/harlune/harlune.h" "$libdir/libharlune.a" "$libdir/libharlune.so.1" \
         "$libdir/cmake/harlune/harluneConfig.cmake" "$prefix/bin/harlune"; do
  check "$(test -e "$f" && echo yes)" yes "installed: ${f#$prefix/}"
done
check "$(readlink "$libdir/libharlune.so")" libharlune.so.1 "libharlune.so names the SONAME's file"
check "$(objdump -p "$libdir/libharlune.so.1" | awk '/SONAME/ {print $2}')" libharlune.so.1 "SONAME"
# Only the C interface is exported.
check "$(nm -D --defined-only "$libdir/libharlune.so.1" | awk '$2 == "T" && $3 !~ /^harlune_/' | wc -l)" 0 \
  "exports nothing but harlune_*"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
check "$(pkg-config --modversion harlune)" "$(sed -n 's/^#define HARLUNE_VERSION_STRING "\(.*\)"/\1/p' "$prefix/include/harlune/harlune.h")" \
  "pkg-config: the header's version"
# shellcheck disable=SC2046,SC2086
cc -std=c99 -Wall -Wextra -Werror $cflags "$example" $(pkg-config --cflags --libs harlune) -o "$work/shared" 2>"$work/cc.log"
check "$?" 0 "the example builds through pkg-config"
# shellcheck disable=SC2046,SC2086
cc -std=c99 $cflags "$example" $(pkg-config --cflags harlune) "$libdir/libharlune.a" $(pkg-config --static --libs-only-l harlune | sed 's/-lharlune//') \
  -o "$work/static" 2>>"$work/cc.log"
check "$?" 0 "the example builds statically"
check "$(objdump -p "$work/static" | grep -c 'NEEDED.*libharlune')" 0 "the static build needs no libharlune.so"

# And through find_package, with the installed package alone.
mkdir -p "$work/consumer"
cp "$example" "$work/consumer/example.c"
cat >"$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(consumer C CXX)
find_package(harlune 1.0 REQUIRED)
add_executable(shared example.c)
target_link_libraries(shared PRIVATE harlune::harlune)
add_executable(static example.c)
target_link_libraries(static PRIVATE harlune::harlune_static)
CMAKE
"$cmake" -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_CXX_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$cflags" >"$work/consumer.log" 2>&1 &&
  "$cmake" --build "$work/consumer/build" >>"$work/consumer.log" 2>&1
check "$?" 0 "the example builds through find_package"

for f in sample.mp2 l1_44k_stereo_384_crc.mp1 l2_48k_mono_64.mp2 l2_16k_mono_32.mp2 l3_44k_128.mp3; do
  "$build/decode-speed" -o "$work/want.pcm" "$fixtures/$f" >/dev/null
  want=$(cksum <"$work/want.pcm")
  for built in "pkg-config, shared:$work/shared" "pkg-config, static:$work/static" \
               "find_package, shared:$work/consumer/build/shared" "find_package, static:$work/consumer/build/static"; do
    how=${built%%:*}
    LD_LIBRARY_PATH="$libdir" "${built#*:}" "$fixtures/$f" >"$work/got.pcm"
    check "$?" 0 "$f ($how): status"
    check "$(cksum <"$work/got.pcm")" "$want" "$f ($how): decode-speed's PCM"
  done
done

[ $fail = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $fail
