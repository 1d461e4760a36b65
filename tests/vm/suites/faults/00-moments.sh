# shellcheck shell=dash
# What the fault scenarios share beyond the machine's library: a run under
# tv-fault, where its threads were when the fault came, the ends that
# allows, and the choice of the fault's moment. Registers no case.

# The syscall trace tv-fault reads is enabled once for the whole boot, in
# the instance it keeps using, while the other processors are offline:
# enabling a tracepoint patches kernel text, and doing that with a second
# emulated processor running can hang the machine.
suite_prepare() {
    local t=/sys/kernel/tracing i cpu status=0
    i=$t/instances/tv-fault
    { [ -d "$t/instances" ] || mount -t tracefs tracefs "$t"; } && mkdir -p "$i" || status=1
    for cpu in /sys/devices/system/cpu/cpu[1-9]*; do
        [ -e "$cpu/online" ] && echo 0 >"$cpu/online"
    done
    [ "$status" -ne 0 ] || { echo global >"$i/trace_clock" &&
        echo 'common_pid == 0' >"$i/events/raw_syscalls/sys_enter/filter" &&
        echo 'common_pid == 0' >"$i/events/raw_syscalls/sys_exit/filter" &&
        echo 1 >"$i/events/raw_syscalls/enable"; } || status=1
    for cpu in /sys/devices/system/cpu/cpu[1-9]*; do
        [ -e "$cpu/online" ] && echo 1 >"$cpu/online"
    done
    echo "faults: processors online: $(cat /sys/devices/system/cpu/online)"
    [ "$status" -eq 0 ] || echo "faults: the kept syscall trace could not be prepared"
}

# ---- a run with a fault --------------------------------------------------------

# choose_fault KIND: the fault of this cycle, in the caller's fault, name,
# num and holder. unplug: a hangup of the line; signal: SIGINT, SIGTERM or
# SIGHUP by cycle number, with another process holding the line open (the
# holder "holder"), so that the terminal discipline can only come back
# through trelvin's own teardown.
# shellcheck disable=SC2034 # set for the caller
choose_fault() {
    case $1 in
        unplug)
            fault="hangup:$LINE"
            name=unplug
            ;;
        signal)
            case $(($(cycle_number) % 3)) in
                0) num=2 name=SIGINT ;;
                1) num=15 name=SIGTERM ;;
                *) num=1 name=SIGHUP ;;
            esac
            fault="signal:$num"
            hold_line_open holder || return
            holder=$(cat "$W/holder.holder-pid")
            ;;
    esac
}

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
# scenario_node ID: the node of a stand-in started by the scenario's setup.
scenario_node() {
    cat "$SW/$1.node"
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
