# shellcheck shell=dash disable=SC2034 # its settings are for the cases
# Shared by the system cases that run inside the test machine (busybox sh).
#
# The machine's ttyS1 and ttyS2 are the two ends of a null-modem cable:
# trelvin holds ttyS1, bytes written to ttyS2 arrive on it. Each case runs
# in its own shell with W set to its work directory; every problem it finds
# goes through `bad`, and the case passes when none was recorded.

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

DISCIPLINE_FAILURE='trelvin : Failed on setting up line dicipline\n'

bad() {
    printf '%s\n' "$*" >>"$W/problems"
}

# Remembers a background process for the clean-up after the case.
track() {
    echo "$1" >>"$W/pids"
}

# wait_until TENTHS COMMAND [ARG...]: run COMMAND every tenth of a second
# until it succeeds (status 0) or TENTHS tries have failed (status 1).
wait_until() {
    local n=$1
    shift
    while :; do
        "$@" && return 0
        n=$((n - 1))
        [ "$n" -gt 0 ] || return 1
        usleep 100000
    done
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

hang_up_line() {
    tv-hangup "$LINE" || bad "could not hang up $LINE"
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
    local want="serio:ty02pr31id${model}ex00" got
    got=$(cat "$port/modalias")
    [ "$got" = "$want" ] || bad "$id: port modalias '$got', expected '$want'"
    got="$(cat "$port/id/type") $(cat "$port/id/proto") $(cat "$port/id/id") $(cat "$port/id/extra")"
    [ "$got" = "02 31 $model 00" ] || bad "$id: port type/proto/id/extra '$got', expected '02 31 $model 00'"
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
