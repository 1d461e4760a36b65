# shellcheck shell=dash disable=SC2034 # its settings are for the cases
# The one library of everything that runs inside the test machine (busybox
# sh, or dash in the machine with a Debian userland): waits with a time
# limit, the processes under test, the serial line and its port, stand-ins
# for the controller's event node, the link, and what every run must leave.
#
# The machine's ttyS1 and ttyS2 are the two ends of a null-modem cable:
# trelvin holds ttyS1, bytes written to ttyS2 arrive on it. Each case runs
# in its own shell with W set to its work directory and SW to its case's
# (tests/vm/control.sh); every problem it finds goes through `bad`, and the
# case passes when none was recorded.

LINE=/dev/ttyS1
PEER=/dev/ttyS2
LINK=/dev/input/Zarvonix
TRELVIN=/bin/trelvin
NOBODY_UID=65534
NOBODY_GID=65534

# The link publisher sweeps the event nodes once a second; a link that has
# not appeared after this many tenths of a second is not coming.
LINK_WAIT=100
# How long a case watches for something that must not happen (a link made
# for the wrong node, or after the teardown): more than two sweeps.
SETTLE_SECONDS=3

# What the run leaves on the line: raw, 8 data bits, 2 stop bits, no parity.
RAW_SETTINGS="cs8 cstopb -parenb hupcl cread clocal -crtscts
ignbrk ignpar -brkint -parmrk -inpck -istrip -inlcr -igncr -icrnl -ixon -ixoff
-opost -isig -icanon -iexten -echo min=1 time=0"

# The program's failure lines, as run ends compare them and as printf
# formats of the whole standard error (expect_stderr).
LINE_FAILURE='trelvin : Failed on setting up line dicipline'
TYPE_FAILURE='trelvin : Failed on setting up device type (-1)'
DISCIPLINE_FAILURE="$LINE_FAILURE\n"
EVDEV=/lib/modules/evdev.ko

bad() {
    printf '%s\n' "$*" >>"$W/problems"
}

# Remembers a background process for the clean-up after the case.
track() {
    echo "$1" >>"$W/pids"
}

# info TEXT: added to the case's INFO line.
info() {
    printf '%s\n' "$*" >>"$SW/info"
}

# figure TEXT: a line of the case's figures, printed as INFO NAME: TEXT.
figure() {
    printf '%s\n' "$*" >>"$SW/figures"
}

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

# poll_until TRIES MICROSECONDS COMMAND [ARG...]: run COMMAND every
# MICROSECONDS until it succeeds (status 0) or TRIES tries have failed (status 1).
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

# wait_until TENTHS COMMAND [ARG...]: the same, every tenth of a second.
wait_until() {
    local n=$1
    shift
    poll_until "$n" 100000 "$@"
}

# Shows a file's bytes on one line, for messages: line feeds as \n.
shown() {
    if [ -e "$1" ]; then
        printf "'%s'" "$(sed -e 's/\\/\\\\/g' "$1" | awk 'BEGIN { ORS = "\\n" } { print }')"
    else
        printf '(no file)'
    fi
}

# ---- processes under test --------------------------------------------------

# run_bg ID PROGRAM [ARG...]: start PROGRAM under tv-run, which records how
# it ends in $W/ID.status ("exit N", "signal N" or "timeout"), its process id
# in $W/ID.pid and its standard error in $W/ID.err.
run_bg() {
    local id=$1
    shift
    rm -f "$W/$id.status" "$W/$id.pid" "$W/$id.err"
    tv-run -s "$W/$id.status" -p "$W/$id.pid" -e "$W/$id.err" -t 100 -- "$@" </dev/null &
    track $!
    if ! wait_until 50 test -s "$W/$id.pid"; then
        bad "$id: $1 did not start"
        return 1
    fi
    track "$(cat "$W/$id.pid")"
}

# start_trelvin ID ARG...: trelvin with these arguments, in the background.
start_trelvin() {
    local id=$1
    shift
    run_bg "$id" "$TRELVIN" "$@"
}

running() {
    kill -0 "$1" 2>/dev/null
}

pid_of() {
    cat "$W/$1.pid"
}

ended() {
    [ -s "$W/$1.status" ]
}

# end_status ID TENTHS: how ID ended ("exit 0", "signal 15", ...), or
# "still running" if it has not ended within TENTHS tenths of a second.
end_status() {
    if wait_until "$2" ended "$1"; then
        cat "$W/$1.status"
    else
        echo "still running"
    fi
}

# expect_end ID WANTED TENTHS: ID ends as WANTED within TENTHS.
expect_end() {
    local got
    got=$(end_status "$1" "$3")
    [ "$got" = "$2" ] || bad "$1: ended with '$got', expected '$2'"
}

