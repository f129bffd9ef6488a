#!/usr/bin/env bash
# The manual page renders without a warning from groff or mandoc, and
# documents every option the program accepts.
#   check_manual.sh MANPAGE PROGRAM
set -euo pipefail
page=$1 program=$2
source "$(dirname "$0")/options.sh"

command -v groff >/dev/null || { echo "groff is not installed (scripts/deps.sh package)"; exit 77; }
failed=0

for width in 80 60; do
    warnings=$(groff -ww -man -Tutf8 -rLL=${width}n -z "$page" 2>&1)
    if [[ -n $warnings ]]; then
        echo "groff at $width columns:"; echo "$warnings"; failed=1
    fi
done

if command -v mandoc >/dev/null; then
    if ! lint=$(mandoc -T lint "$page" 2>&1) || [[ -n $lint ]]; then
        echo "mandoc -T lint:"; echo "$lint"; failed=1
    fi
else
    echo "mandoc is not installed: lint skipped"
fi

mapfile -t options < <(program_options "$program")
[[ ${#options[@]} -gt 0 ]] || { echo "no options read from $program -h"; exit 1; }
for name in "${options[@]}"; do
    # roff writes an option's dashes, inner ones too, as \-
    if ! grep -q -- "\\\\-${name//-/\\\\-}\\b" "$page"; then
        echo "option -$name is not in the manual page"; failed=1
    fi
done
for section in NAME SYNOPSIS DESCRIPTION OPTIONS '"EXIT STATUS"' EXAMPLES '"JSON OUTPUT"' LIMITS; do
    grep -q "^\.SH $section\$" "$page" || { echo "section $section is missing"; failed=1; }
done
exit $failed
