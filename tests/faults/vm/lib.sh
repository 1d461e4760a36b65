# shellcheck shell=dash
# Shared by the fault scenarios inside the test machine (busybox sh), on top
# of the system cases' library (/tv/lib.sh: LINE, LINK, bad, track, the
# port, line and link checks, stand-ins).

EVDEV=/lib/modules/evdev.ko
LINE_FAILURE='trelvin : Failed on setting up line dicipline'
TYPE_FAILURE='trelvin : Failed on setting up device type (-1)'

# note WORDS...: what names this cycle in a message.
note() {
    printf '%s\n' "$*" >"$W/note"
}

# phase_seen TEXT: one entry of the scenario's histogram of moments.
phase_seen() {
    echo "$1" >"$W/phase"
}

cycle_number() {
    cat "$W/number"
}

# A random number from LOW to HIGH (inclusive).
random_between() {
    local low=$1 high=$2
    [ "$high" -gt "$low" ] || { echo "$low"; return; }
    # shellcheck disable=SC3028 # busybox sh has RANDOM
    echo $((low + (RANDOM * 32768 + RANDOM) % (high - low + 1)))
}

# poll_until TRIES MICROSECONDS COMMAND [ARG...]: like wait_until with a
# finer step.
poll_until() {
    local n=$1 step=$2
    shift 2
    while :; do
        "$@" && return 0
        n=$((n - 1))
        [ "$n" -gt 0 ] || return 1
        usleep "$step"
    done
}

ensure_evdev() {
    grep -q '^evdev ' /proc/modules || insmod "$EVDEV" || bad "could not load evdev again"
    poll_until 100 20000 test -d /dev/input || bad "/dev/input did not come back with evdev"
}

# ---- a run with a fault --------------------------------------------------------

# run_fault ID FAULT WHEN ARG...: trelvin with ARG... under tv-fault, the
# fault FAULT (hangup:TTY, signal:N, none) coming as WHEN says ("-d US" or
# "-x PATH"). $W/ID.status, .pid, .err as with run_bg; $W/ID.where tells
# where trelvin was (see tv-fault).
run_fault() {
    local id=$1 fault=$2 when=$3
    shift 3
    rm -f "$W/$id.status" "$W/$id.pid" "$W/$id.err" "$W/$id.where"
    # shellcheck disable=SC2086
    tv-fault -s "$W/$id.status" -p "$W/$id.pid" -e "$W/$id.err" -r "$W/$id.where" -t 60 \
        -f "$fault" $when -- "$TRELVIN" "$@" </dev/null &
    track $!
    if ! poll_until 250 20000 test -s "$W/$id.pid"; then
        bad "$id: tv-fault did not start trelvin"
        return 1
    fi
    track "$(cat "$W/$id.pid")"
    if ! poll_until 250 20000 test -s "$W/$id.where"; then
        bad "$id: tv-fault told nothing about the moment of the fault"
        return 1
    fi
}

# where ID KEY: a value from ID's where-file ("at", "after", "thread",
# "order" (all of its words), "stalled", "time PHASE").
where() {
    local id=$1
    shift
    awk -v key="$*" '
        $1 == "order" && key == "order" { sub(/^order ?/, ""); print; exit }
        { k = $1; v = $2; if ($1 == "time") { k = $1 " " $2; v = $3 } if (k == key) { print v; exit } }' "$W/$id.where"
}

# fault_moment ID: sets at, after, thread and order from ID's where-file.
fault_moment() {
    eval "$(awk '
        $1 == "at" || $1 == "after" || $1 == "thread" { printf "%s=%s\n", $1, $2 }
        $1 == "order" { sub(/^order ?/, ""); printf "order=\"%s\"\n", $0 }' "$W/$1.where")"
}

# The where-file once the run has ended and tv-fault rewrote it whole.
where_complete() {
    poll_until 150 20000 grep -qx complete "$W/$1.where"
}

# phases_between AT AFTER ORDER...: the phases the main thread can have
# been in while the fault came: AT through AFTER in the run's ORDER.
phases_between() {
    local at=$1 after=$2 p on=0 out=""
    shift 2
    for p in "$@"; do
        [ "$p" = "$at" ] && on=1
        [ "$on" = 1 ] || continue
        out="${out:+$out }$p"
        [ "$p" = "$after" ] && break
    done
    echo "${out:-$at}"
}

# handlers_by PHASE ORDER...: in this run's ORDER the stop signals were
# already held back for their handlers ("installing") by PHASE.
handlers_by() {
    local phase=$1 p
    shift
    for p in "$@"; do
        [ "$p" = installing ] && return 0
        [ "$p" = "$phase" ] && return 1
    done
    return 1
}

