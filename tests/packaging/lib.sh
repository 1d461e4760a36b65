# shellcheck shell=bash
# Shared by the packaging tests: checks that count failures, a scratch
# directory, installing the build into a DESTDIR, and asking the built
# program which modes and rates it has.
#
# A test script sources this file, runs its checks and ends with `finish`,
# which exits 1 when any check failed. `skip` exits 77, which ctest reports
# as skipped: only for something this machine lacks (a tool, root, a mount
# namespace), which scripts/test counts as a failure under CI=true.

set -u

failures=0
checks=0

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
    checks=$((checks + 1))
}

pass() {
    printf 'ok: %s\n' "$*"
    checks=$((checks + 1))
}

# check WHAT COMMAND [ARG...]: passes when COMMAND succeeds.
check() {
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

# check_not WHAT COMMAND [ARG...]: passes when COMMAND fails.
check_not() {
    local what=$1
    shift
    if "$@"; then fail "$what"; else pass "$what"; fi
}

# check_eq WHAT EXPECTED ACTUAL
check_eq() {
    if [[ "$2" == "$3" ]]; then
        pass "$1"
    else
        fail "$1: expected [$2], got [$3]"
    fi
}

skip() {
    printf 'SKIP: %s\n' "$*"
    exit 77
}

finish() {
    if ((checks == 0)); then
        echo "no check ran" >&2
        exit 1
    fi
    if ((failures > 0)); then
        echo "$failures of $checks checks failed" >&2
        exit 1
    fi
    echo "all $checks checks passed"
    exit 0
}

# A scratch directory, removed when the script ends.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/trelvin-packaging.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# install_to BUILD_DIR DESTDIR PREFIX: installs the build as cmake --install
# does for a user, under PREFIX into DESTDIR. The log goes to DESTDIR.log.
install_to() {
    if ! DESTDIR=$2 cmake --install "$1" --prefix "$3" >"$2.log" 2>&1; then
        cat "$2.log" >&2
        return 1
    fi
}

# Rates that the probes below try on every mode.
CANDIDATE_RATES="110 300 1200 2400 4800 9600 19200 38400 57600 115200 230400"

# program_modes BINARY: the mode keywords that the program's usage text lists.
program_modes() {
    "$1" 2>&1 | sed -n 's/^\([A-Z][A-Z0-9]*\) *: .*/\1/p'
}

# program_default BINARY MODE: the rate the program falls back to for MODE.
# /dev/null opens but is no terminal, so the run chooses the rate and then
# fails on the line discipline, touching nothing.
program_default() {
    "$1" "$2" /dev/null 2>&1 | sed -n 's/^Using Default Baudrate : \([0-9]*\)$/\1/p'
}

# program_rates BINARY MODE: the candidate rates that the program accepts for
# MODE, those for which it does not fall back to its default.
program_rates() {
    local rate accepted=()
    for rate in $CANDIDATE_RATES; do
        if ! "$1" "$2" /dev/null "$rate" 2>&1 | grep -q '^Using Default Baudrate'; then
            accepted+=("$rate")
        fi
    done
    echo "${accepted[*]}"
}
