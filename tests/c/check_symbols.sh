#!/bin/sh
# Every function the C header declares is exported by the shared library
# under the version node QUORLIX_1, and nothing else carries that node.
# Usage: check_symbols.sh LIBRARY HEADER
set -eu
library=$1 header=$2
declared=$(grep -oE '\bquorlix_[a-z_]+\(' "$header" | tr -d '(' | sort -u)
exported=$(nm -D --defined-only --with-symbol-versions "$library" | awk '$2 == "T" {print $3}')
status=0
for name in $declared; do
  if ! printf '%s\n' "$exported" | grep -qx "$name@@QUORLIX_1"; then
    echo "not exported under QUORLIX_1: $name" >&2
    status=1
  fi
done
for symbol in $(printf '%s\n' "$exported" | grep '@@QUORLIX_1$' | sed 's/@@QUORLIX_1$//'); do
  if ! printf '%s\n' "$declared" | grep -qx "$symbol"; then
    echo "exported under QUORLIX_1 but not declared: $symbol" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "$(printf '%s\n' "$declared" | wc -l) C functions under QUORLIX_1"
exit "$status"
