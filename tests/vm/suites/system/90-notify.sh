# shellcheck shell=dash
# Readiness under a service manager: with NOTIFY_SOCKET naming a socket (a
# path, or an abstract name), trelvin sends the status while it waits for
# the controller's node, READY=1 once the link points at the node (the link
# is there when the message is read), only the status when a wake-up makes
# it link the node anew, and STOPPING=1 when the hangup begins the teardown.

# notify_has N: tv-notify has printed N messages after its "ready" line.
notify_has() {
    [ "$(wc -l <"$W/notify.log")" -gt "$1" ]
}

# notify_case KIND: the messages of a run with a stop and continue in it.
notify_case() {
    local kind=$1 name pid port first second status
    case $kind in
        path) name=$W/notify ;;
        abstract) name=@trelvin-tv-notify-$$ ;;
    esac
    tv-notify "$name" "$LINK" >"$W/notify.log" 2>"$W/notify.err" </dev/null &
    track $!
    wait_until 50 test -s "$W/notify.log" || { bad "tv-notify did not come up: $(shown "$W/notify.err")"; return; }
    export NOTIFY_SOCKET="$name"
    start_trelvin run RIVO "$LINE" 19200 || return
    expect_port run 01 || return
    wait_until 50 notify_has 1 || { bad "no status while waiting for the node"; return; }
    start_standin first -v 0x31 || return
    first=$(node_of first)
    expect_link "during the hold" "$first"
    wait_until 50 notify_has 2 || { bad "no readiness after the link: $(shown "$W/notify.log")"; return; }

    # A wake-up: the kernel takes the port and the node away, trelvin holds
    # again and links the node that comes next.
    pid=$(pid_of run)
    port=$(line_port)
    stop_standin first
    start_standin other -v 0x1234 || return
    stop_and_continue stop "$pid"
    wait_until 100 port_renewed "$port" || { bad "the port did not come back after the stop"; return; }
    start_standin second -v 0x31 || return
    second=$(node_of second)
    expect_link "after the stop and continue" "$second"
    wait_until 50 eval "grep -q -- '-> $second @' '$W/notify.log'" ||
        bad "no status for the new link: $(shown "$W/notify.log")"

    hang_up_line
    expect_end run "exit 0" 100
    wait_until 50 grep -q '^STOPPING=1' "$W/notify.log" || bad "no STOPPING=1: $(shown "$W/notify.log")"

    # Whether the new publisher's first sweep came before the new node is a
    # matter of timing, so a waiting status after the wake-up may or may not
    # be there; and whether tv-notify reads STOPPING=1 before the teardown
    # removes the link, too, so what stood at the link then is not compared.
    # Everything else is exact, in this order.
    status="STATUS=Holding RIVO on $LINE"
    awk '/^STOPPING=1/ { sub(/ @ .*/, "") } NR == 1 || !/waiting/ || !seen { print } /^READY=1/ { seen = 1 }' \
        "$W/notify.log" >"$W/notify.got"
    printf '%s\n' "ready" \
        "$status, waiting for the controller's event node @ none" \
        "READY=1|$status, $LINK -> $first @ $first" \
        "$status, $LINK -> $second @ $second" \
        "STOPPING=1|STATUS=Releasing $LINE" >"$W/notify.wanted"
    cmp -s "$W/notify.got" "$W/notify.wanted" ||
        bad "messages were $(shown "$W/notify.got"), expected $(shown "$W/notify.wanted") (of $(shown "$W/notify.log"))"
    expect_stderr run ''
}

#        case name         function     kind
register notify-path       notify_case  path
register notify-abstract   notify_case  abstract