# expect_stderr ID FORMAT [ARG...]: ID's standard error is exactly what
# printf FORMAT ARG... makes.
expect_stderr() {
    local id=$1 format=$2
    shift 2
    # shellcheck disable=SC2059
    printf "$format" "$@" >"$W/$id.err-wanted"
    if ! cmp -s "$W/$id.err" "$W/$id.err-wanted"; then
        bad "$id: standard error was $(shown "$W/$id.err"), expected $(shown "$W/$id.err-wanted")"
    fi
}

# ---- the serial line and its port ------------------------------------------

# The sysfs directory of the serio port registered for $LINE, found by the
# tty it hangs under (the keyboard controller's ports come first).
line_port() {
    local d
    for d in /sys/bus/serio/devices/serio*; do
        [ -e "$d" ] || continue
        case $(readlink -f "$d") in
            */tty/"${LINE##*/}"/*)
                echo "$d"
                return 0
                ;;
        esac
    done
    return 1
}

has_port() {
    line_port >/dev/null
}

# A terminal request on the line is answered: true under the terminal
# discipline, false while the serial-input discipline holds the line.
line_answers() {
    stty -F "$LINE" >/dev/null 2>&1
}

# The line's port is there and is not OLD: a port registered anew.
port_renewed() {
    local now
    now=$(line_port) || return 1
    [ "$now" != "$1" ]
}

# hold_line_open ID: another process keeps the line open (reading nothing),
# so that the line keeps its discipline when trelvin closes it: the
# terminal discipline can then only come back through trelvin's own
# teardown. Its process id is then in $W/ID.holder-pid.
hold_line_open() {
    local pid
    # shellcheck disable=SC2217 # holds the line open, reading nothing
    sleep 1000 <"$LINE" &
    pid=$!
    track "$pid"
    echo "$pid" >"$W/$1.holder-pid"
    wait_until 50 holds_line "$pid" ||
        { bad "the line's holder $1 did not open $LINE ($(readlink "/proc/$pid/fd/0" 2>/dev/null || echo gone))"; return 1; }
}

holds_line() {
    [ "$(readlink "/proc/$1/fd/0" 2>/dev/null)" = "$LINE" ]
}

# The discipline of the line as read through holder ID's open of it, or a
# message if the holder no longer has it open.
held_line_discipline() {
    local pid
    pid=$(cat "$W/$1.holder-pid")
    holds_line "$pid" || { echo "(holder $1 has let go of the line)"; return; }
    tv-ldisc "/proc/$pid/fd/0" 2>&1
}

# expect_line_given_back CONTEXT ID: with holder ID still holding it, the
# line is back under the terminal discipline (0).
expect_line_given_back() {
    local got
    got=$(held_line_discipline "$2")
    [ "$got" = 0 ] || bad "$1: the line (held open by $2) is under discipline '$got', not the terminal one (0): the teardown did not give it back"
}

hang_up_line() {
    tv-hangup "$LINE" || bad "could not hang up $LINE"
}

# expect_port_identity CONTEXT PORT MODEL: the serio port's sysfs directory
# PORT gives type RS232 (02), protocol 31, model MODEL and extra 00, in its
# id files and in its modalias.
expect_port_identity() {
    local want="serio:ty02pr31id${3}ex00" got
    got=$(cat "$2/modalias" 2>/dev/null)
    [ "$got" = "$want" ] || bad "$1: port modalias '$got', expected '$want'"
    got="$(cat "$2/id/type" "$2/id/proto" "$2/id/id" "$2/id/extra" 2>/dev/null | tr '\n' ' ')"
    [ "$got" = "02 31 $3 00 " ] || bad "$1: port type/proto/id/extra '$got', expected '02 31 $3 00'"
}

# expect_port ID MODEL: ID's attachment shows up as a serio port on the line
# with type RS232 (02), protocol 31, model MODEL and extra 00, and holds the
# line.
expect_port() {
    local id=$1 model=$2 port
    if ! wait_until 150 has_port; then
        if ended "$id"; then
            bad "$id: no port registered; trelvin ended with '$(cat "$W/$id.status")', standard error $(shown "$W/$id.err")"
        else
            bad "$id: no port registered for $LINE"
        fi
        return 1
    fi
    port=$(line_port)
    expect_port_identity "$id" "$port" "$model"
    if line_answers; then
        bad "$id: the line still answers terminal requests while attached"
    fi
    if ended "$id"; then
        bad "$id: trelvin ended while it should hold the line: '$(cat "$W/$id.status")'"
    fi
}

# The line's settings as tokens: flags as stty prints them ("cs8",
# "-parenb"), and "speed=N", "min=N", "time=N".
line_settings() {
    stty -F "$LINE" -a 2>/dev/null | tr ';' '\n' |
        sed -e 's/^ *//' -e 's/^speed \([0-9]*\) baud.*/speed=\1/' -e 's/^\([a-z0-9]*\) = \(.*\)$/\1=\2/' |
        tr ' ' '\n' | grep -v '^$'
}