# ends_for FAULT PHASE ORDER...: the ends a run may take when the fault
# (hangup or signal) comes in PHASE:
#   attach    the unplug came before the line was opened: the run attaches
#             and holds as if nothing had happened
#   line      the discipline request fails: its line on standard error, 1
#   type      the device-type request fails: its line, status 1
#   end       the hold ends (at once if it had not begun): teardown, 0
#   default   death by the signal with its default effect (no handler yet)
#   teardown  the teardown, then death by the signal
ends_for() {
    local fault=$1 phase=$2
    shift 2
    case $fault:$phase in
        hangup:start) echo attach ;;
        hangup:open) echo attach line ;;
        hangup:opened | hangup:setd-failed) echo line ;;
        hangup:setd) echo line type ;;
        hangup:setd-done | hangup:type-failed) echo type ;;
        hangup:type) echo type end ;;
        hangup:gone) ;;
        hangup:*) echo end ;;
        signal:blocking) echo default teardown ;;
        signal:gone) ;;
        signal:*) if handlers_by "$phase" "$@"; then echo teardown; else echo default; fi ;;
    esac
}

# allowed_ends FAULT AT AFTER ORDER...
allowed_ends() {
    local fault=$1 at=$2 after=$3 p e out=""
    shift 3
    for p in $(phases_between "$at" "$after" "$@"); do
        for e in $(ends_for "$fault" "$p" "$@"); do
            case " $out " in *" $e "*) ;; *) out="${out:+$out }$e" ;; esac
        done
    done
    echo "$out"
}

allows() {
    case " $1 " in *" $2 "*) return 0 ;; esac
    return 1
}

# What the run's status and standard error say about how it ended.
observed_end() {
    local id=$1 status err
    status=$(cat "$W/$id.status" 2>/dev/null)
    err=$(cat "$W/$id.err" 2>/dev/null)
    case $status in
        "exit 0") [ -z "$err" ] && { echo end; return; } ;;
        "exit 1")
            [ "$err" = "$LINE_FAILURE" ] && { echo line; return; }
            [ "$err" = "$TYPE_FAILURE" ] && { echo type; return; }
            ;;
    esac
    echo "other"
}

# Records the main thread's phase times of a finished run for the delays of
# later cycles (scenario-wide: the latest run that got as far as the hold).
keep_times() {
    where_complete "$1" || return 0
    awk '$1 == "time" { print $2, $3; if ($2 == "hold") hold = 1 } END { exit !hold }' "$W/$1.where" >"$SW/times.new" &&
        mv "$SW/times.new" "$SW/times"
    rm -f "$SW/times.new"
}

# phase_time PHASE [DEFAULT]: microseconds after the release at which the
# last full run got to PHASE.
phase_time() {
    local t
    t=$(awk -v p="$1" '$1 == p { print $2; exit }' "$SW/times" 2>/dev/null)
    echo "${t:-${2:-0}}"
}

# A fault-free run whose times the first cycle's delays start from.
calibrate() {
    W=$SW
    run_fault cal none "-d 0" RIVO "$LINE" 19200 || return
    wait_until 100 has_port || bad "calibration run: no port"
    tv-hangup "$LINE"
    expect_end cal "exit 0" 100
    keep_times cal
    [ -s "$SW/times" ] || bad "calibration run: no phase times ($(tr '\n' ' ' 2>/dev/null <"$SW/cal.where"))"
}

# The system cases' waits look every tenth of a second; these look every
# fiftieth first, and then check as those do.
await_port() {
    poll_until 250 20000 has_port
    expect_port "$@"
}

await_end() {
    poll_until 250 20000 ended "$1"
    expect_end "$@"
}

await_link() {
    poll_until 250 20000 link_is "$2"
    expect_link "$@"
}

# scenario_node ID: the node of a stand-in started by the scenario's setup.
scenario_node() {
    cat "$SW/$1.node"
}

# ---- what every run must leave ---------------------------------------------------

# The process ids of every process running trelvin.
trelvin_processes() {
    # shellcheck disable=SC2012 # the links' targets, which only ls -l shows here
    ls -l /proc/[0-9]*/exe 2>/dev/null | sed -n "s|.* /proc/\([0-9]*\)/exe -> $TRELVIN\$|\1|p"
}

# The process ids of every process that has the line open.
line_holders() {
    # shellcheck disable=SC2012 # the links' targets, which only ls -l shows here
    ls -l /proc/[0-9]*/fd 2>/dev/null | awk -v line="$LINE" '
        /^\/proc\/[0-9]+\/fd:$/ { split($0, part, "/"); pid = part[3]; next }
        $NF == line && !seen[pid]++ { print pid }'
}

