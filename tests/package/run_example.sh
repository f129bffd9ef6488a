#!/usr/bin/env bash
# Runs the in-memory example on generated images and on inputs that fail in
# each of the ways it tells apart.
#   run_example.sh EXAMPLE SAMPLE_GENERATOR
set -euo pipefail
example=$1 make_samples=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$make_samples" "$work"
failed=0

# expect CODE MESSAGE_PART ARGS...: the example exits with CODE and its
# output holds MESSAGE_PART.
expect() {
    local code=$1 part=$2 got=0 output
    shift 2
    output=$("$example" "$@" 2>&1) || got=$?
    if [[ $got -ne $code || $output != *"$part"* ]]; then
        echo "clean_in_memory $*: exit $got, expected $code with '$part'; said: $output"
        failed=1
    fi
}

for sample in "$work"/sample.*; do
    name=$(basename "$sample")
    ext=${name##*.}
    format=${ext/jpg/jpeg}
    expect 0 "$format: " "$sample" "$work/clean-$name"
    [[ -s $work/clean-$name ]] || { echo "$name: no output written"; failed=1; continue; }
    # A cleaned image has nothing left to remove.
    expect 0 "removed EXIF 0, XMP 0, IPTC 0, comments 0, C2PA 0" "$work/clean-$name" "$work/again-$name"
    cmp -s "$work/clean-$name" "$work/again-$name" || { echo "$name: cleaning twice changed the output"; failed=1; }
done

printf 'plain text, not an image\n' > "$work/notes.txt"
head -c 40 "$work/sample.jpg" > "$work/cut.jpg"
expect 1 "unsupported image format" "$work/notes.txt" "$work/out"
expect 2 "malformed image" "$work/cut.jpg" "$work/out"
expect 4 "context canceled" -cancel "$work/sample.jpg" "$work/out"
expect 4 "context deadline exceeded" -timeout-ms 0 "$work/sample.jpg" "$work/out"
expect 5 "cannot read" "$work/missing.jpg" "$work/out"
expect 5 "usage:" "$work/sample.jpg"
[[ ! -e $work/out ]] || { echo "a failed clean wrote its output"; failed=1; }
exit $failed