# expect_settings CONTEXT TOKEN...: the line shows every one of the tokens.
expect_settings() {
    local context=$1 token missing=""
    shift
    line_settings >"$W/settings"
    if [ ! -s "$W/settings" ]; then
        bad "$context: the line gives no settings (stty -F $LINE -a failed)"
        return 1
    fi
    for token in "$@"; do
        grep -qxF -e "$token" "$W/settings" || missing="$missing $token"
    done
    [ -z "$missing" ] || bad "$context: the line's settings lack:$missing (has: $(grep -x -e 'speed=.*' "$W/settings"))"
}

# Leaves the line as unlike the run's settings as possible: 7 data bits with
# parity, one stop bit, another speed, full terminal processing.
perturb_line() {
    stty -F "$LINE" 1200 cs7 parenb parodd -cstopb -hupcl -cread \
        -ignbrk brkint -ignpar parmrk inpck istrip inlcr igncr icrnl ixon ixoff crtscts \
        opost isig icanon iexten echo min 4 time 2 ||
        { bad "could not prepare the line's settings"; return 1; }
    expect_settings "prepared line" speed=1200 cs7 parenb -cstopb -hupcl -cread icanon
}

# stop_and_continue CONTEXT PID: a stop and a continue of the holding
# process, with the port seen gone while it is stopped (the kernel
# unregisters it when the hold's read is interrupted).
stop_and_continue() {
    kill -STOP "$2"
    wait_until 50 eval '! has_port' || bad "$1: the port stayed registered while stopped"
    [ "$(process_state "$2")" = T ] || bad "$1: the process is in state '$(process_state "$2")', not stopped"
    kill -CONT "$2"
}

# ---- the bytes the line discipline receives ---------------------------------

TRACING=/sys/kernel/tracing

# The serial-input discipline passes bytes on only to a serio driver that
# has opened the port, so what it receives from the line is seen through a
# kprobe trace event on its receive function: the count and the first 64
# bytes of each buffer, its fourth and second arguments. 32-bit ARM's kernel
# does not name arguments in probes: there they are in registers r3 and r1,
# as its calling convention puts them.
probe_definition() {
    case $(uname -m) in
    arm*) echo "p:$1 serport_ldisc_receive count=%r3:s32 data=+0(%r1):x8[64]" ;;
    *) echo "p:$1 serport_ldisc_receive count=\$arg4:s32 data=+0(\$arg2):x8[64]" ;;
    esac
}

# probe_on NAME: the trace event NAME, enabled, with an empty trace.
probe_on() {
    [ -e "$TRACING/kprobe_events" ] || mount -t tracefs tracefs "$TRACING" 2>/dev/null
    probe_definition "$1" >>"$TRACING/kprobe_events" &&
        echo 1 >"$TRACING/events/kprobes/$1/enable" &&
        : >"$TRACING/trace"
}

probe_off() {
    echo 0 >"$TRACING/events/kprobes/$1/enable" 2>/dev/null
    echo "-:$1" >>"$TRACING/kprobe_events" 2>/dev/null
}

# probe_bytes NAME: the bytes NAME recorded so far, one a line as 0x.. (the
# first COUNT entries of each buffer; "overlong" for a buffer longer than
# the event records).
probe_bytes() {
    sed -n "s/.* $1: .* count=\([0-9]*\) data={\([^}]*\)}.*/\1 \2/p" "$TRACING/trace" |
        awk '{ n = split($2, b, ","); if ($1 > n) { print "overlong"; next } for (i = 1; i <= $1; i++) print b[i] }'
}

# ---- stand-ins for the controller's event node -----------------------------

# start_standin ID [tv-standin option...]: a uinput device of our own; its
# event node's path is then in $W/ID.node.
start_standin() {
    local id=$1
    shift
    rm -f "$W/$id.node"
    tv-standin "$@" >"$W/$id.node" 2>"$W/$id.standin-err" </dev/null &
    echo $! >"$W/$id.standin-pid"
    track $!
    if ! wait_until 50 test -s "$W/$id.node"; then
        bad "stand-in $id did not come up: $(shown "$W/$id.standin-err")"
        return 1
    fi
}

