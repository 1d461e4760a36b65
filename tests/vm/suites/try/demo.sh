# shellcheck shell=dash
# The demo that scripts/try shows: trelvin used on ttyS1 the way a user
# would on a real panel. Each command is shown as typed ("# ...") with what
# it printed, each step is checked, and what did not happen as expected is
# shown (FAILED: ...) and makes the case fail.
#
# /try/mode and /try/rate hold the MODE and RATE given to scripts/try (rate
# only when one was given); both are passed on to trelvin as they are.

PROBE=try_rx
# The bytes sent from the far end: line feed, carriage return, the flow
# control characters, DEL and bytes with the top bit set must all pass as
# they are.
BYTES='00 0a 0d 11 13 7f 80 ff'

heading() {
    echo
    echo "== $*"
}

# Explanations, set apart from what the commands print: one line per
# argument.
explain() {
    local mark="--"
    for text in "$@"; do
        echo "$mark $text"
        mark="  "
    done
}

fail() {
    echo "FAILED: $*"
    bad "$*"
}

# cmd 'COMMAND': show it as typed, then run exactly that.
cmd() {
    printf '# %s\n' "$1"
    eval "$1"
}

# One shell word for the shown command line: quoted unless it is plain.
word() {
    case $1 in
        '' | *[!A-Za-z0-9._/:=+-]*) printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")" ;;
        *) printf '%s' "$1" ;;
    esac
}

port_or_end() {
    has_port || ! running "$trelvin_pid"
}

# The bytes the probe recorded, as two-digit hex on one line.
received() {
    probe_bytes "$PROBE" |
        awk '{ v = $0; sub(/^0x/, "", v); if (length(v) < 2) v = "0" v; printf "%s%s", s, v; s = " " }'
}

received_all() {
    [ "$(received | wc -w)" -ge "$(echo "$BYTES" | wc -w)" ]
}

# What the run should do, from the mode table.
demo_settings() {
    mode=$(cat /try/mode)
    has_rate=false
    rate=
    if [ -e /try/rate ]; then
        has_rate=true
        rate=$(cat /try/rate)
    fi

    model=
    case $(printf '%s' "$mode" | tr '[:lower:]' '[:upper:]') in
        TAMB) model=00 default=9600 permitted="9600 19200" ;;
        RIVO) model=01 default=19200 permitted="9600 19200" ;;
        VOX) model=02 default=38400 permitted="19200 38400 57600" ;;
    esac

    # The rate as trelvin reads it: leading blanks and a plus sign skipped,
    # the digits up to the first other character, leading zeros meaning
    # nothing.
    rate_number=$(printf '%s' "$rate" | sed -n 's/^[[:space:]]*+\{0,1\}0*\([0-9]*\).*/\1/p')
    rate_permitted=false
    if $has_rate && [ -n "$rate_number" ]; then
        local r
        for r in $permitted; do
            [ "$r" = "$rate_number" ] && rate_permitted=true
        done
    fi
    if $rate_permitted; then
        speed=$rate_number
        notice=
    else
        speed=$default
        notice="Using Default Baudrate : $default"
    fi

    command_line="trelvin $(word "$mode") $LINE"
    $has_rate && command_line="$command_line $(word "$rate")"
}

