#!/bin/bash
# layering_check.sh COMPILER DIR PROBES: for each line "module header result"
# of PROBES, compiles an include of the header with the module's include path
# (DIR/module.include_path, one folder a line) and checks the result: that it
# compiles, or that it fails because the header is not found.
set -u
compiler=$1 dir=$2 probes=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
while read -r module header result; do
    [[ -z "$module" || "$module" == \#* ]] && continue
    flags=()
    while read -r folder; do [[ -n "$folder" ]] && flags+=("-I$folder"); done < "$dir/$module.include_path"
    printf '#include "%s"\n' "$header" > "$work/probe.cpp"
    if "$compiler" -std=c++20 -fsyntax-only "${flags[@]}" "$work/probe.cpp" > "$work/out" 2>&1; then
        got=compiles
    elif grep -q "$header: No such file" "$work/out"; then
        got=missing
    else
        got="fails otherwise: $(head -3 "$work/out")"
    fi
    if [[ "$got" != "$result" ]]; then
        echo "$module including $header: $got (should be: $result)"
        failures=$((failures + 1))
    fi
done < "$probes"
if [[ $failures -gt 0 ]]; then
    echo "$failures probes wrong"
    exit 1
fi
echo "every probe as it should be"
