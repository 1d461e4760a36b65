#!/bin/bash
# Runs the installed bash completion for command lines and checks what it
# offers: the mode keywords for the first word whatever the case typed
# (once a "-" is typed, the options that the program answers), serial
# ports and file names for the second, and for the third exactly the rates
# that the built program accepts for the mode typed.
#
# Usage: completion.sh BUILD_DIR BINARY VARIANT
# VARIANT "plain": bash without the bash-completion package, the
# completion's own fallbacks; "bash-completion": with the package's
# helpers loaded, as in an interactive shell on Debian.
. "$(dirname "$0")/lib.sh"

build=$1
binary=$2
variant=$3

helpers=/usr/share/bash-completion/bash_completion
case $variant in
plain) helpers= ;;
bash-completion) [[ -r $helpers ]] || skip "bash-completion is not installed (scripts/install-deps package)" ;;
*) echo "unknown variant $variant" >&2; exit 2 ;;
esac

install_root "$build"
script=$root/usr/share/bash-completion/completions/trelvin
[[ -f $script ]] || { fail "no completion installed"; finish; }

# complete_line LINE: what the completion offers with the cursor at the end
# of LINE, one offer a line, sorted. Words are split at blanks; a line that
# ends in a blank completes a new, empty word.
complete_line() {
    (cd "${COMPLETION_CWD:-$scratch}" &&
        bash --norc --noprofile -c '
            [[ -n $1 ]] && . "$1"
            . "$2"
            COMP_LINE=$3
            COMP_POINT=${#COMP_LINE}
            read -r -a COMP_WORDS <<<"$COMP_LINE"
            [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            COMP_TYPE=9 COMP_KEY=9
            COMPREPLY=()
            cur=${COMP_WORDS[COMP_CWORD]}
            prev=${COMP_WORDS[COMP_CWORD-1]}
            _trelvin trelvin "$cur" "$prev"
            printf "%s\n" "${COMPREPLY[@]}"
        ' complete "$helpers" "$script" "$1" 2>&1) | sed '/^$/d' | sort
}

# expect LINE OFFER...: the completion of LINE offers exactly OFFER...
expect() {
    local line=$1
    shift
    local wanted
    wanted=$( (($# > 0)) && printf '%s\n' "$@" | sort)
    check_eq "[$line] offers [$*]" "$wanted" "$(complete_line "$line")"
}

registered=$(bash --norc --noprofile -c '. "$1"; complete -p trelvin' _ "$script" 2>&1)
check_eq "the completion is registered for trelvin" "complete -F _trelvin trelvin" "$registered"

# First word: the modes, matched in any case against the typed prefix.
expect "trelvin " RIVO TAMB VOX
expect "trelvin r" RIVO
expect "trelvin R" RIVO
expect "trelvin rIv" RIVO
expect "trelvin t" TAMB
expect "trelvin Ta" TAMB
expect "trelvin vo" VOX
expect "trelvin VOX" VOX
expect "trelvin x"
expect "trelvin rivox"

# First word, a "-" typed: the options, each alone.
expect "trelvin -" --help --version
expect "trelvin --h" --help
expect "trelvin --v" --version
expect "trelvin --x"
expect "trelvin --help "
expect "trelvin --version "
expect "trelvin --version /dev/x "

# Third word: the mode's rates, narrowed to the typed prefix.
expect "trelvin VOX /dev/ttyS1 " 19200 38400 57600
expect "trelvin tamb /dev/x 1" 19200
expect "trelvin Rivo /dev/x " 9600 19200
expect "trelvin rivo /dev/x 9" 9600
expect "trelvin vox /dev/x 5" 57600
expect "trelvin vox /dev/x 4"
expect "trelvin tambo /dev/x "
expect "trelvin xyz /dev/x 1"
# No fourth word.
expect "trelvin VOX /dev/x 57600 "

# The options offered are those the program answers with status 0.
read -r -a options <<<"$(complete_line "trelvin -" | tr '\n' ' ')"
((${#options[@]} > 0)) || fail "no option offered"
for option in "${options[@]}"; do
    status=0
    "$binary" "$option" >/dev/null 2>&1 || status=$?
    check_eq "the program answers $option (status)" 0 "$status"
done

# The rates offered are those the program accepts, for every mode it has
# and whatever the case of the mode typed.
modes=$(program_modes "$binary")
[[ -n $modes ]] || fail "the program listed no mode"
for mode in $modes; do
    read -r -a accepted <<<"$(program_rates "$binary" "$mode")"
    lower=${mode,,}
    for typed in "$mode" "$lower" "${lower^}"; do
        expect "trelvin $typed /dev/x " "${accepted[@]}"
    done
    # ... and the first word offers the mode from any prefix of it.
    check "mode $mode offered for \"${lower:0:1}\"" grep -qx "$mode" <<<"$(complete_line "trelvin ${lower:0:1}")"
done

# Second word, something typed: file names.
mkdir -p "$scratch/dev/sub"
touch "$scratch/dev/ttyFAKE0" "$scratch/dev/ttyFAKE1" "$scratch/dev/other"
expect "trelvin VOX $scratch/dev/tty" "$scratch/dev/ttyFAKE0" "$scratch/dev/ttyFAKE1"
expect "trelvin VOX $scratch/dev/s" "$scratch/dev/sub"
expect "trelvin VOX $scratch/dev/none"

# Second word, nothing typed: the serial ports under /dev, or where there
# are none, the file names of the working directory.
ports=()
for port in /dev/tty[A-Z]* /dev/serial/by-id/*; do
    [[ -c $port ]] && ports+=("$port")
done
if ((${#ports[@]} > 0)); then
    offered=$(complete_line "trelvin VOX ")
    expect "trelvin VOX " "${ports[@]}"
    check_not "no virtual console nor /dev/tty offered" grep -Eqx "/dev/tty[0-9]*" <<<"$offered"
else
    mkdir -p "$scratch/cwd"
    touch "$scratch/cwd/a" "$scratch/cwd/b"
    COMPLETION_CWD=$scratch/cwd expect "trelvin VOX " a b
fi

finish