demo() {
    heading "1. Start trelvin on the serial line ttyS1, where the panel is plugged in"
    explain "ttyS1 and ttyS2 are the two ends of a null-modem cable: ttyS2 plays the panel"
    cmd "$command_line 2>/tmp/trelvin.err &"
    trelvin_pid=$!
    track "$trelvin_pid"
    wait_until 100 port_or_end
    echo "What trelvin wrote (its standard error):"
    cmd "cat /tmp/trelvin.err"
    [ -s /tmp/trelvin.err ] || explain "nothing: trelvin writes only errors and the default-rate notice"

    if ! running "$trelvin_pid"; then
        cmd "wait $trelvin_pid; status=\$?; echo \"trelvin exit status: \$status\""
        if [ -z "$model" ]; then
            explain "$(word "$mode") is no mode trelvin knows: it showed its usage and did not" \
                "attach the line; try one of the modes TAMB, RIVO, VOX"
        fi
        fail "trelvin ended at once and did not attach the line"
        trelvin_pid=
        return
    fi
    if [ -z "$model" ]; then
        fail "trelvin runs although $(word "$mode") is no mode it knows"
    fi
    if [ "$(cat /tmp/trelvin.err)" != "$notice" ]; then
        if [ -n "$notice" ]; then
            fail "trelvin should have written '$notice'"
        else
            fail "trelvin should have written nothing for the rate $rate"
        fi
    fi

    heading "2. The serial-input port the kernel registered for ttyS1"
    if ! wait_until 50 has_port; then
        fail "no serial-input port is registered for $LINE"
        return
    fi
    local port
    port=$(line_port)
    cmd "ls -l /sys/bus/serio/devices"
    cmd "cd $port"
    cmd "grep . description modalias id/type id/proto id/id"
    cd / || return
    explain "proto 31: the controller family's protocol" \
        "id: the model (TAMB 00, RIVO 01, VOX 02)"
    local want="serio:ty02pr31id${model:-??}ex00" got
    got=$(cat "$port/modalias" 2>/dev/null)
    [ "$got" = "$want" ] || fail "the port's modalias is '$got', expected '$want'"
    [ "$(cat "$port/id/proto" 2>/dev/null)" = 31 ] || fail "the port's protocol is not 31"
    [ "$(cat "$port/id/id" 2>/dev/null)" = "$model" ] || fail "the port's model is not $model"

    heading "3. The controller's input device and the link /dev/input/Zarvonix"
    explain "the panel's own input driver is not part of this machine: tv-standin makes an" \
        "input device with vendor 0x31 in its place, as the driver would for the port"
    cmd "tv-standin -v 0x31 >/tmp/standin.node &"
    standin_pid=$!
    track "$standin_pid"
    wait_until 50 test -s /tmp/standin.node
    cmd "cat /tmp/standin.node"
    local node
    node=$(cat /tmp/standin.node)
    if [ -z "$node" ]; then
        fail "the stand-in did not come up"
        return
    fi
    cmd "cat /sys/class/input/${node##*/}/device/id/vendor"
    wait_until 100 link_is "$node"
    cmd "ls -l /dev/input"
    if link_is "$node"; then
        explain "trelvin linked $LINK to the controller's node $node"
    else
        fail "$LINK does not point at $node"
    fi

    heading "4. Bytes from the far end of the cable (ttyS2) arrive at ttyS1's line discipline"
    explain "the serial-input discipline passes bytes on only to a driver that has" \
        "opened the port, so a kprobe trace event on its receive function," \
        "serport_ldisc_receive, records what it gets"
    [ -e "$TRACING/kprobe_events" ] || cmd "mount -t tracefs tracefs $TRACING"
    if ! cmd "echo '$(probe_definition "$PROBE")' >>$TRACING/kprobe_events" ||
        ! cmd "echo 1 >$TRACING/events/kprobes/$PROBE/enable"; then
        fail "could not set up the trace event"
    else
        : >"$TRACING/trace"
        local escaped
        escaped=$(for b in $BYTES; do printf '\\x%s' "$b"; done)
        cmd "stty -F $PEER $speed raw -echo clocal"
        cmd "printf '$escaped' >$PEER"
        wait_until 50 received_all
        cmd "grep -o '$PROBE: .* count=[0-9]*' $TRACING/trace"
        local got_bytes
        got_bytes=$(received)
        echo "sent:     $BYTES"
        echo "received: ${got_bytes:-(nothing)}"
        [ "$got_bytes" = "$BYTES" ] || fail "the discipline did not receive the bytes sent, as they were sent"
        echo 0 >"$TRACING/events/kprobes/$PROBE/enable"
        echo "-:$PROBE" >>"$TRACING/kprobe_events"
    fi

    heading "5. Unplug: the line hangs up"
    if ! running "$trelvin_pid"; then
        fail "trelvin ended before the line hung up"
    fi
    cmd "tv-hangup $LINE"
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 100 eval '! running "$trelvin_pid"'
    if running "$trelvin_pid"; then
        fail "trelvin still runs 10 s after the hangup; killing it"
        kill -KILL "$trelvin_pid"
    fi
    cmd "wait $trelvin_pid; status=\$?; echo \"trelvin exit status: \$status\""
    trelvin_pid=
    [ "$status" = 0 ] || fail "trelvin ended with status $status, expected 0"

    heading "6. After the teardown: the link is gone, the line keeps its settings"
    cmd "ls -l /dev/input"
    no_link || fail "$LINK is still there after the teardown"
    cmd "ls /sys/bus/serio/devices"
    has_port && fail "the port of $LINE is still registered after the teardown"
    # busybox stty also reports, on its standard error, that the line has
    # no window size: kept apart so that it does not land inside the
    # settings.
    cmd "stty -F $LINE -a 2>/tmp/stty.err"
    if [ -s /tmp/stty.err ]; then
        echo "What stty wrote to its standard error:"
        cmd "cat /tmp/stty.err"
        explain "busybox stty finds no window size on the serial line (0 rows); harmless"
    fi
    local settings missing="" t
    settings=$(line_settings)
    for t in "speed=$speed" cs8 cstopb -parenb -icanon -echo -isig -opost; do
        echo "$settings" | grep -qxF -e "$t" || missing="$missing $t"
    done
    if [ -z "$missing" ]; then
        explain "speed $speed; 8 data bits (cs8), no parity (-parenb), 2 stop bits (cstopb)" \
            "raw: -icanon -echo -isig -opost"
    else
        fail "the line's settings lack:$missing"
    fi
}

demo_case() {
    local status="" trelvin_pid="" standin_pid="" mode has_rate rate model default permitted
    local rate_number rate_permitted speed notice command_line
    demo_settings
    demo
    [ -n "$trelvin_pid" ] && kill -KILL "$trelvin_pid" 2>/dev/null
    [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid"

    heading "Result"
    if [ ! -s "$W/problems" ]; then
        echo "every step happened as expected"
    else
        echo "$(wc -l <"$W/problems") step(s) did not happen as expected (FAILED above)"
    fi
}

register demo demo_case
