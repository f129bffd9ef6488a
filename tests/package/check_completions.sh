#!/usr/bin/env bash
# The bash, zsh and fish completions offer every option the program accepts
# and the values of -keep. bash completion is exercised as bash calls it;
# fish's is asked through `complete -C`; zsh's is syntax-checked and read.
#   check_completions.sh COMPLETIONS_DIR PROGRAM
set -euo pipefail
dir=$1 program=$2
source "$(dirname "$0")/options.sh"
mapfile -t options < <(program_options "$program")
[[ ${#options[@]} -gt 0 ]] || { echo "no options read from $program -h"; exit 1; }
keep_values=(orientation icc orientation,icc)
failed=0

# expect_words WHAT OFFERED WORD...: each WORD is among OFFERED's words.
expect_words() {
    local what=$1 offered=" $2 " word
    shift 2
    for word in "$@"; do
        [[ $offered == *" $word "* ]] || { echo "$what: '$word' not offered (got:$offered)"; failed=1; }
    done
}

# ---- bash -------------------------------------------------------------------
bash_complete() {  # prints what the completion offers for the words given
    bash --norc --noprofile -c '
        source "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
        _quorlix; echo "${COMPREPLY[*]}"' _ "$dir/quorlix.bash" "$@"
}
expect_words "bash, quorlix -" "$(bash_complete quorlix -)" "${options[@]/#/-}"
expect_words "bash, -keep value" "$(bash_complete quorlix -keep '')" "${keep_values[@]}"
expect_words "bash, -keep=value" "$(bash_complete quorlix -keep = '')" "${keep_values[@]}"
expect_words "bash, after a comma" "$(bash_complete quorlix -keep orientation,)" orientation,icc
# Options end at the first file name: nothing but files after it.
after_file=$(bash_complete quorlix -json in.jpg -)
[[ -z $after_file ]] || { echo "bash: options offered after a file name: $after_file"; failed=1; }

# ---- fish -------------------------------------------------------------------
if command -v fish >/dev/null; then
    fish -n "$dir/quorlix.fish" || failed=1
    fish_complete() { fish --no-config -c "source $dir/quorlix.fish; complete -C '$1'" | cut -f1 | tr '\n' ' '; }
    expect_words "fish, quorlix -" "$(fish_complete 'quorlix -')" "${options[@]/#/-}"
    expect_words "fish, -keep value" "$(fish_complete 'quorlix -keep ')" "${keep_values[@]}"
else
    echo "fish is not installed: fish completion skipped"
fi

# ---- zsh --------------------------------------------------------------------
if command -v zsh >/dev/null; then
    zsh -n "$dir/_quorlix" || failed=1
    head -1 "$dir/_quorlix" | grep -qx '#compdef quorlix' || { echo "zsh: no #compdef line"; failed=1; }
    for name in "${options[@]}"; do
        grep -Eq "[)']-${name}=?\[" "$dir/_quorlix" || { echo "zsh: option -$name missing"; failed=1; }
    done
    for value in "${keep_values[@]}"; do
        grep -q "'$value:" "$dir/_quorlix" || { echo "zsh: -keep value $value missing"; failed=1; }
    done
else
    echo "zsh is not installed: zsh completion skipped"
fi
exit $failed
