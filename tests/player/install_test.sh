#!/bin/sh
# cmake --install into a temporary prefix: the player runs from there, and
# its manual page renders without a warning and is found by man.
# Usage: install_test.sh CMAKE BUILD_DIR FIXTURES_DIR
set -u
cmake=$1
build=$2
fixtures=$3
fail=0
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

check() { if [ "$1" = "$2" ]; then echo "ok: $3"; else echo "FAIL: $3 (got '$1', want '$2')"; fail=1; fi; }

for tool in groff man; do
  command -v $tool >/dev/null || { echo "FAIL: $tool is needed (apt-get install groff-base man-db)"; exit 1; }
done

"$cmake" --install "$build" --prefix "$prefix" >"$prefix/install.log" 2>&1
check "$?" 0 "cmake --install"
bin=$prefix/bin/harlune
page=$prefix/share/man/man1/harlune.1
check "$(test -x "$bin" && echo yes)" yes "bin/harlune installed"
check "$(test -f "$page" && echo yes)" yes "share/man/man1/harlune.1 installed"
check "$(test -f "$prefix/share/doc/harlune/check.schema.json" && echo yes)" yes "share/doc/harlune/check.schema.json installed"
check "$(ls "$prefix"/lib*/harlune/harlune-tags.so "$prefix"/lib/*/harlune/harlune-tags.so 2>/dev/null | wc -l)" 1 "the tag reader installed"

# The installed player, with nothing of the build tree beside it.
check "$("$bin" --version)" "HARLUNE ver1.0" "installed player: --version"
"$bin" "$fixtures/sample.mp2" -XW"$prefix/out.wav" >"$prefix/run.out" 2>/dev/null
check "$?" 0 "installed player: records a file"
check "$(tail -n 1 "$prefix/run.out")" "finished." "installed player: finished"
# 8192 frames of start-up silence and 115 frames of 1152, 4 bytes each, and the header.
size=$(wc -c <"$prefix/out.wav")
check "$([ "$size" -ge $((44 + (8192 + 115 * 1152) * 4)) ] && echo yes)" yes "installed player: the recording holds the stream"

# A stream with an ID3v1 tag: the installed player shows its title.
cp "$fixtures/sample.mp2" "$prefix/tagged.mp2"
printf 'TAG%-30s%-30s%-30s%-4s%-30s\377' "Installed Title" "" "" "" "" >>"$prefix/tagged.mp2"
check "$("$bin" "$prefix/tagged.mp2" -XW"$prefix/tagged.wav" 2>/dev/null | grep -c '^  title      : Installed Title$')" 1 \
  "installed player: shows the tag's title"
# Without its tag reader the installed player plays the stream, showing no
# tag line and no error (it never takes the build tree's reader).
rm -f "$prefix"/lib*/harlune/harlune-tags.so "$prefix"/lib/*/harlune/harlune-tags.so
"$bin" "$prefix/tagged.mp2" -XW"$prefix/tagged.wav" >"$prefix/untagged.out" 2>"$prefix/untagged.err"
check "$?" 0 "installed player without its tag reader: status 0"
check "$(grep -c '^  title      :' "$prefix/untagged.out")" 0 "installed player without its tag reader: no title"
check "$(tail -n 1 "$prefix/untagged.out")" "finished." "installed player without its tag reader: finished"
check "$(cat "$prefix/untagged.err")" "" "installed player without its tag reader: nothing on standard error"

# The page: no warning of any kind from groff, and man renders it.
warnings=$(groff -man -ww -z "$page" 2>&1)
check "$warnings" "" "groff -man -ww: no warnings"
text=$(MANWIDTH=100 man -l "$page" 2>"$prefix/man.err")
check "$(cat "$prefix/man.err")" "" "man -l: nothing on standard error"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS KEYS CHECKING "SAMPLING RATES" "EXIT STATUS" FILES ENVIRONMENT EXAMPLES LIBRARY; do
  check "$(printf '%s\n' "$text" | grep -c "^$section\$")" 1 "section $section"
done
# Every switch, device option and key starts an entry of its own.
for tag in "-H" "-Vnum" "-Lnum" "-Snum" "-SSnum" "-D" "-Xtext" "-XBnum" "-XWpath" "-XN" "-XKpath" \
           "-@file, --list=file" "--shuffle" "--repeat\[=N\]" "--" "--check\[=json\|=full\|=json,full\]" "--jobs=N" "--help" "--version" \
           "ESC, Space, Q" "N, >" "<" "P" "B, left arrow" "right arrow" "F" "Tab" "HARLUNE" "HARLUNE_SHUFFLE_SEED"; do
  check "$(printf '%s\n' "$text" | grep -cE -e "^ +$tag( |\$)" | sed 's/^[1-9][0-9]*$/found/')" found "entry $tag"
done
for rate in 44100 33080 22050 16540; do
  check "$(printf '%s\n' "$text" | grep -c "$rate Hz" | sed 's/^[1-9][0-9]*$/found/')" found "rate $rate Hz"
done
# man finds the page by name under the prefix.
check "$(MANPATH="$prefix/share/man" man -w harlune 2>/dev/null)" "$page" "man -w harlune under the prefix"

[ $fail = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $fail
