# bash completion for trelvin(8): trelvin MODE DEVICE [RATE], trelvin --help,
# trelvin --version
#
# MODE: TAMB, RIVO or VOX, matched against what was typed in any case; the
# two options once a "-" is typed, and nothing after either of them.
# DEVICE: the serial ports under /dev when nothing is typed yet, otherwise
# file names. RATE: the rates that the typed mode permits.

_trelvin_rates() {
    # The rates each mode permits, as trelvin(8) lists them.
    case ${1^^} in
    TAMB) echo "9600 19200" ;;
    RIVO) echo "9600 19200" ;;
    VOX) echo "19200 38400 57600" ;;
    esac
}

_trelvin() {
    # prev is set by _init_completion and kept local here.
    # shellcheck disable=SC2034
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
    fi
    COMPREPLY=()

    # Each option stands alone.
    [[ $cword -gt 1 && ${words[1]} == -* ]] && return

    case $cword in
    1)
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "--help --version" -- "$cur")
            return
        fi
        local mode typed=${cur^^}
        for mode in TAMB RIVO VOX; do
            [[ $mode == "$typed"* ]] && COMPREPLY+=("$mode")
        done
        ;;
    2)
        if [[ -z $cur ]]; then
            # Serial ports: ttyS*, ttyUSB*, ttyACM*, ... but not the
            # virtual consoles tty0 to tty63 nor /dev/tty itself.
            local port
            for port in /dev/tty[A-Z]* /dev/serial/by-id/*; do
                [[ -c $port ]] && COMPREPLY+=("$port")
            done
            [[ ${#COMPREPLY[@]} -gt 0 ]] && return
        fi
        if declare -F _filedir >/dev/null; then
            _filedir
        else
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        ;;
    3)
        local rates
        rates=$(_trelvin_rates "${words[1]}")
        [[ -n $rates ]] && mapfile -t COMPREPLY < <(compgen -W "$rates" -- "$cur")
        ;;
    esac
} && complete -F _trelvin trelvin
