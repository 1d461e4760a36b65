#!/bin/bash
# Runs trelvin-calibrate's installed bash completion for command lines and
# checks what it offers: the options, each once (and --rule or --print,
# not both), nothing after --help; for --port the ports whose node is there
# (a directory standing in for /dev/input would need root: the offers for
# none are checked); file names after --fb and --rule.
#
# Usage: calibrate_completion.sh BUILD_DIR VARIANT
# VARIANT "plain" or "bash-completion", as for completion.sh.
. "$(dirname "$0")/lib.sh"

build=$1
variant=$2

helpers=/usr/share/bash-completion/bash_completion
case $variant in
plain) helpers= ;;
bash-completion) [[ -r $helpers ]] || skip "bash-completion is not installed (scripts/install-deps package)" ;;
*) echo "unknown variant $variant" >&2; exit 2 ;;
esac

install_root "$build"
script=$root/usr/share/bash-completion/completions/trelvin-calibrate
[[ -f $script ]] || { fail "no completion installed"; finish; }

mkdir -p "$scratch/files"
touch "$scratch/files/fb-copy" "$scratch/files/70-x.rules"

complete_line() {
    (cd "$scratch/files" &&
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
            _trelvin_calibrate trelvin-calibrate "$cur" "$prev"
            printf "%s\n" "${COMPREPLY[@]}"
        ' complete "$helpers" "$script" "$1" 2>&1) | sed '/^$/d' | sort
}

expect() {
    local line=$1
    shift
    local wanted
    wanted=$( (($# > 0)) && printf '%s\n' "$@" | sort)
    check_eq "[$line] offers [$*]" "$wanted" "$(complete_line "$line")"
}

expect "trelvin-calibrate " --port --fb --rule --print --timeout --help --version
expect "trelvin-calibrate --p" --port --print
expect "trelvin-calibrate --print " --port --fb --timeout
expect "trelvin-calibrate --rule x.rules " --port --fb --timeout
expect "trelvin-calibrate --port ttyS1 --fb /dev/fb1 " --rule --print --timeout
expect "trelvin-calibrate --help "
expect "trelvin-calibrate --timeout "
expect "trelvin-calibrate --fb fb" fb-copy
expect "trelvin-calibrate --print --rule 70" 70-x.rules
if ! compgen -G '/dev/input/Zarvonix-*' >/dev/null; then
    expect "trelvin-calibrate --port "
fi

finish
