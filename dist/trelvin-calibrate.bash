# bash completion for trelvin-calibrate(8): its options, the serial ports
# whose node is there for --port, file names for --fb and --rule.

_trelvin_calibrate() {
    # prev is set by _init_completion, or below.
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
    fi
    COMPREPLY=()

    # --help and --version stand alone.
    [[ $cword -gt 1 && ${words[1]} == --@(help|version) ]] && return

    case $prev in
    --port)
        # The ports whose panel has its node, by the node's name.
        local node
        for node in /dev/input/Zarvonix-*; do
            [[ -e $node ]] && COMPREPLY+=("${node#/dev/input/Zarvonix-}")
        done
        mapfile -t COMPREPLY < <(compgen -W "${COMPREPLY[*]}" -- "$cur")
        return
        ;;
    --fb | --rule)
        if declare -F _filedir >/dev/null; then
            _filedir
        else
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        return
        ;;
    --timeout)
        return
        ;;
    esac

    if ((cword == 1)); then
        mapfile -t COMPREPLY < <(compgen -W "--port --fb --rule --print --timeout --help --version" -- "$cur")
        return
    fi
    # Each option once; --rule and --print not together.
    local option offered=()
    for option in --port --fb --rule --print --timeout; do
        [[ " ${words[*]} " == *" $option "* ]] && continue
        [[ $option == --rule && " ${words[*]} " == *" --print "* ]] && continue
        [[ $option == --print && " ${words[*]} " == *" --rule "* ]] && continue
        offered+=("$option")
    done
    mapfile -t COMPREPLY < <(compgen -W "${offered[*]}" -- "$cur")
} && complete -F _trelvin_calibrate trelvin-calibrate