node_of() {
    cat "$W/$1.node"
}

# The number N of a stand-in's /dev/input/eventN.
node_number() {
    local node
    node=$(node_of "$1")
    echo "${node#/dev/input/event}"
}

stop_standin() {
    local pid
    pid=$(cat "$W/$1.standin-pid")
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
}

# evdev is loaded (again, after a case removed it) and /dev/input is
# there. Where the kernel has it built in, or the userland's modprobe knows
# it, there is nothing to put back by hand.
ensure_evdev() {
    [ -d /sys/module/evdev ] || { [ -e "$EVDEV" ] && insmod "$EVDEV"; } || modprobe -q evdev || bad "could not load evdev again"
    poll_until 100 20000 test -d /dev/input || bad "/dev/input did not come back with evdev"
}

# ---- the event-node link ---------------------------------------------------

link_is() {
    [ -L "$LINK" ] && [ "$(readlink "$LINK")" = "$1" ]
}

no_link() {
    [ ! -e "$LINK" ] && [ ! -L "$LINK" ]
}

# What stands at the link path, for messages.
link_state() {
    if [ -L "$LINK" ]; then
        echo "a link to '$(readlink "$LINK")'"
    elif [ -f "$LINK" ]; then
        echo "a regular file"
    elif [ -e "$LINK" ]; then
        echo "something that is no link"
    else
        echo "nothing"
    fi
}

# expect_link CONTEXT NODE: the link points at NODE within LINK_WAIT.
expect_link() {
    wait_until "$LINK_WAIT" link_is "$2" ||
        bad "$1: $LINK is $(link_state), expected a link to '$2'"
}

expect_no_link() {
    no_link || bad "$1: $LINK is $(link_state), expected nothing"
}

# expect_placed_file CONTEXT COPY: the regular file a case placed at the
# link path is still there as it was (COPY holds its content).
expect_placed_file() {
    if [ -L "$LINK" ] || [ ! -f "$LINK" ]; then
        bad "$1: the regular file at $LINK became $(link_state)"
    elif ! cmp -s "$LINK" "$2"; then
        bad "$1: the regular file's content changed to $(shown "$LINK")"
    fi
}

# start_watch ID ARG...: tv-watch ARG... in the background, its lines in
# $W/ID, ready to report.
start_watch() {
    local id=$1
    shift
    tv-watch "$@" >"$W/$id" 2>"$W/$id.err" </dev/null &
    track $!
    poll_until 100 20000 grep -qx ready "$W/$id" || { bad "setup: tv-watch $* did not start: $(shown "$W/$id.err")"; return 1; }
}

# watched_events ID: what watch ID reported so far, on one line.
watched_events() {
    grep -vx ready "$W/$1" | tr '\n' ' '
}

# The expect_ checks wait in tenths of a second; these look every fiftieth
# first, for cases that time what follows, and then check as those do.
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

# PID runs its main thread and one publisher beside it, asleep: the
# publisher keeps the link and waits on its watch.
publisher_holds() {
    local task
    [ "$(threads_of "$1")" -eq 2 ] || return 1
    for task in /proc/"$1"/task/*; do
        [ "${task##*/}" = "$1" ] && continue
        [ "$(cut -d' ' -f3 "$task/stat" 2>/dev/null)" = S ] || return 1
    done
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

# port_node PORT: the event node whose input device's phys names the port
# PORT ("ttyS1", "ttyUSB0", "pts0") as the kernel's driver gives it,
# "PORT/serio0/input0", or nothing.
port_node() {
    local phys
    for phys in /sys/class/input/event*/device/phys; do
        [ -e "$phys" ] || continue
        if [ "$(cat "$phys")" = "$1/serio0/input0" ]; then
            phys=${phys%/device/phys}
            echo "/dev/input/${phys##*/}"
            return 0
        fi
    done
    return 1
}

# ---- processes frozen in a cgroup ------------------------------------------

FREEZER=/sys/fs/cgroup/tv-freeze

# The cgroup FREEZER exists (cgroup2 mounted first where it is not), thawed.
freezer_ready() {
    if [ ! -e /sys/fs/cgroup/cgroup.controllers ]; then
        mount -t cgroup2 cgroup2 /sys/fs/cgroup || return 1
    fi
    mkdir -p "$FREEZER" && [ -e "$FREEZER/cgroup.freeze" ] && echo 0 >"$FREEZER/cgroup.freeze"
}

frozen_is() {
    grep -qx "frozen $1" "$FREEZER/cgroup.events"
}

process_state() {
    awk '$1 == "State:" { print $2 }' "/proc/$1/status" 2>/dev/null
}
