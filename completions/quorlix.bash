# bash completion for quorlix                                -*- shell-script -*-
# Options are completed until the first file name, as the program reads them.

_quorlix() {
    local options="-json -keep -thorough -preserve-times -info -i -verbose -v -findings -version -help -h
        -inplace -outdir -force -check -r -ext -hidden -files-from -0 -j -q"
    local keep_values="orientation icc orientation,icc"
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # "=" splits words by default: -keep=ic arrives as "-keep" "=" "ic".
    if [[ $prev == "=" && ${COMP_WORDS[COMP_CWORD - 2]} == ?(-)-keep ]]; then
        COMPREPLY=($(compgen -W "$keep_values" -- "$cur"))
        return
    fi
    if [[ $cur == "=" && $prev == ?(-)-keep ]]; then
        COMPREPLY=($(compgen -W "$keep_values"))
        return
    fi
    if [[ $cur == ?(-)-keep=* ]]; then
        COMPREPLY=($(compgen -P "${cur%%=*}=" -W "$keep_values" -- "${cur#*=}"))
        return
    fi
    if [[ $prev == ?(-)-keep ]]; then
        COMPREPLY=($(compgen -W "$keep_values" -- "$cur"))
        return
    fi
    # Options that take a folder, a file or a word.
    if [[ $prev == ?(-)-outdir ]]; then
        COMPREPLY=($(compgen -d -- "$cur"))
        return
    fi
    if [[ $prev == ?(-)-files-from ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
        return
    fi
    [[ $prev == ?(-)-@(ext|j) ]] && return

    # After a file name or "--", only file names follow.
    local i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == "--" || $word != -* ]]; then
            [[ $word == "=" || ${COMP_WORDS[i - 1]} == ?(-)-@(keep|outdir|files-from|ext|j) ]] && continue
            return  # -o default completes file names
        fi
    done
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    fi
}
complete -o default -F _quorlix quorlix
