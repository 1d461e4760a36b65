# shellcheck shell=bash
# Shared by the packaging tests: checks that count failures, a scratch
# directory, installing the build into a DESTDIR, asking the built program
# which modes and rates it has, the checks of an installed tree, a unit's
# settings and udevadm test in a mount namespace of its own.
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

# install_root BUILD_DIR: installs the build under /usr into $scratch/root,
# which $root then names, as the checks of the installed files need it; a
# failed install ends the test, failed.
install_root() {
    root=$scratch/root
    install_to "$1" "$root" /usr || { fail "cmake --install failed"; finish; }
}

# installed_page BUILD_DIR NAME: installs the build (install_root) and
# unpacks its man page NAME(8) to $scratch/NAME.8, which $page then names;
# the page checked by the linters, each of which must say nothing. No page
# installed ends the test, failed.
installed_page() {
    install_root "$1"
    local gz=$root/usr/share/man/man8/$2.8.gz
    [[ -f $gz ]] || { fail "no man page installed at /usr/share/man/man8/$2.8.gz"; finish; }
    page=$scratch/$2.8
    gzip -dc "$gz" >"$page"
    check_eq "mandoc -T lint -W all reports nothing" "" "$(mandoc -T lint -W all "$page" 2>&1)"
    check_eq "groff -t -man -ww reports nothing" "" "$(groff -t -man -ww -z "$page" 2>&1)"
    if command -v man >/dev/null; then
        check_eq "man --warnings reports nothing" "" "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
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

# check_usage WHAT BINARY: BINARY runs and, given nothing, shows its usage
# and ends with status 1.
check_usage() {
    local usage status=0
    usage=$("$2" 2>&1) || status=$?
    check_eq "$1 shows its usage (status)" 1 "$status"
    check "$1 shows its usage" grep -q '^Usage: trelvin' <<<"$usage"
}

# shipped_copies PREFIX UNITDIR RULESDIR: the installed files that are the
# project's own files as they are, one "INSTALLED SOURCE" line each (SOURCE
# under the source tree), for a tree installed under PREFIX with the
# systemd units in UNITDIR and the udev rule in RULESDIR.
shipped_copies() {
    printf '%s %s\n' \
        "$1/share/bash-completion/completions/trelvin" dist/trelvin.bash \
        "$1/share/bash-completion/completions/trelvin-calibrate" dist/trelvin-calibrate.bash \
        "$1/share/doc/trelvin/examples/60-trelvin.rules" dist/examples/60-trelvin.rules \
        "$1/share/doc/trelvin/examples/ttyS1.conf" dist/examples/ttyS1.conf \
        "$1/share/doc/trelvin/examples/zarvonix-consumer@.service" dist/examples/zarvonix-consumer@.service \
        "$2/zarvonix-node@.target" dist/zarvonix-node@.target \
        "$3/65-trelvin-touch.rules" dist/65-trelvin-touch.rules
}

# check_installed LABEL ROOT SOURCE_DIR VERSION PREFIX UNITDIR RULESDIR
#     [INSTALLED SOURCE]...: in a tree installed into ROOT under PREFIX, the
# unit runs the installed program, and the man page (its version filled in)
# and the other files are the project's, with the pairs given after the
# tree's own. A file that is missing is left to the list of files.
check_installed() {
    local label=$1 root=$2 source=$3 version=$4 prefix=$5 unitdir=$6 rulesdir=$7
    shift 7
    local unit=$root$unitdir/trelvin@.service
    if [[ -f $unit ]]; then
        check_eq "$label: unit runs the installed program" "$prefix/sbin/trelvin" \
            "$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")"
        check_not "$label: unit has no placeholder left" grep -q "@[A-Z_]*@" "$unit"
    fi
    local name page
    for name in trelvin trelvin-calibrate; do
        page=$root$prefix/share/man/man8/$name.8.gz
        [[ -f $page ]] || continue
        check "$label: $name's man page is the project's, version filled in" \
            cmp -s <(sed "s/@PROJECT_VERSION@/$version/g" "$source/dist/$name.8.in") <(gzip -dc "$page")
    done
    local installed copy
    while read -r installed copy; do
        [[ -f $root$installed ]] || continue
        check "$label: $installed is $copy" cmp -s "$source/$copy" "$root$installed"
    done < <(shipped_copies "$prefix" "$unitdir" "$rulesdir"; (($# > 0)) && printf '%s %s\n' "$@")
}

# setting KEY: the values of KEY in the unit file $unit, one a line.
setting() {
    sed -n "s/^$1=//p" "${unit:?}"
}

# need_systemd_analyze: skips unless systemd-analyze is installed.
need_systemd_analyze() {
    command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (scripts/install-deps package)"
}

# need_udev_namespace: skips unless udevadm is installed and a mount
# namespace can be made, for udev_test.
need_udev_namespace() {
    command -v udevadm >/dev/null || skip "udevadm is not installed (scripts/install-deps package)"
    ((EUID == 0)) || skip "needs root for a mount namespace"
    unshare -m --propagation private true 2>/dev/null || skip "no mount namespace can be made here"
}

# first_tty PATH...: the first of the /sys/class/tty paths given that is a
# device (has a dev file); fails when none is.
first_tty() {
    local candidate
    for candidate in "$@"; do
        if [[ -e $candidate/dev ]]; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

# udev_test RULES_FILE NAME DEVICE [alone]: udevadm test --action=add for
# DEVICE (its /sys path) with RULES_FILE as /run/udev/rules.d/NAME, with
# the system's rules, or with RULES_FILE alone. udevadm test writes to /dev
# and /run/udev as a real event would; it runs in a mount namespace of its
# own with empty /dev, /run and /etc/udev/rules.d (and, alone, the
# system's rules directories), so that nothing of this machine is touched
# and no local rule takes part. The device's properties go to
# $scratch/props, the log to $scratch/log.
udev_test() {
    # The script runs in the namespace and expands there.
    # shellcheck disable=SC2016
    unshare -m --propagation private bash -c '
        set -e
        mount -t tmpfs tmpfs /run
        mkdir -p /run/udev/rules.d
        cp "$1" "/run/udev/rules.d/$2"
        hide=(/etc/udev/rules.d)
        [[ $4 == alone ]] && hide+=(/usr/lib/udev/rules.d /lib/udev/rules.d)
        for dir in "${hide[@]}"; do
            if [[ -d $dir ]] && ! mountpoint -q "$dir"; then mount -t tmpfs tmpfs "$dir"; fi
        done
        mount -t tmpfs tmpfs /dev
        exec udevadm test --action=add "$3"
    ' udev_test "$1" "$2" "$3" "${4:-}" >"$scratch/props" 2>"$scratch/log"
}