# The number of threads of process PID (0 once it is gone).
threads_of() {
    # shellcheck disable=SC2012 # thread numbers
    ls "/proc/$1/task" 2>/dev/null | wc -l
}

# PID runs one thread only: the publisher beside the hold is done.
one_thread() {
    [ "$(threads_of "$1")" -eq 1 ]
}

# expect_gone ID: the run has ended, none of its threads is left, and no
# trelvin process runs.
expect_gone() {
    local id=$1 status pid left
    status=$(cat "$W/$id.status" 2>/dev/null)
    case $status in
        "exit "* | "signal "*) ;;
        *) bad "$id: did not end ('${status:-still running}')" ;;
    esac
    pid=$(cat "$W/$id.pid" 2>/dev/null)
    [ -n "$pid" ] && [ -e "/proc/$pid" ] && bad "$id: process $pid is still there ($(grep -h Threads "/proc/$pid/status" 2>/dev/null))"
    left=$(trelvin_processes | tr '\n' ' ')
    [ -z "$left" ] || bad "trelvin processes left: $left"
}

# expect_no_temporary [ALLOWED]: no temporary name of a link replacement is
# left beside the link, but for ALLOWED, which may be there as a link.
expect_no_temporary() {
    local allowed=${1:-} left
    # shellcheck disable=SC2010 # the names in question have no blanks
    left=$(ls -a /dev/input 2>/dev/null | grep '^\.Zarvonix\.' | grep -vxF -e "$allowed" | tr '\n' ' ')
    [ -z "$left" ] || bad "left in /dev/input: $left"
    if [ -n "$allowed" ] && [ -e "/dev/input/$allowed" ] && [ ! -L "/dev/input/$allowed" ]; then
        bad "/dev/input/$allowed is there but not a link"
    fi
}

# expect_line_free CONTEXT: no port for the line, and it answers terminal
# requests.
expect_line_free() {
    has_port && bad "$1: the port is still registered"
    line_answers || bad "$1: the line does not answer terminal requests"
}

# expect_clean_end ID: the run is gone and left no link, no temporary name,
# no port, and a line that answers.
expect_clean_end() {
    expect_gone "$1"
    expect_no_link "after the end"
    expect_no_temporary ""
    expect_line_free "after the end"
}

# ---- the moment of the fault -------------------------------------------------------

# pick_moment WINDOW: when the fault comes, as tv-fault options: "-d US"
# (microseconds after the release) or "-a LINE -d US" (after the run opened
# the line, which takes the varying time of the exec out).
#   startup     one of five stretches of the start-up, by cycle number: up to
#               the open; open to discipline; discipline to type; type to
#               publisher start; publisher start to hold (each widened by a
#               fifth)
#   hold-start  the first 3 ms of the hold
#   sweeping    while the publisher sweeps the nodes: its first sweep, or
#               (every fourth cycle) the one a second later
pick_moment() {
    local low high n opened
    n=$(cycle_number)
    # The moment tv-fault saw the line open in the last run that knew it
    # (a little after the open itself returned).
    opened=$(phase_time anchor "$(phase_time opened 4000)")
    case $1 in
        startup)
            case $((n % 5)) in
                0)
                    high=$(phase_time open 4000)
                    echo "-d $(random_between 0 $((high * 6 / 5)))"
                    return
                    ;;
                1) low=$opened; high=$(phase_time setd) ;;
                2) low=$(phase_time setd); high=$(phase_time type-done) ;;
                3) low=$(phase_time type-done); high=$(phase_time started) ;;
                *) low=$(phase_time started); high=$(phase_time hold) ;;
            esac
            low=$(((low - opened) * 4 / 5))
            high=$(((high - opened) * 6 / 5))
            [ "$low" -ge 0 ] || low=0
            echo "-a $LINE -d $(random_between "$low" "$high")"
            ;;
        hold-start)
            low=$(($(phase_time hold 8000) - opened))
            [ "$low" -ge 0 ] || low=0
            echo "-a $LINE -d $(random_between "$low" $((low + 3000)))"
            ;;
        sweeping)
            low=$(phase_time thread-busy "$(phase_time started 8000)")
            high=$(phase_time thread-waiting $((low + 5000)))
            [ "$high" -gt "$low" ] || high=$((low + 5000))
            if [ $((n % 4)) -eq 0 ]; then
                local span=$((high - low))
                low=$((high + 1000000))
                high=$((low + span))
            fi
            echo "-d $(random_between "$low" "$high")"
            ;;
    esac
}
